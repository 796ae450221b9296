// SPDX-License-Identifier: MIT
// The hand-off of the port's data to the receive state, on its own: what a
// write clears, when a deferred chunk may be delivered, what a read call
// releases, and how long a deferral may last.
#include "workers/receive_handoff.h"

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ztest {
namespace {

using zorvane::ReceiveHandoff;
using zorvane::ReceiveState;
using zorvane::WaitingReadRequest;
using Clock = ReceiveHandoff::Clock;
using Kind = WaitingReadRequest::Kind;
using namespace std::chrono_literals;

const WaitingReadRequest kToCr{Kind::kCountOrTerminator, 0, '\r', 0};

// The receive side as the worker and the calls drive it, one step a line.
class Handoff : public ::testing::Test {
 protected:
  // The worker took `bytes` off the port: delivered at once, or kept in
  // hand (true) while deferred.
  bool Take(std::string_view bytes, Clock::time_point now) {
    const auto count = static_cast<uint32_t>(bytes.size());
    if (!handoff_.TakeChunk(bytes.data(), count, now)) return true;
    receive_.Deliver(bytes.data(), count, now);
    return false;
  }
  // The worker, or a read that armed, delivers what is due.
  void Retry(Clock::time_point now) {
    bool delivered = false;
    (void)handoff_.DeliverDue(receive_, now, delivered);
  }
  // A waiting read to '\r' that found its text: it takes it and completes.
  std::string CompleteRead(Clock::time_point now) {
    const std::string text(receive_.Text());
    receive_.CompleteWaitingRead(kToCr);
    (void)handoff_.TextTaken(receive_, true, now);
    return text;
  }

  ReceiveState receive_;
  ReceiveHandoff handoff_;
  const Clock::time_point t0_{};
};

// A CRLF device read to '\r': the '\n' comes after the read completed and is
// deferred for the next read, but the host writes its next command first.
// The write drops it, and the reply to that command is the reply alone.
TEST_F(Handoff, ByteThatCameBeforeAWriteIsNotTakenIntoItsReply) {
  Take("R\r", t0_);
  EXPECT_EQ(CompleteRead(t0_), "R\r");
  EXPECT_TRUE(Take("\n", t0_ + 300us)) << "the next part waits for the read that follows";

  EXPECT_TRUE(handoff_.Write(receive_, true, t0_ + 1ms)) << "a worker with a chunk in hand must look again";
  EXPECT_FALSE(handoff_.InHand()) << "the chunk from before the write is dropped";

  EXPECT_TRUE(Take("R\r", t0_ + 1100us)) << "the reply waits for its read";
  EXPECT_TRUE(handoff_.ArmWaitingRead(receive_, kToCr));
  Retry(t0_ + 1200us);
  EXPECT_EQ(receive_.Text(), "R\r");
  EXPECT_EQ(receive_.ReceivedCount(), 2u) << "the reply counts for the read that armed";
}

// Everything received before a write goes: the text and the overflow too.
TEST_F(Handoff, WriteClearsTheTextAndTheOverflow) {
  Take(std::string(4000, 'a'), t0_);
  Take(std::string(500, 'b'), t0_);
  ASSERT_TRUE(receive_.HasOverflow());
  EXPECT_TRUE(handoff_.Write(receive_, false, t0_)) << "a worker waiting for room must look again";
  EXPECT_FALSE(receive_.HasOverflow());
  EXPECT_EQ(receive_.Text(), "");
  EXPECT_EQ(receive_.ReceivedCount(), 0u);
}

// A read that takes the text makes room for an overflow; the worker is woken
// for it at once only where it may go on: after a completed read the
// overflow is deferred for the next read, whose arming wakes it.
TEST_F(Handoff, TakingTheTextWakesAWorkerWithAnOverflowWhereItMayGoOn) {
  Take(std::string(4000, 'a'), t0_);
  Take(std::string(500, 'b'), t0_);
  ASSERT_TRUE(receive_.HasOverflow());
  EXPECT_FALSE(handoff_.TextTaken(receive_, true, t0_)) << "woken for an overflow it must still keep";
  EXPECT_TRUE(handoff_.ArmWaitingRead(receive_, kToCr));
  receive_.RetryOverflow(t0_);
  Take(std::string(4000, 'c'), t0_);
  ASSERT_TRUE(receive_.HasOverflow());
  EXPECT_TRUE(handoff_.TextTaken(receive_, false, t0_)) << "a poll made room, and nothing defers the overflow";
}

// Which events defer the port's next data, and which do not.
struct DeferralCase {
  const char* label;
  void (*cause)(ReceiveHandoff&, ReceiveState&, Clock::time_point);
  bool defers;
};

const DeferralCase kDeferralCases[] = {
    {"CommandLeavesNow", [](ReceiveHandoff& h, ReceiveState& r, Clock::time_point t) { (void)h.Write(r, true, t); },
     true},
    {"CommandQueued", [](ReceiveHandoff& h, ReceiveState& r, Clock::time_point t) { (void)h.Write(r, false, t); },
     false},
    {"CommandLeftNothingAtOnce",
     [](ReceiveHandoff& h, ReceiveState& r, Clock::time_point t) {
       (void)h.Write(r, true, t);
       h.CommandQueued();
     },
     false},
    {"WaitingReadCompleted",
     [](ReceiveHandoff& h, ReceiveState& r, Clock::time_point t) { (void)h.TextTaken(r, true, t); }, true},
    {"WaitingReadStoppedOrPollTookText",
     [](ReceiveHandoff& h, ReceiveState& r, Clock::time_point t) { (void)h.TextTaken(r, false, t); }, false},
};

class Deferral : public Handoff, public ::testing::WithParamInterface<DeferralCase> {};

TEST_P(Deferral, LastsUntilTheNextReadArmsOrItsLimit) {
  handoff_.SetDeferralLimit(50ms);
  GetParam().cause(handoff_, receive_, t0_);
  const bool kept = Take("x", t0_ + 1ms);
  EXPECT_EQ(kept, GetParam().defers);
  if (!GetParam().defers) return;

  EXPECT_EQ(handoff_.DeferralLeft(t0_ + 10ms), 40ms);
  Retry(t0_ + 10ms);
  EXPECT_TRUE(handoff_.InHand()) << "delivered before the read armed";
  EXPECT_TRUE(handoff_.ArmPoll(receive_, 0)) << "the worker keeps a chunk: it must be woken";
  EXPECT_EQ(handoff_.DeferralLeft(t0_ + 10ms), Clock::duration::zero());
  Retry(t0_ + 10ms);
  EXPECT_EQ(receive_.Text(), "x");
}

// A deferral that runs out with no read is spent: the next of its cause
// defers nothing until a read call comes, so a host that only writes slows
// the receive side once.
INSTANTIATE_TEST_SUITE_P(Causes, Deferral, ::testing::ValuesIn(kDeferralCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A deferral that runs out with no read is spent: the next of its cause
// defers nothing until a read call comes, so a host that only writes slows
// the receive side once.
TEST_F(Handoff, DeferralThatRanOutIsSpentUntilAReadArms) {
  for (const DeferralCase& c : kDeferralCases) {
    if (!c.defers) continue;
    SCOPED_TRACE(c.label);
    handoff_.Reset();
    handoff_.SetDeferralLimit(50ms);
    c.cause(handoff_, receive_, t0_);
    EXPECT_TRUE(Take("x", t0_ + 1ms));
    Retry(t0_ + 50ms);
    EXPECT_FALSE(handoff_.InHand()) << "the deferral outlasted its limit";

    c.cause(handoff_, receive_, t0_ + 60ms);
    EXPECT_FALSE(Take("y", t0_ + 61ms)) << "a spent deferral began again";
    (void)handoff_.ArmWaitingRead(receive_, kToCr);
    c.cause(handoff_, receive_, t0_ + 70ms);
    EXPECT_TRUE(Take("z", t0_ + 71ms)) << "a read call did not renew the deferral";
  }
}

// The longest deferral: 100 ms, or 1024 characters' time on the line.
struct LimitCase {
  uint32_t rate;
  uint8_t byteSize;
  uint8_t parity;
  uint8_t stopBits;
  std::chrono::microseconds limit;
};

TEST(DeferralLimit, IsTheShorterOf100msAnd1024Characters) {
  const LimitCase cases[] = {
      {9600, 8, 0, 0, 100ms},                                  // 1.07 s of characters
      {115200, 8, 0, 0, std::chrono::microseconds(88888)},     // 10 bits
      {115200, 7, 2, 2, std::chrono::microseconds(97777)},     // 11 bits
      {230400, 8, 0, 1, std::chrono::microseconds(46666)},     // 10.5 bits
      {1000000, 8, 0, 0, std::chrono::microseconds(10240)},
      {0, 8, 0, 0, 100ms},
  };
  for (const LimitCase& c : cases) {
    const auto limit = ReceiveHandoff::DeferralLimitFor(c.rate, c.byteSize, c.parity, c.stopBits);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(limit), c.limit) << c.rate << " baud";
  }
}

}  // namespace
}  // namespace ztest
