// SPDX-License-Identifier: MIT
#include "interrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "stop_signals.h"

namespace zorvane::tool {

struct CloseOnInterrupt::Watch {
  StopSignals signals;
  int done = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> interrupted{false};
  std::atomic<zorvane_handle> port{0};
  std::thread thread;

  void Run() {
    pollfd fds[2] = {{signals.Fd(), POLLIN, 0}, {done, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // A finished guard goes first: once the destructor has written to done, a signal arriving with
    // it closes nothing.
    if (fds[1].revents == 0 && signals.Wait(0) != 0) {
      // Set before the close, so that a caller whose call ends because of it already finds
      // Interrupted() true.
      interrupted = true;
      if (const zorvane_handle open = port.load(); open != 0) zorvane_close(open);
    }
  }
};

CloseOnInterrupt::CloseOnInterrupt() : watch_(std::make_unique<Watch>()) {
  if (watch_->signals.Valid() && watch_->done >= 0) {
    watch_->thread = std::thread(&Watch::Run, watch_.get());
  }
}

CloseOnInterrupt::~CloseOnInterrupt() {
  if (watch_->thread.joinable()) {
    // An eventfd takes a write of eight bytes; the non-zero count makes done readable and ends the
    // poll.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(watch_->done, &one, sizeof one);
    // The thread uses the Watch and its descriptors, so it must end before either goes.
    watch_->thread.join();
  }
  if (watch_->done >= 0) ::close(watch_->done);
}

void CloseOnInterrupt::Guard(zorvane_handle port) { watch_->port = port; }

bool CloseOnInterrupt::Interrupted() const { return watch_->interrupted; }

}  // namespace zorvane::tool
