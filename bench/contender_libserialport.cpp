// SPDX-License-Identifier: MIT
// libserialport: sp_blocking_write, sp_blocking_read_next until the
// terminator, sp_blocking_read for counted reads. The port is configured
// with one sp_set_config.
#include <libserialport.h>

#include <chrono>
#include <memory>
#include <string>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives the port with blocking library calls and keeps surplus input in a string. Line reads
// append whatever arrives to it until a newline can be cut out, and counted reads empty it before
// they ask the port. The port handle belongs to the link: Open obtains it and Close frees it,
// through the destructor at the latest.
class SerialPortLink final : public zbench::Link {
 public:
  ~SerialPortLink() override { Close(); }

  bool Open(const std::string& path) override {
    if (sp_get_port_by_name(path.c_str(), &port_) != SP_OK) return false;
    // A failure from here on leaves port_ set, so that Close still releases it.
    if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK) return false;
    sp_port_config* config = nullptr;
    if (sp_new_config(&config) != SP_OK) return false;
    sp_set_config_baudrate(config, 115200);
    sp_set_config_bits(config, 8);
    sp_set_config_parity(config, SP_PARITY_NONE);
    sp_set_config_stopbits(config, 1);
    sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
    const bool ok = sp_set_config(port_, config) == SP_OK;
    // The settings were applied by the call above, so the config is freed whether or not that
    // succeeded.
    sp_free_config(config);
    pending_.clear();
    return ok;
  }

  void Close() override {
    if (port_ == nullptr) return;
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
  }

  bool Send(const std::string& data) override {
    // The result is the number of bytes written within 1000 ms; a partial write or a negative
    // error code differs from the size and gives false.
    return sp_blocking_write(port_, data.data(), data.size(), 1000) == static_cast<int>(data.size());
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
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      // Must come before the read: to libserialport a time limit of 0 means wait without limit.
      if (left <= 0) return false;
      char buffer[4096];
      // Returns as soon as some bytes are there, unlike sp_blocking_read, which waits for the full
      // count.
      const int n = sp_blocking_read_next(port_, buffer, sizeof buffer, static_cast<unsigned>(left));
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  bool ReadCount(std::string& out, size_t count, int timeoutMs) override {
    const size_t have = std::min(count, pending_.size());
    out.append(pending_, 0, have);
    pending_.erase(0, have);
    if (have == count) return true;
    const size_t start = out.size();
    out.resize(start + count - have);
    const int n = sp_blocking_read(port_, out.data() + start, count - have, static_cast<unsigned>(timeoutMs));
    // A negative n is an error code, so it counts as zero bytes before the size is computed.
    out.resize(start + static_cast<size_t>(n > 0 ? n : 0));
    return n > 0 || have > 0;
  }

  void IdleRead(int timeoutMs) override {
    char byte = 0;
    sp_blocking_read(port_, &byte, 1, static_cast<unsigned>(timeoutMs));
  }

 private:
  sp_port* port_ = nullptr;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  SerialPortLink link;
  return zbench::RunContender(argc, argv, link, [] { return std::make_unique<SerialPortLink>(); });
}
