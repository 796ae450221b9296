// SPDX-License-Identifier: MIT
#include "network/network_probe.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "network/network_session.h"
#include "network/rfc2217_session.h"
#include "network/session_socket.h"
#include "platform/line_format_text.h"

namespace zorvane::network {
namespace {

using platform::OpenFailure;
using platform::OpenFailureKind;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// ser2net sends its telnet negotiation unasked within a millisecond or so,
// and its refusal text right after it.
constexpr uint32_t kNegotiationMs = 2000;
// After the first bytes (or, on a raw port, from the start): how long a
// server that will close at once may take to do it.
constexpr uint32_t kCloseMs = 500;
// Enough of what the server says to quote it.
constexpr std::size_t kHeardLimit = 1024;
// Counts characters after Quoted has cleaned the text, not bytes as received. TurnedAway searches
// the cut text, so a phrase beyond it does not influence the kind of failure.
constexpr std::size_t kQuoteLimit = 200;

// What the server said before closing, or until the probe stopped
// listening: its data with the telnet commands taken out.
struct Heard {
  // Stays false when listening ends at the deadline or at kHeardLimit, which the caller reads as
  // not having been turned away.
  bool closed = false;  // end of stream or reset
  bool telnet = false;  // a telnet command came (a doubled IAC is data)
  // Still holds line breaks and control bytes; Quoted removes them when a message is built.
  std::string text;     // everything else
};

// Rounds up, so 0 means that the end has really been reached. With 0.3 ms left this gives 1;
// rounding down would give 0 and end the listening early.
uint32_t MsLeft(Clock::time_point end) {
  const auto left = std::chrono::ceil<Millis>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

// Collects what the server says until it closes, the deadline passes or enough text is in. The
// deadline moves once, to kCloseMs after the first bytes: on a telnet port that first speaks at
// 1900 ms, listening goes on until about 2400 ms instead of 2000.
Heard Listen(ProbeSocket& socket, bool telnetExpected) {
  Heard heard;
  // The session's decoder takes the telnet commands out; the answers it
  // would owe the server are dropped, as the probe sends nothing.
  Rfc2217Session codec;
  std::string unsent;
  auto end = Clock::now() + Millis(telnetExpected ? kNegotiationMs : kCloseMs);
  bool extended = false;
  std::string bytes;
  // The size is checked between receives, so the last one may take the text past the limit. Telnet
  // commands do not count towards it.
  while (heard.text.size() < kHeardLimit) {
    const uint32_t left = MsLeft(end);
    if (left == 0) break;
    bytes.clear();
    const ProbeReceive received = socket.Receive(bytes, left);
    if (received == ProbeReceive::kClosed) {
      heard.closed = true;
      break;
    }
    // Whatever is neither bytes nor a close ends the listening with closed still false, so it is
    // not reported as a refusal by the server.
    if (received != ProbeReceive::kBytes) break;
    codec.Receive(bytes, heard.text, unsent);
    unsent.clear();
    // Done for the first bytes alone: if each receive moved the end, a device that streams data
    // slowly could hold the probe here until kHeardLimit was reached.
    if (!extended) {
      // Something came: a server that refuses closes soon after it.
      end = Clock::now() + Millis(kCloseMs);
      extended = true;
    }
  }
  heard.telnet = codec.TelnetSeen();
  return heard;
}

// The server's words, printable and on one line.
std::string Quoted(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A run of breaks and tabs becomes one space, and none is put at the start: "\r\nPort
    // busy\r\n" ends up as "Port busy".
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!shown.empty() && shown.back() != ' ') shown.push_back(' ');
    } else if (byte >= 0x20 && byte < 0x7f) {
      // Bytes outside printable ASCII are dropped without a substitute, so an accented letter in
      // UTF-8 disappears from the quote.
      shown.push_back(c);
    }
  }
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  return shown.substr(0, kQuoteLimit);
}

// Case matters here. Applied both to the server's words heard by the probe and to the reason
// recorded by the session, so that either can lead to kBusy.
bool SaysInUse(const std::string& text) { return text.find("already in use") != std::string::npos; }

OpenFailure Failure(OpenFailureKind kind, std::string message) { return OpenFailure{kind, std::move(message)}; }

// Messages about the host itself name address.host, which has no port and no IPv6 brackets; those
// about the server's port use `where`.
OpenFailure CannotConnect(const ProbeConnection& connection, const NetworkAddress& address,
                          const std::string& where) {
  switch (connection.outcome) {
    case ProbeConnect::kUnknownHost:
      return Failure(OpenFailureKind::kNetwork,
                     "host not found: " + address.host + " has no address.\nCheck the name.");
    case ProbeConnect::kLookupNotNow:
      return Failure(OpenFailureKind::kNetwork, "host not found: looking up " + address.host +
                                                    " failed for now (no name server answered).\n"
                                                    "Check the name and the network.");
    case ProbeConnect::kBadAddress:
      return Failure(OpenFailureKind::kNetwork,
                     "cannot use the address " + address.host + ": " + connection.error + ".");
    case ProbeConnect::kRefused:
      return Failure(OpenFailureKind::kNetwork, "connection refused: nothing listens on " + where +
                                                    ".\nIs the server (such as ser2net) running, and is the port "
                                                    "number right?");
    case ProbeConnect::kNoAnswer:
      // The same constant limits the Connect call, so the message follows a change of the limit.
      // The division drops any part of a second.
      return Failure(OpenFailureKind::kNetwork, "no answer from " + where + ": connecting timed out after " +
                                                    std::to_string(kConnectLimitMs / 1000) +
                                                    " s.\nIs the host up? A firewall may drop the connection.");
    case ProbeConnect::kUnreachable:
      return Failure(OpenFailureKind::kNetwork, "no route to " + address.host + ": " + connection.error + ".");
    // The caller handles kConnected before coming here. Without a default label, a compiler can
    // warn when an outcome is added but not handled.
    case ProbeConnect::kConnected:
    case ProbeConnect::kFailed:
      break;
  }
  return Failure(OpenFailureKind::kNetwork, "cannot connect to " + where + ": " + connection.error + ".");
}

OpenFailure TurnedAway(const Heard& heard, const std::string& where) {
  const std::string said = Quoted(heard.text);
  // Also true when something came but nothing printable was in it, such as telnet commands
  // followed by a bare line break.
  if (said.empty()) {
    return Failure(OpenFailureKind::kNetwork, "the server at " + where +
                                                  " took the connection and closed it at once, without a word.\n"
                                                  "Its port may be busy or its device missing: see the server's log.");
  }
  std::string advice;
  OpenFailureKind kind = OpenFailureKind::kNetwork;
  // Tested before "open failure", so a text with both phrases counts as busy.
  if (SaysInUse(said)) {
    kind = OpenFailureKind::kBusy;
    advice = "\nAnother client holds that port of the server: close it, or try again in a moment.";
  } else if (said.find("open failure") != std::string::npos) {
    advice =
        "\nThe server cannot open its serial device: check that it is plugged in and what the server's "
        "configuration names.";
  }
  return Failure(kind, "the server at " + where + " refused the connection: \"" + said + "\"." + advice);
}

}  // namespace

// Tests the causes in the order in which an open meets them, and returns at the first that fits;
// each later test relies on the earlier ones having passed. The probe does not go through
// NetworkSession::Open, so the failure recorded there is still intact when it is read near the
// end.
OpenFailure ExplainNetworkOpenFailure(std::string_view name, const platform::CommState& asked, ProbeSocket& socket) {
  const std::optional<NetworkAddress> address = ParseNetworkAddress(name);
  if (!address) {
    return Failure(OpenFailureKind::kNotFound,
                   "not a network port name: write rfc2217://HOST:PORT or socket://HOST:PORT (a host name or "
                   "address, [ ] around an IPv6 address, a port from 1 to 65535).");
  }
  // HOST:PORT as the name gives it.
  const std::string where(name.substr(name.find("://") + 3));
  const bool telnet = address->scheme == Scheme::kRfc2217;

  const ProbeConnection connection = socket.Connect(*address, kConnectLimitMs);
  if (connection.outcome != ProbeConnect::kConnected) return CannotConnect(connection, *address, where);

  const Heard heard = Listen(socket, telnet);
  // Must come before the telnet tests: a server that closes without negotiating would otherwise be
  // reported as a raw port or as silent.
  if (heard.closed) return TurnedAway(heard, where);
  if (telnet && !heard.telnet) {
    // Data without a single telnet command points to a raw port. Silence proves less, so the
    // message below leaves both explanations open.
    if (!heard.text.empty()) {
      return Failure(OpenFailureKind::kNetwork,
                     "no telnet negotiation came back from " + where +
                         ", only data: it is a raw TCP port, not an RFC 2217 one.\nUse socket://" + where +
                         " (the library's telnet bytes may have reached the device as data).");
    }
    return Failure(OpenFailureKind::kNetwork,
                   "no telnet negotiation came back from " + where + " within " +
                       std::to_string(kNegotiationMs / 1000) +
                       " s: it is not an RFC 2217 server, or it does not answer.\nIf it is a raw TCP port, use "
                       "socket://" + where + " (the library's telnet bytes may have reached the device as data).");
  }
  // The opposite mismatch: a raw port was asked for, but the server sent telnet commands.
  if (!telnet && heard.telnet) {
    return Failure(OpenFailureKind::kNetwork,
                   where + " speaks telnet: it looks like an RFC 2217 port.\nUse rfc2217://" + where + ".");
  }

  // The server takes connections now and turns none away: what the session
  // met at the open, if it failed there, is the reason.
  const std::string sessionWhy = LastNetworkFailureOf(*address);
  // The reason is empty when the latest recorded failure belongs to another address, as just one
  // is kept, or when an open has succeeded since. This kind then goes unused.
  const OpenFailureKind sessionKind = SaysInUse(sessionWhy) ? OpenFailureKind::kBusy : OpenFailureKind::kNetwork;
  if (telnet) {
    // A successful NetworkSession::Open clears the record, and SetState adds nothing to it when a
    // format is refused. An empty reason therefore leaves the line format as the likely cause.
    if (!sessionWhy.empty()) {
      return Failure(sessionKind,
                     "the server at " + where + " negotiates now, but the open failed: " + sessionWhy + ".");
    }
    // The value 1 is a code for 1.5 stop bits, not a count. It is tested first because the advice
    // can then name the exact setting to change.
    if (asked.stopBits == 1) {
      return Failure(OpenFailureKind::kSettingRefused, "the server at " + where +
                                                           " did not take 1.5 stop bits (ser2net has none); use 1 "
                                                           "or 2 stop bits.");
    }
    return Failure(OpenFailureKind::kSettingRefused, "the server at " + where +
                                                         " negotiates, but did not accept the line format " +
                                                         platform::DescribeLineFormat(asked) + ".");
  }
  // No format commands travel over a raw port, so there is no refused line format to report here
  // as there is for telnet.
  if (!sessionWhy.empty()) {
    return Failure(sessionKind, where + " takes connections now, but the open failed: " + sessionWhy + ".\nTry again.");
  }
  return Failure(OpenFailureKind::kNetwork, where +
                                                " takes connections now and closed none: the open failed before (a "
                                                "busy port freed since?).\nTry again.");
}

}  // namespace zorvane::network
