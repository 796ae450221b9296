// SPDX-License-Identifier: MIT
// The addresses of a network port's host, looked up within a time limit: the
// open's connect and the diagnosis of a failed open both wait no longer than
// their own limit for a name server. Needs Winsock started by the caller.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>
#include <utility>

#include "network/network_address.h"

namespace zorvane::platform::win32 {

class AddressList {
 public:
  AddressList() = default;
  explicit AddressList(addrinfo* list) : list_(list) {}
  ~AddressList() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  AddressList(AddressList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  AddressList& operator=(AddressList&& other) noexcept {
    if (this != &other) {
      if (list_ != nullptr) ::freeaddrinfo(list_);
      list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  const addrinfo* get() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

enum class LookupFailure {
  kNone,
  kUnknownHost,  // the name has no address
  kNotNow,       // no name server answered, or not before the limit
  kFailed,       // the lookup could not be started
};

struct Lookup {
  AddressList list;  // TCP stream addresses with the port; empty on failure
  LookupFailure failure = LookupFailure::kNone;
  std::string why;  // on failure, in words
};

// An address literal at once; a name within what is left of `deadline`
// (GetTickCount64's milliseconds), on a thread of its own, since the
// resolver may wait on a name server for longer: at the deadline it is left
// to finish by itself. GetAddrInfoExW has a time-out only for asynchronous
// calls on newer systems: a thread and a wait work everywhere. The thread
// holds the DLL loaded until it ends, as the platform's threads do.
Lookup LookUp(const network::NetworkAddress& address, uint64_t deadline);

}  // namespace zorvane::platform::win32
