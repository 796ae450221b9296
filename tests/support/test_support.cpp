// SPDX-License-Identifier: MIT
#include "support/test_support.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace ztest {
namespace {

int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Leaves out "." and "..", which readdir lists as well.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, Millis limit) {
  auto end = Clock::now() + limit;
  while (!condition()) {
    // Checks once more after the deadline, since the condition may have come true during the last
    // sleep or while this thread was not scheduled.
    if (Clock::now() >= end) return condition();
    std::this_thread::sleep_for(Millis(1));
  }
  return true;
}

// The directory stream's own descriptor is not counted.
int CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }
int CountThreads() {
  // A sanitizer runtime starts a helper thread of its own with the process's
  // first thread; start one first so that baselines already include it. A
  // joined thread can still be listed for a moment, so wait until it is gone
  // before the first count: a baseline that includes it is never met again.
  static std::once_flag settled;
  std::call_once(settled, [] {
    pid_t tid = 0;
    // The thread reports its own kernel id, which std::thread does not offer; join makes the write
    // to `tid` visible before it is used below.
    std::thread([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    WaitUntil([&entry] { return ::access(entry.c_str(), F_OK) != 0; }, Millis(2000));
  });
  return CountEntries("/proc/self/task");
}

// Sums the processor time of all threads of the process, so only the difference between two calls
// says something about a test step.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int ThisThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

bool WaitUntilBlockedInPoll(int tid, Millis limit) {
  // The first field of the syscall file is the number of the system call the
  // thread sleeps in ("running" while it runs).
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  // The file is opened anew on each try to get the current state. "running" does not parse as a
  // number, and a thread that has ended has no file; both count as not yet waiting.
  return WaitUntil(
      [&path] {
        std::ifstream file(path);
        long number = -1;
        if (!(file >> number)) return false;
#ifdef SYS_poll
        if (number == SYS_poll) return true;
#endif
        // Some architectures have no poll system call, and there the C library's poll() enters the
        // kernel as ppoll.
        return number == SYS_ppoll;
      },
      limit);
}

// Asks for the exact number, so a count that falls below the baseline fails just as a leftover
// descriptor does.
bool FdsBackTo(int fds, Millis limit) {
  return WaitUntil([fds] { return CountOpenFds() == fds; }, limit);
}

bool ThreadsBackTo(int threads, Millis limit) {
  return WaitUntil([threads] { return CountThreads() == threads; }, limit);
}

std::string RxText() {
  auto& state = zorvane::State();
  std::lock_guard lock(state.rxLock);
  // The string is built before the lock is released, so the caller gets a copy that later input
  // cannot change.
  return std::string(state.receive.Text());
}

Clock::duration DeferralLimit() {
  auto& state = zorvane::State();
  std::lock_guard lock(state.rxLock);
  return state.handoff.DeferralLimit();
}

uint32_t ReceivedCount() {
  auto& state = zorvane::State();
  std::lock_guard lock(state.rxLock);
  return state.receive.ReceivedCount();
}

uint32_t ExpectedLength() {
  auto& state = zorvane::State();
  std::lock_guard lock(state.rxLock);
  return state.receive.ExpectedLength();
}

char Terminator1() {
  auto& state = zorvane::State();
  std::lock_guard lock(state.rxLock);
  return state.receive.Terminator1();
}

char Terminator2() {
  auto& state = zorvane::State();
  std::lock_guard lock(state.rxLock);
  return state.receive.Terminator2();
}

void InjectRxText(std::string_view text) {
  auto& state = zorvane::State();
  std::lock_guard lock(state.rxLock);
  // Text beyond kMaxText is cut off. Clearing and delivering happen under one hold of the lock, so
  // no other holder sees the state between them.
  std::size_t n = std::min<std::size_t>(text.size(), zorvane::kMaxText);
  state.receive.Clear();
  // Signals it would raise are not raised: nothing announces this text.
  state.receive.Deliver(text.data(), static_cast<uint32_t>(n), zorvane::ReceiveState::Clock::now());
}

bool WaitForReceived(uint32_t count, Millis limit) {
  // Takes the lock afresh for each check, which leaves the worker free to receive in between. The
  // comparison is >= because more bytes than asked for may arrive between two checks.
  return WaitUntil([count] { return ReceivedCount() >= count; }, limit);
}

bool WaitUntilArmed(uint32_t expectedLength, char terminator1, char terminator2, Millis limit) {
  return WaitUntil(
      [=] {
        auto& state = zorvane::State();
        std::lock_guard lock(state.rxLock);
        // All three values are compared under one lock, so they come from the same moment; three
        // separate views could mix the values of two reads.
        return state.receive.ExpectedLength() == expectedLength &&
               state.receive.Terminator1() == terminator1 && state.receive.Terminator2() == terminator2;
      },
      limit);
}

namespace {

// Ends at the first NUL, so received text with a NUL inside comes back shortened. The limit is the
// size of the buffers below.
std::string Delivered(const char* buffer) { return std::string(buffer, strnlen(buffer, 4096)); }

}  // namespace

std::string ReadCount(uint32_t length, char terminator, uint16_t timeoutMs) {
  // The filler makes a missing terminator visible: if a read stored "ab" without a NUL, the result
  // would be "ab" followed by 4093 filler bytes. The zero in the last place bounds the string.
  std::vector<char> buffer(4096, '\x7f');
  buffer[4095] = 0;
  // EXPECT rather than ASSERT, because a fatal assertion can stand only in a function that returns
  // void.
  EXPECT_EQ(ReadRS232(buffer.data(), length, terminator, timeoutMs), 1);
  return Delivered(buffer.data());
}

std::string ReadBoth(char first, char second, uint16_t timeoutMs) {
  std::vector<char> buffer(4096, '\x7f');
  buffer[4095] = 0;
  EXPECT_EQ(ReadRS2322c(buffer.data(), first, second, timeoutMs), 1);
  return Delivered(buffer.data());
}

std::string ReadEither(char first, char second, uint16_t timeoutMs) {
  std::vector<char> buffer(4096, '\x7f');
  buffer[4095] = 0;
  EXPECT_EQ(ReadRS2322cor(buffer.data(), first, second, timeoutMs), 1);
  return Delivered(buffer.data());
}

std::string SendAndRead(PtyDevice& device, std::string_view text) {
  device.Send(text);
  // The count runs from the last reset, so bytes still counted from before would end this wait too
  // early. Call it with the count at zero.
  EXPECT_TRUE(WaitForReceived(static_cast<uint32_t>(text.size())))
      << ReceivedCount() << " of " << text.size() << " bytes received";
  return ReadCount(0, '\0', 0);
}

void DebugOutputRecorder::DebugOutput(const char* text) {
  {
    // The lock is dropped before forwarding, so the base class never runs under it. A null text is
    // recorded as an empty line, since a string cannot be built from null, but is forwarded
    // unchanged.
    std::lock_guard lock(lock_);
    lines_.emplace_back(text != nullptr ? text : "");
  }
  ForwardingPlatform::DebugOutput(text);
}

std::vector<std::string> DebugOutputRecorder::Lines() const {
  // Returns a copy made under the lock, because another thread may be adding a line meanwhile.
  std::lock_guard lock(lock_);
  return lines_;
}

}  // namespace ztest
