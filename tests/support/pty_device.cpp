// SPDX-License-Identifier: MIT
#include "support/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ztest {
namespace {

// Clamps to what poll accepts as a timeout: a passed deadline gives 0, because a negative value
// would make poll wait without end, and a very long one gives INT_MAX. Part milliseconds are cut
// off, so 0.4 ms left already counts as expired.
int RemainingMs(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()).count();
  if (left < 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

PtyDevice::PtyDevice() {
  masterFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave can be opened only after both grantpt and unlockpt have succeeded on the master.
  if (masterFd_ < 0 || grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0) {
    throw std::runtime_error("cannot create a pseudo-terminal");
  }
  char name[128] = {};
  if (ptsname_r(masterFd_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
  slavePath_ = name;
  slaveFd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveFd_ < 0) throw std::runtime_error("cannot open the pseudo-terminal slave");
  termios raw{};
  if (tcgetattr(slaveFd_, &raw) != 0) throw std::runtime_error("tcgetattr failed");
  // Without raw mode the line discipline would echo the device's bytes back to the master and
  // translate line ends until other settings are applied.
  cfmakeraw(&raw);
  if (tcsetattr(slaveFd_, TCSANOW, &raw) != 0) throw std::runtime_error("tcsetattr failed");
  // The device side never blocks the test: reads and writes go through poll.
  int flags = fcntl(masterFd_, F_GETFL);
  fcntl(masterFd_, F_SETFL, flags | O_NONBLOCK);
}

PtyDevice::~PtyDevice() {
  if (slaveFd_ >= 0) ::close(slaveFd_);
  if (masterFd_ >= 0) ::close(masterFd_);
}

// The master is non-blocking, so a write may take only part of the text; `done` carries the
// position over to the next round. The ten seconds cover the whole text, not each write. A failed
// assertion returns only from this function, so the calling test goes on.
void PtyDevice::Send(std::string_view bytes) {
  ASSERT_GE(masterFd_, 0) << "the device is closed";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(masterFd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      FAIL() << "device write failed: errno " << errno;
    }
    pollfd p{masterFd_, POLLOUT, 0};
    int left = RemainingMs(end);
    ASSERT_GT(left, 0) << "device write stalled after " << done << " of " << bytes.size()
                       << " bytes";
    ::poll(&p, 1, left);
  }
}

// May return more than `count`, since each read takes up to 4096 bytes: with "hello" pending, a
// call for 2 returns all five. A short result means the deadline passed or the read failed.
std::string PtyDevice::Receive(std::size_t count, Millis deadline) {
  std::string out;
  if (masterFd_ < 0) return out;
  auto end = std::chrono::steady_clock::now() + deadline;
  char chunk[4096];
  while (out.size() < count) {
    ssize_t n = ::read(masterFd_, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // EIO: no slave open at the moment; keep waiting until the deadline.
      if (errno != EIO) break;
    }
    int left = RemainingMs(end);
    if (left == 0) break;
    pollfd p{masterFd_, POLLIN, 0};
    // POLLHUP with no slave open makes poll return at once; pace the loop.
    if (::poll(&p, 1, left) > 0 && (p.revents & POLLIN) == 0) {
      ::usleep(1000);
    }
  }
  return out;
}

// No string can reach SIZE_MAX bytes, so the loop runs until the window ends or a read fails. On a
// closed device it returns empty at once.
std::string PtyDevice::ReceiveFor(Millis window) { return Receive(SIZE_MAX, window); }

void PtyDevice::CloseDevice() {
  if (masterFd_ >= 0) ::close(masterFd_);
  // Keeps the destructor from closing the same number again, which may by then belong to another
  // file.
  masterFd_ = -1;
}

}  // namespace ztest
