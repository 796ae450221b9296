// raw: one thread, poll/read/write straight on the terminal; the limit the
// others are measured against.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class RawLink final : public zbench::Link {
 public:
  ~RawLink() override { Close(); }

  bool Open(const std::string& path) override {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios settings{};
    if (tcgetattr(fd_, &settings) != 0) return false;
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetspeed(&settings, B115200);
    if (tcsetattr(fd_, TCSANOW, &settings) != 0) return false;
    tcflush(fd_, TCIFLUSH);
    pending_.clear();
    return true;
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 1000);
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
    poll(&p, 1, timeoutMs);
  }

 private:
  // Waits for bytes, then reads what there is.
  bool Fill(int timeoutMs) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      char buffer[65536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  RawLink link;
  return zbench::RunContender(argc, argv, link);
}
