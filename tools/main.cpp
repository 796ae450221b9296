// SPDX-License-Identifier: MIT
// zorvane: try and script a serial device from the shell, through the
// Zorvane library.

#include <cstdio>
#include <exception>
#include <span>
#include <string_view>

#include "cli.h"
#include "commands.h"

#ifndef ZORVANE_TOOL_VERSION
#define ZORVANE_TOOL_VERSION "unknown"
#endif

namespace {

using namespace zorvane::tool;

// Only the commands this build can run are listed: on Windows there are no
// pseudo-terminals for the virtual instrument, and term uses POSIX terminal
// modes.
constexpr const char* kHelp =
    "usage: zorvane COMMAND [options]\n"
    "       zorvane -V | --version\n"
    "\n"
    "Talk to a serial (RS-232) device through the Zorvane library.\n"
    "\n"
    "Commands:\n"
#ifndef _WIN32
    "  demo                   the typical exchange with a built-in virtual\n"
    "                         instrument: no hardware needed\n"
#endif
    "  list                   this machine's serial ports\n"
    "  send PORT TEXT         send one command, print the reply\n"
#ifndef _WIN32
    "  term PORT              type commands, see the replies as they come\n"
    "  sim                    run the virtual instrument for other programs\n"
#endif
    "\n"
    "PORT is a device (/dev/ttyUSB0, COM3) or a network port:\n"
    "rfc2217://HOST:PORT or socket://HOST:PORT.\n"
    "'zorvane COMMAND --help' (or -h) tells more about each.\n"
    "  -V, --version          print the tool's version\n"
    "\n"
    "Exit status: 0 ok, 1 no reply before the time-out, 2 wrong usage,\n"
    "3 the port did not open, 4 other failure.\n";

struct Command {
  std::string_view name;
  int (*run)(ArgReader&);
};

#ifdef _WIN32
constexpr Command kCommands[] = {{"list", RunList}, {"send", RunSend}};
// Commands of the Linux build, named here so that asking for one says why
// it is missing rather than calling it unknown.
constexpr std::string_view kLinuxOnly[] = {"demo", "term", "sim"};
#else
constexpr Command kCommands[] = {
    {"demo", RunDemo}, {"list", RunList}, {"send", RunSend}, {"term", RunTerm}, {"sim", RunSim}};
constexpr std::string_view kLinuxOnly[] = {""};
#endif

// A command this build lacks, or none at all: exit status 2.
int UnknownCommand(std::string_view name) {
  for (const std::string_view other : kLinuxOnly) {
    if (!other.empty() && other == name) {
      std::fprintf(stderr, "zorvane: '%.*s' is in the Linux build only; this one has list and "
                           "send.\nTry 'zorvane --help'.\n",
                   static_cast<int>(name.size()), name.data());
      return kExitUsage;
    }
  }
  std::fprintf(stderr, "zorvane: unknown command '%.*s'\nTry 'zorvane --help'.\n",
               static_cast<int>(name.size()), name.data());
  return kExitUsage;
}

int Run(std::span<char* const> args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s", kHelp);
    return kExitUsage;
  }
  const std::string_view name = args[0];
  const bool isHelp = name == "--help" || name == "-h" || name == "help";
  const bool isVersion = name == "--version" || name == "-V";
  // "help COMMAND" takes one argument; the options none.
  const std::size_t allowed = name == "help" ? 2 : 1;
  if ((isHelp || isVersion) && args.size() > allowed) {
    const std::string_view extra = args[allowed];
    std::fprintf(stderr, "zorvane: unexpected argument '%.*s' after %.*s\nTry 'zorvane --help'.\n",
                 static_cast<int>(extra.size()), extra.data(), static_cast<int>(name.size()),
                 name.data());
    return kExitUsage;
  }
  if (isHelp) {
    if (args.size() == 2) {
      // "zorvane help send" is "zorvane send --help".
      for (const Command& command : kCommands) {
        if (command.name == args[1]) {
          static char help[] = "--help";
          char* const helpArgs[] = {help};
          ArgReader reader(helpArgs);
          return command.run(reader);
        }
      }
      return UnknownCommand(args[1]);
    }
    std::printf("%s", kHelp);
    return kExitOk;
  }
  if (isVersion) {
    std::printf("zorvane %s\n", ZORVANE_TOOL_VERSION);
    return kExitOk;
  }
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    ArgReader reader(args.subspan(1));
    try {
      return command.run(reader);
    } catch (const UsageError& e) {
      std::fprintf(stderr, "zorvane %.*s: %s\nTry 'zorvane %.*s --help'.\n",
                   static_cast<int>(name.size()), name.data(), e.what(),
                   static_cast<int>(name.size()), name.data());
      return kExitUsage;
    }
  }
  return UnknownCommand(name);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::span<char* const>(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvane: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "zorvane: unexpected failure\n");
  }
  return kExitFailure;
}
