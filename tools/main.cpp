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

constexpr const char* kHelp =
    "usage: zorvane COMMAND [options]\n"
    "\n"
    "Talk to a serial (RS-232) device through the Zorvane library.\n"
    "\n"
    "Commands:\n"
    "  demo                   the typical exchange with a built-in virtual\n"
    "                         instrument: no hardware needed\n"
    "  list                   this machine's serial ports\n"
    "  send PORT TEXT         send one command, print the reply\n"
    "  term PORT              type commands, see the replies as they come\n"
    "  sim                    run the virtual instrument for other programs\n"
    "\n"
    "'zorvane COMMAND --help' tells more about each.\n"
    "\n"
    "Exit status: 0 ok, 1 no reply before the time-out, 2 wrong usage,\n"
    "3 the port did not open, 4 other failure.\n";

struct Command {
  std::string_view name;
  int (*run)(ArgReader&);
};

#ifdef _WIN32
int NotOnWindows(ArgReader&) {
  std::fprintf(stderr, "zorvane: this command needs pseudo-terminals and is not available on "
                       "Windows\n");
  return kExitFailure;
}
constexpr Command kCommands[] = {{"demo", NotOnWindows}, {"list", RunList},
                                 {"send", RunSend},      {"term", NotOnWindows},
                                 {"sim", NotOnWindows}};
#else
constexpr Command kCommands[] = {
    {"demo", RunDemo}, {"list", RunList}, {"send", RunSend}, {"term", RunTerm}, {"sim", RunSim}};
#endif

int Run(std::span<char* const> args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s", kHelp);
    return kExitUsage;
  }
  const std::string_view name = args[0];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && args.size() > 1) {
      // "zorvane help send" is "zorvane send --help".
      for (const Command& command : kCommands) {
        if (command.name == args[1]) {
          static char help[] = "--help";
          char* const helpArgs[] = {help};
          ArgReader reader(helpArgs);
          return command.run(reader);
        }
      }
    }
    std::printf("%s", kHelp);
    return kExitOk;
  }
  if (name == "--version") {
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
  std::fprintf(stderr, "zorvane: unknown command '%.*s'\nTry 'zorvane --help'.\n",
               static_cast<int>(name.size()), name.data());
  return kExitUsage;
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
