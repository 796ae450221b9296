// SPDX-License-Identifier: MIT
// raw-tcp: one thread, poll/recv/send on a plain TCP connection with
// TCP_NODELAY; the limit of the network table. PORT is socket://HOST:PORT
// (an IPv4 address) on a raw TCP accepter of the server. After every
// receive it asks for TCP_QUICKACK: ser2net leaves Nagle's algorithm on, so
// without it the rest of a multi-segment reply waits out the delayed ACK
// (about 40 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "descriptor_link.h"
#include "harness.h"

namespace {

class TcpLink final : public zbench::DescriptorLink {
 public:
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
    Adopt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd_ < 0) return false;
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      Close();
      return false;
    }
    return true;
  }

 protected:
  ssize_t ReadSome(char* buffer, size_t size) override {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) {
      const int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    return n;
  }
  ssize_t WriteSome(const char* data, size_t size) override {
    return ::send(fd_, data, size, MSG_NOSIGNAL);
  }
};

}  // namespace

int main(int argc, char** argv) {
  TcpLink link;
  return zbench::RunContender(argc, argv, link);
}
