// SPDX-License-Identifier: MIT
// The part of a contender shared by those that drive a plain descriptor with
// poll and read/write (the terminal for `raw`, a TCP socket for `raw-tcp`):
// one thread, bytes kept in a buffer between reads, replies cut from it.
// A contender supplies the open and its own read and write calls.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

#include "harness.h"

namespace zbench {

class DescriptorLink : public Link {
 public:
  ~DescriptorLink() override { Close(); }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = WriteSome(data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
      } else if (n < 0 && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  bool ReadLine(std::string& reply, int timeoutMs) override {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        reply.assign(pending_, 0, newline + 1);
        pending_.erase(0, newline + 1);
        return true;
      }
      if (!Fill(RemainingMs(end))) return false;
    }
  }

  bool ReadCount(std::string& out, size_t count, int timeoutMs) override {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pending_.size() < count) {
      if (!Fill(RemainingMs(end))) break;
    }
    const size_t take = std::min(count, pending_.size());
    out.append(pending_, 0, take);
    pending_.erase(0, take);
    return take > 0;
  }

  void IdleRead(int timeoutMs) override {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
  }

 protected:
  using Clock = std::chrono::steady_clock;

  // The contender's own calls on the descriptor, as read(2)/write(2) return.
  virtual ssize_t ReadSome(char* buffer, size_t size) = 0;
  virtual ssize_t WriteSome(const char* data, size_t size) = 0;

  // Takes a newly opened descriptor; what was buffered before goes.
  void Adopt(int fd) {
    Close();
    fd_ = fd;
    pending_.clear();
  }

  int fd_ = -1;

 private:
  static int RemainingMs(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  // Waits for bytes, then takes what there is.
  bool Fill(int timeoutMs) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      char buffer[65536];
      const ssize_t n = ReadSome(buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
  }

  std::string pending_;
};

}  // namespace zbench
