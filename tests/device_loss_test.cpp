// SPDX-License-Identifier: MIT
// The device goes away (the far end of the pseudo-terminal closes) while the
// library is idle, waiting in a read, or sending: the library must not spin,
// must close in bounded time with everything released, and must open a new
// device afterwards.
#include <string>
#include <thread>

#include "support/test_support.h"

namespace ztest {
namespace {

enum class Activity { kIdle, kReadWaiting, kWriting };

class DeviceLoss : public ::testing::TestWithParam<Activity> {
 protected:
  void TearDown() override { ::Close(); }
};

TEST_P(DeviceLoss, NoSpinBoundedCloseAndNewDeviceOpens) {
  std::string readResult = "not run";
  {
    PtyDevice device;
    int fds = CountOpenFds();
    int threads = CountThreads();
    ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
    ASSERT_EQ(SendAndRead(device, "hi\n"), "hi\n");

    std::jthread reader;
    switch (GetParam()) {
      case Activity::kIdle:
        break;
      case Activity::kReadWaiting:
        reader = std::jthread([&readResult] { readResult = ReadCount(0, '\n', 1500); });
        ASSERT_TRUE(WaitUntilArmed(0, '\n', 0));
        break;
      case Activity::kWriting:
        // More than the pseudo-terminal buffers while nobody reads.
        ASSERT_EQ(WriteRS232(std::string(100000, 'w')), 1);
        std::this_thread::sleep_for(Millis(100));
        break;
    }
    device.CloseDevice();

    double cpuStart = ProcessCpuSeconds();
    auto wallStart = Clock::now();
    std::this_thread::sleep_for(Millis(1000));
    double cpu = ProcessCpuSeconds() - cpuStart;
    double wall = static_cast<double>(MsSince(wallStart)) / 1000.0;
    EXPECT_LT(cpu / wall, 0.3) << "the library spins while the device is gone: " << cpu
                               << " s of CPU in " << wall << " s";

    if (reader.joinable()) {
      reader.join();
      EXPECT_EQ(readResult, "");
    }

    auto closeStart = Clock::now();
    EXPECT_EQ(::Close(), 1);
    EXPECT_LT(MsSince(closeStart), 2500);
    EXPECT_EQ(zorvane::State().openFlag.load(), 0);
    // The device's own master descriptor is gone as well.
    EXPECT_TRUE(FdsBackTo(fds - 1)) << CountOpenFds() << " descriptors, " << fds - 1
                                    << " expected";
    EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads
                                        << " before";
  }

  PtyDevice fresh;
  ASSERT_EQ(OpenRS232(fresh.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  EXPECT_EQ(SendAndRead(fresh, "again\n"), "again\n");
  EXPECT_EQ(WriteRS232("back"), 1);
  EXPECT_EQ(fresh.Receive(4, Millis(3000)), "back");
}

INSTANTIATE_TEST_SUITE_P(Activities, DeviceLoss,
                         ::testing::Values(Activity::kIdle, Activity::kReadWaiting,
                                           Activity::kWriting),
                         [](const auto& info) {
                           switch (info.param) {
                             case Activity::kIdle:
                               return std::string("Idle");
                             case Activity::kReadWaiting:
                               return std::string("ReadWaiting");
                             case Activity::kWriting:
                               return std::string("Writing");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace ztest
