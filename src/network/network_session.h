// SPDX-License-Identifier: MIT
// The session of a network serial port, the same on every platform: the
// first exchange that shows the port is up (and the retry of a server still
// ending our previous session), the line format and the modem lines as
// commands that wait for the server's acknowledgement, and why the last open
// failed. It reaches the connection only through a SessionSocket.
//
// Thread safety: the calls may come from the port's read and from one
// command at a time (the caller serialises commands). A command releases
// the session's lock while it sends and waits, so the read goes on; the
// socket's Send and Receive are never called with that lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "network/network_address.h"
#include "network/rfc2217_session.h"
#include "network/session_socket.h"
#include "platform/platform.h"

namespace zorvane::network {

// A raw port that turns a connection away (busy, no device) says so and
// closes at once: this long without a close is an open port.
inline constexpr uint32_t kEarlyCloseMs = 100;
// A telnet server sends its negotiation unasked (ser2net within a
// millisecond); after this long without, the client speaks first.
inline constexpr uint32_t kFirstBytesMs = 250;
// From connecting to the server's agreement and its answer to a query.
inline constexpr uint32_t kNegotiationLimitMs = 2000;
// The whole format at the open.
inline constexpr uint32_t kFirstFormatLimitMs = 2500;
// A later change of the format, in all: its acknowledgement may take
// kChangeAckMs, and what is left goes to bringing a refused change back to
// the last acknowledged format.
inline constexpr uint32_t kChangeLimitMs = 1000;
inline constexpr uint32_t kChangeAckMs = 700;
inline constexpr uint32_t kLineLimitMs = 1000;
// A server still ending our previous session turns the next one away for a
// moment: an open within kRecentCloseMs of our close of the same address is
// retried, every kReconnectGapMs, for kReconnectWindowMs.
inline constexpr uint32_t kReconnectWindowMs = 1000;
inline constexpr uint32_t kReconnectGapMs = 20;
inline constexpr uint32_t kRecentCloseMs = 2000;

class NetworkSession {
 public:
  // Connects `socket` to `address` and brings the session up: a raw port
  // that did not close at once, or a telnet server that agreed to the
  // COM-PORT-OPTION and answered a query (a server that turns the session
  // away agrees first and closes only after). Data the server sent on the
  // way goes to socket.Keep. Null on failure, with the socket closed and
  // LastNetworkFailure() saying why.
  static std::unique_ptr<NetworkSession> Open(const NetworkAddress& address, SessionSocket& socket);

  NetworkSession(NetworkAddress address, Rfc2217Session codec);
  NetworkSession(const NetworkSession&) = delete;
  NetworkSession& operator=(const NetworkSession&) = delete;

  bool EncodesData() const { return address_.scheme == Scheme::kRfc2217; }

  // Bytes the port's read received: data is appended to `data`, answers
  // owed to the server to `answers`, which the caller sends before any
  // later data. True when an acknowledgement came (a command waiting for
  // one looks again).
  bool Take(std::string_view bytes, std::string& data, std::string& answers);
  // As Take, for what the socket holds now (a bounded amount): for a purge,
  // which drops the data and still takes the telnet in it.
  bool TakeWaiting(SessionSocket& socket, std::string& data, std::string& answers);

  // What the server acknowledged (rfc2217), or what was recorded (raw).
  void GetState(platform::CommState& state) const;
  // rfc2217: the first call sends the whole format and waits for every
  // value to come back as asked; a later one sends only what differs from
  // the acknowledged format, and one refused (not acknowledged, or answered
  // with another value) goes back to the last acknowledged format within
  // the same kChangeLimitMs. The caller's own way back after a refusal (a
  // call for the format it asked for before) then finds the port there and
  // sends nothing: only acknowledged values are ever taken as current.
  // Raw: the first call records the format, a later one succeeds only if
  // it is the same.
  bool SetState(SessionSocket& socket, const platform::CommState& state);
  // DTR and RTS: rfc2217 only, true once the server acknowledged.
  bool SetLine(SessionSocket& socket, platform::LineFunction function);
  // Break on or off: rfc2217 only, true once the server acknowledged.
  bool SetBreak(SessionSocket& socket, bool on);
  // The input lines (platform::kLineCts ... kLineDcd) as the server last
  // notified them: rfc2217 only. Before the first notification it asks for
  // one and waits up to kLineLimitMs; false when none comes.
  bool GetModemLines(SessionSocket& socket, uint32_t& lines);

  // Our Close ended the connection: a reopen soon after may find the server
  // still ending it, and is retried.
  void NoteClosed(SessionSocket& socket);

 private:
  struct Format {
    uint32_t baudRate = 0;
    uint8_t byteSize = 0;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
    uint8_t flow = 0;  // the SET-CONTROL code of the flow control
    bool operator==(const Format&) const = default;
  };
  struct Acks {
    std::optional<uint32_t> baudRate;
    std::optional<uint8_t> byteSize;
    std::optional<uint8_t> parity;
    std::optional<uint8_t> stopBits;
    std::optional<uint8_t> control;
    std::optional<uint8_t> modemState;  // a notification wakes a wait for it too
    bool operator==(const Acks&) const = default;
  };
  static Format FormatOf(const platform::CommState& state);
  Acks CurrentAcks() const;

  // The values of the format a command is sent for.
  struct Fields {
    bool baudRate = false;
    bool byteSize = false;
    bool parity = false;
    bool stopBits = false;
    bool control = false;
    bool None() const { return !baudRate && !byteSize && !parity && !stopBits && !control; }
  };
  static Fields Changed(const Format& from, const Format& to, bool all);
  std::string Commands(const Fields& fields, const Format& to);
  Fields Unacknowledged(const Fields& sent, const Format& to) const;
  void TakeAcked(const Fields& sent);
  // Sends `commands` and waits until `done` holds (checked under the lock),
  // the connection ends or `endMs` passes. Called and returns with `lock`
  // held.
  template <typename Done>
  bool Await(SessionSocket& socket, std::unique_lock<std::mutex>& lock, std::string commands, uint64_t endMs,
             Done done);

  const NetworkAddress address_;
  mutable std::mutex lock_;
  Rfc2217Session codec_;
  bool configured_ = false;
  Format current_;  // acknowledged (rfc2217) or recorded (raw)
  platform::CommState rest_{};  // the members no command carries, as last asked
};

// Why the latest network open of this process failed in its session (empty
// before any failed, and once an open got its session up since), for a
// diagnosis: the server's own words when it sent some, such as "Port already
// in use".
std::string LastNetworkFailure();
// The same reason without the address it starts with, when the latest open
// was of `address`; empty otherwise.
std::string LastNetworkFailureOf(const NetworkAddress& address);

}  // namespace zorvane::network
