// SPDX-License-Identifier: MIT
#include "platform/win32/open_diagnosis.h"

#include <string>

#include "network/network_address.h"
#include "network/network_probe.h"
#include "platform/line_format_text.h"
#include "platform/win32/network_probe_socket.h"
#include "platform/win32/win32_objects.h"

namespace zorvane::platform::win32 {
namespace {

OpenFailure ExplainDevice(const std::string& name, const CommState& asked) {
  // The device prefix is what lets CreateFile find ports above COM9: "COM12" becomes "\\.\COM12",
  // while a name that already has the prefix is used as it is.
  const std::string device = name.starts_with("\\\\.\\") ? name : "\\\\.\\" + name;
  // No overlapped flag, since only synchronous calls follow. The handle closes on return, so the
  // diagnosis does not keep the port occupied.
  const UniqueHandle handle(
      ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return {OpenFailureKind::kNotFound, "no such port."};
    }
    // A port is opened exclusively: another open of it is refused this way.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      return {OpenFailureKind::kBusy, "busy: another program holds it.\nClose that program and try again."};
    }
    return {OpenFailureKind::kOther, SystemMessage(error)};
  }
  // A file or another device opens too; only a port has a line format.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle.get(), &dcb)) {
    return {OpenFailureKind::kNotFound, "not a serial port: it opens, but has no line format."};
  }
  // Reached by elimination: the device opens and reports a line format, so the format asked for is
  // taken as the cause. It is not applied again here to confirm that.
  return {OpenFailureKind::kSettingRefused, "the device refused the line format " + DescribeLineFormat(asked) + "."};
}

}  // namespace

// A null name yields a default OpenFailure. A network name is explained by probing its server over
// a socket that lives only for this call; any other name is tried as a local device.
OpenFailure ExplainOpenFailure(const char* name, const CommState& asked) {
  if (name == nullptr) return {};
  if (network::IsNetworkPortName(name)) {
    WinsockProbeSocket socket;
    return network::ExplainNetworkOpenFailure(name, asked, socket);
  }
  return ExplainDevice(name, asked);
}

}  // namespace zorvane::platform::win32
