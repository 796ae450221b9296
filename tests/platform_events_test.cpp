// SPDX-License-Identifier: MIT
// The system's platform used directly: events and the waits on them (which
// wait ends, that no wait polls in a loop, and that an event nobody waits on
// costs no system call), and on a port the abort of the transmit side and
// the results of operations still pending.
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/test_support.h"

namespace ztest {
namespace {

namespace platform = zorvane::platform;
using platform::IoStatus;
using platform::kWaitObject0;
using platform::kWaitTimeout;

platform::Platform& System() { return platform::SystemPlatform(); }

struct WaitOutcome {
  uint32_t result = platform::kWaitFailed;
  double cpuSeconds = 0;  // of the waiting thread
  double wallSeconds = 0;
};

// One WaitAny on the calling thread.
WaitOutcome WaitHere(std::span<platform::Waitable* const> objects, uint32_t limitMs) {
  WaitOutcome outcome;
  const double cpu = ThreadCpuSeconds();
  const auto start = Clock::now();
  outcome.result = System().WaitAny(objects, limitMs);
  outcome.cpuSeconds = ThreadCpuSeconds() - cpu;
  outcome.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return outcome;
}

// One WaitAny on a thread of its own.
class Waiter {
 public:
  using Outcome = WaitOutcome;

  Waiter(std::vector<platform::Waitable*> objects, uint32_t limitMs)
      : objects_(std::move(objects)), limitMs_(limitMs), thread_([this] { Run(); }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // True once the wait sleeps.
  bool Blocked() {
    return WaitUntil([this] { return tid_.load() != 0; }) && WaitUntilBlockedInPoll(tid_.load());
  }

  Outcome Finish() {
    thread_.join();
    return outcome_;
  }

 private:
  void Run() {
    tid_.store(ThisThreadId());
    outcome_ = WaitHere(objects_, limitMs_);
  }

  const std::vector<platform::Waitable*> objects_;
  const uint32_t limitMs_;
  std::atomic<int> tid_{0};
  Outcome outcome_;
  std::thread thread_;
};

// A wait that polls in a loop keeps a core busy for as long as it lasts. The
// floor keeps the bound meaningful for a wait that ends at once.
void ExpectSlept(const WaitOutcome& outcome, const char* which) {
  const double bound = 0.1 * std::max(outcome.wallSeconds, 0.1);
  EXPECT_LT(outcome.cpuSeconds, bound)
      << which << " used " << outcome.cpuSeconds * 1000 << " ms of CPU in a wait of "
      << outcome.wallSeconds * 1000 << " ms";
}

uint32_t PollOnce(platform::Waitable& object) {
  platform::Waitable* const objects[] = {&object};
  return System().WaitAny(objects, 0);
}

// Long enough that a wait the event should end shows as a time-out.
constexpr uint32_t kLongWaitMs = 5000;
constexpr uint32_t kShortWaitMs = 500;
// How long a wait sleeps before the event changes.
constexpr Millis kHold(200);

enum class Scenario { kSetBefore, kSetAndResetBefore, kSetDuring, kSetThenResetDuring, kResetThenNewWaiter };

class EventWait : public ::testing::TestWithParam<std::tuple<bool, Scenario>> {};

TEST_P(EventWait, EndsAsTheSetsAndResetsSayWithoutSpinning) {
  const auto [manualReset, scenario] = GetParam();
  const std::unique_ptr<platform::Event> event = System().CreateEvent(manualReset);
  ASSERT_TRUE(event);

  switch (scenario) {
    case Scenario::kSetBefore: {
      ASSERT_TRUE(System().SetEvent(*event));
      Waiter waiter({event.get()}, kLongWaitMs);
      const Waiter::Outcome outcome = waiter.Finish();
      EXPECT_EQ(outcome.result, kWaitObject0);
      ExpectSlept(outcome, "the wait");
      // A manual-reset event stays signalled; an auto-reset one was taken.
      EXPECT_EQ(PollOnce(*event), manualReset ? kWaitObject0 : kWaitTimeout);
      break;
    }
    case Scenario::kSetAndResetBefore: {
      // Neither left anything behind for a wait to find.
      ASSERT_TRUE(System().SetEvent(*event));
      ASSERT_TRUE(System().ResetEvent(*event));
      EXPECT_EQ(PollOnce(*event), kWaitTimeout);
      Waiter waiter({event.get()}, kShortWaitMs);
      const Waiter::Outcome outcome = waiter.Finish();
      EXPECT_EQ(outcome.result, kWaitTimeout);
      ExpectSlept(outcome, "the wait");
      break;
    }
    case Scenario::kSetDuring: {
      Waiter waiter({event.get()}, kLongWaitMs);
      ASSERT_TRUE(waiter.Blocked());
      std::this_thread::sleep_for(kHold);
      ASSERT_TRUE(System().SetEvent(*event));
      const Waiter::Outcome outcome = waiter.Finish();
      EXPECT_EQ(outcome.result, kWaitObject0);
      ExpectSlept(outcome, "the wait");
      EXPECT_EQ(PollOnce(*event), manualReset ? kWaitObject0 : kWaitTimeout);
      break;
    }
    case Scenario::kSetThenResetDuring: {
      // As on Windows, the set releases the wait at once: the reset that
      // follows cannot take it back.
      Waiter waiter({event.get()}, kLongWaitMs);
      ASSERT_TRUE(waiter.Blocked());
      std::this_thread::sleep_for(kHold);
      ASSERT_TRUE(System().SetEvent(*event));
      ASSERT_TRUE(System().ResetEvent(*event));
      const Waiter::Outcome outcome = waiter.Finish();
      EXPECT_EQ(outcome.result, kWaitObject0) << "the reset withdrew the set from the wait";
      ExpectSlept(outcome, "the wait");
      EXPECT_EQ(PollOnce(*event), kWaitTimeout);
      break;
    }
    case Scenario::kResetThenNewWaiter: {
      // The set belongs to the wait under way; a wait that begins after the
      // reset waits for the next set, and sleeps while the older one ends.
      // The newer wait runs on this thread, so that it begins while the
      // older one is still waking.
      Waiter older({event.get()}, kLongWaitMs);
      ASSERT_TRUE(older.Blocked());
      std::this_thread::sleep_for(kHold);
      ASSERT_TRUE(System().SetEvent(*event));
      ASSERT_TRUE(System().ResetEvent(*event));
      platform::Waitable* const objects[] = {event.get()};
      const Waiter::Outcome newerOutcome = WaitHere(objects, kShortWaitMs);
      const Waiter::Outcome olderOutcome = older.Finish();
      EXPECT_EQ(olderOutcome.result, kWaitObject0) << "the reset withdrew the set from the older wait";
      EXPECT_EQ(newerOutcome.result, kWaitTimeout) << "the newer wait saw a set from before it began";
      ExpectSlept(olderOutcome, "the older wait");
      ExpectSlept(newerOutcome, "the newer wait");
      break;
    }
  }
}

std::string EventWaitName(const ::testing::TestParamInfo<EventWait::ParamType>& info) {
  static const char* const kScenarios[] = {"SetBefore", "SetAndResetBefore", "SetDuring", "SetThenResetDuring",
                                          "ResetThenNewWaiter"};
  return std::string(std::get<0>(info.param) ? "Manual" : "Auto") +
         kScenarios[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Events, EventWait,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Scenario::kSetBefore, Scenario::kSetAndResetBefore,
                                                              Scenario::kSetDuring,
                                                              Scenario::kSetThenResetDuring,
                                                              Scenario::kResetThenNewWaiter)),
                         EventWaitName);

TEST(WaitAny, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  std::vector<std::unique_ptr<platform::Event>> events;
  for (bool manualReset : {false, false, false, true}) {
    events.push_back(System().CreateEvent(manualReset));
    ASSERT_TRUE(events.back());
  }
  std::vector<platform::Waitable*> all;
  for (const auto& event : events) all.push_back(event.get());
  for (int i : {3, 2, 1}) ASSERT_TRUE(System().SetEvent(*events[i]));

  EXPECT_EQ(System().WaitAny(all, 1000), kWaitObject0 + 1);
  EXPECT_EQ(PollOnce(*events[0]), kWaitTimeout);
  EXPECT_EQ(PollOnce(*events[1]), kWaitTimeout) << "the winner was not consumed";
  EXPECT_EQ(PollOnce(*events[2]), kWaitObject0) << "a later signalled event was consumed too";
  // Only the manual-reset event is left signalled.
  EXPECT_EQ(System().WaitAny(all, 1000), kWaitObject0 + 3);
  EXPECT_EQ(System().WaitAny(all, 1000), kWaitObject0 + 3);
}

// ---- WaitAny with no time to wait, over events and threads

// The one running thread waits on this.
std::atomic<bool> gReleaseThread{false};
uint32_t WaitForRelease(void*) {
  while (!gReleaseThread.load()) std::this_thread::sleep_for(Millis(1));
  return 0;
}
uint32_t ReturnAtOnce(void*) { return 0; }

enum class Object { kAutoClear, kAutoSet, kManualClear, kManualSet, kThreadEnded, kThreadRunning };

struct ZeroWaitCase {
  const char* name;
  std::vector<Object> objects;
  uint32_t expected;
};

class ZeroWait : public ::testing::TestWithParam<ZeroWaitCase> {};

// The lowest signalled index wins and only it is consumed, whether what the
// objects hold is known at once or needs poll() (a running thread).
TEST_P(ZeroWait, ReportsTheLowestSignalledObjectOrATimeOut) {
  const ZeroWaitCase& param = GetParam();
  gReleaseThread.store(false);
  struct Release {
    ~Release() { gReleaseThread.store(true); }
  } const release;

  std::vector<std::unique_ptr<platform::Event>> events;
  std::vector<std::unique_ptr<platform::Thread>> threads;
  std::vector<platform::Waitable*> objects;
  std::vector<bool> setBefore;  // per object; false for threads
  for (Object object : param.objects) {
    const bool set = object == Object::kAutoSet || object == Object::kManualSet;
    setBefore.push_back(set);
    if (object == Object::kThreadEnded || object == Object::kThreadRunning) {
      threads.push_back(System().StartThread(object == Object::kThreadEnded ? ReturnAtOnce : WaitForRelease, nullptr));
      ASSERT_TRUE(threads.back());
      if (object == Object::kThreadEnded) {
        platform::Thread* const ended[] = {threads.back().get()};
        ASSERT_EQ(System().WaitAll(ended, kLongWaitMs), kWaitObject0);
      }
      objects.push_back(threads.back().get());
      continue;
    }
    events.push_back(System().CreateEvent(object == Object::kManualClear || object == Object::kManualSet));
    ASSERT_TRUE(events.back());
    if (set) {
      ASSERT_TRUE(System().SetEvent(*events.back()));
    }
    objects.push_back(events.back().get());
  }

  EXPECT_EQ(System().WaitAny(objects, 0), param.expected);
  // The winner alone was consumed; a manual-reset event stays signalled.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (param.objects[i] == Object::kThreadEnded || param.objects[i] == Object::kThreadRunning) continue;
    const bool consumed = param.objects[i] == Object::kAutoSet && i == param.expected;
    EXPECT_EQ(PollOnce(*objects[i]), setBefore[i] && !consumed ? kWaitObject0 : kWaitTimeout) << "object " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ZeroWait,
    ::testing::Values(
        ZeroWaitCase{"EventsAllClear", {Object::kAutoClear, Object::kManualClear}, kWaitTimeout},
        ZeroWaitCase{"AutoAfterAClearOne", {Object::kAutoClear, Object::kAutoSet, Object::kManualSet},
                     kWaitObject0 + 1},
        ZeroWaitCase{"ManualAheadOfAuto", {Object::kManualSet, Object::kAutoSet}, kWaitObject0},
        ZeroWaitCase{"EndedThreadAfterAClearEvent", {Object::kAutoClear, Object::kThreadEnded}, kWaitObject0 + 1},
        ZeroWaitCase{"EventBehindARunningThread", {Object::kThreadRunning, Object::kAutoSet}, kWaitObject0 + 1},
        ZeroWaitCase{"ClearEventBehindARunningThread", {Object::kThreadRunning, Object::kManualClear},
                     kWaitTimeout}),
    [](const ::testing::TestParamInfo<ZeroWaitCase>& info) { return std::string(info.param.name); });

// ---- what an event nobody waits on costs

// The read and write system calls of the calling thread so far; none where
// the kernel does not count them per thread.
std::optional<uint64_t> ThreadReadsAndWrites() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  uint64_t total = 0;
  int found = 0;
  while (io >> key >> value) {
    if (key == "syscr:" || key == "syscw:") {
      total += value;
      ++found;
    }
  }
  if (found != 2) return std::nullopt;
  return total;
}

class UnwatchedEvent : public ::testing::TestWithParam<bool> {};

// The core sets, takes and resets its events many times a command, mostly
// with nobody waiting: none of that may write or read the eventfd behind
// them. Reading the counters costs a couple of reads of its own.
TEST_P(UnwatchedEvent, SetsTakesAndResetsWithoutReadOrWrite) {
  const bool manualReset = GetParam();
  const std::unique_ptr<platform::Event> event = System().CreateEvent(manualReset);
  const std::unique_ptr<platform::Event> clear = System().CreateEvent(manualReset);
  ASSERT_TRUE(event);
  ASSERT_TRUE(clear);
  platform::Waitable* const objects[] = {clear.get(), event.get()};
  const std::optional<uint64_t> before = ThreadReadsAndWrites();
  if (!before) GTEST_SKIP() << "no per-thread read and write counts in /proc/thread-self/io";

  constexpr int kRounds = 10000;
  int taken = 0;
  int timedOut = 0;
  for (int i = 0; i < kRounds; ++i) {
    System().SetEvent(*event);
    taken += System().WaitAny(objects, 0) == kWaitObject0 + 1;
    System().ResetEvent(*event);
    timedOut += System().WaitAny(objects, 0) == kWaitTimeout;
  }
  const std::optional<uint64_t> after = ThreadReadsAndWrites();
  ASSERT_TRUE(after);
  EXPECT_EQ(taken, kRounds);
  EXPECT_EQ(timedOut, kRounds);
  EXPECT_LT(*after - *before, 100u) << "reads and writes in " << kRounds << " rounds";
}

INSTANTIATE_TEST_SUITE_P(Events, UnwatchedEvent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Manual" : "Auto");
                         });

// ---- a setter and a waiter racing

class SetAndWaitRace : public ::testing::TestWithParam<bool> {};

// Each set comes as the waiter takes the one before, so it lands before,
// while or just after the waiter begins its next wait. Every set must end a
// wait at once: a wait that runs out its limit missed one, even if it finds
// the set when it gives up.
TEST_P(SetAndWaitRace, EverySetEndsAWait) {
  const bool manualReset = GetParam();
  const std::unique_ptr<platform::Event> event = System().CreateEvent(manualReset);
  const std::unique_ptr<platform::Event> clear = System().CreateEvent(manualReset);
  ASSERT_TRUE(event);
  ASSERT_TRUE(clear);
  constexpr int kRounds = 100000;
  constexpr uint32_t kLimitMs = 2000;
  std::atomic<int> taken{0};
  std::atomic<bool> failed{false};

  std::thread setter([&] {
    for (int i = 0; i < kRounds && !failed.load(); ++i) {
      while (taken.load() < i && !failed.load()) std::this_thread::yield();
      System().SetEvent(*event);
    }
  });
  platform::Waitable* const objects[] = {clear.get(), event.get()};
  uint32_t lastResult = kWaitObject0 + 1;
  int64_t lastMs = 0;
  int round = 0;
  for (; round < kRounds; ++round) {
    const auto start = Clock::now();
    lastResult = System().WaitAny(objects, kLimitMs);
    lastMs = MsSince(start);
    if (lastResult != kWaitObject0 + 1 || lastMs >= kLimitMs) break;
    if (manualReset) System().ResetEvent(*event);
    taken.store(round + 1);
  }
  failed.store(round < kRounds);
  setter.join();
  EXPECT_EQ(round, kRounds) << "wait " << round << " ended with " << lastResult << " after " << lastMs << " ms";
  EXPECT_EQ(PollOnce(*event), kWaitTimeout) << "a set was left over";
}

INSTANTIATE_TEST_SUITE_P(Events, SetAndWaitRace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Manual" : "Auto");
                         });

TEST(AutoResetEvent, OneSetReleasesOneOfTwoWaitsAndTheOtherSleepsOn) {
  const std::unique_ptr<platform::Event> event = System().CreateEvent(false);
  ASSERT_TRUE(event);
  Waiter first({event.get()}, 1500);
  Waiter second({event.get()}, 1500);
  ASSERT_TRUE(first.Blocked());
  ASSERT_TRUE(second.Blocked());
  std::this_thread::sleep_for(kHold);
  ASSERT_TRUE(System().SetEvent(*event));
  const Waiter::Outcome a = first.Finish();
  const Waiter::Outcome b = second.Finish();
  EXPECT_EQ((a.result == kWaitObject0) + (b.result == kWaitObject0), 1)
      << "results " << a.result << " and " << b.result;
  EXPECT_EQ((a.result == kWaitTimeout) + (b.result == kWaitTimeout), 1);
  ExpectSlept(a, "the first wait");
  ExpectSlept(b, "the second wait");
  EXPECT_EQ(PollOnce(*event), kWaitTimeout);
}

TEST(AutoResetEvent, TwoSetsReleaseTwoWaits) {
  const std::unique_ptr<platform::Event> event = System().CreateEvent(false);
  ASSERT_TRUE(event);
  Waiter first({event.get()}, kLongWaitMs);
  Waiter second({event.get()}, kLongWaitMs);
  ASSERT_TRUE(first.Blocked());
  ASSERT_TRUE(second.Blocked());
  ASSERT_TRUE(System().SetEvent(*event));
  ASSERT_TRUE(System().SetEvent(*event));
  EXPECT_EQ(first.Finish().result, kWaitObject0);
  EXPECT_EQ(second.Finish().result, kWaitObject0);
  EXPECT_EQ(PollOnce(*event), kWaitTimeout);
}

// A stop raised and lowered again must still end every wait it was meant for.
TEST(ManualResetEvent, SetAndResetAtOnceReleaseEveryWait) {
  const std::unique_ptr<platform::Event> event = System().CreateEvent(true);
  ASSERT_TRUE(event);
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<Waiter>(std::vector<platform::Waitable*>{event.get()}, kLongWaitMs));
  }
  for (auto& waiter : waiters) ASSERT_TRUE(waiter->Blocked());
  ASSERT_TRUE(System().SetEvent(*event));
  ASSERT_TRUE(System().ResetEvent(*event));
  for (auto& waiter : waiters) EXPECT_EQ(waiter->Finish().result, kWaitObject0);
  EXPECT_EQ(PollOnce(*event), kWaitTimeout);
}

// ---- a port opened through the platform, its device end reading nothing

class PortOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = System().OpenPort(device_.SlavePath().c_str());
    ASSERT_TRUE(port_);
  }

  PtyDevice device_;
  std::unique_ptr<platform::SerialPort> port_;
};

// Error codes in the system's (Win32's) numbering.
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoIncomplete = 996;

TEST_F(PortOperations, ReadWithNothingToReadIsPendingUntilBytesCome) {
  const std::unique_ptr<platform::IoOperation> read = System().CreateIoOperation();
  ASSERT_TRUE(read);
  char buffer[64] = {};
  const platform::IoResult started = System().StartRead(*port_, *read, buffer, sizeof buffer);
  ASSERT_EQ(started.status, IoStatus::kPending);
  EXPECT_EQ(started.error, platform::kErrorIoPending);

  const platform::IoResult early = System().FetchResult(*port_, *read);
  EXPECT_EQ(early.status, IoStatus::kPending) << "a read still pending was taken for failed";
  EXPECT_EQ(early.count, 0u);
  EXPECT_EQ(early.error, kErrorIoIncomplete);
  EXPECT_EQ(PollOnce(*read), kWaitTimeout);

  device_.Send("abc");
  platform::Waitable* const objects[] = {read.get()};
  ASSERT_EQ(System().WaitAny(objects, 5000), kWaitObject0);
  const platform::IoResult done = System().FetchResult(*port_, *read);
  EXPECT_EQ(done.status, IoStatus::kDone);
  EXPECT_EQ(std::string(buffer, done.count), "abc");
}

// An event set while nobody watched it is found by a wait that has to poll
// for a pending read ahead of it; once the read has bytes, the read wins.
TEST_F(PortOperations, EventSetBeforeAWaitBehindAPendingReadEndsIt) {
  const std::unique_ptr<platform::IoOperation> read = System().CreateIoOperation();
  const std::unique_ptr<platform::Event> event = System().CreateEvent(false);
  ASSERT_TRUE(read);
  ASSERT_TRUE(event);
  char buffer[64] = {};
  ASSERT_EQ(System().StartRead(*port_, *read, buffer, sizeof buffer).status, IoStatus::kPending);
  platform::Waitable* const objects[] = {read.get(), event.get()};

  ASSERT_TRUE(System().SetEvent(*event));
  const WaitOutcome outcome = WaitHere(objects, kLongWaitMs);
  EXPECT_EQ(outcome.result, kWaitObject0 + 1);
  // Found only when the wait gave up, it would still be taken.
  EXPECT_LT(outcome.wallSeconds * 1000, kLongWaitMs - 1000) << "the wait slept through the set before it";
  ExpectSlept(outcome, "the wait");
  EXPECT_EQ(PollOnce(*event), kWaitTimeout) << "the set was not taken";

  // Only poll() can tell that the read has bytes: they wait at the terminal,
  // as the test's own descriptor of it shows, and the read has not looked.
  ASSERT_TRUE(System().SetEvent(*event));
  device_.Send("abc");
  pollfd input{device_.SlaveFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&input, 1, static_cast<int>(kLongWaitMs)), 1);
  EXPECT_EQ(System().WaitAny(objects, 0), kWaitObject0) << "the ready read lost to the event after it";
  EXPECT_EQ(PollOnce(*event), kWaitObject0) << "the event behind the winner was consumed";
  EXPECT_EQ(std::string(buffer, System().FetchResult(*port_, *read).count), "abc");
}

// The flush and a wait on the write, each on a thread of its own, sleep
// while the device takes nothing; the abort ends both at once, the write
// fails, and the port goes on working.
TEST_F(PortOperations, AbortEndsAFlushAndTheWaitOnAPendingWrite) {
  const std::string block(1 << 20, 'x');  // far more than a pseudo-terminal holds
  const std::unique_ptr<platform::IoOperation> write = System().CreateIoOperation();
  ASSERT_TRUE(write);
  const platform::IoResult started =
      System().StartWrite(*port_, *write, block.data(), static_cast<uint32_t>(block.size()));
  ASSERT_EQ(started.status, IoStatus::kPending) << "the device took the whole block";
  const platform::IoResult early = System().FetchResult(*port_, *write);
  EXPECT_EQ(early.status, IoStatus::kPending) << "a write still going was taken for failed";
  EXPECT_EQ(early.error, kErrorIoIncomplete);

  std::atomic<int> flusherTid{0};
  std::atomic<bool> flushed{false};
  platform::FlushResult flushResult;
  std::thread flusher([&] {
    flusherTid.store(ThisThreadId());
    flushResult = System().Flush(*port_);
    flushed.store(true);
  });
  // Should the abort not end the flush, reading the block ends it.
  struct Unblock {
    PtyDevice& device;
    std::atomic<bool>& flushed;
    std::thread& flusher;
    ~Unblock() {
      const auto start = Clock::now();
      while (!flushed.load() && MsSince(start) < 30000) device.ReceiveFor(Millis(10));
      flusher.join();
    }
  } const unblock{device_, flushed, flusher};
  Waiter waiter({write.get()}, 10000);

  ASSERT_TRUE(WaitUntil([&] { return flusherTid.load() != 0; }));
  ASSERT_TRUE(WaitUntilBlockedInPoll(flusherTid.load()));
  ASSERT_TRUE(waiter.Blocked());
  std::this_thread::sleep_for(kHold);
  ASSERT_FALSE(flushed.load()) << "the flush returned while the device took nothing";

  System().AbortTransmit(*port_);
  EXPECT_TRUE(WaitUntil([&] { return flushed.load(); }, Millis(3000))) << "the abort did not end the flush";
  const Waiter::Outcome outcome = waiter.Finish();
  EXPECT_EQ(outcome.result, kWaitObject0) << "the abort did not end the wait on the write";
  ExpectSlept(outcome, "the wait on the write");
  // Nothing is left to send; the abort is reported by the write.
  if (flushed.load()) {
    EXPECT_TRUE(flushResult.ok) << "error " << flushResult.error;
  }
  const platform::IoResult aborted = System().FetchResult(*port_, *write);
  EXPECT_EQ(aborted.status, IoStatus::kFailed);
  EXPECT_EQ(aborted.error, kErrorOperationAborted);

  // Whatever was already on its way is drained; then a new write goes out,
  // and a new flush is not taken for aborted.
  const std::string leftover = device_.ReceiveFor(Millis(300));
  EXPECT_EQ(leftover.find_first_not_of('x'), std::string::npos);
  const platform::IoResult next = System().StartWrite(*port_, *write, "after", 5);
  if (next.status == IoStatus::kPending) {
    platform::Waitable* const objects[] = {write.get()};
    ASSERT_EQ(System().WaitAny(objects, 5000), kWaitObject0);
  }
  EXPECT_EQ(System().FetchResult(*port_, *write).count, 5u);
  const platform::FlushResult flushedAfter = System().Flush(*port_);
  EXPECT_TRUE(flushedAfter.ok) << "error " << flushedAfter.error;
  EXPECT_EQ(device_.Receive(5, Millis(3000)), "after");
}

}  // namespace
}  // namespace ztest
