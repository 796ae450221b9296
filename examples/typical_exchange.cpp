// SPDX-License-Identifier: MIT
// The typical exchange with an instrument: open the port, send three commands,
// read each reply up to its "\n", close.
//
//   typical_exchange            talk to the built-in virtual instrument
//   typical_exchange PORT       talk to the device on PORT, e.g. /dev/ttyUSB0
//
// Exits 0 when every command got a reply, 1 otherwise, 2 on wrong usage.

#include <zorvane.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "virtual_instrument.h"

namespace {

constexpr uint32_t kBaudRate = 9600;
constexpr uint16_t kReplyTimeoutMs = 2000;

std::string_view WithoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Sends one command and waits for its reply line; false when none came.
bool Query(const std::string& command) {
  std::printf("> %s\n", command.c_str());
  if (WriteRS232(command + "\n") != 1) {
    std::printf("  (not sent: the port is not open)\n");
    return false;
  }
  std::array<char, 4096> reply{};
  ReadRS232(reply.data(), 0, '\n', kReplyTimeoutMs);
  const std::string_view text(reply.data());
  if (text.empty()) {
    std::printf("  (no reply ending in \"\\n\" within %u ms)\n",
                static_cast<unsigned>(kReplyTimeoutMs));
    return false;
  }
  if (text == "error") {
    std::printf("  (the read failed: the port was closed or is not open)\n");
    return false;
  }
  std::printf("< %.*s\n", static_cast<int>(WithoutLineEnd(text).size()),
              WithoutLineEnd(text).data());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so the transcript and the messages on stderr keep their
  // order when both go to one pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" ||
                                 std::string_view(argv[1]) == "--help"))) {
    std::fprintf(stderr, "usage: %s [PORT]\n  with no PORT, a virtual instrument answers\n",
                 argv[0]);
    return 2;
  }

  std::unique_ptr<zorvane::examples::VirtualInstrument> instrument;
  std::string port;
  if (argc == 2) {
    port = argv[1];
  } else {
    try {
      // A real instrument takes a moment to answer. The read arms its
      // terminator just after WriteRS232 returns; a reply that came before
      // is still delivered, but only once the time limit has passed.
      instrument = std::make_unique<zorvane::examples::VirtualInstrument>(
          zorvane::examples::VirtualInstrument::Options{std::chrono::milliseconds(10)});
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "cannot start the virtual instrument: %s\n", e.what());
      return 1;
    }
    port = instrument->slavePath();
    std::printf("No port given: using the virtual instrument on %s\n", port.c_str());
  }

  if (OpenRS232(port.c_str(), kBaudRate, 0, 8, 0) != 1) {
    std::fprintf(stderr,
                 "cannot open %s at %u baud, 8N1: no such device, in use by another "
                 "program, or no permission (join the dialout group)\n",
                 port.c_str(), static_cast<unsigned>(kBaudRate));
    return 1;
  }
  std::printf("Opened %s at %u baud, 8N1\n", port.c_str(), static_cast<unsigned>(kBaudRate));

  int failed = 0;
  for (const char* command : {"*IDN?", "MEAS?", "ECHO hello from the host"}) {
    if (!Query(command)) ++failed;
  }
  Close();

  if (failed != 0) {
    std::fprintf(stderr, "%d of 3 commands got no reply\n", failed);
    return 1;
  }
  std::printf("Closed %s: 3 of 3 commands answered\n", port.c_str());
  return 0;
}
