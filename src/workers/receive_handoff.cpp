// SPDX-License-Identifier: MIT
#include "workers/receive_handoff.h"

#include <algorithm>
#include <cstring>

namespace zorvane {

ReceiveHandoff::Clock::duration ReceiveHandoff::DeferralLimitFor(uint32_t baudRate, uint8_t byteSize,
                                                                 uint8_t parity, uint8_t stopBits) {
  if (baudRate == 0) return kLongestDeferral;
  // Bits of one character, in halves so that 1.5 stop bits count exactly:
  // start, data, parity (none is code 0), stop (codes 0, 1, 2: 1, 1.5, 2).
  const uint64_t halfBits = 2 + 2u * byteSize + (parity != 0 ? 2 : 0) + (stopBits == 1 ? 3 : stopBits == 2 ? 4 : 2);
  constexpr uint64_t kCharacters = 1024;
  const auto line = std::chrono::microseconds(kCharacters * halfBits * 1'000'000 / (2 * uint64_t{baudRate}));
  return std::min<Clock::duration>(line, kLongestDeferral);
}

void ReceiveHandoff::Reset() {
  reply_ = {};
  nextPart_ = {};
  inHand_ = false;
}

void ReceiveHandoff::Deferral::Begin(Clock::time_point now) {
  if (phase != Phase::kOff) return;
  phase = Phase::kOn;
  since = now;
}

ReceiveHandoff::Clock::duration ReceiveHandoff::Deferral::Left(Clock::time_point now, Clock::duration limit) {
  if (phase != Phase::kOn) return Clock::duration::zero();
  const Clock::duration left = since + limit - now;
  if (left > Clock::duration::zero()) return left;
  phase = Phase::kSpent;
  return Clock::duration::zero();
}

// A worker with an overflow is woken too: the conditions the read armed are
// looked at again as the overflow goes in (a full text ends a count).
bool ReceiveHandoff::EndDeferrals(const ReceiveState& receive) {
  reply_ = {};
  nextPart_ = {};
  return WorkerWaits(receive);
}

bool ReceiveHandoff::Write(ReceiveState& receive, bool leavesNow, Clock::time_point now) {
  const bool waited = WorkerWaits(receive);
  receive.ResetForWrite();
  inHand_ = false;
  if (leavesNow) reply_.Begin(now);
  return waited;
}

bool ReceiveHandoff::ArmWaitingRead(ReceiveState& receive, const WaitingReadRequest& read) {
  receive.ArmWaitingRead(read);
  return EndDeferrals(receive);
}

bool ReceiveHandoff::ArmPoll(ReceiveState& receive, uint32_t expected) {
  receive.ArmPoll(expected);
  return EndDeferrals(receive);
}

bool ReceiveHandoff::TextTaken(ReceiveState& receive, bool completed, Clock::time_point now) {
  receive.Clear();
  if (completed) nextPart_.Begin(now);
  // An overflow now has room, but while it is deferred the worker can do
  // nothing with it until the next read arms, which wakes it then.
  return receive.HasOverflow() && !reply_.On() && !nextPart_.On();
}

ReceiveHandoff::Clock::duration ReceiveHandoff::DeferralLeft(Clock::time_point now) {
  return std::max(reply_.Left(now, limit_), nextPart_.Left(now, limit_));
}

bool ReceiveHandoff::TakeChunk(const char* chunk, uint32_t count, Clock::time_point now) {
  inHand_ = DeferralLeft(now) > Clock::duration::zero();
  if (!inHand_) return true;
  inHandCount_ = std::min(count, kBufferSize);
  std::memcpy(inHandChunk_, chunk, inHandCount_);
  return false;
}

ReceiveSignals ReceiveHandoff::DeliverDue(ReceiveState& receive, Clock::time_point now, bool& delivered) {
  delivered = false;
  if (DeferralLeft(now) > Clock::duration::zero()) return {};
  if (inHand_) {
    inHand_ = false;
    delivered = true;
    return receive.Deliver(inHandChunk_, inHandCount_, now);
  }
  if (!receive.HasOverflow()) return {};
  delivered = true;
  return receive.RetryOverflow(now);
}

}  // namespace zorvane
