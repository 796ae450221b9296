// SPDX-License-Identifier: MIT
// The open port for the length of a subcommand.
#pragma once

#include <cstdint>

#include <zorvane_port.h>

#include <string>

#include "cli.h"

namespace zorvane::tool {

// Opens the port as a port object of the library, and closes it when it
// goes. When the port does not open, explains why on standard error,
// prefixed with "zorvane COMMAND: ".
class PortSession {
 public:
  // `receiveBuffer`: the port's receive buffer in bytes (0: the library's
  // default), enough for the longest reply the command waits for whole.
  PortSession(std::string_view command, const std::string& port, const LineFormat& format,
              uint32_t receiveBuffer = 0);
  ~PortSession();
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  bool IsOpen() const { return handle_ != 0; }
  // The library's handle; 0 when the port did not open.
  zorvane_handle Handle() const { return handle_; }

 private:
  zorvane_handle handle_ = 0;
};

// The library's format for the tool's line format, without flow control.
zorvane_format ToLibraryFormat(const LineFormat& format);

// "device gone: PORT is no longer there (unplugged?)", for a device node;
// for a network port, that its connection was lost. From the name alone:
// a caller holding the library's reason appends it.
std::string GoneMessage(const std::string& port);

}  // namespace zorvane::tool
