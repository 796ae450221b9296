// SPDX-License-Identifier: MIT
// zorvane-port: the library's port objects through their exported calls:
// zorvane_write, then zorvane_read_until '\n' for the 9-byte reply and a
// counted zorvane_read for the 256-byte one and the streams. Any number of
// links, each its own port object, for the modes with several ports.
#include <memory>
#include <string>

#include "harness.h"
#include "zorvane_port.h"

namespace {

uint32_t Limit(int timeoutMs) { return timeoutMs < 0 ? 0 : static_cast<uint32_t>(timeoutMs); }

class PortObjectLink final : public zbench::Link {
 public:
  ~PortObjectLink() override { Close(); }

  bool Open(const std::string& path) override {
    Close();
    const zorvane_format format{115200, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
    return zorvane_open(path.c_str(), &format, 0, &port_) == ZORVANE_OK;
  }

  void Close() override {
    if (port_ != 0) zorvane_close(port_);
    port_ = 0;
  }

  bool Send(const std::string& data) override {
    uint32_t written = 0;
    return zorvane_write(port_, data.data(), static_cast<uint32_t>(data.size()), 1000, &written) == ZORVANE_OK &&
           written == data.size();
  }

  bool ReadLine(std::string& reply, int timeoutMs) override {
    uint32_t count = 0;
    const int32_t result = zorvane_read_until(port_, "\n", 1, buffer_, sizeof buffer_, Limit(timeoutMs), &count);
    reply.assign(buffer_, count);
    return result == ZORVANE_OK;
  }

  bool ReadLongReply(std::string& reply, int timeoutMs) override {
    uint32_t count = 0;
    const int32_t result = zorvane_read(port_, buffer_, 256, Limit(timeoutMs), 0, &count);
    reply.assign(buffer_, count);
    return result == ZORVANE_OK;
  }

  bool ReadCount(std::string& out, size_t count, int timeoutMs) override {
    uint32_t got = 0;
    const uint32_t want = static_cast<uint32_t>(count < sizeof buffer_ ? count : sizeof buffer_);
    zorvane_read(port_, buffer_, want, Limit(timeoutMs), 0, &got);
    out.append(buffer_, got);
    return got > 0;
  }

  void IdleRead(int timeoutMs) override {
    uint32_t count = 0;
    zorvane_read(port_, buffer_, 1, Limit(timeoutMs), 0, &count);
  }

 private:
  zorvane_handle port_ = 0;
  char buffer_[65536] = {};
};

}  // namespace

int main(int argc, char** argv) {
  PortObjectLink link;
  return zbench::RunContender(argc, argv, link, [] { return std::make_unique<PortObjectLink>(); });
}
