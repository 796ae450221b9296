// SPDX-License-Identifier: MIT
// The device goes away and the host carries on: timed reads, polling,
// writing, a read with the longest limit, and a write stalled beyond
// Close's wait. While the device is gone no core is spent spinning (well
// under 5% of one), every wait ends as its call says, Close returns within
// its bound and releases everything, and a new device opens afterwards;
// also over many losses in a row.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/forwarding_platform.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::chrono_literals;
using zorvane::State;

bool IsOpen() { return State().openFlag.load() == 1; }

// Process CPU over `window` of wall time, as a share of one core.
double CpuShareOver(Millis window) {
  const double cpuStart = ProcessCpuSeconds();
  const auto wallStart = Clock::now();
  std::this_thread::sleep_for(window);
  const double cpu = ProcessCpuSeconds() - cpuStart;
  const double share = cpu / (static_cast<double>(MsSince(wallStart)) / 1000.0);
  std::printf("CPU while the device is gone: %.2f%% of a core\n", share * 100);
  return share;
}

// A timed read while the device is gone: it waits out its limit, then
// judges the text left from before.
struct GoneRead {
  const char* call;
  std::string (*read)(uint16_t timeoutMs);
  uint16_t timeoutMs;
  std::string expected;
};

enum class WhileGone { kIdle, kTimedReads, kPolling, kWriting, kLongestReadEndedByClose };

struct LossCase {
  const char* label;
  WhileGone activity;
};

class LostDevice : public ::testing::TestWithParam<LossCase> {
 protected:
  void TearDown() override { ::Close(); }
};

TEST_P(LostDevice, HostCarriesOnWithoutSpinningAndClosesInBound) {
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  MessageCountingPlatform counting;
  ScopedPlatform installed(counting);
  auto device = std::make_unique<PtyDevice>();
  ASSERT_EQ(OpenRS232(device->SlavePath().c_str(), 115200, 0, 8, 0), 1);
  ASSERT_EQ(SendAndRead(*device, "hi\n"), "hi\n");

  std::vector<std::string> problems;
  std::mutex problemsLock;
  auto problem = [&](std::string what) {
    std::lock_guard lock(problemsLock);
    problems.push_back(std::move(what));
  };
  std::atomic<bool> gone{false};
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::atomic<int> polls{0};
  std::string longRead = "not ended";
  std::thread host;

  switch (GetParam().activity) {
    case WhileGone::kIdle:
      break;
    case WhileGone::kTimedReads:
      // Text without a terminator, left from before the loss.
      device->Send("ab\r");
      ASSERT_TRUE(WaitForReceived(3));
      host = std::thread([&] {
        const GoneRead reads[] = {
            {"ReadRS2322cor", [](uint16_t t) { return ReadEither('\r', '\n', t); }, 600, "ab\r"},
            {"ReadRS232 by terminator", [](uint16_t t) { return ReadCount(0, '\n', t); }, 300, ""},
            {"ReadRS232 by count", [](uint16_t t) { return ReadCount(3, 'x', t); }, 300, ""},
            {"ReadRS2322c", [](uint16_t t) { return ReadBoth('\r', '\n', t); }, 300, ""},
        };
        while (!gone) std::this_thread::sleep_for(1ms);
        for (const GoneRead& r : reads) {
          const auto start = Clock::now();
          const std::string text = r.read(r.timeoutMs);
          const int64_t took = MsSince(start);
          if (text != r.expected) problem(std::string(r.call) + " delivered \"" + text + "\"");
          if (took < r.timeoutMs - 20) problem(std::string(r.call) + " ended before its limit");
          if (took > r.timeoutMs + 1500) problem(std::string(r.call) + " outlasted its limit");
        }
      });
      break;
    case WhileGone::kPolling:
      host = std::thread([&] {
        while (!gone) std::this_thread::sleep_for(1ms);
        // The arrival signal of the last reply is still pending: the first
        // poll takes it and delivers the empty text, the rest find nothing.
        int emptyDeliveries = 0;
        while (!stop) {
          char buffer[4096] = "before";
          uint32_t length = 77;
          ReadSerial(buffer, 0, &length);
          const bool untouched = std::string(buffer) == "before" && length == 77;
          const bool empty = buffer[0] == 0 && length == 0;
          if (empty) ++emptyDeliveries;
          if (!untouched && !(empty && emptyDeliveries == 1)) {
            problem("ReadSerial delivered \"" + std::string(buffer) + "\", length " +
                    std::to_string(length));
          }
          ++polls;
        }
      });
      break;
    case WhileGone::kWriting:
      host = std::thread([&] {
        while (!gone) std::this_thread::sleep_for(1ms);
        while (!stop) {
          if (WriteRS232("w" + std::to_string(writes.load()) + "\n") != 1) problem("a write was refused");
          ++writes;
          std::this_thread::sleep_for(100ms);
        }
      });
      break;
    case WhileGone::kLongestReadEndedByClose:
      host = std::thread([&] { longRead = ReadCount(0, '\n', 65535); });
      ASSERT_TRUE(WaitUntilArmed(0, '\n', 0));
      break;
  }

  device->CloseDevice();
  gone = true;
  const double share = CpuShareOver(2000ms);
  stop = true;
  if (GetParam().activity != WhileGone::kLongestReadEndedByClose && host.joinable()) host.join();
  EXPECT_LT(share, 0.05) << "the process spends " << share * 100 << "% of a core while the device is gone";

  const auto closeStart = Clock::now();
  EXPECT_EQ(::Close(), 1);
  EXPECT_LT(MsSince(closeStart), 2500);
  EXPECT_FALSE(IsOpen());
  if (host.joinable()) {
    host.join();
    EXPECT_EQ(longRead, "error");
    EXPECT_LT(MsSince(closeStart), 2500) << "the read did not end with the Close";
  }
  for (const std::string& p : problems) ADD_FAILURE() << p;
  if (GetParam().activity == WhileGone::kWriting) {
    // The gone device refuses each block once, and each refusal is shown
    // once: never more messages than writes (two writes queued together go
    // out as one block).
    EXPECT_GT(writes.load(), 5);
    EXPECT_TRUE(WaitUntil([&] { return counting.Messages() >= 1; }));
    EXPECT_LE(counting.Messages(), static_cast<uint64_t>(writes.load()))
        << counting.Messages() << " write errors shown for " << writes.load() << " writes";
  }
  if (GetParam().activity == WhileGone::kPolling) {
    EXPECT_GT(polls.load(), 10);
    EXPECT_LT(polls.load(), 200) << "each poll waits its 20 ms";
  }

  device.reset();
  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";

  PtyDevice fresh;
  ASSERT_EQ(OpenRS232(fresh.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  EXPECT_EQ(SendAndRead(fresh, "again\n"), "again\n");
  EXPECT_EQ(WriteRS232("back"), 1);
  EXPECT_EQ(fresh.Receive(4, 3000ms), "back");
}

INSTANTIATE_TEST_SUITE_P(
    Activities, LostDevice,
    ::testing::Values(LossCase{"Idle", WhileGone::kIdle},
                      LossCase{"TimedReads", WhileGone::kTimedReads},
                      LossCase{"Polling", WhileGone::kPolling},
                      LossCase{"Writing", WhileGone::kWriting},
                      LossCase{"LongestReadEndedByClose", WhileGone::kLongestReadEndedByClose}),
    [](const auto& info) { return std::string(info.param.label); });

// The device stops reading, so a long write fills the line and holds the
// transmit worker.
class LostDeviceStalledWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OpenRS232(device_->SlavePath().c_str(), 115200, 0, 8, 0), 1);
    ASSERT_EQ(WriteRS232(std::string(300000, 's')), 1);
    std::this_thread::sleep_for(200ms);
  }
  void TearDown() override { ::Close(); }

  // Nothing is left of the port once the device is gone too.
  void ExpectNothingLeft() {
    EXPECT_FALSE(IsOpen());
    device_.reset();
    EXPECT_TRUE(FdsBackTo(fds_)) << CountOpenFds() << " descriptors, " << fds_ << " before";
    EXPECT_TRUE(ThreadsBackTo(threads_)) << CountThreads() << " threads, " << threads_ << " before";
  }

  const int fds_ = CountOpenFds();
  const int threads_ = CountThreads();
  MessageCountingPlatform counting_;
  ScopedPlatform installed_{counting_};
  std::unique_ptr<PtyDevice> device_ = std::make_unique<PtyDevice>();
};

// Close discards what is not sent, shows no message for it, and releases
// everything within its bound.
TEST_F(LostDeviceStalledWrite, CloseDiscardsItAndReleasesEverything) {
  const auto start = Clock::now();
  EXPECT_EQ(::Close(), 1);
  EXPECT_GE(MsSince(start), 1900);
  EXPECT_LT(MsSince(start), 4000);
  EXPECT_EQ(counting_.Messages(), 0u) << "the discarded write was reported as an error";
  ExpectNothingLeft();

  PtyDevice fresh;
  ASSERT_EQ(OpenRS232(fresh.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  EXPECT_EQ(SendAndRead(fresh, "again\n"), "again\n");
}

// The device goes away while the write is stalled: the write fails once,
// nothing spins, and Close then ends at once.
TEST_F(LostDeviceStalledWrite, LossEndsItOnceAndCloseIsQuick) {
  device_->CloseDevice();
  EXPECT_TRUE(WaitUntil([&] { return counting_.Messages() >= 1; }))
      << "the stalled write did not fail when the device went away";
  const double share = CpuShareOver(1000ms);
  EXPECT_LT(share, 0.05) << "the process spends " << share * 100 << "% of a core while the device is gone";
  EXPECT_EQ(counting_.Messages(), 1u);

  const auto start = Clock::now();
  EXPECT_EQ(::Close(), 1);
  EXPECT_LT(MsSince(start), 1500);
  ExpectNothingLeft();
}

// Many losses in a row, each with a read waiting and a write queued: every
// one ends cleanly, and descriptors and threads stay where they were.
TEST(LostDeviceRepeatedly, EveryLossEndsCleanly) {
  const int cycles = static_cast<int>(EnvCount("ZORVANE_LOSS_CYCLES", kSanitized ? 25 : 60));
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  MessageCountingPlatform counting;
  ScopedPlatform installed(counting);
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    auto device = std::make_unique<PtyDevice>();
    ASSERT_EQ(OpenRS232(device->SlavePath().c_str(), 115200, 0, 8, 0), 1);
    ASSERT_EQ(SendAndRead(*device, "n" + std::to_string(i) + "\n"), "n" + std::to_string(i) + "\n");
    std::string text = "not ended";
    std::thread reader([&text] { text = ReadCount(0, '\n', 100); });
    ASSERT_TRUE(WaitUntilArmed(0, '\n', 0));
    ASSERT_EQ(WriteRS232("queued\n"), 1);
    device->CloseDevice();
    reader.join();
    EXPECT_EQ(text, "");
    const auto start = Clock::now();
    EXPECT_EQ(::Close(), 1);
    EXPECT_LT(MsSince(start), 2500);
    ASSERT_FALSE(IsOpen());
  }
  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";
}

}  // namespace
}  // namespace ztest
