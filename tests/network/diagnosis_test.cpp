// SPDX-License-Identifier: MIT
// zorvane_explain_open_failure after a network open really failed, against
// real servers: ser2net with its port held by another client, with its
// device missing, a raw port named as rfc2217://, a line format it does not
// take (after an earlier open found it busy); and a telnet server that never agrees to the COM-PORT-OPTION, which
// the probe alone cannot tell from a refused format, so the session's own
// reason must show. And, with no open before it, a socket:// server whose
// first words tell telnet from data.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/network_support.h"
#include "zorvane_port.h"

namespace ztest {
namespace {

using ::testing::HasSubstr;

// A server on 127.0.0.1 that greets every connection with `greeting` and
// then holds it, saying nothing more, until the object goes.
class GreetingServer {
 public:
  explicit GreetingServer(std::string greeting) : greeting_(std::move(greeting)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~GreetingServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  GreetingServer(const GreetingServer&) = delete;
  GreetingServer& operator=(const GreetingServer&) = delete;
  uint16_t Port() const { return port_; }

 private:
  void Serve() {
    while (!stop_.load()) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      (void)::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
      held_.push_back(fd);
    }
  }

  std::string greeting_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the server thread's until it is joined
  std::thread thread_;
};

enum class Far { kBusy, kNoDevice, kRawPortAsRfc2217, kOneAndAHalfStopBits, kTelnetWithoutComPort };

struct DiagnosisCase {
  const char* label;
  Far far;
  bool telnet;
  int32_t result;
  std::vector<const char*> phrases;
};

class Diagnosis : public ::testing::TestWithParam<DiagnosisCase> {
 protected:
  void TearDown() override { ::Close(); }
};

TEST_P(Diagnosis, AfterTheOpenFailedSaysWhyWithTheServersWords) {
  const DiagnosisCase& c = GetParam();
  PtyDevice device;
  std::unique_ptr<Ser2net> server;
  std::unique_ptr<PlainClient> holder;
  std::unique_ptr<GreetingServer> telnetOnly;
  std::string name;
  uint8_t stopBits = ZORVANE_STOP_BITS_1;
  const auto serve = [&](std::string devicePath, bool telnet) {
    server = std::make_unique<Ser2net>(std::vector<Ser2netConnection>{{telnet, std::move(devicePath)}});
    ASSERT_TRUE(server->Running()) << server->Log();
    name = server->Url();
  };
  switch (c.far) {
    case Far::kBusy:
      serve(device.SlavePath(), c.telnet);
      holder = std::make_unique<PlainClient>(server->Port());
      ASSERT_TRUE(holder->Connected());
      ASSERT_TRUE(WaitUntil([&] { return server->HoldsDevice(device.SlavePath()); }))
          << "the first client's session did not come up";
      break;
    case Far::kNoDevice:
      serve(device.SlavePath() + "-missing", c.telnet);
      break;
    case Far::kRawPortAsRfc2217:
      serve(device.SlavePath(), false);
      name = "rfc2217://127.0.0.1:" + std::to_string(server->Port());
      break;
    case Far::kOneAndAHalfStopBits:
      serve(device.SlavePath(), true);
      // An earlier open found the port busy; this one gets its session and
      // fails only at the format: the earlier reason is no longer the one.
      holder = std::make_unique<PlainClient>(server->Port());
      ASSERT_TRUE(WaitUntil([&] { return server->HoldsDevice(device.SlavePath()); }));
      ASSERT_EQ(OpenRS232(name.c_str(), 9600, 0, 8, 0), 0);
      holder.reset();
      ASSERT_TRUE(WaitUntil([&] { return !server->HoldsDevice(device.SlavePath()); }));
      stopBits = ZORVANE_STOP_BITS_1_5;
      break;
    case Far::kTelnetWithoutComPort:
      telnetOnly = std::make_unique<GreetingServer>("\xff\xfb\x03");  // WILL SUPPRESS-GO-AHEAD
      ASSERT_NE(telnetOnly->Port(), 0);
      name = "rfc2217://127.0.0.1:" + std::to_string(telnetOnly->Port());
      break;
  }
  if (HasFatalFailure()) return;

  // What reached the instrument once ser2net let its session go: the
  // device's bytes are all in the pseudo-terminal by then.
  const auto delivered = [&] {
    EXPECT_TRUE(WaitUntil([&] { return !server->HoldsDevice(device.SlavePath()); }));
    return device.ReceiveFor(Millis(100));
  };

  ASSERT_EQ(OpenRS232(name.c_str(), 9600, 0, 8, stopBits), 0);
  // The open's own telnet bytes reach a raw port's instrument (it speaks
  // first to a server that says nothing).
  if (c.far == Far::kRawPortAsRfc2217) delivered();
  const zorvane_format format{9600, 8, ZORVANE_PARITY_NONE, stopBits, ZORVANE_FLOW_NONE};
  char message[4096];
  EXPECT_EQ(zorvane_explain_open_failure(name.c_str(), &format, message, sizeof message), c.result) << message;
  for (const char* phrase : c.phrases) EXPECT_THAT(message, HasSubstr(phrase));
  if (c.far == Far::kRawPortAsRfc2217) {
    EXPECT_EQ(delivered(), "") << "the probe's bytes reached the instrument";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Diagnosis,
    ::testing::Values(
        DiagnosisCase{"Rfc2217Busy", Far::kBusy, true, ZORVANE_E_BUSY,
                      {"refused the connection: \"Port already in use\"", "Another client holds"}},
        DiagnosisCase{"SocketBusy", Far::kBusy, false, ZORVANE_E_BUSY,
                      {"refused the connection: \"Port already in use\"", "Another client holds"}},
        DiagnosisCase{"Rfc2217NoDevice", Far::kNoDevice, true, ZORVANE_E_NETWORK,
                      {"\"Device open failure", "cannot open its serial device"}},
        DiagnosisCase{"SocketNoDevice", Far::kNoDevice, false, ZORVANE_E_NETWORK,
                      {"\"Device open failure", "cannot open its serial device"}},
        DiagnosisCase{"Rfc2217OnARawPort", Far::kRawPortAsRfc2217, true, ZORVANE_E_NETWORK,
                      {"no telnet negotiation came back", "use socket://127.0.0.1:"}},
        DiagnosisCase{"Rfc2217OneAndAHalfStopBits", Far::kOneAndAHalfStopBits, true, ZORVANE_E_SETTING_REFUSED,
                      {"did not take 1.5 stop bits", "use 1 or 2 stop bits"}},
        DiagnosisCase{"Rfc2217WithoutComPortOption", Far::kTelnetWithoutComPort, true, ZORVANE_E_NETWORK,
                      {"negotiates now, but the open failed", "did not agree to the COM-PORT-OPTION"}}),
    [](const auto& info) { return std::string(info.param.label); });

// What a server that takes a socket:// connection and holds it said first
// tells whether it speaks telnet: a telnet command does, data does not, also
// data with a doubled IAC (an FF byte of the device's).
struct GreetingCase {
  const char* label;
  const char* greeting;
  const char* phrase;
  const char* absent;
};

class SocketGreeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(SocketGreeting, TellsTelnetFromData) {
  const GreetingCase& c = GetParam();
  GreetingServer server(c.greeting);
  ASSERT_NE(server.Port(), 0);
  const std::string name = "socket://127.0.0.1:" + std::to_string(server.Port());
  const zorvane_format format{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
  char message[4096];
  EXPECT_EQ(zorvane_explain_open_failure(name.c_str(), &format, message, sizeof message), ZORVANE_E_NETWORK)
      << message;
  const std::string said(message);
  EXPECT_THAT(said, HasSubstr(c.phrase));
  EXPECT_THAT(said, ::testing::Not(HasSubstr(c.absent)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketGreeting,
    ::testing::Values(GreetingCase{"TelnetCommand", "\xff\xfb\x03", "speaks telnet", "closed none"},
                      GreetingCase{"DoubledIacThenText", "\xff\xff" "ready\r\n", "closed none", "telnet"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ztest
