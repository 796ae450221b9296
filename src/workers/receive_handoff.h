// SPDX-License-Identifier: MIT
// How the port's data reaches the receive state: when the receive worker may
// hand over what it took off the port, and what a write and the read calls
// do to data on its way. Kept apart from the text model (ReceiveState),
// whose rules it leaves as they are; like it, it knows nothing of threads,
// events or the system, and is changed only under `PortState::rxLock`.
//
// Three things wait on the receive side, each with its own name:
// - a *deferral*: the port's next data is for the read call that follows,
//   so the worker keeps it until that read arms (bounded, see below);
// - the chunk *in hand*: a port read the worker has taken and, deferred,
//   not yet delivered;
// - the *overflow* (ReceiveState's): the part of a delivered chunk that
//   found no room in the text.
#pragma once

#include <chrono>
#include <cstdint>

#include "workers/receive_state.h"

namespace zorvane {

class ReceiveHandoff {
 public:
  using Clock = std::chrono::steady_clock;

  // A deferral never lasts longer, however slow the line: a host that writes
  // and does not read must not stall the receive side for long.
  static constexpr std::chrono::milliseconds kLongestDeferral{100};

  // The longest deferral at a line format: kLongestDeferral, or the time 1024
  // characters take on the line if that is shorter, so that neither the
  // system's input queue (4096 bytes on Windows) nor a tty's fills while the
  // worker keeps its hands off it. Parity and stop bits in the system's codes.
  static Clock::duration DeferralLimitFor(uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits);

  // A fresh open: nothing deferred, nothing in hand. The limit stays.
  void Reset();
  void SetDeferralLimit(Clock::duration limit) { limit_ = limit; }
  Clock::duration DeferralLimit() const { return limit_; }

  // Each returns whether the worker waits on what the call changed (a
  // deferral, a chunk in hand, an overflow) and must be woken to look again.

  // A write: everything received before it goes, wherever it is: the text,
  // the overflow and the chunk in hand (the caller purges the port's input
  // queue too). `leavesNow`: the command goes out from the caller's thread
  // at once, so its reply can come before the caller's read arms; the reply
  // is then deferred for that read.
  [[nodiscard]] bool Write(ReceiveState& receive, bool leavesNow, Clock::time_point now);
  // The command did not leave at once after all: no reply to defer.
  void CommandQueued() { reply_ = {}; }
  // A read call arms its conditions: what was deferred is for it now.
  [[nodiscard]] bool ArmWaitingRead(ReceiveState& receive, const WaitingReadRequest& read);
  [[nodiscard]] bool ArmPoll(ReceiveState& receive, uint32_t expected);
  // A read call took (or dropped) the text. `completed`: a waiting read
  // ended by its condition or its time limit; a reader in a loop arms again
  // at once, so what the port sends meanwhile is deferred for that read.
  [[nodiscard]] bool TextTaken(ReceiveState& receive, bool completed, Clock::time_point now);

  // --- The receive worker.
  // How long the worker still keeps its hands off the port's data; zero
  // when it may deliver. A deferral that runs out with no read is spent: no
  // new one for its cause until a read call comes, so a host that only
  // writes, or reads once, slows the receive side once at most.
  Clock::duration DeferralLeft(Clock::time_point now);
  // The worker took `count` bytes off the port. True: deliver them now.
  // False: deferred, they are kept in hand (copied) until DeferralLeft() is
  // zero, unless a write drops them.
  bool TakeChunk(const char* chunk, uint32_t count, Clock::time_point now);
  bool InHand() const { return inHand_; }
  // What waits on the receive side and is due now, into `receive`: the chunk
  // in hand, or the overflow where there is room. The worker calls it, and
  // so does a read call that arms, so that a deferred reply meets its read
  // at once, with no hand-off to the worker between them. `delivered` tells
  // whether anything went in.
  ReceiveSignals DeliverDue(ReceiveState& receive, Clock::time_point now, bool& delivered);
  // Whether the worker waits for a change that a read or a write makes.
  bool WorkerWaits(const ReceiveState& receive) const { return inHand_ || receive.HasOverflow(); }

 private:
  // One cause of a deferral: off, on since a time, or spent.
  struct Deferral {
    enum class Phase : uint8_t { kOff, kOn, kSpent };
    Phase phase = Phase::kOff;
    Clock::time_point since{};

    void Begin(Clock::time_point now);
    Clock::duration Left(Clock::time_point now, Clock::duration limit);
    bool On() const { return phase == Phase::kOn; }
  };

  // The deferrals end, for a read that arms. Whether the worker waits.
  bool EndDeferrals(const ReceiveState& receive);

  Deferral reply_;     // a command that left on the caller's thread
  Deferral nextPart_;  // a waiting read that completed
  bool inHand_ = false;
  char inHandChunk_[kBufferSize] = {};
  uint32_t inHandCount_ = 0;
  Clock::duration limit_ = kLongestDeferral;
};

}  // namespace zorvane
