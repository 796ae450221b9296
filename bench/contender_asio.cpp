// SPDX-License-Identifier: MIT
// asio: Boost.Asio's serial_port, written with write() and read with
// read_until() / read(); the quiet read is an async_read_until with a
// deadline, as Asio code waits with a time limit.
// Boost 1.74 uses std::exchange in C++20 mode without including <utility>.
#include <utility>

#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "harness.h"

namespace {

namespace asio = boost::asio;

// Keeps one Asio serial port and a string of bytes received but not yet handed out. Reads take
// from that string first and then from the port, because a read up to a newline can bring in bytes
// beyond it. Open must succeed before a send or a read, since those dereference the optional port.
class AsioLink final : public zbench::Link {
 public:
  bool Open(const std::string& path) override {
    boost::system::error_code error;
    port_.emplace(io_);
    port_->open(path, error);
    if (error) return false;
    using Port = asio::serial_port;
    // Each set_option overwrites error, so ok gathers the results; one refused option makes Open
    // return false although the later ones are still applied.
    bool ok = true;
    auto set = [&](const auto& option) {
      port_->set_option(option, error);
      ok = ok && !error;
    };
    set(Port::baud_rate(115200));
    set(Port::character_size(8));
    set(Port::parity(Port::parity::none));
    set(Port::stop_bits(Port::stop_bits::one));
    set(Port::flow_control(Port::flow_control::none));
    pending_.clear();
    return ok;
  }

  void Close() override {
    if (!port_) return;
    boost::system::error_code error;
    port_->close(error);
    port_.reset();
  }

  bool Send(const std::string& data) override {
    boost::system::error_code error;
    // write loops until all of data is sent or an error occurs, so no partial count needs
    // checking.
    asio::write(*port_, asio::buffer(data), error);
    return !error;
  }

  bool ReadLine(std::string& reply, int /*timeoutMs*/) override {
    boost::system::error_code error;
    const size_t n = asio::read_until(*port_, asio::dynamic_buffer(pending_), '\n', error);
    if (error) return false;
    // n counts through the newline: with "ab\ncd" pending, n is 3, reply gets "ab\n" and "cd"
    // stays.
    reply.assign(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }

  bool ReadCount(std::string& out, size_t count, int /*timeoutMs*/) override {
    boost::system::error_code error;
    const size_t have = std::min(count, pending_.size());
    out.append(pending_, 0, have);
    pending_.erase(0, have);
    if (have == count) return true;
    const size_t start = out.size();
    out.resize(start + count - have);
    const size_t n = asio::read(*port_, asio::buffer(out.data() + start, count - have), error);
    // Cuts the space that was not filled: for count 10 with 4 pending, 6 are asked for, and if 5
    // arrive out grows by 9.
    out.resize(start + n);
    return n + have > 0;
  }

  void IdleRead(int timeoutMs) override {
    asio::async_read_until(*port_, asio::dynamic_buffer(pending_), '\n',
                           [](const boost::system::error_code&, size_t) {});
    io_.restart();
    io_.run_for(std::chrono::milliseconds(timeoutMs));
    boost::system::error_code error;
    port_->cancel(error);
    io_.restart();
    // Runs the cancelled read's handler, so no operation still refers to pending_ after the
    // return.
    io_.run();
  }

 private:
  // Declared before port_, so it is destroyed after the port that uses it.
  asio::io_context io_;
  std::optional<asio::serial_port> port_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  AsioLink link;
  return zbench::RunContender(argc, argv, link);
}
