/* SPDX-License-Identifier: MIT */
// A virtual instrument on a pseudo-terminal, for trying the library without a
// device on the cable (Linux only).
//
// The instrument holds the master end of a pseudo-terminal pair; a host opens
// slavePath() as its serial port. A background thread reads commands ending
// in "\n" (a "\r" before it is dropped; empty lines are ignored) and answers
// each with one line ending in "\n":
//
//   *IDN?         ZORVANE,VIRTUAL-INSTRUMENT,0,1.0
//   ECHO <text>   <text>
//   MEAS?         +2.3456E+01
//   FRAMES        OK, then frame mode (below)
//   other         ERR unknown command
//
// In frame mode the instrument takes binary frames, a length byte N and N
// bytes of any value, and sends each frame back as it came (after the reply
// delay). The empty frame (a single 0 byte) is sent back too and returns the
// instrument to commands.
//
// The instrument keeps a slave descriptor of its own open for its lifetime,
// so the master never reports hang-up while a host opens and closes the port.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace zorvane::examples {

class VirtualInstrument {
 public:
  static constexpr std::string_view kIdentification = "ZORVANE,VIRTUAL-INSTRUMENT,0,1.0";
  static constexpr std::string_view kMeasurement = "+2.3456E+01";
  static constexpr std::string_view kUnknownCommand = "ERR unknown command";
  static constexpr std::string_view kFrameModeCommand = "FRAMES";
  static constexpr std::string_view kFrameModeAnswer = "OK";

  struct Options {
    // Time between a command's end and the start of its answer, as a real
    // instrument takes to measure. Stopping the instrument cuts it short.
    std::chrono::milliseconds replyDelay{0};
  };

  // Opens the pair (both ends raw) and starts answering.
  // Throws std::system_error when the pair or the thread cannot be set up.
  VirtualInstrument();
  explicit VirtualInstrument(Options options);

  // Stops the thread promptly, even in the middle of an answer, and joins it.
  ~VirtualInstrument();

  VirtualInstrument(const VirtualInstrument&) = delete;
  VirtualInstrument& operator=(const VirtualInstrument&) = delete;

  // The device path a host opens, e.g. "/dev/pts/3".
  const std::string& slavePath() const noexcept { return slavePath_; }

  // The answer line (without "\n") to one command line (without its end).
  static std::string Answer(std::string_view command);

 private:
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const noexcept { return fd_; }
    int release() noexcept;

   private:
    int fd_ = -1;
  };

  void Run();
  // Waits up to `timeout` for the stop; true once it was requested.
  bool StopRequested(std::chrono::milliseconds timeout) const;
  bool WriteAll(std::string_view bytes) const;

  Options options_;
  Fd master_;
  Fd slave_;
  Fd stop_;  // eventfd, readable once the destructor asks the thread to end
  std::string slavePath_;
  std::thread thread_;  // last: starts after, and is joined before, the rest
};

}  // namespace zorvane::examples
