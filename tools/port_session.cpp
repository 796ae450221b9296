// SPDX-License-Identifier: MIT
#include "port_session.h"

#include <cstdio>

#include "port_diagnosis.h"

namespace zorvane::tool {

// Opens a port through the library and turns a failed open into a message on standard error. The
// PortSession constructor converts the line format, opens, and either keeps the handle or leaves
// it 0. The destructor takes 0 to mean that there is nothing to close.
zorvane_format ToLibraryFormat(const LineFormat& format) {
  return {format.baudRate, format.dataBits, format.parity, format.stopBits, ZORVANE_FLOW_NONE};
}

PortSession::PortSession(std::string_view command, const std::string& port,
                         const LineFormat& format, uint32_t receiveBuffer) {
  const zorvane_format asked = ToLibraryFormat(format);
  zorvane_handle handle = 0;
  const int32_t result = zorvane_open(port.c_str(), &asked, receiveBuffer, &handle);
  if (result == ZORVANE_OK) {
    handle_ = handle;
    return;
  }
  // The error is fetched before DescribeOpenFailure runs, so nothing that function does can
  // replace it.
  const std::string why = DescribeOpenFailure(port, format, result, zorvane_last_error());
  // `command` need not end in a null byte, so its length is passed along.
  std::fprintf(stderr, "zorvane %.*s: cannot open %s: %s\n", static_cast<int>(command.size()),
               command.data(), port.c_str(), why.c_str());
}

PortSession::~PortSession() {
  if (handle_ != 0) zorvane_close(handle_);
}

std::string GoneMessage(const std::string& port) {
  if (IsNetworkName(port)) return "device gone: the connection to " + port + " was lost";
  return "device gone: " + port + " is no longer there (unplugged?)";
}

}  // namespace zorvane::tool
