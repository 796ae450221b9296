// SPDX-License-Identifier: MIT
// A host that exits or unloads the library with the port still open is not
// taken down: it ends normally within Close's bound, and after an unload the
// workers are gone and the device is free. The host is unload_host, run as
// a process of its own against the shared library.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::chrono_literals;

// Runs unload_host in `mode`; its exit status, or -1 when it had to be
// killed after `limit`, or the signal that ended it plus 1000.
int RunHost(const char* mode, Millis limit, int64_t& tookMs) {
  std::string host = ZORVANE_UNLOAD_HOST;
  std::string library = ZORVANE_SHARED_LIBRARY;
  std::string modeArg = mode;
  char* const argv[] = {host.data(), modeArg.data(), library.data(), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ) != 0) return -2;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() - start > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  tookMs = MsSince(start);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(Unload, HostExitingWithPortOpenEndsNormally) {
  int64_t took = 0;
  EXPECT_EQ(RunHost("exit", 20000ms, took), 0);
  std::printf("the host exited in %lld ms\n", static_cast<long long>(took));
}

TEST(Unload, LibraryStaysLoadedAndOpenAfterDlcloseUntilClose) {
  int64_t took = 0;
  EXPECT_EQ(RunHost("dlclose", 20000ms, took), 0);
}

}  // namespace
}  // namespace ztest
