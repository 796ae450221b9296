// SPDX-License-Identifier: MIT
#include "platform/win32/network_probe_socket.h"

#include <string>
#include <utility>

#include "platform/win32/name_lookup.h"
#include "platform/win32/win32_objects.h"

namespace zorvane::platform::win32 {
namespace {

using network::ProbeConnect;
using network::ProbeConnection;
using network::ProbeReceive;

// The system's words for a Winsock error, inside a sentence of the probe's.
std::string ErrorText(int error) {
  std::string message = SystemMessage(static_cast<DWORD>(error));
  while (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

}  // namespace

// Each address in turn. A refusal from any of them is what the answer
// says, since something answered for the host; then a time-out.
ProbeConnection WinsockProbeSocket::Connect(const network::NetworkAddress& address, uint32_t limitMs) {
  // Any earlier connection is dropped before anything can fail, so after an unsuccessful Connect
  // there is no socket left and Receive answers kFailed.
  socket_.reset();
  if (!winsock_.started()) return {ProbeConnect::kFailed, "the system's network library did not start"};
  // One deadline is shared by the lookup and every connect attempt, so limitMs bounds the call as
  // a whole: with 3000 ms, a lookup that takes 1000 leaves 2000 for all the addresses together.
  const uint64_t deadline = ::GetTickCount64() + limitMs;
  const Lookup lookup = LookUp(address, deadline);
  if (lookup.list.get() == nullptr) {
    switch (lookup.failure) {
      case LookupFailure::kUnknownHost: return {ProbeConnect::kUnknownHost, lookup.why};
      case LookupFailure::kNotNow: return {ProbeConnect::kLookupNotNow, lookup.why};
      case LookupFailure::kFailed:
      case LookupFailure::kNone: break;
    }
    return {ProbeConnect::kFailed, lookup.why};
  }
  bool refused = false;
  bool timedOut = false;
  int lastError = 0;
  for (const addrinfo* entry = lookup.list.get(); entry != nullptr; entry = entry->ai_next) {
    UniqueSocket candidate(::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
    u_long nonBlocking = 1;
    if (!candidate.valid() || ::ioctlsocket(candidate.get(), FIONBIO, &nonBlocking) != 0) {
      lastError = ::WSAGetLastError();
      continue;
    }
    const int error = ConnectWithin(candidate.get(), *entry, deadline);
    if (error == 0) {
      socket_ = std::move(candidate);
      return {ProbeConnect::kConnected, {}};
    }
    // The flags outlive the loop, so the order of addresses does not matter: a refusal from the
    // first and a time-out from the second still gives kRefused, though lastError then holds the
    // time-out.
    refused = refused || error == WSAECONNREFUSED;
    timedOut = timedOut || error == WSAETIMEDOUT;
    lastError = error;
  }
  if (refused) return {ProbeConnect::kRefused, ErrorText(WSAECONNREFUSED)};
  if (timedOut) return {ProbeConnect::kNoAnswer, ErrorText(WSAETIMEDOUT)};
  if (lastError == WSAEHOSTUNREACH || lastError == WSAENETUNREACH) {
    return {ProbeConnect::kUnreachable, ErrorText(lastError)};
  }
  return {ProbeConnect::kFailed, lastError != 0 ? ErrorText(lastError) : "no address to connect to"};
}

// Returns after the first successful recv, with at most 512 bytes appended to what `bytes` already
// holds; a caller that wants more calls again. kQuiet means nothing arrived within the limit, and
// the connection stays open.
ProbeReceive WinsockProbeSocket::Receive(std::string& bytes, uint32_t limitMs) {
  if (!socket_.valid()) return ProbeReceive::kFailed;
  const uint64_t deadline = ::GetTickCount64() + limitMs;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_.get(), &readable);
    // The set and the time left are made anew on each pass, because select() overwrites the set
    // and a retry must not extend the wait beyond the deadline.
    timeval limit = TimeLeft(deadline);
    const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
    if (ready == 0) return ProbeReceive::kQuiet;
    if (ready < 0) return ProbeReceive::kFailed;
    char chunk[512];
    const int n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      return ProbeReceive::kBytes;
    }
    const int error = n == 0 ? 0 : ::WSAGetLastError();
    if (n == 0 || error == WSAECONNRESET) return ProbeReceive::kClosed;
    // The socket is non-blocking, so recv can still find nothing after select() reported it
    // readable; that goes back to waiting and is no failure.
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) return ProbeReceive::kFailed;
  }
}

}  // namespace zorvane::platform::win32
