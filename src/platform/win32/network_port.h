// SPDX-License-Identifier: MIT
// Network serial ports on Win32: "rfc2217://HOST:PORT" (telnet with the
// COM-PORT-OPTION) and "socket://HOST:PORT" (raw TCP), opened as ports whose
// platform operations do the network work over Winsock. The Win32 platform
// hands every operation on such a port to it.
#pragma once

#include <cstdint>
#include <memory>

#include "network/network_address.h"
#include "platform/platform.h"
#include "platform/win32/win32_objects.h"

namespace zorvane::platform::win32 {

class NetworkPort : public SerialPort {
 public:
  virtual bool GetCommState(CommState& state) = 0;
  virtual bool SetCommState(const CommState& state) = 0;
  virtual bool EscapeCommFunction(LineFunction function) = 0;
  virtual bool SetBreak(bool on) = 0;
  virtual bool GetModemLines(uint32_t& lines) = 0;
  virtual IoResult StartRead(Win32IoOperation& op, void* buffer, uint32_t size) = 0;
  virtual IoResult StartWrite(Win32IoOperation& op, const void* data, uint32_t count) = 0;
  virtual IoResult FetchResult(Win32IoOperation& op) = 0;
  virtual void CancelIo(Win32IoOperation& op) = 0;
  virtual FlushResult Flush() = 0;
  virtual void AbortTransmit() = 0;
  // As the platform's PurgeInput, for this port's reads.
  virtual void PurgeInput(Win32IoOperation* read) = 0;
};

// Connects and, for rfc2217://, negotiates the COM-PORT-OPTION; null when
// the server cannot be reached, refuses, is busy or is not what the scheme
// says. Never throws.
std::unique_ptr<SerialPort> OpenNetworkPort(const network::NetworkAddress& address);

}  // namespace zorvane::platform::win32
