// SPDX-License-Identifier: MIT
// What a network port's session needs of its connection: the seam between
// the platform-free session and a backend's sockets. A backend implements it
// over its own sockets and waits; the session's unit tests over a scripted
// server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "network/network_address.h"

namespace zorvane::network {

// The name's lookup and the connect together. A lookup that outlasts it is
// given up (left to end by itself), so a name server that does not answer
// cannot hold the open.
inline constexpr uint32_t kConnectLimitMs = 3000;

// A dead peer shows within tens of seconds: keepalive probes after 10 s of
// silence, every 5 s, 3 of them; data not acknowledged gives up after 30 s.
// Every connection gets TCP_NODELAY besides: commands and replies are small
// and wait for answers.
struct Keepalive {
  uint32_t idleSeconds = 10;
  uint32_t intervalSeconds = 5;
  uint32_t probes = 3;
  uint32_t userTimeoutMs = 30000;
};
inline constexpr Keepalive kKeepalive{};

enum class SocketStatus : uint8_t {
  kOk,
  kTimeout,  // the limit passed first
  kEnded,    // closed by the server, reset, or failed: nothing more comes
};

class SessionSocket {
 public:
  virtual ~SessionSocket() = default;

  // Resolves `address` and connects to it within `limitMs`, with the
  // options above. On failure the socket stays closed and `why` says why.
  virtual SocketStatus Connect(const NetworkAddress& address, uint32_t limitMs, std::string& why) = 0;
  // Hands all of `bytes` to the connection, after whatever was sent before
  // (a write under way included), within `limitMs`.
  virtual SocketStatus Send(std::string_view bytes, uint32_t limitMs, std::string& why) = 0;
  // Waits up to `limitMs` for bytes and appends what came to `bytes`. kOk
  // may bring none: the port's read took them meanwhile, and the caller
  // looks at its state again.
  virtual SocketStatus Receive(std::string& bytes, uint32_t limitMs, std::string& why) = 0;
  // Appends what the connection holds now, without waiting.
  virtual void ReceiveNow(std::string& bytes) = 0;
  // Data of the stream that the session took off the connection (before the
  // port was open, or while a command waited): the port's next reads deliver
  // it first, in order.
  virtual void Keep(std::string_view data) = 0;
  virtual void Close() = 0;

  // The session's clock (monotonic) and pause, which a test may run on its
  // own time.
  virtual uint64_t NowMs() = 0;
  virtual void Pause(uint32_t ms) = 0;

 protected:
  SessionSocket() = default;
  SessionSocket(const SessionSocket&) = default;
  SessionSocket& operator=(const SessionSocket&) = default;
};

}  // namespace zorvane::network
