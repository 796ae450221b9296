// SPDX-License-Identifier: MIT
// The network session over a scripted server, on a clock of its own: the
// faults no real server shows on demand. A rate change the server never
// acknowledges, or answers with the old rate, leaves the port at its last
// acknowledged rate within the change's 1 s, also across a second refusal;
// the first exchange tells a raw port, a silent server and a busy one
// apart, and retries a busy one only after our own close; the modem lines
// wait for their acknowledgement. Self-contained, so that the same program
// runs on Linux and under Wine: it prints "DONE <n> failed".
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/network_session.h"

namespace {

using zorvane::network::LastNetworkFailure;
using zorvane::network::NetworkAddress;
using zorvane::network::NetworkSession;
using zorvane::network::Scheme;
using zorvane::network::SessionSocket;
using zorvane::network::SocketStatus;
using zorvane::platform::CommState;
using zorvane::platform::LineFunction;

int failures = 0;

#define CHECK(condition) Check((condition), #condition, __LINE__)

void Check(bool ok, const char* what, int line) {
  if (ok) return;
  std::printf("FAIL line %d: %s\n", line, what);
  ++failures;
}

constexpr char kIac = '\xff';
constexpr char kSb = '\xfa';
constexpr char kSe = '\xf0';
constexpr char kWill = '\xfb';
constexpr char kDo = '\xfd';
constexpr char kComPort = 44;

std::string Sub(uint8_t code, std::string value) {
  return std::string{kIac, kSb, kComPort, static_cast<char>(code)} + value + std::string{kIac, kSe};
}

std::string Rate(uint32_t rate) {
  return {static_cast<char>(rate >> 24), static_cast<char>(rate >> 16), static_cast<char>(rate >> 8),
          static_cast<char>(rate)};
}

uint32_t RateOf(std::string_view value) {
  uint32_t rate = 0;
  for (const char c : value) rate = (rate << 8) | static_cast<uint8_t>(c);
  return rate;
}

// How the server answers a new rate: with it, never (but the way back to
// the rate it acknowledged last), with the old one, or never at all.
enum class RateAnswer { kAsked, kNever, kOld, kNothing };

// What one connection to the server does.
enum class Greeting {
  kTelnet,       // negotiates, agrees to the COM-PORT-OPTION, answers commands
  kBusy,         // negotiates, then says it is busy and closes
  kNoComPort,    // negotiates but refuses the COM-PORT-OPTION
  kSilent,       // accepts and says nothing
  kRawGreeting,  // a raw port whose device speaks at once
  kRaw,          // a raw port that says nothing
  kRawBusy,      // a raw port that says it is busy and closes
  kRefused,      // no server
};

// A server behind the socket seam, with the clock advanced by the waits.
class ScriptedServer final : public SessionSocket {
 public:
  explicit ScriptedServer(std::vector<Greeting> connections) : connections_(std::move(connections)) {}

  SocketStatus Connect(const NetworkAddress&, uint32_t, std::string& why) override {
    const Greeting greeting = connections_.at(std::min(attempts_, connections_.size() - 1));
    ++attempts_;
    incoming_.clear();
    closed_ = false;
    greeting_ = greeting;
    switch (greeting) {
      case Greeting::kRefused:
        why = "connection refused";
        return SocketStatus::kEnded;
      case Greeting::kTelnet:
      case Greeting::kBusy:
        incoming_.push_back({kIac, kDo, kComPort, kIac, kWill, '\0', kIac, kDo, '\0'});
        break;
      case Greeting::kNoComPort:
        incoming_.push_back({kIac, kWill, '\0'});
        break;
      case Greeting::kRawGreeting:
        incoming_.push_back("READY\r\n");
        break;
      case Greeting::kRawBusy:
        incoming_.push_back("Port already in use\r\n");
        closed_ = true;
        break;
      case Greeting::kSilent:
      case Greeting::kRaw:
        break;
    }
    return SocketStatus::kOk;
  }

  SocketStatus Send(std::string_view bytes, uint32_t, std::string&) override {
    sent_.append(bytes);
    if (greeting_ == Greeting::kBusy && !closed_) {
      // ser2net's words to a second client, once it has negotiated.
      incoming_.push_back("\r\nPort already in use\r\n");
      closed_ = true;
    }
    Parse(bytes);
    return SocketStatus::kOk;
  }

  SocketStatus Receive(std::string& bytes, uint32_t limitMs, std::string& why) override {
    if (!incoming_.empty()) {
      bytes += incoming_.front();
      incoming_.pop_front();
      return SocketStatus::kOk;
    }
    if (closed_) {
      why = "the server closed the connection";
      return SocketStatus::kEnded;
    }
    now_ += limitMs;
    return SocketStatus::kTimeout;
  }

  void ReceiveNow(std::string& bytes) override {
    for (; !incoming_.empty(); incoming_.pop_front()) bytes += incoming_.front();
  }
  void Keep(std::string_view data) override { kept_.append(data); }
  void Close() override { ++closes_; }
  uint64_t NowMs() override { return now_; }
  void Pause(uint32_t ms) override { now_ += ms; }

  RateAnswer rateAnswer = RateAnswer::kAsked;
  bool answersLines = true;
  // The rate the device runs at: the server applies every rate it is told,
  // whether it answers or not.
  uint32_t deviceRate = 9600;
  std::string sent_;
  std::string kept_;
  std::size_t attempts_ = 0;
  int closes_ = 0;
  uint64_t now_ = 1000000;

 private:
  // Takes the client's subnegotiations and answers them; the rest (option
  // negotiation) needs no answer from a server that agreed unasked.
  void Parse(std::string_view bytes) {
    pending_.append(bytes);
    for (;;) {
      const std::size_t start = pending_.find(std::string{kIac, kSb});
      if (start == std::string::npos) break;
      const std::size_t end = pending_.find(std::string{kIac, kSe}, start);
      if (end == std::string::npos) return;
      Command(pending_.substr(start + 2, end - start - 2));
      pending_.erase(0, end + 2);
    }
    pending_.clear();
  }

  void Command(const std::string& sub) {
    if (sub.size() < 3 || sub[0] != kComPort || greeting_ != Greeting::kTelnet) return;
    const auto code = static_cast<uint8_t>(sub[1]);
    const std::string value = sub.substr(2);
    if (code == 1) {
      const uint32_t asked = RateOf(value);
      if (asked == 0) {  // a query
        incoming_.push_back(Sub(101, Rate(deviceRate)));
        return;
      }
      const uint32_t old = deviceRate;
      deviceRate = asked;
      if (!configured_) {
        incoming_.push_back(Sub(101, value));
      } else if (rateAnswer == RateAnswer::kAsked || (asked == lastAcked_ && rateAnswer != RateAnswer::kNothing)) {
        incoming_.push_back(Sub(101, value));
      } else if (rateAnswer == RateAnswer::kOld) {
        deviceRate = old;
        incoming_.push_back(Sub(101, Rate(old)));
        return;
      } else {
        return;
      }
      lastAcked_ = asked;
      return;
    }
    if (code == 5 && value[0] != 1 && !answersLines) return;
    if (code == 5 && value[0] == 1) configured_ = true;
    incoming_.push_back(Sub(static_cast<uint8_t>(code + 100), value));
  }

  std::vector<Greeting> connections_;
  Greeting greeting_ = Greeting::kTelnet;
  std::deque<std::string> incoming_;
  std::string pending_;
  bool closed_ = false;
  bool configured_ = false;  // the first format went through: later rates are changes
  uint32_t lastAcked_ = 0;
};

uint16_t nextPort = 4000;

// An address of its own for each case: a close recorded by one case does
// not make another retry.
NetworkAddress Address(Scheme scheme) { return {scheme, "192.0.2.1", nextPort++}; }

CommState Format(uint32_t baud) {
  CommState state;
  state.baudRate = baud;
  state.byteSize = 8;
  return state;
}

// UpdateBaudrate as the core makes it: the new rate, and on a refusal the
// way back to the rate the port last took.
bool UpdateBaudrate(NetworkSession& session, SessionSocket& socket, uint32_t& applied, uint32_t rate) {
  if (session.SetState(socket, Format(rate))) {
    applied = rate;
    return true;
  }
  session.SetState(socket, Format(applied));
  return false;
}

// ---------------------------------------------------------------- rate changes

// Each refused change ends within its 1 s, the way back included; the port
// reports, and the device runs at, the rate acknowledged last.

void RefusedRatesLeaveTheLastAcknowledgedRate() {
  struct Case {
    const char* label;
    RateAnswer answer;
  };
  const Case cases[] = {{"never answers the new rate", RateAnswer::kNever},
                        {"answers the old rate", RateAnswer::kOld},
                        {"answers no rate any more", RateAnswer::kNothing}};
  for (const Case& c : cases) {
    std::printf("  server that %s\n", c.label);
    ScriptedServer server({Greeting::kTelnet});
    const auto session = NetworkSession::Open(Address(Scheme::kRfc2217), server);
    CHECK(session != nullptr);
    if (!session) continue;
    CHECK(session->SetState(server, Format(19200)));
    server.rateAnswer = c.answer;
    uint32_t applied = 19200;
    for (const uint32_t rate : {38400u, 57600u}) {
      const uint64_t start = server.NowMs();
      CHECK(!UpdateBaudrate(*session, server, applied, rate));
      CHECK(server.NowMs() - start <= 1000);
      CommState state;
      session->GetState(state);
      CHECK(state.baudRate == 19200);
      CHECK(server.deviceRate == 19200);
    }
    // A rate the server takes still goes through afterwards.
    server.rateAnswer = RateAnswer::kAsked;
    CHECK(UpdateBaudrate(*session, server, applied, 115200));
    CHECK(server.deviceRate == 115200);
    CommState state;
    session->GetState(state);
    CHECK(state.baudRate == 115200);
  }
}

// ---------------------------------------------------------------- modem lines

void ModemLinesWaitForTheirAcknowledgement() {
  struct Case {
    LineFunction function;
    char code;
  };
  const Case cases[] = {{LineFunction::kSetDtr, 8}, {LineFunction::kClearDtr, 9}, {LineFunction::kSetRts, 11},
                        {LineFunction::kClearRts, 12}};
  ScriptedServer server({Greeting::kTelnet});
  const auto session = NetworkSession::Open(Address(Scheme::kRfc2217), server);
  CHECK(session != nullptr);
  if (!session) return;
  CHECK(session->SetState(server, Format(9600)));
  for (const bool answers : {true, false}) {
    server.answersLines = answers;
    for (const Case& c : cases) {
      server.sent_.clear();
      const uint64_t start = server.NowMs();
      CHECK(session->SetLine(server, c.function) == answers);
      CHECK(server.sent_ == Sub(5, std::string(1, c.code)));
      CHECK(server.NowMs() - start <= 1000);
    }
  }
}

// ---------------------------------------------------------------- the first exchange

void FirstExchangeTellsTheServerApart() {
  struct Case {
    const char* label;
    Scheme scheme;
    Greeting greeting;
    bool opens;
    const char* diagnosis;  // part of LastNetworkFailure() when it does not open
    uint64_t limitMs;       // fake time the open may take
    bool sendsNothing;      // nothing may reach such a server
  };
  const Case cases[] = {
      {"telnet server", Scheme::kRfc2217, Greeting::kTelnet, true, "", 10, false},
      {"raw port opened as rfc2217", Scheme::kRfc2217, Greeting::kRawGreeting, false, "no telnet", 10, true},
      {"silent server", Scheme::kRfc2217, Greeting::kSilent, false, "says nothing", 2000, false},
      {"no COM-PORT-OPTION", Scheme::kRfc2217, Greeting::kNoComPort, false, "did not agree", 2000, false},
      {"busy telnet server", Scheme::kRfc2217, Greeting::kBusy, false, "Port already in use", 10, false},
      {"no server", Scheme::kRfc2217, Greeting::kRefused, false, "refused", 10, true},
      {"raw port", Scheme::kRawSocket, Greeting::kRaw, true, "", 100, true},
      {"raw port that greets", Scheme::kRawSocket, Greeting::kRawGreeting, true, "", 100, true},
      {"busy raw port", Scheme::kRawSocket, Greeting::kRawBusy, false, "Port already in use", 10, true},
  };
  for (const Case& c : cases) {
    std::printf("  %s\n", c.label);
    ScriptedServer server({c.greeting});
    if (c.greeting == Greeting::kBusy) server.rateAnswer = RateAnswer::kNever;
    const uint64_t start = server.NowMs();
    const auto session = NetworkSession::Open(Address(c.scheme), server);
    CHECK((session != nullptr) == c.opens);
    CHECK(server.NowMs() - start <= c.limitMs);
    CHECK(server.attempts_ == 1);
    if (c.sendsNothing) CHECK(server.sent_.empty());
    if (!c.opens) {
      CHECK(LastNetworkFailure().find(c.diagnosis) != std::string::npos);
      CHECK(server.closes_ >= 1);
    }
    if (c.greeting == Greeting::kRawGreeting && c.opens) CHECK(server.kept_ == "READY\r\n");
  }
}

// A busy telnet server agrees to the option before it says so; the query's
// missing answer and the close show it.
void BusyServerAfterOurCloseIsRetried() {
  const NetworkAddress address = Address(Scheme::kRfc2217);
  {
    ScriptedServer first({Greeting::kTelnet});
    const auto session = NetworkSession::Open(address, first);
    CHECK(session != nullptr);
    if (session) session->NoteClosed(first);
  }
  struct Case {
    const char* label;
    std::size_t busyAttempts;
    bool opens;
  };
  for (const Case& c : {Case{"free again after 3 tries", 3, true}, Case{"busy for good", 1000, false}}) {
    std::printf("  %s\n", c.label);
    std::vector<Greeting> connections(c.busyAttempts, Greeting::kBusy);
    connections.push_back(Greeting::kTelnet);
    ScriptedServer server(connections);
    server.now_ += 100;  // soon after the close
    const uint64_t start = server.NowMs();
    const auto session = NetworkSession::Open(address, server);
    CHECK((session != nullptr) == c.opens);
    const uint64_t took = server.NowMs() - start;
    if (c.opens) {
      CHECK(server.attempts_ == c.busyAttempts + 1);
      CHECK(took >= 20 * c.busyAttempts && took <= 30 * c.busyAttempts);
    } else {
      // Every 20 ms for a second, then given up.
      CHECK(server.attempts_ >= 40 && server.attempts_ <= 51);
      CHECK(took <= 1000);
    }
  }
  // Long after our close, a busy server is not retried.
  ScriptedServer late({Greeting::kBusy, Greeting::kTelnet});
  late.now_ += 5000;
  CHECK(NetworkSession::Open(address, late) == nullptr);
  CHECK(late.attempts_ == 1);
}

}  // namespace

int main() {
  struct Test {
    const char* name;
    void (*run)();
  };
  const Test tests[] = {
      {"RefusedRatesLeaveTheLastAcknowledgedRate", RefusedRatesLeaveTheLastAcknowledgedRate},
      {"ModemLinesWaitForTheirAcknowledgement", ModemLinesWaitForTheirAcknowledgement},
      {"FirstExchangeTellsTheServerApart", FirstExchangeTellsTheServerApart},
      {"BusyServerAfterOurCloseIsRetried", BusyServerAfterOurCloseIsRetried},
  };
  for (const Test& test : tests) {
    const int before = failures;
    std::printf("%s\n", test.name);
    test.run();
    std::printf("%s %s\n", failures == before ? "PASS" : "FAIL", test.name);
  }
  std::printf("DONE %d failed\n", failures);
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
