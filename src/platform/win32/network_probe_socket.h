// SPDX-License-Identifier: MIT
// The probe's connection to a network port's server over Winsock
// (network::ProbeSocket): a non-blocking connect bounded by its limit, and
// receives that wait with select(). Winsock is started for the socket's
// lifetime.
#pragma once

#include <cstdint>
#include <string>

#include "network/probe_socket.h"
#include "platform/win32/winsock_objects.h"

namespace zorvane::platform::win32 {

class WinsockProbeSocket final : public network::ProbeSocket {
 public:
  WinsockProbeSocket() = default;
  WinsockProbeSocket(const WinsockProbeSocket&) = delete;
  WinsockProbeSocket& operator=(const WinsockProbeSocket&) = delete;

  network::ProbeConnection Connect(const network::NetworkAddress& address, uint32_t limitMs) override;
  network::ProbeReceive Receive(std::string& bytes, uint32_t limitMs) override;

 private:
  WinsockUse winsock_;  // first: ends after the socket
  UniqueSocket socket_;
};

}  // namespace zorvane::platform::win32
