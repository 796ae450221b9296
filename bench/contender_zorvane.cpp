// SPDX-License-Identifier: MIT
// zorvane: the library through its exported calls only. Built twice: with
// the waiting reads (ReadRS232 to the terminator, or with a count), and with
// ZBENCH_POLLING_READ, where every read is a loop of ReadSerial.
#include <chrono>
#include <cstring>
#include <string>

#include "harness.h"
#include "zorvane.h"

namespace {

#ifndef ZBENCH_POLLING_READ
// Adapts the library's handle-free calls to the benchmark's link, with one text buffer that the
// reads share. In the waiting build a single library call does the waiting and Delivered judges
// the text it left. In the polling build each read repeats Poll until its own condition or
// deadline is met. The limit is capped here because a plain cast would wrap: 65536 would become 0.
uint16_t Limit(int timeoutMs) { return static_cast<uint16_t>(timeoutMs > 65535 ? 65535 : timeoutMs); }
#else
using Clock = std::chrono::steady_clock;
#endif

class ZorvaneLink final : public zbench::Link {
 public:
  ~ZorvaneLink() override { Close(); }

  bool Open(const std::string& path) override { return OpenRS232(path.c_str(), 115200, 0, 8, 0) == 1; }
  // The leading :: reaches the library's function; without it the method would call itself.
  void Close() override { ::Close(); }
  bool Send(const std::string& data) override { return WriteRS232(data) == 1; }

#ifndef ZBENCH_POLLING_READ
  bool ReadLine(std::string& reply, int timeoutMs) override {
    ReadRS232(text_, 0, '\n', Limit(timeoutMs));
    reply = text_;
    return Delivered();
  }

  bool ReadLongReply(std::string& reply, int timeoutMs) override {
    ReadRS232(text_, 256, 0, Limit(timeoutMs));
    // Copies up to the first zero byte, as text_ is read as a C string.
    reply = text_;
    return Delivered();
  }

  bool ReadCount(std::string& out, size_t count, int timeoutMs) override {
    ReadRS232(text_, static_cast<uint32_t>(count), 0, Limit(timeoutMs));
    // Checked before appending, so a failed read leaves out as it was.
    if (!Delivered()) return false;
    out.append(text_);
    return true;
  }

  void IdleRead(int timeoutMs) override { ReadRS232(text_, 0, '\n', Limit(timeoutMs)); }
#else
  bool ReadLine(std::string& reply, int timeoutMs) override {
    reply.clear();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reply.find('\n') == std::string::npos) {
      // The deadline is tested only while the newline is missing, so a reply completed by the last
      // poll still counts.
      if (Clock::now() >= end) return false;
      Poll(reply, 0);
    }
    return true;
  }

  bool ReadLongReply(std::string& reply, int timeoutMs) override {
    reply.clear();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reply.size() < 256) {
      if (Clock::now() >= end) return false;
      Poll(reply, 256);
    }
    return true;
  }

  bool ReadCount(std::string& out, size_t count, int timeoutMs) override {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // out may already hold earlier data, so success means growth past this size; the first poll
    // that delivers ends the loop, even with fewer than count bytes.
    const size_t before = out.size();
    while (out.size() == before && Clock::now() < end) Poll(out, static_cast<uint32_t>(count));
    return out.size() > before;
  }

  void IdleRead(int timeoutMs) override {
    std::string ignored;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) Poll(ignored, 0);
  }
#endif

 private:
  // An empty text or exactly "error" means failure; "error\n" would pass as a reply.
  bool Delivered() const { return text_[0] != 0 && std::strcmp(text_, "error") != 0; }

  // One ReadSerial; appends what it delivered.
  void Poll(std::string& out, uint32_t expected) {
    // Starts at 0, so nothing is appended if the call leaves it unset.
    uint32_t length = 0;
    ReadSerial(text_, expected, &length);
    out.append(text_, length);
  }

  char text_[4096] = {};
};

}  // namespace

int main(int argc, char** argv) {
  ZorvaneLink link;
  // No factory is passed, so the modes with several ports end in the usage text.
  return zbench::RunContender(argc, argv, link);
}
