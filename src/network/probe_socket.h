// SPDX-License-Identifier: MIT
// What the diagnosis of a network port that did not open needs of a
// connection to its server: the seam between the platform-free probe
// (network_probe) and a backend's sockets. A probe connects and listens; it
// has no way to send, so none of its bytes can reach the device behind a
// raw port.
#pragma once

#include <cstdint>
#include <string>

#include "network/network_address.h"

namespace zorvane::network {

enum class ProbeConnect : uint8_t {
  kConnected,
  kUnknownHost,   // the name has no address
  kLookupNotNow,  // no name server answered, or not in time
  kBadAddress,    // an address the system cannot use
  kRefused,       // nothing listens there
  kNoAnswer,      // the time ran out while connecting
  kUnreachable,   // no route to the host or its network
  kFailed,        // otherwise
};

struct ProbeConnection {
  ProbeConnect outcome = ProbeConnect::kFailed;
  std::string error;  // the system's words, unless kConnected
};

enum class ProbeReceive : uint8_t {
  kBytes,   // some came, and were appended
  kQuiet,   // none came in time
  kClosed,  // the server closed or reset the connection
  kFailed,  // the connection failed otherwise
};

class ProbeSocket {
 public:
  virtual ~ProbeSocket() = default;

  // Looks `address` up and connects to one of its addresses, all within
  // `limitMs`.
  virtual ProbeConnection Connect(const NetworkAddress& address, uint32_t limitMs) = 0;
  // Waits up to `limitMs` for bytes from the server.
  virtual ProbeReceive Receive(std::string& bytes, uint32_t limitMs) = 0;

 protected:
  ProbeSocket() = default;
  ProbeSocket(const ProbeSocket&) = default;
  ProbeSocket& operator=(const ProbeSocket&) = default;
};

}  // namespace zorvane::network
