// SPDX-License-Identifier: MIT
// System calls that refuse, beyond those in faults_test: the configuration
// steps of UpdateBaudrate, the workers' own I/O operations, and port reads
// and waits that keep failing for a while. The library reports what its calls
// say, spends no core on a failure that lasts, loses no byte the system
// still holds, and works normally once the system does.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "reliability/reliability_support.h"
#include "support/forwarding_platform.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::chrono_literals;
using zorvane::State;
using zorvane::platform::IoStatus;
using zorvane::platform::kErrorGenFailure;

bool IsOpen() { return State().openFlag.load() == 1; }

class RefusingPlatform : public ForwardingPlatform {
 public:
  enum class Call { kNone, kGetCommState, kSetCommTimeouts, kCreateEvent, kCreateIoOperation,
                    kStartRead, kReceiveWait, kTransmitWait };

  // After `skip` calls of `call` that go through, the next `times` fail
  // (-1: every one until changed).
  void Refuse(Call call, int times, int skip = 0) {
    skip_ = skip;
    left_ = times;
    call_ = call;
  }
  uint64_t Messages() const { return messages_.load(); }

  bool GetCommState(SerialPort& port, CommState& state) override {
    return !Refused(Call::kGetCommState) && sys().GetCommState(port, state);
  }
  bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) override {
    return !Refused(Call::kSetCommTimeouts) && sys().SetCommTimeouts(port, timeouts);
  }
  std::unique_ptr<Event> CreateEvent(bool manualReset) override {
    return Refused(Call::kCreateEvent) ? nullptr : sys().CreateEvent(manualReset);
  }
  std::unique_ptr<IoOperation> CreateIoOperation() override {
    return Refused(Call::kCreateIoOperation) ? nullptr : sys().CreateIoOperation();
  }
  IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) override {
    receiveWorker_ = std::this_thread::get_id();
    if (Refused(Call::kStartRead)) return IoResult{IoStatus::kFailed, 0, kErrorGenFailure};
    return sys().StartRead(port, op, buffer, size);
  }
  FlushResult Flush(SerialPort& port) override {
    transmitWorker_ = std::this_thread::get_id();
    return sys().Flush(port);
  }
  // The waits of one worker: the thread that reads the port, or the one
  // that writes to it.
  uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) override {
    const auto self = std::this_thread::get_id();
    if ((self == receiveWorker_.load() && Refused(Call::kReceiveWait)) ||
        (self == transmitWorker_.load() && Refused(Call::kTransmitWait))) {
      return zorvane::platform::kWaitFailed;
    }
    return sys().WaitAny(objects, milliseconds);
  }
  std::unique_ptr<Thread> ShowMessage(const char*, const char*) override {
    ++messages_;
    return nullptr;
  }

 private:
  bool Refused(Call call) {
    if (call_.load() != call) return false;
    if (skip_.fetch_sub(1) > 0) return false;
    int left = left_.load();
    if (left < 0) return true;
    while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }
  std::atomic<Call> call_{Call::kNone};
  std::atomic<int> skip_{0};
  std::atomic<int> left_{0};
  std::atomic<uint64_t> messages_{0};
  std::atomic<std::thread::id> receiveWorker_{};
  std::atomic<std::thread::id> transmitWorker_{};
};

using Call = RefusingPlatform::Call;

class PlatformRefusals : public ::testing::Test {
 protected:
  void TearDown() override { ::Close(); }
  bool Open() { return OpenRS232(device_.SlavePath().c_str(), 115200, 0, 8, 0) == 1; }

  RefusingPlatform fake_;
  ScopedPlatform installed_{fake_};
  PtyDevice device_;
};

// The configuration steps of UpdateBaudrate that faults_test does not
// refuse (it refuses SetCommState). The rate stays stored either way; the
// port goes back to the rate it ran at, also when the refusal came after the
// new settings were written.
struct BaudRefusal {
  const char* label;
  Call call;
  uint32_t speedAfter;
};

class UpdateBaudrateRefused : public PlatformRefusals,
                              public ::testing::WithParamInterface<BaudRefusal> {};

TEST_P(UpdateBaudrateRefused, ReturnsZeroKeepsRateAndPortWorks) {
  ASSERT_TRUE(Open());
  fake_.Refuse(GetParam().call, 1);
  EXPECT_EQ(UpdateBaudrate(9600), 0);
  {
    std::lock_guard lock(State().lifecycleLock);
    EXPECT_EQ(State().settings.baudRate, 9600u);
  }
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), GetParam().speedAfter);
  EXPECT_TRUE(IsOpen());
  EXPECT_EQ(SendAndRead(device_, "ok\n"), "ok\n");
  EXPECT_EQ(UpdateBaudrate(57600), 1);
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), 57600u);
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdateBaudrateRefused,
                         ::testing::Values(BaudRefusal{"GetCommState", Call::kGetCommState, 115200},
                                           BaudRefusal{"SetCommTimeouts", Call::kSetCommTimeouts, 115200}),
                         [](const auto& info) { return std::string(info.param.label); });

// The receive worker cannot create one of its own objects (its read
// operation, or the event it waits for room on, the sixth event an open
// makes): an open that says 1 must have a port that receives; otherwise the
// open fails cleanly.
struct WorkerObject {
  const char* label;
  Call call;
  int skip;
};

class ReceiveWorkerObjects : public PlatformRefusals,
                             public ::testing::WithParamInterface<WorkerObject> {};

TEST_P(ReceiveWorkerObjects, OpenThatSucceedsReceives) {
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  fake_.Refuse(GetParam().call, 1, GetParam().skip);
  if (Open()) {
    EXPECT_EQ(SendAndRead(device_, "heard\n"), "heard\n")
        << "OpenRS232 returned 1 but the port receives nothing";
  } else {
    EXPECT_FALSE(IsOpen());
    EXPECT_TRUE(FdsBackTo(fds));
    EXPECT_TRUE(ThreadsBackTo(threads));
  }
  ::Close();
  ASSERT_TRUE(Open());
  EXPECT_THAT(SendAndRead(device_, "later\n"), ::testing::EndsWith("later\n"));
}

INSTANTIATE_TEST_SUITE_P(Objects, ReceiveWorkerObjects,
                         ::testing::Values(WorkerObject{"ReadOperation", Call::kCreateIoOperation, 0},
                                           WorkerObject{"RoomEvent", Call::kCreateEvent, 5}),
                         [](const auto& info) { return std::string(info.param.label); });

// The transmit worker cannot create a write's operation: that write is
// reported once, and the next goes out.
TEST_F(PlatformRefusals, WriteWithoutItsOperationIsReportedOnce) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(SendAndRead(device_, "up\n"), "up\n");  // the receive worker made its own
  fake_.Refuse(Call::kCreateIoOperation, 1);
  EXPECT_EQ(WriteRS232("lost"), 1);
  EXPECT_TRUE(WaitUntil([&] { return fake_.Messages() == 1; }));
  EXPECT_EQ(device_.ReceiveFor(200ms), "");
  EXPECT_EQ(WriteRS232("sent"), 1);
  EXPECT_EQ(device_.Receive(4, 3000ms), "sent");
  EXPECT_EQ(fake_.Messages(), 1u);
}

// Port reads, or a worker's waits, fail for a second while the device sends
// and the host writes: no core is spent retrying, and once they work again
// every byte the system held is received and the write goes out.
struct LastingFailure {
  const char* label;
  Call call;
};

class FailingForAWhile : public PlatformRefusals,
                         public ::testing::WithParamInterface<LastingFailure> {};

TEST_P(FailingForAWhile, NoSpinAndNothingLost) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(SendAndRead(device_, "first\n"), "first\n");
  ASSERT_EQ(WriteRS232("first"), 1);
  ASSERT_EQ(device_.Receive(5, 3000ms), "first");  // both workers have run
  fake_.Refuse(GetParam().call, -1);
  device_.Send("held by the system\n");

  const double cpuStart = ProcessCpuSeconds();
  const auto wallStart = Clock::now();
  std::this_thread::sleep_for(1000ms);
  const double share = (ProcessCpuSeconds() - cpuStart) / (static_cast<double>(MsSince(wallStart)) / 1000.0);
  std::printf("CPU while %s fails: %.2f%% of a core\n", GetParam().label, share * 100);
  EXPECT_LT(share, 0.05) << "the worker spends " << share * 100 << "% of a core retrying";

  fake_.Refuse(Call::kNone, 0);
  EXPECT_TRUE(WaitUntil([] { return RxText().find('\n') != std::string::npos; }));
  EXPECT_EQ(ReadCount(0, '\n', 0), "held by the system\n");
  EXPECT_EQ(SendAndRead(device_, "after\n"), "after\n");
  EXPECT_EQ(WriteRS232("sent"), 1);
  EXPECT_EQ(device_.Receive(4, 3000ms), "sent");
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingForAWhile,
                         ::testing::Values(LastingFailure{"StartRead", Call::kStartRead},
                                           LastingFailure{"ReceiveWorkerWait", Call::kReceiveWait},
                                           LastingFailure{"TransmitWorkerWait", Call::kTransmitWait}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ztest
