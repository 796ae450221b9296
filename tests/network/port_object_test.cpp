// SPDX-License-Identifier: MIT
// Port objects on network ports: ser2net serving pseudo-terminals over
// rfc2217:// and socket://, and pyserial's RFC 2217 test server. Several
// ports at once (network and local) each carrying every byte value both
// ways, 0xFF and runs of it included; a session lost while a read waits; the
// result and the reason of an open that fails; the format while open;
// break and the modem lines where the server carries them (rfc2217).
#include <termios.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/network_support.h"
#include "zorvane_port.h"

namespace ztest {
namespace {

constexpr zorvane_format k9600{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
constexpr zorvane_format k115200{115200, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};

enum class Kind { kPty, kRfc2217, kSocket };

std::string Scheme(bool telnet) { return telnet ? "rfc2217://" : "socket://"; }

// Every byte value four times, then runs of 0xFF of lengths that end
// inside and outside the doubled pairs and the server's 64-byte chunks.
std::string EveryByteValueAndRunsOfIac() {
  std::string bytes;
  for (int round = 0; round < 4; ++round) bytes += AllByteValues();
  for (const std::size_t run : {1u, 2u, 3u, 63u, 64u, 65u, 1000u}) {
    bytes.append(run, '\xff');
    bytes += static_cast<char>(run & 0x7F);
  }
  return bytes + "\xff";
}

// The far ends of the ports under test: a pseudo-terminal each, those
// reached over the network served by one ser2net.
class FarEnds {
 public:
  explicit FarEnds(const std::vector<Kind>& kinds) {
    std::vector<Ser2netConnection> connections;
    for (const Kind kind : kinds) {
      devices_.push_back(std::make_unique<PtyDevice>());
      served_.push_back(kind == Kind::kPty ? -1 : static_cast<int>(connections.size()));
      if (kind != Kind::kPty) connections.push_back({kind == Kind::kRfc2217, devices_.back()->SlavePath()});
    }
    if (!connections.empty()) server_ = std::make_unique<Ser2net>(std::move(connections));
  }
  bool Running() const { return !server_ || server_->Running(); }
  std::string Log() const { return server_ ? server_->Log() : ""; }
  std::string Name(std::size_t i) const {
    return served_.at(i) < 0 ? devices_.at(i)->SlavePath() : server_->Url(static_cast<std::size_t>(served_.at(i)));
  }
  PtyDevice& Device(std::size_t i) { return *devices_.at(i); }
  Ser2net& Server() { return *server_; }

 private:
  std::vector<std::unique_ptr<PtyDevice>> devices_;
  std::vector<int> served_;  // the server's connection of each, -1 for a local port
  std::unique_ptr<Ser2net> server_;  // destroyed first: it holds the devices
};

zorvane_handle OpenOrFail(const std::string& name, const zorvane_format& format = k115200) {
  zorvane_handle port = 0;
  EXPECT_EQ(zorvane_open(name.c_str(), &format, 0, &port), ZORVANE_OK) << name << ": " << zorvane_last_error();
  return port;
}

std::string Read(zorvane_handle port, std::size_t size, uint32_t timeoutMs = 10000) {
  std::string bytes(size, '\0');
  uint32_t count = 0;
  EXPECT_EQ(zorvane_read(port, bytes.data(), static_cast<uint32_t>(size), timeoutMs, 0, &count), ZORVANE_OK)
      << zorvane_last_error();
  bytes.resize(count);
  return bytes;
}

std::string ReadLine(zorvane_handle port) {
  std::array<char, 256> line{};
  uint32_t count = 0;
  EXPECT_EQ(zorvane_read_until(port, "\r\n", 2, line.data(), line.size(), 5000, &count), ZORVANE_OK)
      << zorvane_last_error();
  return std::string(line.data(), count);
}

void Write(zorvane_handle port, const std::string& bytes) {
  uint32_t written = 0;
  EXPECT_EQ(zorvane_write(port, bytes.data(), static_cast<uint32_t>(bytes.size()), 10000, &written), ZORVANE_OK)
      << zorvane_last_error();
  EXPECT_EQ(written, bytes.size());
}

// A command and its reply, then `payload` from the device and back.
void Exchange(zorvane_handle port, PtyDevice& device, const std::string& tag, const std::string& payload) {
  Write(port, "MEAS? " + tag + "\n");
  EXPECT_EQ(device.Receive(tag.size() + 7, Millis(5000)), "MEAS? " + tag + "\n");
  device.Send("+1.25E-3 " + tag + "\r\n");
  EXPECT_EQ(ReadLine(port), "+1.25E-3 " + tag + "\r\n");

  std::thread sender([&] { device.Send(payload); });
  const std::string in = Read(port, payload.size());
  sender.join();
  EXPECT_TRUE(in == payload) << tag << ": received " << in.size() << " bytes, not the ones sent";

  std::string out;
  std::thread receiver([&] { out = device.Receive(payload.size(), Millis(20000)); });
  Write(port, payload);
  receiver.join();
  EXPECT_TRUE(out == payload) << tag << ": the device got " << out.size() << " bytes, not the ones written";
}

// ---------------------------------------------------------------- several ports

struct PairCase {
  const char* label;
  Kind first;
  Kind second;
};

class TwoPorts : public ::testing::TestWithParam<PairCase> {};

// Both exchange at the same time, each on its own thread.
TEST_P(TwoPorts, EachCarriesCommandsAndEveryByteValueBothWays) {
  const PairCase& c = GetParam();
  FarEnds ends({c.first, c.second});
  ASSERT_TRUE(ends.Running()) << ends.Log();
  const std::array<zorvane_handle, 2> ports{OpenOrFail(ends.Name(0)), OpenOrFail(ends.Name(1))};
  ASSERT_TRUE(ports[0] != 0 && ports[1] != 0);
  ASSERT_NE(ports[0], ports[1]);
  const std::string payload = EveryByteValueAndRunsOfIac();
  for (int round = 0; round < 2; ++round) {
    std::array<std::thread, 2> exchanges;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      exchanges[i] = std::thread([&, i] {
        Exchange(ports[i], ends.Device(i), "port" + std::to_string(i) + "-" + std::to_string(round), payload);
      });
    }
    for (std::thread& exchange : exchanges) exchange.join();
  }
  for (const zorvane_handle port : ports) {
    uint64_t dropped = 1;
    EXPECT_EQ(zorvane_dropped(port, &dropped), ZORVANE_OK);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, TwoPorts,
                         ::testing::Values(PairCase{"Rfc2217AndRfc2217", Kind::kRfc2217, Kind::kRfc2217},
                                           PairCase{"SocketAndSocket", Kind::kSocket, Kind::kSocket},
                                           PairCase{"Rfc2217AndSocket", Kind::kRfc2217, Kind::kSocket},
                                           PairCase{"Rfc2217AndLocal", Kind::kRfc2217, Kind::kPty},
                                           PairCase{"SocketAndLocal", Kind::kSocket, Kind::kPty}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- losing the session

enum class Loss { kServerKilled, kDeviceHungUp };

struct LossCase {
  const char* label;
  bool telnet;
  Loss loss;  // a hung-up device makes ser2net close the connection itself
};

class PortLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(PortLoss, AWaitingReadEndsAtOnceThenEveryCallSaysGoneAndCloseWorks) {
  const LossCase& c = GetParam();
  FarEnds ends({c.telnet ? Kind::kRfc2217 : Kind::kSocket});
  ASSERT_TRUE(ends.Running()) << ends.Log();
  PtyDevice& device = ends.Device(0);
  const zorvane_handle port = OpenOrFail(ends.Name(0));
  ASSERT_NE(port, 0u);
  Exchange(port, device, "before", "\xff\x00\xff\xff");
  // Bytes that came before the loss are the read's first.
  device.Send("tail");
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t toRead = 0;
    zorvane_waiting(port, &toRead, nullptr);
    return toRead == 4;
  }));

  std::array<char, 64> buffer{};
  uint32_t count = 0;
  int32_t result = ZORVANE_OK;
  Clock::time_point ended;
  std::thread reader([&] {
    result = zorvane_read(port, buffer.data(), buffer.size(), ZORVANE_NO_LIMIT, 0, &count);
    ended = Clock::now();
  });
  // The read takes the tail and waits for the rest with no limit (were it
  // slower to start, it would find the session gone: the same end).
  std::this_thread::sleep_for(Millis(300));
  const auto lost = Clock::now();
  if (c.loss == Loss::kServerKilled) {
    ends.Server().Kill();
  } else {
    device.CloseDevice();
  }
  reader.join();
  EXPECT_EQ(result, ZORVANE_E_DEVICE_GONE) << zorvane_result_name(result);
  EXPECT_LT(std::chrono::duration_cast<Millis>(ended - lost).count(), 3000) << "the read did not end promptly";
  EXPECT_EQ(std::string(buffer.data(), count), "tail");

  const std::string data = "x";
  uint32_t written = 0;
  uint8_t ready = 0;
  zorvane_format format{};
  EXPECT_EQ(zorvane_read(port, buffer.data(), 1, 0, 0, &count), ZORVANE_E_DEVICE_GONE);
  EXPECT_EQ(zorvane_read_until(port, "\n", 1, buffer.data(), buffer.size(), 1000, &count), ZORVANE_E_DEVICE_GONE);
  EXPECT_EQ(zorvane_write(port, data.data(), 1, 1000, &written), ZORVANE_E_DEVICE_GONE);
  EXPECT_EQ(zorvane_drain(port, 1000), ZORVANE_E_DEVICE_GONE);
  EXPECT_EQ(zorvane_set_format(port, &k9600), ZORVANE_E_DEVICE_GONE);
  EXPECT_STRNE(zorvane_last_error(), "");
  EXPECT_EQ(zorvane_wait_any(&port, 1, 1000, &ready), ZORVANE_OK);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(zorvane_get_format(port, &format), ZORVANE_E_DEVICE_GONE);

  const auto closing = Clock::now();
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
  EXPECT_LT(MsSince(closing), 2500);
  EXPECT_EQ(zorvane_read(port, buffer.data(), 1, 0, 0, &count), ZORVANE_E_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortLoss,
                         ::testing::Values(LossCase{"Rfc2217ServerKilled", true, Loss::kServerKilled},
                                           LossCase{"SocketServerKilled", false, Loss::kServerKilled},
                                           LossCase{"Rfc2217DeviceHungUp", true, Loss::kDeviceHungUp},
                                           LossCase{"SocketDeviceHungUp", false, Loss::kDeviceHungUp}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- opening

enum class Far { kNothing, kUnknownHost, kBusy };

struct OpenFailureCase {
  const char* label;
  Far far;
  bool telnet;
  int32_t result;
  const char* reason;  // part of zorvane_last_error()
};

class PortOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(PortOpenFailure, GivesItsResultAndTheReason) {
  const OpenFailureCase& c = GetParam();
  PtyDevice device;
  std::unique_ptr<Ser2net> server;
  std::unique_ptr<PlainClient> holder;
  std::string name;
  switch (c.far) {
    case Far::kNothing:
      name = Scheme(c.telnet) + "127.0.0.1:" + std::to_string(FreeLocalPorts(1).at(0));
      break;
    case Far::kUnknownHost:
      name = Scheme(c.telnet) + "no-such-host.invalid:4001";
      break;
    case Far::kBusy:
      server = std::make_unique<Ser2net>(std::vector<Ser2netConnection>{{c.telnet, device.SlavePath()}});
      ASSERT_TRUE(server->Running()) << server->Log();
      holder = std::make_unique<PlainClient>(server->Port());
      ASSERT_TRUE(holder->Connected());
      ASSERT_TRUE(WaitUntil([&] { return server->HoldsDevice(device.SlavePath()); }))
          << "the first client's session did not come up";
      name = server->Url();
      break;
  }
  zorvane_handle port = 0;
  const int32_t result = zorvane_open(name.c_str(), &k9600, 0, &port);
  EXPECT_EQ(result, c.result) << zorvane_result_name(result) << ": " << zorvane_last_error();
  EXPECT_THAT(zorvane_last_error(), ::testing::HasSubstr(c.reason));
  EXPECT_EQ(port, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortOpenFailure,
    ::testing::Values(
        OpenFailureCase{"Rfc2217Refused", Far::kNothing, true, ZORVANE_E_NETWORK, "refused"},
        OpenFailureCase{"SocketRefused", Far::kNothing, false, ZORVANE_E_NETWORK, "refused"},
        OpenFailureCase{"Rfc2217UnknownHost", Far::kUnknownHost, true, ZORVANE_E_NETWORK, "no-such-host.invalid"},
        OpenFailureCase{"SocketUnknownHost", Far::kUnknownHost, false, ZORVANE_E_NETWORK, "no-such-host.invalid"},
        OpenFailureCase{"Rfc2217Busy", Far::kBusy, true, ZORVANE_E_BUSY, "Port already in use"},
        OpenFailureCase{"SocketBusy", Far::kBusy, false, ZORVANE_E_BUSY, "Port already in use"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- the format while open

struct FormatCase {
  const char* label;
  bool telnet;
  zorvane_format to;
  int32_t result;
};

class PortFormat : public ::testing::TestWithParam<FormatCase> {};

// From 9600 8N1: a change the server acknowledged is the device's speed at
// once; a refused one leaves the port as it was. The port works after both.
TEST_P(PortFormat, ChangesAsTheServerAcknowledges) {
  const FormatCase& c = GetParam();
  FarEnds ends({c.telnet ? Kind::kRfc2217 : Kind::kSocket});
  ASSERT_TRUE(ends.Running()) << ends.Log();
  PtyDevice& device = ends.Device(0);
  const zorvane_handle port = OpenOrFail(ends.Name(0), k9600);
  ASSERT_NE(port, 0u);
  const int32_t result = zorvane_set_format(port, &c.to);
  EXPECT_EQ(result, c.result) << zorvane_result_name(result) << ": " << zorvane_last_error();
  const zorvane_format& now = result == ZORVANE_OK ? c.to : k9600;
  zorvane_format format{};
  ASSERT_EQ(zorvane_get_format(port, &format), ZORVANE_OK);
  EXPECT_EQ(format.baud_rate, now.baud_rate);
  EXPECT_EQ(format.stop_bits, now.stop_bits);
  EXPECT_EQ(format.flow_control, now.flow_control);
  if (c.telnet) {
    EXPECT_EQ(TerminalOutputSpeed(device.MasterFd()), now.baud_rate);
    // The server sets the flow control on its device.
    KernelTermios settings;
    ASSERT_TRUE(TerminalSettings(device.MasterFd(), settings));
    EXPECT_EQ((settings.cflag & CRTSCTS) != 0, now.flow_control == ZORVANE_FLOW_RTS_CTS);
    EXPECT_EQ((settings.iflag & IXON) != 0, now.flow_control == ZORVANE_FLOW_XON_XOFF);
  }
  // Under XON/XOFF the device's line discipline takes 0x11 and 0x13.
  Exchange(port, device, c.label, now.flow_control == ZORVANE_FLOW_XON_XOFF ? std::string("plain text\n") : AllByteValues());
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
}

constexpr zorvane_format k9600OneAndAHalf{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1_5, ZORVANE_FLOW_NONE};
constexpr zorvane_format k19200{19200, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
constexpr zorvane_format k9600RtsCts{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_RTS_CTS};
constexpr zorvane_format k9600XonXoff{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_XON_XOFF};

INSTANTIATE_TEST_SUITE_P(
    Cases, PortFormat,
    ::testing::Values(FormatCase{"Rfc2217RateAcknowledged", true, k115200, ZORVANE_OK},
                      FormatCase{"Rfc2217OtherRateAcknowledged", true, k19200, ZORVANE_OK},
                      // ser2net does not answer one and a half stop bits.
                      FormatCase{"Rfc2217OneAndAHalfStopBitsRefused", true, k9600OneAndAHalf,
                                 ZORVANE_E_SETTING_REFUSED},
                      // Nothing carries a format over a raw port: it can only stay.
                      FormatCase{"SocketSameFormat", false, k9600, ZORVANE_OK},
                      FormatCase{"SocketRateRefused", false, k19200, ZORVANE_E_SETTING_REFUSED},
                      FormatCase{"Rfc2217RtsCtsAcknowledged", true, k9600RtsCts, ZORVANE_OK},
                      FormatCase{"Rfc2217XonXoffAcknowledged", true, k9600XonXoff, ZORVANE_OK},
                      // A raw port has no flow control to set.
                      FormatCase{"SocketFlowControlRefused", false, k9600RtsCts, ZORVANE_E_SETTING_REFUSED}),
    [](const auto& info) { return std::string(info.param.label); });

// Under flow control a slow reader holds the far end back through the
// connection and the server: a small receive buffer loses nothing.
TEST(NetworkPortObject, UnderFlowControlASlowReaderLosesNothing) {
  FarEnds ends({Kind::kRfc2217});
  ASSERT_TRUE(ends.Running()) << ends.Log();
  zorvane_handle port = 0;
  ASSERT_EQ(zorvane_open(ends.Name(0).c_str(), &k9600RtsCts, 1024, &port), ZORVANE_OK) << zorvane_last_error();
  std::string bytes(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  std::thread sender([&] { ends.Device(0).Send(bytes); });
  std::this_thread::sleep_for(Millis(500));
  const std::string got = Read(port, bytes.size(), 60000);
  sender.join();
  EXPECT_TRUE(got == bytes) << got.size() << " bytes came";
  uint64_t dropped = 1;
  EXPECT_EQ(zorvane_dropped(port, &dropped), ZORVANE_OK);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
}

// ---------------------------------------------------------------- break and modem lines

uint32_t ModemLines(zorvane_handle port) {
  uint32_t lines = 0xFFFFFFFF;
  EXPECT_EQ(zorvane_modem_lines(port, &lines), ZORVANE_OK) << zorvane_last_error();
  return lines;
}

// pyserial's loop port: its CTS follows its RTS, its DSR its DTR, its CD is
// up; the server notifies every change of them.
TEST(LoopServerPortObject, ModemLinesFollowTheServersNotificationsAndBreakIsAcknowledged) {
  LoopServer server;
  ASSERT_TRUE(server.Running()) << server.Log();
  const zorvane_handle port = OpenOrFail(server.Url());
  ASSERT_NE(port, 0u);
  constexpr uint32_t kCts = ZORVANE_LINE_CTS;
  constexpr uint32_t kDsr = ZORVANE_LINE_DSR;
  constexpr uint32_t kDcd = ZORVANE_LINE_DCD;
  EXPECT_TRUE(WaitUntil([&] { return ModemLines(port) == (kCts | kDsr | kDcd); })) << ModemLines(port);
  struct Step {
    const char* call;
    int32_t (*set)(zorvane_handle, int32_t);
    int32_t level;
    uint32_t lines;
  };
  const Step steps[] = {
      {"RTS down", &zorvane_set_rts, 0, kDsr | kDcd},
      {"DTR down", &zorvane_set_dtr, 0, kDcd},
      {"RTS up", &zorvane_set_rts, 1, kCts | kDcd},
      {"DTR up", &zorvane_set_dtr, 1, kCts | kDsr | kDcd},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.set(port, step.level), ZORVANE_OK) << step.call << ": " << zorvane_last_error();
    EXPECT_TRUE(WaitUntil([&] { return ModemLines(port) == step.lines; }))
        << step.call << ": lines " << ModemLines(port) << ", not " << step.lines;
  }
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_send_break(port, 100), ZORVANE_OK) << zorvane_last_error();
  EXPECT_GE(MsSince(start), 95);
  // The loop port sends back what it gets, 0xFF included.
  Write(port, "ping\xff\n");
  EXPECT_EQ(Read(port, 6), "ping\xff\n");
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
}

struct LinesCase {
  const char* label;
  bool telnet;
  int32_t result;  // of the break and of the modem lines
};

class Ser2netLines : public ::testing::TestWithParam<LinesCase> {};

// ser2net carries a break to its device and reports the lines of a
// pseudo-terminal as none up; a raw port carries neither.
TEST_P(Ser2netLines, BreakAndModemLinesAsTheSchemeCarriesThem) {
  const LinesCase& c = GetParam();
  FarEnds ends({c.telnet ? Kind::kRfc2217 : Kind::kSocket});
  ASSERT_TRUE(ends.Running()) << ends.Log();
  const zorvane_handle port = OpenOrFail(ends.Name(0));
  ASSERT_NE(port, 0u);
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_send_break(port, 100), c.result) << zorvane_last_error();
  if (c.result == ZORVANE_OK) {
    EXPECT_GE(MsSince(start), 95);
  }
  uint32_t lines = 0xFFFFFFFF;
  EXPECT_EQ(zorvane_modem_lines(port, &lines), c.result) << zorvane_last_error();
  if (c.result == ZORVANE_OK) {
    EXPECT_EQ(lines, 0u);
  }
  Exchange(port, ends.Device(0), c.label, AllByteValues());
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Ser2netLines,
                         ::testing::Values(LinesCase{"Rfc2217", true, ZORVANE_OK},
                                           LinesCase{"Socket", false, ZORVANE_E_NOT_SUPPORTED}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ztest
