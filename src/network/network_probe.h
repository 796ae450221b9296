// SPDX-License-Identifier: MIT
// Why a network port ("rfc2217://HOST:PORT", "socket://HOST:PORT") did not
// open, found by asking its server again: the host is looked up, connected
// to, and listened to for what the server says unasked (its telnet
// negotiation, its refusal in words, its close). Nothing is sent.
// Platform-free: a backend gives the probe its sockets.
#pragma once

#include <string_view>

#include "network/probe_socket.h"
#include "platform/platform.h"

namespace zorvane::network {

// The kind of failure and the reason for `name` opened with the format
// `asked`. Where the server takes the probe's connection and turns nothing
// away, the session's own reason for the latest failed open of the address
// says what went wrong; without one, the line format is taken to be what
// the server refused.
platform::OpenFailure ExplainNetworkOpenFailure(std::string_view name, const platform::CommState& asked,
                                                ProbeSocket& socket);

}  // namespace zorvane::network
