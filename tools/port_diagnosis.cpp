#include "port_diagnosis.h"

#include <zorvane_port.h>

#include <array>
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

std::string ExplainOpenFailure(const std::string& port, const LineFormat& format) {
  const zorvane_format asked{format.baudRate, format.dataBits, format.parity, format.stopBits, ZORVANE_FLOW_NONE};
  // Room for the longest reason: several holders of a busy device, or a
  // server's words.
  std::array<char, 4096> reason{};
  const int32_t result = zorvane_explain_open_failure(port.c_str(), &asked, reason.data(),
                                                      static_cast<uint32_t>(reason.size()));
  return DescribeOpenFailure(port, format, result, reason.data());
}

std::string DescribeOpenFailure(const std::string& port, const LineFormat& format, int32_t result,
                                const std::string& reason) {
  std::string message = !reason.empty() ? reason : "the library gives no reason.";
  if (result == ZORVANE_E_NOT_FOUND && !IsNetworkName(port)) {
    message += "\nSee this machine's serial ports with: zorvane list";
  } else if (result == ZORVANE_E_SETTING_REFUSED) {
    message += format.stopBits == 1 ? "\nTry --stop 1 or --stop 2."
                                    : "\nTry another --baud, --data, --parity or --stop.";
  }
  return message;
}

}  // namespace zorvane::tool
