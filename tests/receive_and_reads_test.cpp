// SPDX-License-Identifier: MIT
// The receive worker's conditions as the three waiting reads see them: early
// ends by count and terminators, time-outs, text and signals left from before
// the call, NUL bytes, overflow, and calls with no open port.
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::string_literals;

enum class Read { kCount, kBoth, kEither };

std::string RunRead(Read kind, uint32_t length, char t1, char t2, uint16_t timeoutMs) {
  switch (kind) {
    case Read::kCount:
      return ReadCount(length, t1, timeoutMs);
    case Read::kBoth:
      return ReadBoth(t1, t2, timeoutMs);
    case Read::kEither:
      return ReadEither(t1, t2, timeoutMs);
  }
  return {};
}

// Sends `bytes` from the device once a read on this thread has armed the
// values it arms, so that they arrive during the call.
std::jthread SendDuringRead(PtyDevice& device, std::string bytes, Read kind, uint32_t length,
                            char t1, char t2) {
  uint32_t armedLength = kind == Read::kCount ? length : 0;
  char armedT2 = kind == Read::kCount ? '\0' : t2;
  return std::jthread([&device, bytes = std::move(bytes), armedLength, t1, armedT2] {
    if (WaitUntilArmed(armedLength, t1, armedT2)) {
      std::this_thread::sleep_for(Millis(50));
      device.Send(bytes);
    }
  });
}

struct ReadCase {
  const char* label;
  Read kind;
  uint32_t length;
  char t1;
  char t2;
  std::string before;  // received before the call, no signal pending
  std::string during;  // arrives while the call waits
  uint16_t timeoutMs;
  std::string expected;
  bool early;  // ends well before its time limit
};

class WaitingRead : public PortTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(WaitingRead, DeliversAndEndsAsItsConditionSays) {
  const ReadCase& c = GetParam();
  ASSERT_TRUE(Open());
  if (!c.before.empty()) {
    device_.Send(c.before);
    ASSERT_TRUE(WaitForReceived(static_cast<uint32_t>(c.before.size())));
  }
  std::jthread sender;
  if (!c.during.empty()) sender = SendDuringRead(device_, c.during, c.kind, c.length, c.t1, c.t2);

  auto start = Clock::now();
  std::string text = RunRead(c.kind, c.length, c.t1, c.t2, c.timeoutMs);
  int64_t took = MsSince(start);
  if (sender.joinable()) sender.join();

  EXPECT_EQ(text, c.expected);
  if (c.early) {
    EXPECT_LT(took, 1500) << "did not end early";
  } else {
    EXPECT_GE(took, c.timeoutMs - 20) << "ended before its time limit";
  }
  // A completed read leaves the idle conditions and an empty buffer.
  EXPECT_EQ(ExpectedLength(), 0u);
  EXPECT_EQ(Terminator1(), 'G');
  EXPECT_EQ(Terminator2(), c.kind == Read::kCount ? '\0' : 'G');
  EXPECT_EQ(RxText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingRead,
    ::testing::Values(
        // ReadRS232 by terminator.
        ReadCase{"TerminatorEndsEarlyWithAllText", Read::kCount, 0, '\n', 0, "ab", "c\nde", 3000,
                 "abc\nde", true},
        ReadCase{"TerminatorNeverArrives", Read::kCount, 0, '\n', 0, "", "abc", 400, "", false},
        ReadCase{"TerminatorBeforeCallWaitsOutThenDelivers", Read::kCount, 0, '\n', 0, "abc\n", "",
                 400, "abc\n", false},
        ReadCase{"TerminatorZeroEndsOnAnyData", Read::kCount, 0, '\0', 0, "", "xyz", 3000, "xyz",
                 true},
        // ReadRS232 by count.
        ReadCase{"CountEndsEarly", Read::kCount, 5, 'x', 0, "", "12345", 3000, "12345", true},
        ReadCase{"CountInOneLongerRead", Read::kCount, 5, 'x', 0, "", "12345678", 3000, "12345678",
                 true},
        ReadCase{"CountNotReached", Read::kCount, 5, 'x', 0, "", "123", 400, "", false},
        ReadCase{"CountIgnoresTextFromBeforeCall", Read::kCount, 5, 'x', 0, "123", "45", 400,
                 "12345", false},
        ReadCase{"CountReachedByReadWithNulYieldsEmpty", Read::kCount, 5, 'x', 0, "", "AB\0CD"s,
                 3000, "", true},
        // ReadRS2322c: both terminators.
        ReadCase{"BothArriveEndsEarly", Read::kBoth, 0, '\r', '\n', "", "a\rb\n", 3000, "a\rb\n",
                 true},
        ReadCase{"BothOnlyOneArrives", Read::kBoth, 0, '\r', '\n', "", "a\r", 400, "", false},
        ReadCase{"BothOnlyOneBeforeCall", Read::kBoth, 0, '\r', '\n', "a\n", "", 400, "", false},
        ReadCase{"BothSecondZeroEndsOnFirst", Read::kBoth, 0, '\n', '\0', "", "ab\n", 3000, "ab\n",
                 true},
        // ReadRS2322cor: either terminator, early only with both.
        ReadCase{"EitherBothArriveEndsEarly", Read::kEither, 0, '\r', '\n', "", "a\rb\n", 3000,
                 "a\rb\n", true},
        ReadCase{"EitherOneArrivesWaitsOutThenDelivers", Read::kEither, 0, '\r', '\n', "", "a\r",
                 400, "a\r", false},
        ReadCase{"EitherNeitherArrives", Read::kEither, 0, '\r', '\n', "", "abc", 400, "", false},
        ReadCase{"EitherSecondZeroAlwaysPasses", Read::kEither, 0, 'x', '\0', "abc", "", 400, "abc",
                 false},
        ReadCase{"EitherFirstZeroAlwaysPasses", Read::kEither, 0, '\0', 'x', "abc", "", 400, "abc",
                 false},
        // Time limit 0: one test, no waiting.
        ReadCase{"TimeoutZeroWithTextPresent", Read::kCount, 0, '\n', 0, "abc\n", "", 0, "abc\n",
                 true},
        ReadCase{"TimeoutZeroWithNothing", Read::kCount, 0, '\n', 0, "", "", 0, "", true}),
    [](const auto& info) { return std::string(info.param.label); });

class ReceiveTest : public PortTest {};

// A signal left from before a read (a 'G' between reads, a write after it,
// a poll's count) does not end the read: it waits for its own reply, which
// comes after it armed, and delivers it.
struct LeftoverCase {
  const char* label;
  std::function<void(PtyDevice&)> before;  // leaves a signal pending
  std::string kept;                        // of it, still in the text at the read
};

class LeftoverSignal : public PortTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverSignal, DoesNotEndTheNextReadBeforeItsReply) {
  ASSERT_TRUE(Open());
  GetParam().before(device_);
  std::jthread reply([this] {
    if (WaitUntilArmed(0, '\n', 0)) {
      std::this_thread::sleep_for(Millis(100));
      device_.Send("42\n");
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(ReadCount(0, '\n', 5000), GetParam().kept + "42\n");
  const int64_t took = MsSince(start);
  EXPECT_GE(took, 90) << "ended before the reply came";
  EXPECT_LT(took, 4000) << "the reply did not end it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftoverSignal,
    ::testing::Values(
        LeftoverCase{"IdleTerminatorBetweenReads",
                     [](PtyDevice& device) {
                       device.Send("GO\r");
                       ASSERT_TRUE(WaitForReceived(3));
                     },
                     "GO\r"},
        LeftoverCase{"IdleTerminatorThenWrite",
                     [](PtyDevice& device) {
                       device.Send("GO\r");
                       ASSERT_TRUE(WaitForReceived(3));
                       ASSERT_EQ(WriteRS232("MEAS?\n"), 1);
                       EXPECT_EQ(device.ReceiveFor(Millis(200)), "MEAS?\n");
                     },
                     ""},
        LeftoverCase{"CountedPoll",
                     [](PtyDevice& device) {
                       char buffer[4096] = "";
                       uint32_t length = 0;
                       ASSERT_EQ(ReadSerial(buffer, 3, &length), 1);
                       device.Send("abcd");
                       ASSERT_TRUE(WaitForReceived(4));
                     },
                     "abcd"}),
    [](const auto& info) { return std::string(info.param.label); });

// Counted reads in a loop over a stream lose nothing: every read gets its
// count, and the text they deliver, joined, is the stream.
TEST_F(ReceiveTest, CountedReadsInALoopOverAStreamLoseNothing) {
  ASSERT_TRUE(Open());
  std::string sent;
  for (int i = 0; i < 200000; ++i) sent += static_cast<char>(1 + i % 255);
  std::jthread sender([this, &sent] { device_.Send(sent); });

  std::string got;
  int emptyReads = 0;
  while (sent.size() - got.size() >= 1024 && emptyReads < 3) {
    const std::string text = ReadCount(1024, '\n', 3000);
    if (text.empty()) ++emptyReads;
    got += text;
  }
  const auto start = Clock::now();
  while (got.size() < sent.size() && MsSince(start) < 5000) got += ReadCount(0, '\0', 200);
  EXPECT_EQ(emptyReads, 0);
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the text differs from the stream";
}

TEST_F(ReceiveTest, IdleTerminatorSignalsNothingWhileCountedPollIsArmed) {
  ASSERT_TRUE(Open());
  char buffer[4096] = "";
  uint32_t length = 0;
  ASSERT_EQ(ReadSerial(buffer, 100, &length), 1);
  device_.Send("xGy");
  ASSERT_TRUE(WaitForReceived(3));

  auto start = Clock::now();
  EXPECT_EQ(ReadCount(0, '\n', 400), "");
  EXPECT_GE(MsSince(start), 380);
}

TEST_F(ReceiveTest, NulEndsTextOfItsReadButCountsEveryByte) {
  ASSERT_TRUE(Open());
  device_.Send("AB\0CD"s);
  ASSERT_TRUE(WaitForReceived(5));
  EXPECT_EQ(RxText(), "AB");
  EXPECT_EQ(ReceivedCount(), 5u);

  device_.Send("EF");
  ASSERT_TRUE(WaitForReceived(7));
  EXPECT_EQ(RxText(), "ABEF");
  EXPECT_EQ(ReadCount(0, 'F', 0), "ABEF");
}

TEST_F(ReceiveTest, KeepsLatestTextBeyondBufferSize) {
  ASSERT_TRUE(Open());
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += "0123456789abcdef"[i % 16];
  device_.Send(sent);
  ASSERT_TRUE(WaitForReceived(5000));

  const std::string latest = sent.substr(sent.size() - 4095);
  EXPECT_EQ(ReceivedCount(), 5000u);
  EXPECT_EQ(RxText(), latest);
  {
    auto& state = zorvane::State();
    std::lock_guard lock(state.rxLock);
    EXPECT_EQ(state.receive.CString()[4095], '\0');
  }
  EXPECT_EQ(ReadCount(0, '\0', 0), latest);
}

// A reader that comes while the buffer is full, but soon, loses nothing: the
// counted read ends at once with the first 4095 characters, and the rest,
// held in the port's queue meanwhile, is there for the next read.
TEST_F(ReceiveTest, ReaderSoonAfterBufferFillsGetsEverythingInOrder) {
  ASSERT_TRUE(Open());
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += "0123456789abcdef"[i % 16];
  device_.Send(sent);
  const auto filling = Clock::now();
  while (RxText().size() < 4095 && MsSince(filling) < 3000) std::this_thread::yield();
  ASSERT_EQ(RxText().size(), 4095u);

  const auto start = Clock::now();
  EXPECT_EQ(ReadCount(100, 'x', 3000), sent.substr(0, 4095));
  EXPECT_LT(MsSince(start), 1500) << "the full buffer did not end the counted read";
  ASSERT_TRUE(WaitUntil([] { return RxText().size() == 905; }));
  EXPECT_EQ(ReadCount(0, '\0', 0), sent.substr(4095));
}

TEST_F(ReceiveTest, SecondReadWithoutNewDataYieldsEmptyAfterTimeout) {
  ASSERT_TRUE(Open());
  device_.Send("ok\n");
  ASSERT_TRUE(WaitForReceived(3));
  EXPECT_EQ(ReadCount(0, '\n', 0), "ok\n");

  auto start = Clock::now();
  EXPECT_EQ(ReadCount(0, '\n', 400), "");
  EXPECT_GE(MsSince(start), 380);
}

class ReadKind : public PortTest, public ::testing::WithParamInterface<Read> {};

TEST_P(ReadKind, NoOpenPortAnswersErrorAtOnceAndClearsBuffer) {
  auto check = [&](const char* when) {
    InjectRxText("stale\n");
    auto start = Clock::now();
    EXPECT_EQ(RunRead(GetParam(), 0, '\n', '\r', 3000), "error") << when;
    EXPECT_LT(MsSince(start), 1000) << when;
    EXPECT_EQ(RxText(), "") << when;
  };
  check("before the first open");
  ASSERT_EQ(OpenRS232("/no/such/port", 9600, 0, 8, 0), 0);
  check("after a failed open");
  ASSERT_TRUE(Open());
  ASSERT_EQ(::Close(), 1);
  check("after a close");
}

TEST_P(ReadKind, NullDestinationReturnsAtOnce) {
  ASSERT_TRUE(Open());
  auto start = Clock::now();
  switch (GetParam()) {
    case Read::kCount:
      EXPECT_EQ(ReadRS232(nullptr, 0, '\n', 3000), 1);
      break;
    case Read::kBoth:
      EXPECT_EQ(ReadRS2322c(nullptr, '\r', '\n', 3000), 1);
      break;
    case Read::kEither:
      EXPECT_EQ(ReadRS2322cor(nullptr, '\r', '\n', 3000), 1);
      break;
  }
  EXPECT_LT(MsSince(start), 1000);
  // The port still works.
  EXPECT_EQ(SendAndRead(device_, "ok\n"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadKind,
                         ::testing::Values(Read::kCount, Read::kBoth, Read::kEither),
                         [](const auto& info) {
                           switch (info.param) {
                             case Read::kCount:
                               return std::string("ReadRS232");
                             case Read::kBoth:
                               return std::string("ReadRS2322c");
                             case Read::kEither:
                               return std::string("ReadRS2322cor");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace ztest
