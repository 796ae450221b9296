// SPDX-License-Identifier: MIT
// Command and reply with a device that answers at once: the command leaves
// on the caller's thread, and the reply may come before the caller's read
// has armed. Every reply must reach the read that follows its command, with
// no read waiting out its time limit.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace ztest {
namespace {

// Answers every line at once with the same line, until stopped.
class EchoingDevice {
 public:
  explicit EchoingDevice(PtyDevice& device) : fd_(device.MasterFd()), thread_([this] { Run(); }) {}
  ~EchoingDevice() {
    stop_.store(true);
    thread_.join();
  }
  EchoingDevice(const EchoingDevice&) = delete;
  EchoingDevice& operator=(const EchoingDevice&) = delete;

 private:
  void Run() {
    std::string line;
    char chunk[512];
    while (!stop_.load()) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        line.push_back(chunk[i]);
        if (chunk[i] != '\n') continue;
        std::size_t done = 0;
        while (done < line.size()) {
          const ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
          if (w > 0) done += static_cast<std::size_t>(w);
          if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        }
        line.clear();
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Command(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "E%07d\r\n", n);
  return text;
}

// ReadSerial in a loop until the line is complete.
std::string PollForLine(uint16_t timeoutMs) {
  std::string reply;
  const auto end = Clock::now() + Millis(timeoutMs);
  char buffer[4096];
  while (reply.find('\n') == std::string::npos && Clock::now() < end) {
    uint32_t length = 0;
    ReadSerial(buffer, 0, &length);
    reply.append(buffer, length);
  }
  return reply;
}

struct ReadKind {
  const char* label;
  std::string (*read)(uint16_t timeoutMs);
};

class FastDevice : public PortTest, public ::testing::WithParamInterface<ReadKind> {};

TEST_P(FastDevice, EveryReplyReachesItsReadWithinTheLimit) {
  ASSERT_TRUE(Open());
  EchoingDevice echo(device_);
  constexpr int kTrips = 3000;
  constexpr uint16_t kLimitMs = 3000;
  const Clock::duration deferral = DeferralLimit();
  int wrong = 0;
  int waitedOut = 0;
  // Trips where this thread, held up between its write and its read (a
  // badly overloaded machine), came to the read after the reply's deferral
  // ran out: the read then judges the reply as one that came before it, as
  // documented. The only trips exempt.
  int cameLate = 0;
  for (int i = 0; i < kTrips; ++i) {
    const std::string command = Command(i);
    const auto written = Clock::now();
    ASSERT_EQ(WriteRS232(command), 1);
    const auto start = Clock::now();
    const bool heldUp = start - written >= deferral;
    const std::string reply = GetParam().read(kLimitMs);
    // A read that missed its reply ends only at its limit.
    const bool late = MsSince(start) >= kLimitMs / 2;
    if (late && heldUp) {
      ++cameLate;
    } else if (late) {
      ++waitedOut;
    }
    if (reply != command) ++wrong;
    if (wrong + waitedOut > 0) {
      ADD_FAILURE() << "trip " << i << ": got \"" << reply << "\" after " << MsSince(start) << " ms";
      break;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(waitedOut, 0);
  if (cameLate > 0) std::printf("%d trips came to their read after the deferral ran out\n", cameLate);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FastDevice,
    ::testing::Values(ReadKind{"ToTerminator", [](uint16_t t) { return ReadCount(0, '\n', t); }},
                      ReadKind{"ByCount", [](uint16_t t) { return ReadCount(10, 0, t); }},
                      ReadKind{"BothTerminators", [](uint16_t t) { return ReadBoth('\r', '\n', t); }},
                      ReadKind{"EitherTerminator", [](uint16_t t) { return ReadEither('\r', '\n', t); }},
                      ReadKind{"Polling", PollForLine}),
    [](const auto& info) { return std::string(info.param.label); });

// A CRLF device read to '\r' (or by count): the '\n' that follows its reply
// reaches the port after the read completed and before the host's next
// command. It came before that command, so the command's write clears it,
// and the next reply is the device's answer alone.
struct LateLineEnd {
  const char* label;
  std::chrono::microseconds gap;  // from the read's end to the next write
  std::string (*read)(uint16_t timeoutMs);
};

class LateLineEndBeforeTheNextCommand : public PortTest, public ::testing::WithParamInterface<LateLineEnd> {};

TEST_P(LateLineEndBeforeTheNextCommand, IsNotTakenIntoTheNextReply) {
  ASSERT_TRUE(Open());
  // Answers each command with "R\r", then, a moment later, "\n", and counts
  // the line ends it has written.
  std::atomic<int> lineEnds{0};
  std::atomic<bool> stop{false};
  std::jthread device([&] {
    const int fd = device_.MasterFd();
    char chunk[64];
    while (!stop.load()) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != '\n') continue;
        if (::write(fd, "R\r", 2) != 2) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (::write(fd, "\n", 1) != 1) return;
        lineEnds.fetch_add(1);
      }
    }
  });
  constexpr int kTrips = 50;
  for (int trip = 0; trip < kTrips; ++trip) {
    ASSERT_EQ(WriteRS232("C\n"), 1);
    const std::string reply = GetParam().read(3000);
    const auto read = Clock::now();
    // The '\n' of this reply comes with it when the worker found both.
    EXPECT_TRUE(reply == "R\r" || reply == "R\r\n") << "trip " << trip << ": \"" << reply << '"';
    // The '\n' is in the slave's input queue once the device has written it.
    ASSERT_TRUE(WaitUntil([&] { return lineEnds.load() == trip + 1; }));
    std::this_thread::sleep_until(read + GetParam().gap);
  }
  stop.store(true);
}

INSTANTIATE_TEST_SUITE_P(
    GapsAndReads, LateLineEndBeforeTheNextCommand,
    ::testing::Values(
        LateLineEnd{"ToTerminator_300us", std::chrono::microseconds(300), [](uint16_t t) { return ReadCount(0, '\r', t); }},
        LateLineEnd{"ToTerminator_1500us", std::chrono::microseconds(1500), [](uint16_t t) { return ReadCount(0, '\r', t); }},
        LateLineEnd{"ToTerminator_3ms", std::chrono::milliseconds(3), [](uint16_t t) { return ReadCount(0, '\r', t); }},
        LateLineEnd{"ByCount_300us", std::chrono::microseconds(300), [](uint16_t t) { return ReadCount(2, 0, t); }},
        LateLineEnd{"ByCount_1500us", std::chrono::microseconds(1500), [](uint16_t t) { return ReadCount(2, 0, t); }},
        LateLineEnd{"ByCount_3ms", std::chrono::milliseconds(3), [](uint16_t t) { return ReadCount(2, 0, t); }}),
    [](const auto& info) { return std::string(info.param.label); });

class CommandReply : public PortTest {};

// A host that writes and does not read holds the receive side back only
// briefly: the reply is in the text soon after, for a later read.
TEST_F(CommandReply, ReplyToAWriteWithNoReadIsStillTaken) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(WriteRS232("ping\n"), 1);
  ASSERT_EQ(device_.Receive(5, Millis(3000)), "ping\n");
  device_.Send("pong\n");
  EXPECT_TRUE(WaitUntil([] { return RxText() == "pong\n"; }));
  EXPECT_EQ(ReadCount(0, '\n', 0), "pong\n");
}

// Writes that go out on the caller's thread and writes queued behind a long
// one for the transmit worker arrive in the order they were made.
TEST_F(CommandReply, WritesKeepTheirOrderAcrossBothPaths) {
  ASSERT_TRUE(Open());
  std::string expected;
  for (int round = 0; round < 20; ++round) {
    std::string large(20000 + round, static_cast<char>('a' + round % 26));
    for (const std::string& text : {Command(round), large, Command(round + 100)}) {
      ASSERT_EQ(WriteRS232(text), 1);
      expected += text;
    }
  }
  const std::string got = device_.Receive(expected.size(), Millis(30000));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes differ from what was written";
}

// What the port held before the open (a previous program's unread answer)
// is text from before the first command: the command's write clears it, and
// the read gets the answer to the command, also when the write follows the
// open at once.
TEST_F(CommandReply, AnswerQueuedBeforeTheOpenIsNotTakenForTheReply) {
  for (int round = 0; round < 30; ++round) {
    device_.Send("stale\n");
    ASSERT_TRUE(Open());
    ASSERT_EQ(WriteRS232("cmd\n"), 1);
    ASSERT_EQ(device_.Receive(4, Millis(3000)), "cmd\n");
    device_.Send("fresh\n");
    EXPECT_EQ(ReadCount(0, '\n', 3000), "fresh\n") << "round " << round;
    ::Close();
  }
}

// A reader takes streams with counted reads in a loop, the last read of
// each asking for what is left: every read ends by its count, none waits
// out its limit, also when the rest of a stream arrives just after the read
// before it completed.
TEST_F(CommandReply, CountedReadsOfAStreamEndByTheirCount) {
  ASSERT_TRUE(Open());
  constexpr std::size_t kStreamBytes = 100000;
  constexpr uint16_t kLimitMs = 3000;
  const Clock::duration deferral = DeferralLimit();
  int cameLate = 0;
  for (int stream = 0; stream < 20; ++stream) {
    std::string sent;
    for (std::size_t i = 0; i < kStreamBytes; ++i) sent += static_cast<char>(1 + (i + stream) % 255);
    std::jthread sender([this, &sent] { device_.Send(sent); });
    std::string got;
    auto lastRead = Clock::now();
    while (got.size() < sent.size()) {
      const auto want = static_cast<uint32_t>(std::min<std::size_t>(1024, sent.size() - got.size()));
      const auto start = Clock::now();
      const std::string text = ReadCount(want, 0, kLimitMs);
      // Exempt only where this thread came back to its read after the
      // deferral of what the port sent meanwhile had run out.
      const bool heldUp = start - lastRead >= deferral;
      lastRead = Clock::now();
      if (MsSince(start) >= kLimitMs / 2 && heldUp) {
        ++cameLate;
      } else {
        ASSERT_LT(MsSince(start), kLimitMs / 2) << "stream " << stream << ": a read for " << want << " bytes, "
                                                 << got.size() << " taken, waited out its limit";
      }
      ASSERT_FALSE(text.empty()) << "stream " << stream << ": nothing after " << got.size() << " bytes";
      got += text;
    }
    ASSERT_TRUE(got == sent) << "stream " << stream << ": the text differs from the stream";
  }
  if (cameLate > 0) std::printf("%d reads came after the deferral ran out\n", cameLate);
}

}  // namespace
}  // namespace ztest
