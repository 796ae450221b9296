// SPDX-License-Identifier: MIT
// The receive state and its rules, in one place: the text received, the
// counts, the conditions the read calls arm, and what happens when the text
// is full. The receive worker and the read calls change it only through
// these operations, under `PortState::rxLock`; it knows nothing of threads,
// events or the system, so every rule can be tested on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zorvane {

inline constexpr uint32_t kBufferSize = 4096;
inline constexpr uint32_t kMaxText = kBufferSize - 1;
inline constexpr char IdleTerminator = 'G';

// Which of the receive events a change asks to be signalled.
struct ReceiveSignals {
  bool length = false;
  bool match = false;
  bool anyData = false;
};

// What one waiting read asks for, as its caller passed it.
struct WaitingReadRequest {
  enum class Kind { kCountOrTerminator, kBothTerminators, kEitherTerminator };
  Kind kind = Kind::kCountOrTerminator;
  uint32_t length = 0;  // kCountOrTerminator only; 0 means by terminator
  char first = 0;
  char second = 0;  // the two-terminator kinds only
};

class ReceiveState {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the overflow of a port read (its part that does not fit) waits
  // for room, the port's own queue keeping what follows, before the oldest
  // text gives way to it.
  static constexpr std::chrono::milliseconds kFullBufferGrace{100};

  // The values of a fresh open attempt: no text, counts 0, both terminators
  // idle, no overflow.
  void Reset();

  // --- What the text and counts are now.
  std::string_view Text() const { return {rxBuffer_, textLength_}; }
  // The text with its NUL; all of the 4096 bytes past the text are 0.
  const char* CString() const { return rxBuffer_; }
  bool TextFull() const { return textLength_ == kMaxText; }
  // Whether the text holds `c`. Its terminating NUL counts, so every text
  // contains the character 0.
  bool Contains(char c) const;
  // Bytes received since the last call that reset the count, NUL bytes and
  // bytes that did not fit included; saturates rather than wraps.
  uint32_t ReceivedCount() const { return receivedCount_; }
  // The count that ends a counted read or poll; 0 means none.
  uint32_t ExpectedLength() const { return expectedLength_; }
  char Terminator1() const { return terminator1_; }
  char Terminator2() const { return terminator2_; }

  // --- The read calls.
  // A waiting read arms its count and terminators and restarts the count.
  // The text is kept: what arrived since the last clear counts for its tests.
  void ArmWaitingRead(const WaitingReadRequest& read);
  // Whether the condition that may end `read`'s wait early holds: its count
  // of bytes received since it armed, or a full text (no byte can arrive to
  // reach a count until the text is taken, and a count above kMaxText could
  // never be met otherwise); or its terminator(s), both of a pair. A signal
  // left from before the read does not end it unless this holds.
  bool EarlyEndHolds(const WaitingReadRequest& read) const;
  // The test on the text when the read completes (by its condition or its
  // time limit): the text is delivered when it passes.
  bool Passes(const WaitingReadRequest& read) const;
  // After a completed read: no count armed, terminators idle.
  void CompleteWaitingRead(const WaitingReadRequest& read);
  // The polling read arms a count (for the worker's length signal only) and
  // restarts the count; the terminators stay.
  void ArmPoll(uint32_t expected);
  // A write: the text and the overflow are dropped, the count restarts and
  // no count is armed.
  void ResetForWrite();
  // All of the text goes (every byte of the buffer 0).
  void Clear();

  // --- The receive worker.
  // Takes one completed port read of `count` bytes. Its text ends at its
  // first NUL; every byte counts. What does not fit in the room left is the
  // overflow, which waits for room, unless readers stayed away past the grace
  // time since the text last filled: then the oldest text gives way, until a
  // reader takes the text.
  ReceiveSignals Deliver(const char* chunk, uint32_t count, Clock::time_point now);
  // Whether part of a port read waits for room; the worker reads the port no
  // further meanwhile, and the read calls wake it when they make room.
  bool HasOverflow() const { return overflowTextLength_ > 0 || overflowUncounted_ > 0; }
  // Appends what now fits of the overflow; once the grace time has run
  // out, all of it, the oldest text giving way.
  ReceiveSignals RetryOverflow(Clock::time_point now);
  // How long the overflow may still wait for room.
  Clock::duration OverflowWaitLeft(Clock::time_point now) const;

 private:
  ReceiveSignals Conditions() const;
  // Appends `length` characters that fit, and adds `counted` to the count.
  void AppendText(const char* text, uint32_t length, uint32_t counted);
  // Appends any amount of text, the oldest giving way to keep the latest.
  void AppendDroppingOldest(const char* text, uint32_t length, uint32_t counted);
  // Appends as much of the overflow as fits.
  void AppendOverflowThatFits();

  char rxBuffer_[kBufferSize] = {};
  uint32_t textLength_ = 0;
  uint32_t receivedCount_ = 0;
  uint32_t expectedLength_ = 0;
  char terminator1_ = IdleTerminator;
  char terminator2_ = IdleTerminator;

  // The part of a port read not yet in the text: characters up to the read's
  // first NUL, and the count of its bytes from the NUL on (never appended).
  char overflow_[kBufferSize] = {};
  uint32_t overflowOffset_ = 0;
  uint32_t overflowTextLength_ = 0;
  uint32_t overflowUncounted_ = 0;
  Clock::time_point fullSince_{};
  // Readers stayed away past the grace time: the oldest text gives way to
  // new text until a reader takes the text again.
  bool droppingOldest_ = false;
};

}  // namespace zorvane
