// SPDX-License-Identifier: MIT
#include "port_diagnosis.h"

#include <zorvane_port.h>

#include <string_view>

namespace zorvane::tool {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsNetworkName(std::string_view port) {
  return StartsWithNoCase(port, "rfc2217://") || StartsWithNoCase(port, "socket://");
}

std::string DescribeOpenFailure(const std::string& port, const LineFormat& format, int32_t result,
                                const std::string& reason) {
  std::string message = !reason.empty() ? reason : "the library gives no reason.";
  // The list shows serial ports only, so a network name that was not found gets no such hint.
  if (result == ZORVANE_E_NOT_FOUND && !IsNetworkName(port)) {
    message += "\nSee this machine's serial ports with: zorvane list";
  } else if (result == ZORVANE_E_SETTING_REFUSED) {
    // The value 1 stands for 1.5 stop bits, not for one, so the hint offers the two other
    // settings.
    message += format.stopBits == 1 ? "\nTry --stop 1 or --stop 2."
                                    : "\nTry another --baud, --data, --parity or --stop.";
  }
  return message;
}

}  // namespace zorvane::tool
