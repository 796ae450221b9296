// SPDX-License-Identifier: MIT
#include "platform/posix/network_probe_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "platform/posix/error_text.h"
#include "platform/posix/name_lookup.h"

namespace zorvane::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using network::ProbeConnect;
using network::ProbeConnection;
using network::ProbeReceive;

// Polls `fd` for `events` until `end`; false when the time ran out first.
bool PollUntil(int fd, short events, Clock::time_point end) {
  // The time left is worked out anew on each pass, so signals that interrupt poll() do not
  // lengthen the wait. The returned events are not looked at: an error or hang-up also gives true,
  // and the caller's next socket call finds out which. A poll() failure other than EINTR gives
  // false, as a time-out does.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, PollMs(end));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

ProbeConnection LookupFailed(const Lookup& lookup) {
  switch (lookup.failure) {
    case LookupFailure::kUnknownHost: return {ProbeConnect::kUnknownHost, lookup.why};
    case LookupFailure::kNotNow: return {ProbeConnect::kLookupNotNow, lookup.why};
    case LookupFailure::kBadAddress:
    case LookupFailure::kNone: break;
  }
  return {ProbeConnect::kBadAddress, lookup.detail};
}

}  // namespace

// Each address in turn. A refusal from any of them is what the answer
// says, since something answered for the host; then a time-out.
ProbeConnection PosixProbeSocket::Connect(const network::NetworkAddress& address, uint32_t limitMs) {
  // One deadline covers the lookup and the whole address list: with a limit of 3000 ms and a
  // lookup that took 1000, the addresses share the remaining 2000.
  const auto end = Clock::now() + Millis(limitMs);
  socket_.Reset();
  const Lookup lookup = LookUp(address, end);
  if (!lookup.list) return LookupFailed(lookup);
  bool refused = false;
  bool timedOut = false;
  int lastError = 0;
  for (const addrinfo* entry = lookup.list.get(); entry != nullptr; entry = entry->ai_next) {
    UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol));
    if (!fd.Valid()) {
      lastError = errno;
      continue;
    }
    int error = 0;
    if (::connect(fd.Get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      error = errno;
      // An interrupted connect() goes on in the background like one in progress, so both wait for
      // the socket to become writable.
      if (error == EINPROGRESS || error == EINTR) {
        if (!PollUntil(fd.Get(), POLLOUT, end)) {
          timedOut = true;
          continue;
        }
        // Writable means only that the attempt has ended. SO_ERROR replaces EINPROGRESS with its
        // result, 0 when connected.
        socklen_t length = sizeof error;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
    if (error == 0) {
      socket_ = std::move(fd);
      return {ProbeConnect::kConnected, {}};
    }
    refused = refused || error == ECONNREFUSED;
    timedOut = timedOut || error == ETIMEDOUT;
    lastError = error;
  }
  // The text comes from a fixed code because lastError may belong to another address: ECONNREFUSED
  // from the first and EHOSTUNREACH from the second still give kRefused.
  if (refused) return {ProbeConnect::kRefused, ErrorText(ECONNREFUSED)};
  if (timedOut) return {ProbeConnect::kNoAnswer, ErrorText(ETIMEDOUT)};
  if (lastError == EHOSTUNREACH || lastError == ENETUNREACH) {
    return {ProbeConnect::kUnreachable, ErrorText(lastError)};
  }
  return {ProbeConnect::kFailed, lastError != 0 ? ErrorText(lastError) : "no address to connect to"};
}

// Appends one chunk of at most 512 bytes to what `bytes` already holds. Without a successful
// Connect before it, the result is kFailed.
ProbeReceive PosixProbeSocket::Receive(std::string& bytes, uint32_t limitMs) {
  if (!socket_.Valid()) return ProbeReceive::kFailed;
  const auto end = Clock::now() + Millis(limitMs);
  for (;;) {
    if (!PollUntil(socket_.Get(), POLLIN, end)) return ProbeReceive::kQuiet;
    std::array<char, 512> chunk;
    const ssize_t n = ::recv(socket_.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
      return ProbeReceive::kBytes;
    }
    if (n == 0 || errno == ECONNRESET) return ProbeReceive::kClosed;
    // A socket reported readable can still have nothing to give; the loop then polls again towards
    // the same deadline.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return ProbeReceive::kFailed;
  }
}

}  // namespace zorvane::platform::posix
