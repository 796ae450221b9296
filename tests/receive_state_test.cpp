// SPDX-License-Identifier: MIT
// The receive state's rules on their own, with no port, thread or event:
// what a port read adds, which signals it asks for, when each read may end
// early and what it delivers, and what happens when the text is full.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "workers/receive_state.h"

namespace ztest {
namespace {

using namespace std::string_literals;
using zorvane::kMaxText;
using zorvane::ReceiveSignals;
using zorvane::ReceiveState;
using Kind = zorvane::WaitingReadRequest::Kind;
using Request = zorvane::WaitingReadRequest;
using Clock = ReceiveState::Clock;

// Position i holds pattern[i % size], so a text that lost or gained a few characters at the front
// compares unequal. The default pattern has none of the terminators used here ('x', 'G', '\r',
// '\n'). An empty pattern would divide by zero.
std::string Repeat(std::size_t n, std::string_view pattern = "0123456789abcdef") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += pattern[i % pattern.size()];
  return out;
}

// The view's size is passed on, so bytes behind a NUL are delivered too. Calls that leave out
// `now` all happen at the clock's epoch, so no grace time passes between them.
ReceiveSignals Deliver(ReceiveState& state, std::string_view bytes, Clock::time_point now = {}) {
  return state.Deliver(bytes.data(), static_cast<uint32_t>(bytes.size()), now);
}

TEST(ReceiveStateTest, TextEndsAtEachReadsFirstNulButEveryByteCounts) {
  ReceiveState state;
  Deliver(state, "AB\0CD"s);
  EXPECT_EQ(state.Text(), "AB");
  EXPECT_EQ(state.ReceivedCount(), 5u);
  // The NUL ends only the text of its own read: "EF" goes right behind "AB", while the count goes
  // from 5 to 7.
  Deliver(state, "EF");
  EXPECT_EQ(state.Text(), "ABEF");
  EXPECT_EQ(state.CString()[4], '\0');
  EXPECT_EQ(state.ReceivedCount(), 7u);
}

TEST(ReceiveStateTest, CountSaturatesInsteadOfWrapping) {
  ReceiveState state;
  // Chunks of NULs add to the count but not to the text, so the text never fills up and no
  // overflow gets in the way.
  const std::string chunk(4096, '\0');
  // (2^20 + 8) * 4096 is 2^32 + 32768, so a count that wrapped would end at 32768.
  for (int i = 0; i < (1 << 20) + 8; ++i) Deliver(state, chunk);  // 2^32 bytes and more
  EXPECT_EQ(state.ReceivedCount(), UINT32_MAX);
}

// What an append asks to be signalled, by what is armed.
struct SignalCase {
  // Becomes part of the test's name, so it must be unique in its suite and hold only letters,
  // digits and underscores.
  const char* label;
  uint32_t poll;  // a poll's count armed before; 0: none
  Request read;   // armed after the poll, unless poll > 0
  std::string before;
  std::string arriving;
  bool length;
  bool match;
};

class AppendSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(AppendSignals, AreWhatIsArmedAsks) {
  const SignalCase& c = GetParam();
  ReceiveState state;
  // Delivered under the idle conditions, before anything is armed; the signals it asks for are
  // ignored.
  Deliver(state, c.before);
  // Just one of the two is armed: with a poll count above 0 the case's read stays unused.
  if (c.poll > 0) {
    state.ArmPoll(c.poll);
  } else {
    state.ArmWaitingRead(c.read);
  }
  const ReceiveSignals signals = Deliver(state, c.arriving);
  EXPECT_EQ(signals.length, c.length);
  EXPECT_EQ(signals.match, c.match);
  // Holds for each case because none has an empty `arriving`.
  EXPECT_TRUE(signals.anyData);
}

// Counts look only at what came since arming: "xxxx" and then "ab" makes 2 of 3, not 6.
// Terminators are looked for in the whole text, so a '\n' from before still matches when "b"
// arrives. In the full-text case 4093 characters are there and "abc" brings more than the 2 that
// fit, which meets even a count of UINT32_MAX. A read for either terminator is signalled only once
// both are there.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendSignals,
    ::testing::Values(
        SignalCase{"CountIgnoresTerminator", 0, {Kind::kCountOrTerminator, 10, '\n', 0}, "", "ab\n",
                   false, false},
        SignalCase{"CountReached", 0, {Kind::kCountOrTerminator, 3, '\n', 0}, "xx", "abc", true, false},
        SignalCase{"CountNotReachedByOlderText", 0, {Kind::kCountOrTerminator, 3, '\n', 0}, "xxxx",
                   "ab", false, false},
        SignalCase{"FullTextMeetsAnyCount", 0, {Kind::kCountOrTerminator, UINT32_MAX, '\n', 0},
                   Repeat(kMaxText - 2), "abc", true, false},
        SignalCase{"Terminator", 0, {Kind::kCountOrTerminator, 0, '\n', 0}, "", "ab\ncd", false, true},
        SignalCase{"TerminatorFromBeforeCounts", 0, {Kind::kCountOrTerminator, 0, '\n', 0}, "a\n", "b",
                   false, true},
        SignalCase{"TerminatorZeroOnAnyText", 0, {Kind::kCountOrTerminator, 0, '\0', 0}, "", "x", false,
                   true},
        SignalCase{"OneOfTwoTerminators", 0, {Kind::kBothTerminators, 0, '\r', '\n'}, "", "a\r", false,
                   false},
        SignalCase{"BothTerminators", 0, {Kind::kEitherTerminator, 0, '\r', '\n'}, "\n", "a\r", false,
                   true},
        SignalCase{"PollCountTestsNoTerminator", 3, {}, "", "aGc", true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ReceiveStateTest, BetweenReadsTheIdleTerminatorIsTested) {
  ReceiveState state;
  EXPECT_TRUE(Deliver(state, "xGy").match);
  // Clearing the text matters here: the match is sought in the older text as well, so the first
  // 'G' would make "xy" match.
  state.ResetForWrite();
  EXPECT_FALSE(Deliver(state, "xy").match);
  EXPECT_TRUE(Deliver(state, "G").match);
  state.ArmPoll(100);  // a poll's count: 'G' signals nothing until the next read
  EXPECT_FALSE(Deliver(state, "G").match);
}

// Which condition may end a read early, and the test on its text.
struct ReadCase {
  const char* label;
  Request read;
  std::string before;    // in the text when the read arms
  std::string arriving;  // after it armed
  // Whether the read may end before its time limit; independent of `passes`, which tells whether
  // the text would be delivered once it ends.
  bool earlyEnd;
  bool passes;
};

class ReadConditions : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadConditions, EndEarlyAndPassAsTheReadAsks) {
  const ReadCase& c = GetParam();
  ReceiveState state;
  Deliver(state, c.before);
  // Must stand between the two deliveries, as it is the point from which a count starts.
  state.ArmWaitingRead(c.read);
  Deliver(state, c.arriving);
  EXPECT_EQ(state.EarlyEndHolds(c.read), c.earlyEnd);
  EXPECT_EQ(state.Passes(c.read), c.passes);
}

// The two results part in both directions. "123" then "45" has only 2 of 5 bytes since arming, so
// there is no early end, yet the text is 5 long and passes. "AB\0CD" brings 5 bytes and ends the
// read, but its text "AB" is too short to pass. A count of 5000 exceeds what the text can hold, so
// the full 4095 (4000 + 95) meets it. A zero terminator passes even an empty text, but does not
// end that read early.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadConditions,
    ::testing::Values(
        ReadCase{"CountCountsOnlySinceArmed", {Kind::kCountOrTerminator, 5, 'x', 0}, "123", "45", false,
                 true},
        ReadCase{"CountReachedWithNulIsTooShort", {Kind::kCountOrTerminator, 5, 'x', 0}, "", "AB\0CD"s,
                 true, false},
        ReadCase{"CountOfLongerRead", {Kind::kCountOrTerminator, 5, 'x', 0}, "", "12345678", true, true},
        ReadCase{"CountNothingArrived", {Kind::kCountOrTerminator, 5, 'x', 0}, "", "", false, false},
        ReadCase{"CountBeyondBufferMetByFullText", {Kind::kCountOrTerminator, 5000, 'x', 0},
                 Repeat(4000), Repeat(95), true, true},
        ReadCase{"TerminatorFromBefore", {Kind::kCountOrTerminator, 0, '\n', 0}, "ok\n", "", true, true},
        ReadCase{"TerminatorMissing", {Kind::kCountOrTerminator, 0, '\n', 0}, "", "ok", false, false},
        ReadCase{"BothWithOne", {Kind::kBothTerminators, 0, '\r', '\n'}, "", "a\r", false, false},
        ReadCase{"BothSecondZero", {Kind::kBothTerminators, 0, '\n', '\0'}, "", "a\n", true, true},
        ReadCase{"EitherWithOneWaitsButPasses", {Kind::kEitherTerminator, 0, '\r', '\n'}, "", "a\r", false,
                 true},
        ReadCase{"EitherWithBoth", {Kind::kEitherTerminator, 0, '\r', '\n'}, "", "a\r\n", true, true},
        ReadCase{"EitherZeroPassesEmptyText", {Kind::kEitherTerminator, 0, '\0', 'x'}, "", "", false,
                 true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ReceiveStateTest, CompletedReadRestoresTheIdleConditions) {
  ReceiveState state;
  const Request single{Kind::kCountOrTerminator, 7, '\n', 0};
  state.ArmWaitingRead(single);
  EXPECT_EQ(state.ExpectedLength(), 7u);
  // The request is handed in again because its kind decides the second terminator left behind:
  // '\0' after this kind, 'G' after a pair.
  state.CompleteWaitingRead(single);
  EXPECT_EQ(state.ExpectedLength(), 0u);
  EXPECT_EQ(state.Terminator1(), 'G');
  EXPECT_EQ(state.Terminator2(), '\0');

  const Request pair{Kind::kBothTerminators, 0, '\r', '\n'};
  state.ArmWaitingRead(pair);
  EXPECT_EQ(state.Terminator2(), '\n');
  state.CompleteWaitingRead(pair);
  EXPECT_EQ(state.Terminator1(), 'G');
  EXPECT_EQ(state.Terminator2(), 'G');
}

// A read that does not fit waits for room; a reader that comes within the
// grace time gets everything, in order.
TEST(ReceiveStateTest, ReadThatDoesNotFitWaitsForAReaderAndLosesNothing) {
  ReceiveState state;
  const Clock::time_point start{};
  const std::string first = Repeat(4000);
  // 300 letters, a NUL and "tail" make 305 bytes. With 4000 characters present 95 fit and 210
  // bytes wait, the NUL among them.
  const std::string second = Repeat(300, "ABCDEFGHIJ") + "\0tail"s;
  Deliver(state, first, start);
  state.ArmWaitingRead({Kind::kCountOrTerminator, 100, 'x', 0});
  EXPECT_TRUE(Deliver(state, second, start).length) << "a full text ends the counted read";
  EXPECT_TRUE(state.HasOverflow());
  EXPECT_EQ(state.Text(), first + second.substr(0, 95));

  // Half the grace time is still within it, so a retry must not push out old text to make room.
  const auto later = start + ReceiveState::kFullBufferGrace / 2;
  state.RetryOverflow(later);
  EXPECT_TRUE(state.HasOverflow()) << "no room was made";
  // Stands for the reader that takes the text and so makes room.
  state.Clear();
  state.RetryOverflow(later);
  EXPECT_FALSE(state.HasOverflow());
  // Of the 300 letters 95 went in before, so 205 follow up to the NUL; "tail" behind it is counted
  // but not kept.
  EXPECT_EQ(state.Text(), second.substr(95, 205));
  EXPECT_EQ(state.ReceivedCount(), second.size()) << "every byte of the read counts once";
}

// Readers that stay away past the grace time get the latest text: the oldest
// gives way, from then on, until a reader takes the text.
TEST(ReceiveStateTest, PastTheGraceTimeTheOldestTextGivesWay) {
  ReceiveState state;
  const Clock::time_point start{};
  const std::string sent = Repeat(5000);
  Deliver(state, sent.substr(0, 4000), start);
  // 95 of these 1000 characters fit, and the other 905 wait.
  Deliver(state, sent.substr(4000, 1000), start);
  ASSERT_TRUE(state.HasOverflow());
  EXPECT_GT(state.OverflowWaitLeft(start), Clock::duration::zero());

  // The limit itself is already too late: with exactly the grace time gone, no wait is left.
  const auto late = start + ReceiveState::kFullBufferGrace;
  EXPECT_EQ(state.OverflowWaitLeft(late), Clock::duration::zero());
  state.RetryOverflow(late);
  EXPECT_FALSE(state.HasOverflow());
  // The last 4095 of 5000 characters, so the oldest 905 are gone.
  EXPECT_EQ(state.Text(), sent.substr(sent.size() - kMaxText));

  // Comes at the same instant, with the text full and no reader since: it gets no grace time of
  // its own and pushes out three more characters.
  Deliver(state, "new", late);
  EXPECT_FALSE(state.HasOverflow()) << "still dropping the oldest";
  EXPECT_EQ(state.Text(), (sent + "new").substr(sent.size() + 3 - kMaxText));

  // Taking the text ends the dropping, so the 105 characters that do not fit below wait again,
  // although the clock still stands at `late`.
  state.Clear();
  Deliver(state, Repeat(4000), late);
  Deliver(state, Repeat(200), late);
  EXPECT_TRUE(state.HasOverflow()) << "a reader came back: the overflow waits for room again";
}

TEST(ReceiveStateTest, ReadLongerThanTheBufferKeepsItsLatestText) {
  ReceiveState state;
  // One character more than the text can hold, so a single one waits and, after the grace time,
  // only the first is lost.
  const std::string sent = Repeat(4096);
  Deliver(state, sent);
  ASSERT_TRUE(state.HasOverflow());
  state.RetryOverflow(Clock::time_point{} + ReceiveState::kFullBufferGrace);
  EXPECT_EQ(state.Text(), sent.substr(1));
  EXPECT_EQ(state.CString()[kMaxText], '\0');
}

TEST(ReceiveStateTest, WriteAndResetStartAfresh) {
  ReceiveState state;
  // Terminators other than the idle 'G' show the difference between the two resets: a write keeps
  // them, a full reset does not.
  state.ArmWaitingRead({Kind::kBothTerminators, 0, 'x', 'y'});
  // The read above has a count of 0, so the poll arms one for the write to clear.
  state.ArmPoll(9);
  Deliver(state, "left over");
  // With 9 characters already there, 4086 of these 4095 fit and 9 overflow.
  Deliver(state, Repeat(kMaxText));
  ASSERT_TRUE(state.HasOverflow());
  state.ResetForWrite();
  EXPECT_FALSE(state.HasOverflow()) << "what came before the write is gone, the overflow too";
  EXPECT_EQ(state.Text(), "");
  EXPECT_EQ(state.ReceivedCount(), 0u);
  EXPECT_EQ(state.ExpectedLength(), 0u);
  EXPECT_EQ(state.Terminator1(), 'x') << "a write leaves the terminators";

  // Gives the full reset a text and a count to clear, as the write left both empty.
  Deliver(state, "more");
  state.Reset();
  EXPECT_EQ(state.Text(), "");
  EXPECT_EQ(state.ReceivedCount(), 0u);
  EXPECT_EQ(state.Terminator1(), 'G');
  EXPECT_EQ(state.Terminator2(), 'G');
}

}  // namespace
}  // namespace ztest
