// SPDX-License-Identifier: MIT
// Names of network serial ports: "rfc2217://HOST:PORT" (a telnet server
// with the COM-PORT-OPTION) and "socket://HOST:PORT" (raw TCP). HOST is a
// host name, an IPv4 address or a bracketed IPv6 address. Platform-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::network {

enum class Scheme { kRfc2217, kRawSocket };

struct NetworkAddress {
  Scheme scheme = Scheme::kRawSocket;
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;
};

// Whether `name` uses one of the network schemes (whether or not the rest
// of it is well formed): such a name is never retried as a device name.
bool IsNetworkPortName(std::string_view name);

// The address `name` gives; nullopt when it is not a network name or is
// malformed (no host, no port, a port outside 1..65535, text after it).
std::optional<NetworkAddress> ParseNetworkAddress(std::string_view name);

}  // namespace zorvane::network
