// SPDX-License-Identifier: MIT
// The probe's connection to a network port's server over Winsock
// (network::ProbeSocket): a non-blocking connect bounded by its limit, and
// receives that wait with select(). Winsock is started for the socket's
// lifetime.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <winsock2.h>

#include <cstdint>
#include <string>

#include "network/probe_socket.h"

namespace zorvane::platform::win32 {

class WinsockProbeSocket final : public network::ProbeSocket {
 public:
  WinsockProbeSocket();
  ~WinsockProbeSocket() override;
  WinsockProbeSocket(const WinsockProbeSocket&) = delete;
  WinsockProbeSocket& operator=(const WinsockProbeSocket&) = delete;

  network::ProbeConnection Connect(const network::NetworkAddress& address, uint32_t limitMs) override;
  network::ProbeReceive Receive(std::string& bytes, uint32_t limitMs) override;

 private:
  void CloseSocket();

  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace zorvane::platform::win32
