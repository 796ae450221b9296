// Ctrl-C (and SIGTERM, SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break
// and close) during a waiting read: the port is closed from another thread,
// which ends the read with "error", and the request is remembered so the
// caller can tell it from a failed read.
#pragma once

#include <memory>

namespace zorvane::tool {

class CloseOnInterrupt {
 public:
  // Create before opening the port: on POSIX the library's workers must
  // start with the stop signals already blocked.
  CloseOnInterrupt();
  ~CloseOnInterrupt();
  CloseOnInterrupt(const CloseOnInterrupt&) = delete;
  CloseOnInterrupt& operator=(const CloseOnInterrupt&) = delete;

  bool Interrupted() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace zorvane::tool
