// SPDX-License-Identifier: MIT
#include "workers/receive_state.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zorvane {
namespace {

uint32_t TextLengthOf(const char* chunk, uint32_t count) {
  const void* nul = std::memchr(chunk, 0, count);
  return nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - chunk) : count;
}

}  // namespace

void ReceiveState::Reset() { *this = ReceiveState(); }

bool ReceiveState::Contains(char c) const {
  return c == 0 || std::memchr(rxBuffer_, c, textLength_) != nullptr;
}

void ReceiveState::ArmWaitingRead(const WaitingReadRequest& read) {
  const bool single = read.kind == WaitingReadRequest::Kind::kCountOrTerminator;
  expectedLength_ = single ? read.length : 0;
  terminator1_ = read.first;
  terminator2_ = single ? 0 : read.second;
  receivedCount_ = 0;
}

bool ReceiveState::EarlyEndHolds(const WaitingReadRequest& read) const {
  if (read.kind != WaitingReadRequest::Kind::kCountOrTerminator) {
    return Contains(read.first) && Contains(read.second);
  }
  if (read.length > 0) return receivedCount_ >= read.length || TextFull();
  return Contains(read.first);
}

bool ReceiveState::Passes(const WaitingReadRequest& read) const {
  switch (read.kind) {
    case WaitingReadRequest::Kind::kCountOrTerminator:
      // A count above what the buffer holds is met by a full text.
      return read.length == 0 ? Contains(read.first) : textLength_ >= std::min(read.length, kMaxText);
    case WaitingReadRequest::Kind::kBothTerminators:
      return Contains(read.first) && Contains(read.second);
    case WaitingReadRequest::Kind::kEitherTerminator:
      return Contains(read.first) || Contains(read.second);
  }
  return false;
}

void ReceiveState::CompleteWaitingRead(const WaitingReadRequest& read) {
  expectedLength_ = 0;
  terminator1_ = IdleTerminator;
  if (read.kind != WaitingReadRequest::Kind::kCountOrTerminator) terminator2_ = IdleTerminator;
}

void ReceiveState::ArmPoll(uint32_t expected) {
  expectedLength_ = expected;
  receivedCount_ = 0;
}

void ReceiveState::ResetForWrite() {
  Clear();
  overflowTextLength_ = 0;
  overflowUncounted_ = 0;
  receivedCount_ = 0;
  expectedLength_ = 0;
}

void ReceiveState::Clear() {
  std::memset(rxBuffer_, 0, sizeof rxBuffer_);
  textLength_ = 0;
}

ReceiveSignals ReceiveState::Deliver(const char* chunk, uint32_t count, Clock::time_point now) {
  // The worker reads no further while there is an overflow; should a read
  // come anyway, the overflow goes first, so the order stays.
  if (HasOverflow()) {
    fullSince_ = Clock::time_point{};
    RetryOverflow(now);
  }
  if (droppingOldest_ && textLength_ == 0) droppingOldest_ = false;  // a reader is back

  const uint32_t length = TextLengthOf(chunk, count);
  const uint32_t room = kMaxText - textLength_;
  if (droppingOldest_) {
    AppendDroppingOldest(chunk, length, count);
  } else if (length <= room) {
    AppendText(chunk, length, count);
  } else {
    AppendText(chunk, room, room);
    overflowTextLength_ = length - room;
    overflowOffset_ = 0;
    overflowUncounted_ = count - length;
    std::memcpy(overflow_, chunk + room, overflowTextLength_);
    fullSince_ = now;
  }
  return Conditions();
}

ReceiveSignals ReceiveState::RetryOverflow(Clock::time_point now) {
  if (!HasOverflow()) return {};
  const uint32_t before = overflowTextLength_;
  AppendOverflowThatFits();
  // A reader made room: it is active, so the rest waits a full grace time.
  if (overflowTextLength_ < before) fullSince_ = now;
  if (HasOverflow() && now - fullSince_ >= kFullBufferGrace) {
    droppingOldest_ = true;
    AppendDroppingOldest(overflow_ + overflowOffset_, overflowTextLength_, overflowTextLength_ + overflowUncounted_);
    overflowTextLength_ = 0;
    overflowUncounted_ = 0;
  }
  return Conditions();
}

ReceiveState::Clock::duration ReceiveState::OverflowWaitLeft(Clock::time_point now) const {
  const Clock::duration left = fullSince_ + kFullBufferGrace - now;
  return std::max(left, Clock::duration::zero());
}

ReceiveSignals ReceiveState::Conditions() const {
  ReceiveSignals signals;
  if (expectedLength_ > 0) {
    // A full text also ends a count: no byte can arrive to reach it until a
    // reader takes the text.
    signals.length = receivedCount_ >= expectedLength_ || TextFull();
  } else if (terminator2_ == 0) {
    signals.match = Contains(terminator1_);
  } else {
    signals.match = Contains(terminator1_) && Contains(terminator2_);
  }
  signals.anyData = receivedCount_ > 0;
  return signals;
}

void ReceiveState::AppendText(const char* text, uint32_t length, uint32_t counted) {
  std::memcpy(rxBuffer_ + textLength_, text, length);
  textLength_ += length;
  rxBuffer_[textLength_] = 0;
  // Saturates rather than wraps, so a reached count stays reached.
  receivedCount_ += std::min(counted, std::numeric_limits<uint32_t>::max() - receivedCount_);
}

void ReceiveState::AppendDroppingOldest(const char* text, uint32_t length, uint32_t counted) {
  // The latest text is kept whole: a reply's end (its terminator) is what the
  // waiting reads look for, so it is never the part that goes.
  if (length >= kMaxText) {
    textLength_ = 0;
    AppendText(text + (length - kMaxText), kMaxText, counted);
    return;
  }
  const uint32_t room = kMaxText - textLength_;
  if (length > room) {
    const uint32_t drop = length - room;
    std::memmove(rxBuffer_, rxBuffer_ + drop, textLength_ - drop);
    textLength_ -= drop;
  }
  AppendText(text, length, counted);
}

void ReceiveState::AppendOverflowThatFits() {
  const uint32_t taken = std::min(overflowTextLength_, kMaxText - textLength_);
  const bool all = taken == overflowTextLength_;
  AppendText(overflow_ + overflowOffset_, taken, taken + (all ? overflowUncounted_ : 0));
  overflowOffset_ += taken;
  overflowTextLength_ -= taken;
  if (all) overflowUncounted_ = 0;
}

}  // namespace zorvane
