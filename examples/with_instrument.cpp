// SPDX-License-Identifier: MIT
// Runs a host program against the virtual instrument, for the examples'
// tests: starts the instrument, runs PROGRAM [ARG...] with the instrument's
// port added as the last argument, passes its output on, and checks it.
// With --instruments N, N instruments, their ports the last N arguments.
//
//   with_instrument [--instruments N] [--expect LINE]... -- PROGRAM [ARG...]
//
// Exits with the program's status; 1 also when the program exited 0 but a
// LINE is not one of the lines it wrote to standard output; 125 when the
// instrument or the program cannot start, 2 on wrong usage.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "virtual_instrument.h"

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> expected;
  int instruments = 1;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--expect" && i + 1 < argc) {
      expected.emplace_back(argv[++i]);
      continue;
    }
    if (arg == "--instruments" && i + 1 < argc) {
      instruments = std::atoi(argv[++i]);
      if (instruments >= 1 && instruments <= 8) continue;
      std::fprintf(stderr, "with_instrument: --instruments takes 1 to 8\n");
      return 2;
    }
    std::fprintf(stderr, "with_instrument: unknown argument %s\n", arg.c_str());
    return 2;
  }
  if (i >= argc) {
    std::fprintf(stderr,
                 "usage: with_instrument [--instruments N] [--expect LINE]... -- PROGRAM [ARG...]\n");
    return 2;
  }

  try {
    std::vector<std::unique_ptr<zorvane::examples::VirtualInstrument>> running;
    std::vector<std::string> ports;
    for (int n = 0; n < instruments; ++n) {
      // A moment to answer, as a real instrument takes.
      running.push_back(std::make_unique<zorvane::examples::VirtualInstrument>(
          zorvane::examples::VirtualInstrument::Options{std::chrono::milliseconds(10)}));
      ports.push_back(running.back()->slavePath());
    }
    std::vector<char*> args(argv + i, argv + argc);
    for (std::string& port : ports) args.push_back(port.data());
    args.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      std::fprintf(stderr, "with_instrument: cannot run %s: %s\n", args[0], std::strerror(spawned));
      return 125;
    }

    std::string output;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(chunk, static_cast<size_t>(n));
      std::fwrite(chunk, 1, static_cast<size_t>(n), stdout);
      std::fflush(stdout);
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (!WIFEXITED(status)) {
      std::fprintf(stderr, "with_instrument: %s ended by signal %d\n", args[0],
                   WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return 1;
    }
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    int missing = 0;
    for (const std::string& want : expected) {
      if (std::find(lines.begin(), lines.end(), want) == lines.end()) {
        std::fprintf(stderr, "with_instrument: no line \"%s\" in the output\n", want.c_str());
        ++missing;
      }
    }
    return missing == 0 ? 0 : 1;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "with_instrument: %s\n", e.what());
    return 125;
  }
}
