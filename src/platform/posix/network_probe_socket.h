// SPDX-License-Identifier: MIT
// The probe's connection to a network port's server over BSD sockets
// (network::ProbeSocket): a non-blocking connect bounded by its limit, and
// receives that wait with poll().
#pragma once

#include <cstdint>
#include <string>

#include "network/probe_socket.h"
#include "platform/posix/posix_fd.h"

namespace zorvane::platform::posix {

class PosixProbeSocket final : public network::ProbeSocket {
 public:
  PosixProbeSocket() = default;

  network::ProbeConnection Connect(const network::NetworkAddress& address, uint32_t limitMs) override;
  network::ProbeReceive Receive(std::string& bytes, uint32_t limitMs) override;

 private:
  UniqueFd socket_;
};

}  // namespace zorvane::platform::posix
