// SPDX-License-Identifier: MIT
#include "network/network_session.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/never_destroyed.h"

namespace zorvane::network {
namespace {

using platform::CommState;
using platform::LineFunction;

constexpr char kIac = static_cast<char>(0xFF);

struct ClosedAddress {
  NetworkAddress address;
  uint64_t whenMs = 0;
};

struct Registry {
  std::mutex lock;
  std::string lastFailure;
  std::vector<ClosedAddress> closed;  // the latest few
};

// Used by a Close while the process exits: never destroyed.
Registry& TheRegistry() {
  static NeverDestroyed<Registry> registry;
  return registry.Get();
}

bool SameAddress(const NetworkAddress& a, const NetworkAddress& b) {
  return a.scheme == b.scheme && a.port == b.port && a.host == b.host;
}

bool ClosedRecently(const NetworkAddress& address, uint64_t nowMs) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  return std::any_of(registry.closed.begin(), registry.closed.end(), [&](const ClosedAddress& c) {
    return SameAddress(c.address, address) && nowMs - c.whenMs < kRecentCloseMs;
  });
}

void RecordFailure(std::string text) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  registry.lastFailure = std::move(text);
}

std::string Describe(const NetworkAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return std::string(address.scheme == Scheme::kRfc2217 ? "rfc2217://" : "socket://") +
         (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

// The server's words, printable and on one line, for the diagnosis.
std::string ServerText(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 200)) {
    if (c == '\r' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string WithServerText(std::string why, std::string_view said) {
  const std::string text = ServerText(said);
  return text.empty() ? why : why + ": " + text;
}

uint32_t Left(SessionSocket& socket, uint64_t endMs) {
  const uint64_t now = socket.NowMs();
  return now >= endMs ? 0 : static_cast<uint32_t>(std::min<uint64_t>(endMs - now, UINT32_MAX));
}

// ---------------------------------------------------------------- the first exchange

enum class Outcome { kOpen, kEndedEarly, kFailed };

struct Attempt {
  Rfc2217Session codec;
  std::string data;  // data that came before the port was open
  std::string why;
};

// A raw port is open once it did not turn the connection away at once; what
// it sent meanwhile is data.
Outcome StartRaw(SessionSocket& socket, Attempt& attempt) {
  const uint64_t end = socket.NowMs() + kEarlyCloseMs;
  for (;;) {
    std::string why;
    switch (socket.Receive(attempt.data, Left(socket, end), why)) {
      case SocketStatus::kTimeout: return Outcome::kOpen;
      case SocketStatus::kOk: break;
      case SocketStatus::kEnded:
        attempt.why = WithServerText(why, attempt.data);
        return Outcome::kEndedEarly;
    }
    if (Left(socket, end) == 0) return Outcome::kOpen;
  }
}

// The telnet handshake, step by step: the server's first bytes (telnet, or
// nothing yet), our requests with the negotiation until the server agrees
// to the COM-PORT-OPTION, then a query of the rate, whose answer shows the
// session is up.
Outcome StartTelnet(SessionSocket& socket, Attempt& attempt) {
  enum class Step { kFirstBytes, kNegotiate, kQuery };
  const uint64_t start = socket.NowMs();
  const uint64_t end = start + kNegotiationLimitMs;
  Step step = Step::kFirstBytes;
  std::string out;
  std::string bytes;
  std::string why;
  for (;;) {
    if (step == Step::kFirstBytes) {
      switch (socket.Receive(bytes, Left(socket, start + kFirstBytesMs), why)) {
        case SocketStatus::kEnded:
          attempt.why = WithServerText(why, bytes);
          return Outcome::kEndedEarly;
        case SocketStatus::kOk:
          if (bytes.empty()) continue;
          // A raw port would take our telnet bytes for data and pass them to
          // the instrument: nothing is sent to a server that speaks none.
          if (bytes.find(kIac) == std::string::npos) {
            attempt.why = WithServerText("no telnet from the server (a raw TCP port? use socket://)", bytes);
            return Outcome::kFailed;
          }
          break;
        case SocketStatus::kTimeout:
          break;
      }
      out = attempt.codec.Start();
      step = Step::kNegotiate;
    }
    attempt.codec.Receive(bytes, attempt.data, out);
    bytes.clear();
    if (step == Step::kNegotiate && attempt.codec.ComPortOptionAgreed()) {
      out += attempt.codec.SetBaudRate(0);
      step = Step::kQuery;
    }
    if (!out.empty()) {
      switch (socket.Send(out, Left(socket, end), why)) {
        case SocketStatus::kOk: break;
        case SocketStatus::kTimeout:
          attempt.why = "the server takes nothing";
          return Outcome::kFailed;
        case SocketStatus::kEnded:
          attempt.why = WithServerText(why, attempt.data);
          return Outcome::kEndedEarly;
      }
      out.clear();
    }
    if (step == Step::kQuery && attempt.codec.AckedBaudRate()) return Outcome::kOpen;
    switch (socket.Receive(bytes, Left(socket, end), why)) {
      case SocketStatus::kOk: break;
      case SocketStatus::kEnded:
        attempt.why = WithServerText(why, attempt.data);
        return Outcome::kEndedEarly;
      case SocketStatus::kTimeout:
        // Agreed, but no answer to the query: the format's commands will tell.
        if (step == Step::kQuery) return Outcome::kOpen;
        attempt.why = attempt.codec.TelnetSeen()
                          ? "the server did not agree to the COM-PORT-OPTION (not an RFC 2217 port?)"
                          : "the server says nothing";
        return Outcome::kFailed;
    }
  }
}

Outcome TryOpen(const NetworkAddress& address, SessionSocket& socket, Attempt& attempt) {
  if (socket.Connect(address, kConnectLimitMs, attempt.why) != SocketStatus::kOk) return Outcome::kFailed;
  return address.scheme == Scheme::kRfc2217 ? StartTelnet(socket, attempt) : StartRaw(socket, attempt);
}

bool FormatInRange(const CommState& state) {
  return state.byteSize >= 5 && state.byteSize <= 8 && state.parity <= 4 && state.stopBits <= 2;
}

std::optional<ControlCode> LineCode(LineFunction function) {
  switch (function) {
    case LineFunction::kSetDtr: return ControlCode::kDtrOn;
    case LineFunction::kClearDtr: return ControlCode::kDtrOff;
    case LineFunction::kSetRts: return ControlCode::kRtsOn;
    case LineFunction::kClearRts: return ControlCode::kRtsOff;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<NetworkSession> NetworkSession::Open(const NetworkAddress& address, SessionSocket& socket) {
  try {
    const uint64_t firstTry = socket.NowMs();
    const bool mayRetry = ClosedRecently(address, firstTry);
    for (;;) {
      Attempt attempt;
      const Outcome outcome = TryOpen(address, socket, attempt);
      if (outcome == Outcome::kOpen) {
        auto session = std::make_unique<NetworkSession>(address, std::move(attempt.codec));
        if (!attempt.data.empty()) socket.Keep(attempt.data);
        RecordFailure({});
        return session;
      }
      socket.Close();
      if (outcome == Outcome::kEndedEarly && mayRetry &&
          socket.NowMs() + kReconnectGapMs < firstTry + kReconnectWindowMs) {
        socket.Pause(kReconnectGapMs);
        continue;
      }
      RecordFailure(Describe(address) + ": " + attempt.why);
      return nullptr;
    }
  } catch (...) {
    socket.Close();
    return nullptr;
  }
}

NetworkSession::NetworkSession(NetworkAddress address, Rfc2217Session codec)
    : address_(std::move(address)), codec_(std::move(codec)) {
  // The answer to the open's query: the rate in use before the format.
  current_.baudRate = codec_.AckedBaudRate().value_or(0);
}

NetworkSession::Format NetworkSession::FormatOf(const CommState& state) {
  ControlCode flow = ControlCode::kNoFlowControl;
  if (state.outxCtsFlow || state.rtsControl == 2) {
    flow = ControlCode::kHardwareFlowControl;
  } else if (state.outX || state.inX) {
    flow = ControlCode::kXonXoffFlowControl;
  }
  return {state.baudRate, state.byteSize, state.parity, state.stopBits, static_cast<uint8_t>(flow)};
}

NetworkSession::Acks NetworkSession::CurrentAcks() const {
  return {codec_.AckedBaudRate(), codec_.AckedDataSize(), codec_.AckedParity(), codec_.AckedStopSize(),
          codec_.AckedControl(), codec_.ModemState()};
}

// ---------------------------------------------------------------- receiving

bool NetworkSession::Take(std::string_view bytes, std::string& data, std::string& answers) {
  if (!EncodesData()) {
    data.append(bytes);
    return false;
  }
  std::lock_guard lock(lock_);
  const Acks before = CurrentAcks();
  codec_.Receive(bytes, data, answers);
  return CurrentAcks() != before;
}

bool NetworkSession::TakeWaiting(SessionSocket& socket, std::string& data, std::string& answers) {
  // Bounded: a server that streams cannot hold the caller here.
  constexpr int kRounds = 16;
  bool acknowledged = false;
  for (int i = 0; i < kRounds; ++i) {
    std::string bytes;
    socket.ReceiveNow(bytes);
    if (bytes.empty()) break;
    acknowledged = Take(bytes, data, answers) || acknowledged;
  }
  return acknowledged;
}

// ---------------------------------------------------------------- commands

void NetworkSession::GetState(CommState& state) const {
  std::lock_guard lock(lock_);
  state = rest_;
  state.baudRate = current_.baudRate;
  state.byteSize = current_.byteSize;
  state.parity = current_.parity;
  state.stopBits = current_.stopBits;
  state.outxCtsFlow = current_.flow == static_cast<uint8_t>(ControlCode::kHardwareFlowControl);
  state.outX = state.inX = current_.flow == static_cast<uint8_t>(ControlCode::kXonXoffFlowControl);
}

// What of the format a change from `from` to `to` sends: all of it at the
// open, else only what differs.
NetworkSession::Fields NetworkSession::Changed(const Format& from, const Format& to, bool all) {
  return {all || to.baudRate != from.baudRate, all || to.byteSize != from.byteSize,
          all || to.parity != from.parity, all || to.stopBits != from.stopBits, all || to.flow != from.flow};
}

std::string NetworkSession::Commands(const Fields& fields, const Format& to) {
  std::string commands;
  if (fields.baudRate) commands += codec_.SetBaudRate(to.baudRate);
  if (fields.byteSize) commands += codec_.SetDataSize(to.byteSize);
  if (fields.parity) commands += codec_.SetParity(to.parity);
  if (fields.stopBits) commands += codec_.SetStopSize(to.stopBits);
  if (fields.control) commands += codec_.SetControl(static_cast<ControlCode>(to.flow));
  return commands;
}

// Each value sent must come back as asked: an answer with another (or a
// late one to an earlier command) is waited past until the limit.
NetworkSession::Fields NetworkSession::Unacknowledged(const Fields& sent, const Format& to) const {
  return {sent.baudRate && codec_.AckedBaudRate() != to.baudRate,
          sent.byteSize && codec_.AckedDataSize() != to.byteSize,
          sent.parity && codec_.AckedParity() != to.parity,
          sent.stopBits && codec_.AckedStopSize() != to.stopBits,
          sent.control && codec_.AckedControl() != to.flow};
}

// What the server acknowledged is the value in use, asked for or not.
void NetworkSession::TakeAcked(const Fields& sent) {
  if (sent.baudRate && codec_.AckedBaudRate()) current_.baudRate = *codec_.AckedBaudRate();
  if (sent.byteSize && codec_.AckedDataSize()) current_.byteSize = *codec_.AckedDataSize();
  if (sent.parity && codec_.AckedParity()) current_.parity = *codec_.AckedParity();
  if (sent.stopBits && codec_.AckedStopSize()) current_.stopBits = *codec_.AckedStopSize();
  if (sent.control && codec_.AckedControl() && *codec_.AckedControl() >= 1 && *codec_.AckedControl() <= 3) {
    current_.flow = *codec_.AckedControl();
  }
}

template <typename Done>
bool NetworkSession::Await(SessionSocket& socket, std::unique_lock<std::mutex>& lock, std::string commands,
                           uint64_t endMs, Done done) {
  std::string why;
  lock.unlock();
  bool alive = socket.Send(commands, Left(socket, endMs), why) == SocketStatus::kOk;
  lock.lock();
  while (alive && !done() && Left(socket, endMs) > 0) {
    lock.unlock();
    std::string bytes;
    const SocketStatus status = socket.Receive(bytes, Left(socket, endMs), why);
    std::string data;
    std::string answers;
    lock.lock();
    codec_.Receive(bytes, data, answers);
    lock.unlock();
    if (!data.empty()) socket.Keep(data);
    if (!answers.empty() && socket.Send(answers, Left(socket, endMs), why) != SocketStatus::kOk) alive = false;
    lock.lock();
    if (status == SocketStatus::kEnded) alive = false;
  }
  return done();
}

bool NetworkSession::SetState(SessionSocket& socket, const CommState& state) {
  if (!FormatInRange(state)) return false;
  std::unique_lock lock(lock_);
  const Format to = FormatOf(state);
  rest_ = state;
  if (!EncodesData()) {
    // Nothing carries a format over a raw port: it can only stay as it is,
    // and it has no flow control to set.
    if ((configured_ && to != current_) || to.flow != static_cast<uint8_t>(ControlCode::kNoFlowControl)) return false;
    configured_ = true;
    current_ = to;
    return true;
  }
  const bool all = !configured_;
  const Format from = current_;
  const Fields sent = Changed(from, to, all);
  std::string commands = Commands(sent, to);
  if (commands.empty()) return true;
  const uint64_t start = socket.NowMs();
  const uint64_t ackEnd = start + (all ? kFirstFormatLimitMs : kChangeAckMs);
  const bool ok = Await(socket, lock, std::move(commands), ackEnd, [&] { return Unacknowledged(sent, to).None(); });
  TakeAcked(sent);
  if (ok) {
    configured_ = true;
    return true;
  }
  // A refused open closes the port. A refused change goes back to the last
  // acknowledged format within what is left of its limit: every value that
  // the server did not answer with the old one may have been applied.
  // The caller's own way back then asks for that format, which has nothing
  // left to send.
  if (all) return false;
  const Fields back = Unacknowledged(sent, from);
  if (!back.None()) {
    std::string restore = Commands(back, from);
    Await(socket, lock, std::move(restore), start + kChangeLimitMs, [&] { return Unacknowledged(back, from).None(); });
    TakeAcked(back);
  }
  return false;
}

bool NetworkSession::SetLine(SessionSocket& socket, LineFunction function) {
  const std::optional<ControlCode> code = LineCode(function);
  if (!EncodesData() || !code) return false;
  std::unique_lock lock(lock_);
  std::string command = codec_.SetControl(*code);
  // A server on a device without modem lines never answers: then false.
  return Await(socket, lock, std::move(command), socket.NowMs() + kLineLimitMs,
               [&] { return codec_.AckedControl() == static_cast<uint8_t>(*code); });
}

bool NetworkSession::SetBreak(SessionSocket& socket, bool on) {
  if (!EncodesData()) return false;
  std::unique_lock lock(lock_);
  const ControlCode code = on ? ControlCode::kBreakOn : ControlCode::kBreakOff;
  std::string command = codec_.SetControl(code);
  // ser2net ends the break and answers its end as "break on": any answer to
  // the end of a break is taken.
  return Await(socket, lock, std::move(command), socket.NowMs() + kLineLimitMs, [&] {
    const std::optional<uint8_t> ack = codec_.AckedControl();
    return ack == static_cast<uint8_t>(code) || (!on && ack == static_cast<uint8_t>(ControlCode::kBreakOn));
  });
}

bool NetworkSession::GetModemLines(SessionSocket& socket, uint32_t& lines) {
  if (!EncodesData()) return false;
  std::unique_lock lock(lock_);
  if (!codec_.ModemState()) {
    // ser2net notifies in answer to the mask (all lines, as a session
    // starts with); others notify by themselves once they see the lines.
    constexpr uint8_t kAllLines = 0xFF;
    Await(socket, lock, codec_.SetModemStateMask(kAllLines), socket.NowMs() + kLineLimitMs,
          [&] { return codec_.ModemState().has_value(); });
    if (!codec_.ModemState()) return false;
  }
  lines = *codec_.ModemState() & (platform::kLineCts | platform::kLineDsr | platform::kLineRi | platform::kLineDcd);
  return true;
}

void NetworkSession::NoteClosed(SessionSocket& socket) {
  Registry& registry = TheRegistry();
  try {
    const uint64_t now = socket.NowMs();
    std::lock_guard lock(registry.lock);
    std::erase_if(registry.closed, [&](const ClosedAddress& c) { return SameAddress(c.address, address_); });
    if (registry.closed.size() >= 8) registry.closed.erase(registry.closed.begin());
    registry.closed.push_back({address_, now});
  } catch (...) {
  }
}

std::string LastNetworkFailure() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  return registry.lastFailure;
}

std::string LastNetworkFailureOf(const NetworkAddress& address) {
  const std::string prefix = Describe(address) + ": ";
  std::string last = LastNetworkFailure();
  return last.starts_with(prefix) ? last.substr(prefix.size()) : std::string();
}

}  // namespace zorvane::network
