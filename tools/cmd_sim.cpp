// SPDX-License-Identifier: MIT
// zorvane sim: the virtual instrument as a service, until stopped.

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "commands.h"
#include "stop_signals.h"
#include "virtual_instrument.h"

namespace zorvane::tool {

namespace {

// Runs a VirtualInstrument on a pseudo-terminal and keeps the process alive until a stop signal
// comes. RunSim sets up the signals first, then builds the instrument, prints its port and waits;
// the main thread handles no commands itself. On return the instrument is destroyed before the
// signal object, the reverse of their setup.
constexpr const char* kHelp =
    "usage: zorvane sim [--delay MS]\n"
    "\n"
    "Starts a virtual instrument on a pseudo-terminal and prints the port to\n"
    "give to a host program (the first line's last word). It answers until it\n"
    "is stopped with Ctrl-C (or SIGTERM, SIGHUP); host programs may open and\n"
    "close the port as often as they like meanwhile. Commands end with \\n (a\n"
    "\\r before it is dropped); each answer is one line ending in \\n:\n"
    "  *IDN?         ZORVANE,VIRTUAL-INSTRUMENT,0,1.0\n"
    "  MEAS?         +2.3456E+01\n"
    "  ECHO <text>   <text>\n"
    "  FRAMES        OK, then sends binary frames (a length byte N, N bytes)\n"
    "                back as they came, until the empty frame (a 0 byte)\n"
    "  other         ERR unknown command\n"
    "A pseudo-terminal has no DTR or RTS line, and its line format is always 8N1.\n"
    "\n"
    "  --delay MS             time to answer each command, as a real instrument\n"
    "                         takes to measure (default 10, up to 10000)\n"
    "\n"
    "Exit status: 0 stopped by a signal, 2 wrong usage, 4 cannot start.\n";

}  // namespace

// Takes no positional argument; anything but --delay or a request for help goes to Unexpected.
int RunSim(ArgReader& args) {
  std::chrono::milliseconds delay{10};
  while (args.Next()) {
    if (args.IsHelp()) {
      std::printf("%s", kHelp);
      return kExitOk;
    }
    if (args.Is("--delay")) {
      delay = std::chrono::milliseconds(ParseNumber(args.Value(), "--delay", 0, 10000));
    } else {
      args.Unexpected();
    }
  }

  // Before the instrument's thread starts, so that it inherits the blocked
  // signals and they reach the wait below.
  const StopSignals signals;
  if (!signals.Valid()) {
    std::fprintf(stderr, "zorvane sim: cannot set up the stop signals\n");
    return kExitFailure;
  }
  // Declared outside the try block so that the instrument outlives it; only its construction can
  // fail with the message below.
  std::unique_ptr<examples::VirtualInstrument> instrument;
  try {
    instrument = std::make_unique<examples::VirtualInstrument>(
        examples::VirtualInstrument::Options{delay});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvane sim: cannot start the virtual instrument: %s\n", e.what());
    return kExitFailure;
  }
  const std::string& port = instrument->slavePath();
  std::printf("Virtual instrument answering on %s\n"
              "Try, from another terminal:  zorvane send %s '*IDN?\\n'\n"
              "Commands: *IDN?  MEAS?  ECHO <text>, each ending in \\n. Stop with Ctrl-C.\n",
              port.c_str(), port.c_str());
  // Into a pipe or file, stdout is usually held back in full blocks. Without the flush, a script
  // waiting for the port name could wait as long as the simulator runs.
  std::fflush(stdout);

  // Wait returns 0 when no stop signal was taken, so such a return only starts the next wait.
  while (signals.Wait(-1) == 0) {
  }
  return kExitOk;
}

}  // namespace zorvane::tool
