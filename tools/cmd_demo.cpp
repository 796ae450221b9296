// SPDX-License-Identifier: MIT
// zorvane demo: the typical exchange with the built-in virtual instrument.

#include <zorvane_port.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "commands.h"
#include "port_session.h"
#include "virtual_instrument.h"

namespace zorvane::tool {

namespace {

// Holds a fixed conversation of three commands with a virtual instrument and prints it as a
// transcript. RunDemo starts the instrument, opens a PortSession on its path and hands each
// command to Query, which sends one line, waits for a reply ending in a newline and tells whether
// it came. A failed command does not stop the ones after it; the count of answers decides the exit
// status.
constexpr const char* kHelp =
    "usage: zorvane demo\n"
    "\n"
    "The typical exchange with an instrument, with no hardware: starts a virtual\n"
    "instrument on a pseudo-terminal, opens it at 9600 baud 8N1, sends *IDN?,\n"
    "MEAS? and ECHO, prints each reply, and closes the port.\n"
    "\n"
    "Exit status: 0 every command answered, 1 some did not, 4 cannot start.\n";

// Given to the write and to the read separately, so one command can use it twice.
constexpr uint16_t kReplyTimeoutMs = 2000;

// Strips any run of trailing CR and LF, so "OK\r\n" becomes "OK". The result points into the
// caller's buffer and must not outlive it.
std::string_view WithoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool Query(zorvane_handle port, const std::string& command) {
  std::printf("> %s\n", command.c_str());
  const std::string line = command + "\n";
  uint32_t written = 0;
  if (zorvane_write(port, line.data(), static_cast<uint32_t>(line.size()), kReplyTimeoutMs,
                    &written) != ZORVANE_OK) {
    std::printf("  (not sent: %s)\n", zorvane_last_error());
    return false;
  }
  std::array<char, 4096> reply{};
  uint32_t count = 0;
  const char end = '\n';
  const int32_t result =
      zorvane_read_until(port, &end, 1, reply.data(), static_cast<uint32_t>(reply.size()),
                         kReplyTimeoutMs, &count);
  if (result == ZORVANE_E_TIMEOUT) {
    std::printf("  (no reply ending in \"\\n\" within %u ms)\n",
                static_cast<unsigned>(kReplyTimeoutMs));
    return false;
  }
  if (result != ZORVANE_OK) {
    std::printf("  (the read failed: %s)\n", zorvane_last_error());
    return false;
  }
  const std::string_view shown = WithoutLineEnd(std::string_view(reply.data(), count));
  // The precision bounds the print to the bytes received, as the view carries no terminator of its
  // own. The count fits an int because the buffer holds 4096 bytes.
  std::printf("< %.*s\n", static_cast<int>(shown.size()), shown.data());
  return true;
}

}  // namespace

int RunDemo(ArgReader& args) {
  while (args.Next()) {
    if (args.IsHelp()) {
      std::printf("%s", kHelp);
      return kExitOk;
    }
    // Does not return: it throws UsageError, so the loop body runs once at most.
    args.Unexpected();
  }
  // Line by line, so the transcript and messages on standard error keep
  // their order in one pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  // Declared ahead of the session so that it is destroyed after it, and outside the try so that it
  // lives past it.
  std::unique_ptr<examples::VirtualInstrument> instrument;
  try {
    // A real instrument takes a moment to answer; a reply that came before
    // the read armed its terminator would only be delivered at the time-out.
    instrument = std::make_unique<examples::VirtualInstrument>(
        examples::VirtualInstrument::Options{std::chrono::milliseconds(10)});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvane demo: cannot start the virtual instrument: %s\n", e.what());
    return kExitFailure;
  }
  const std::string& port = instrument->slavePath();
  std::printf("Virtual instrument started on %s\n", port.c_str());

  // The defaults are the 9600 baud 8N1 that kHelp promises; changing them in LineFormat changes
  // the demo too.
  const LineFormat format;
  int answered = 0;
  {
    // The inner block ends the session before the summary below says the port is closed.
    const PortSession session("demo", port, format);
    // Gives 4 and not kExitCannotOpen, in line with the statuses listed in kHelp.
    if (!session.IsOpen()) return kExitFailure;
    std::printf("Opened %s at %s\n", port.c_str(), Describe(format).c_str());
    for (const char* command : {"*IDN?", "MEAS?", "ECHO hello from the host"}) {
      if (Query(session.Handle(), command)) ++answered;
    }
  }
  // The 3 here and in the messages must match the number of commands in the loop. With two
  // answered, it reports 1 of 3 and exits with 1.
  if (answered != 3) {
    std::fprintf(stderr, "zorvane demo: %d of 3 commands got no reply\n", 3 - answered);
    return kExitNoReply;
  }
  std::printf("Closed %s: 3 of 3 commands answered\n", port.c_str());
  std::printf("\nNext, with a device on a serial port:\n"
              "  zorvane list                  find its port\n"
              "  zorvane send PORT '*IDN?\\n'   send one command, print the reply\n"
              "  zorvane term PORT             type commands, see the replies\n"
              "(--baud N for a rate other than 9600; --help on each tells more)\n");
  return kExitOk;
}

}  // namespace zorvane::tool
