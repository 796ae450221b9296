// raw-tcp: one thread, poll/recv/send on a plain TCP connection with
// TCP_NODELAY; the limit of the network table. PORT is socket://HOST:PORT
// (an IPv4 address) on a raw TCP accepter of the server. After every
// receive it asks for TCP_QUICKACK: ser2net leaves Nagle's algorithm on, so
// without it the rest of a multi-segment reply waits out the delayed ACK
// (about 40 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class TcpLink final : public zbench::Link {
 public:
  ~TcpLink() override { Close(); }

  bool Open(const std::string& url) override {
    std::string address = url;
    const std::string scheme = "socket://";
    if (address.compare(0, scheme.size(), scheme) == 0) address.erase(0, scheme.size());
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      Close();
      return false;
    }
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
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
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
  // Waits for bytes, then takes what there is.
  bool Fill(int timeoutMs) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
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
  TcpLink link;
  return zbench::RunContender(argc, argv, link);
}
