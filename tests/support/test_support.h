// SPDX-License-Identifier: MIT
// Helpers shared by the test programs: the open-port fixture, views into the
// library's record, read wrappers, and process probes (descriptors, threads,
// CPU time) for the checks that nothing is left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "port/port_state.h"
#include "support/forwarding_platform.h"
#include "support/pty_device.h"
#include "zorvane.h"

namespace ztest {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

// Polls `condition` every millisecond until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition, Millis limit = Millis(3000));

// Process probes.
int CountOpenFds();
int CountThreads();
double ProcessCpuSeconds();
// The CPU time of the calling thread.
double ThreadCpuSeconds();
// The kernel's id of the calling thread.
int ThisThreadId();
// Waits until thread `tid` of this process sleeps in poll() (a wait of the
// POSIX platform, or a flush), so a test acts only once it waits.
bool WaitUntilBlockedInPoll(int tid, Millis limit = Millis(5000));
// Waits for the counts to come back to `fds` / `threads` (a worker that has
// returned may take a moment to leave /proc).
bool FdsBackTo(int fds, Millis limit = Millis(2000));
bool ThreadsBackTo(int threads, Millis limit = Millis(2000));

// The output speed the terminal of `fd` runs at, as the kernel holds it
// (any rate, not only the classic ones); 0 when it cannot be read.
uint32_t TerminalOutputSpeed(int fd);

// The terminal settings the kernel holds for `fd`. On a pseudo-terminal's
// master they are the slave's, as the library left them, except that the
// kernel forces 8 data bits and no parity into `cflag`.
struct KernelTermios {
  uint32_t iflag = 0;
  uint32_t oflag = 0;
  uint32_t cflag = 0;
  uint32_t lflag = 0;
  uint32_t ospeed = 0;
};
bool TerminalSettings(int fd, KernelTermios& out);

// Views into the record, taken under its receive lock.
std::string RxText();
uint32_t ReceivedCount();
// The longest a reply or the next part of a stream is deferred for the read
// that follows, at the open port's format.
Clock::duration DeferralLimit();
uint32_t ExpectedLength();
char Terminator1();
char Terminator2();
// Puts text into the receive buffer as if it had been received earlier.
void InjectRxText(std::string_view text);
// Waits until the receive worker has counted `count` bytes since the last
// reset.
bool WaitForReceived(uint32_t count, Millis limit = Millis(3000));
// Waits until a read call on another thread has armed these values.
bool WaitUntilArmed(uint32_t expectedLength, char terminator1, char terminator2,
                    Millis limit = Millis(3000));

// The three waiting reads and the polling read, with the result as a string.
std::string ReadCount(uint32_t length, char terminator, uint16_t timeoutMs);
std::string ReadBoth(char first, char second, uint16_t timeoutMs);
std::string ReadEither(char first, char second, uint16_t timeoutMs);
// Sends `text` from the device, waits until the library has received all of
// it, and reads it back without waiting.
std::string SendAndRead(PtyDevice& device, std::string_view text);

// A platform that collects what the library sends to the debugger output;
// install it with ScopedPlatform.
class DebugOutputRecorder : public ForwardingPlatform {
 public:
  void DebugOutput(const char* text) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Installs a platform for the lifetime of the object. The library is closed
// before the system's platform comes back, so no worker straddles the swap.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(zorvane::platform::Platform& fake) { zorvane::platform::InstallPlatform(&fake); }
  ~ScopedPlatform() {
    ::Close();
    zorvane::platform::InstallPlatform(nullptr);
  }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

// A test with a device on the other end of the cable. The library is closed
// after every test, so a failing test leaves no worker running.
class PortTest : public ::testing::Test {
 protected:
  void TearDown() override { ::Close(); }

  bool Open(uint32_t baud = 115200, uint8_t parity = 0, uint8_t byteSize = 8,
            uint8_t stopBits = 0) {
    return OpenRS232(device_.SlavePath().c_str(), baud, parity, byteSize, stopBits) == 1;
  }
  bool IsOpen() const { return zorvane::State().openFlag.load() == 1; }

  PtyDevice device_;
};

}  // namespace ztest
