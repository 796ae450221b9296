// SPDX-License-Identifier: MIT
// Ctrl-C (and SIGTERM, SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break
// and close) during a waiting call: the port is closed from another thread,
// which ends the call with ZORVANE_E_CLOSED, and the request is remembered
// so the caller can tell it from a failed call.
#pragma once

#include <zorvane_port.h>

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

  // The port to close on a stop request, once it is open.
  void Guard(zorvane_handle port);

  bool Interrupted() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace zorvane::tool
