// SPDX-License-Identifier: MIT
// The addresses of a network port's host, looked up within a time limit: the
// open's connect and the diagnosis of a failed open both wait no longer than
// their own limit for a name server.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

#include "network/network_address.h"

namespace zorvane::platform::posix {

struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

enum class LookupFailure {
  kNone,
  kUnknownHost,  // the name has no address
  kNotNow,       // no name server answered, or not before the limit
  kBadAddress,   // an address literal the system cannot use
};

struct Lookup {
  AddrList list;  // TCP stream addresses with the port; null on failure
  LookupFailure failure = LookupFailure::kNone;
  std::string why;     // on failure, in words
  std::string detail;  // on failure, the resolver's own words where it gave some
};

// An address literal at once; a name on a thread of its own, since the
// resolver may wait on a name server for longer than the caller may: at
// `end` it is left to finish by itself.
Lookup LookUp(const network::NetworkAddress& address, std::chrono::steady_clock::time_point end);

}  // namespace zorvane::platform::posix
