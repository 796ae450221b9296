// SPDX-License-Identifier: MIT
// The signals that ask the tool to stop (SIGINT, SIGTERM, SIGHUP), taken as
// readable events instead of handlers, so that stopping runs the ordinary
// return path: every destructor, the terminal's restore and Close included.
// POSIX only.
#pragma once

namespace zorvane::tool {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread, and so in every thread
  // it starts afterwards (the library's workers among them): create this
  // before opening the port or starting any thread. Also ignores SIGPIPE,
  // so a closed output shows as a failed write.
  StopSignals();
  // Closes the descriptor but leaves the signals blocked: unblocking would
  // deliver one that came late and end the process with it, not with the
  // exit code the tool chose.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the signals could not be set up (then none is caught).
  bool Valid() const { return fd_ >= 0; }

  // Readable while a stop signal is pending.
  int Fd() const { return fd_; }

  // Waits at most timeoutMs (-1: without limit) for a stop signal and takes
  // it: its number, or 0 when none came.
  int Wait(int timeoutMs) const;

 private:
  int fd_ = -1;
};

}  // namespace zorvane::tool
