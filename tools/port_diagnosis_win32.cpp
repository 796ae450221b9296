/*
 * Explains a failed open on Windows by opening the port once more and translating the system's
 * error into advice. Network names go to the network probe instead. If this second open succeeds,
 * the handle is closed and the line format is blamed.
 */
#include <windows.h>

#include <string>

#include "network_probe.h"
#include "port_diagnosis.h"

namespace zorvane::tool {

namespace {

std::string SystemMessage(DWORD error) {
  char* text = nullptr;
  // The system allocates `text`, so it is copied before LocalFree. IGNORE_INSERTS leaves
  // placeholders such as %1 alone, as no arguments are passed.
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length)
                                                      : "system error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

std::string ExplainOpenFailure(const std::string& port, const LineFormat& format) {
  if (IsNetworkPortName(port)) return ExplainNetworkOpenFailure(port, format);
  // COM10 and above open only with this prefix: "COM10" becomes "\\.\COM10".
  const std::string device = port.starts_with("\\\\.\\") ? port : "\\\\.\\" + port;
  const HANDLE handle = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return "no such port.\nSee this machine's serial ports with: zorvane list";
    }
    // A serial port cannot be shared, so one already open elsewhere is reported as access denied.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      return "busy: another program holds it.\nClose that program and try again.";
    }
    return SystemMessage(error);
  }
  ::CloseHandle(handle);
  return "the device refused the line format " + Describe(format) +
         ".\nTry another --baud, --data, --parity or --stop.";
}

std::string ExplainNoAccess(const std::string&) { return ""; }

}  // namespace zorvane::tool
