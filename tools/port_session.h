// The open port for the length of a subcommand.
#pragma once

#include <string>

#include "cli.h"

namespace zorvane::tool {

// Opens the port through the library, and closes it when it goes. When the
// port does not open, explains why on standard error, prefixed with
// "zorvane COMMAND: ".
class PortSession {
 public:
  PortSession(std::string_view command, const std::string& port, const LineFormat& format);
  ~PortSession();
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  bool IsOpen() const { return open_; }

 private:
  bool open_ = false;
};

}  // namespace zorvane::tool
