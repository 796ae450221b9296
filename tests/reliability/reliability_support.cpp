// SPDX-License-Identifier: MIT
#include "reliability/reliability_support.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace ztest {

uint64_t EnvCount(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // The whole text must be a number: "5000x" leaves end at the x, so the caller gets the fallback
  // and not 5000.
  return (end != nullptr && *end == 0) ? value : fallback;
}

uint64_t ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  // Both values are in pages, total size first, so 2560 resident pages of 4096 bytes give 10240
  // KiB. When the file cannot be read, the result is 0.
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

void ReportFigure(std::string_view program, std::string_view name, double value) {
  // A string_view need not end in a NUL, so the precision bounds how much printf reads.
  std::printf("FIGURE %.*s %.*s %.1f\n", static_cast<int>(program.size()), program.data(),
              static_cast<int>(name.size()), name.data(), value);
  std::fflush(stdout);
}

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) {
  thread_ = std::thread([this, what = std::move(what), limit] {
    std::unique_lock lock(lock_);
    // The predicate ignores spurious wakeups and sees a Disarm that came before the wait began;
    // false means the limit passed while still armed.
    if (!wake_.wait_for(lock, limit, [this] { return disarmed_; })) {
      std::fprintf(stderr, "watchdog: %s still running after %lld ms; ending the process\n",
                   what.c_str(), static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::abort();
    }
  });
}

Watchdog::~Watchdog() { Disarm(); }

void Watchdog::Disarm() {
  {
    std::lock_guard lock(lock_);
    disarmed_ = true;
  }
  wake_.notify_all();
  // Only the first call joins, so the destructor may follow an explicit Disarm.
  if (thread_.joinable()) thread_.join();
}

DeviceServer::DeviceServer(InputHandler onInput, TickHandler onTick,
                           std::chrono::milliseconds tick)
    : onInput_(std::move(onInput)),
      onTick_(std::move(onTick)),
      tick_(tick),
      device_(std::make_unique<PtyDevice>()) {
  thread_ = std::thread([this] { Run(); });
}

DeviceServer::~DeviceServer() { Stop(); }

void DeviceServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string DeviceServer::Path() const {
  std::lock_guard lock(lock_);
  return device_->SlavePath();
}

void DeviceServer::Replug() {
  // Opened while the old device still exists, so the new descriptor number differs from the old
  // one, which Run compares after its poll.
  auto fresh = std::make_unique<PtyDevice>();
  std::lock_guard lock(lock_);
  device_->CloseDevice();
  device_ = std::move(fresh);
  // Answers meant for the old device must not reach the host through the new one.
  pending_.clear();
  ++replugs_;
}

void DeviceServer::Run() {
  auto nextTick = std::chrono::steady_clock::now() + tick_;
  char chunk[4096];
  std::string input;
  while (!stop_) {
    int fd;
    bool wantWrite;
    {
      std::lock_guard lock(lock_);
      fd = device_->MasterFd();
      // POLLOUT is requested only with bytes pending; otherwise a writable port would end every
      // poll at once and the loop would spin.
      wantWrite = !pending_.empty();
    }
    pollfd entry{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    // Short slices: the device may be replugged or stopped meanwhile.
    ::poll(&entry, 1, 2);

    std::lock_guard lock(lock_);
    if (device_->MasterFd() != fd) continue;  // replugged while polling
    input.clear();
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      input.append(chunk, static_cast<std::size_t>(n));
    }
    if (!input.empty()) {
      bytesIn_ += input.size();
      // Handlers run with lock_ held, so they must not call Path or Replug, which take the same
      // mutex.
      onInput_(input, pending_);
    }
    const auto now = std::chrono::steady_clock::now();
    // Unsolicited bytes only while the host keeps up, so that a closed port
    // does not make the backlog grow without bound.
    if (onTick_ && now >= nextTick && pending_.size() < 65536) {
      onTick_(pending_);
      // Counted from now, so ticks missed during a backlog are not made up in a burst.
      nextTick = now + tick_;
    }
    while (!pending_.empty()) {
      const ssize_t n = ::write(fd, pending_.data(), pending_.size());
      if (n <= 0) break;  // the host is not reading now: keep the rest
      bytesOut_ += static_cast<uint64_t>(n);
      // A write may take only part: if 4 of 10 bytes go out, the other 6 stay at the front, in
      // order.
      pending_.erase(0, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace ztest
