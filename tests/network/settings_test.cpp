// SPDX-License-Identifier: MIT
// Line format and modem lines on network ports. rfc2217://: the format
// reaches the device (its pseudo-terminal's settings as ser2net applied
// them), UpdateBaudrate changes the device's speed and keeps the rest, a
// format the server does not acknowledge fails the open, DTR/RTS succeed
// where the server acknowledges them (pyserial's test server) and fail
// within about a second where it does not (ser2net on a pseudo-terminal),
// and commands sent while a long write goes out leave its bytes intact.
// socket://: nothing carries a format or a modem line.
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/network_support.h"

namespace ztest {
namespace {

class NetworkPort : public ::testing::Test {
 protected:
  void TearDown() override { ::Close(); }

  void Serve(bool telnet) {
    server_ = std::make_unique<Ser2net>(std::vector<Ser2netConnection>{{telnet, device_.SlavePath()}});
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }
  bool Open(uint32_t baud, uint8_t parity = 0, uint8_t byteSize = 8, uint8_t stopBits = 0) {
    return OpenRS232(server_->Url().c_str(), baud, parity, byteSize, stopBits) == 1;
  }
  // A write from the host and a reply from the device.
  void ExpectExchange(const std::string& tag) {
    ASSERT_EQ(WriteRS232(tag + "\n"), 1);
    EXPECT_EQ(device_.Receive(tag.size() + 1, Millis(3000)), tag + "\n");
    device_.Send(tag + "-reply\n");
    ASSERT_TRUE(WaitForReceived(static_cast<uint32_t>(tag.size() + 7)));
    EXPECT_EQ(ReadCount(0, '\0', 0), tag + "-reply\n");
  }

  PtyDevice device_;
  std::unique_ptr<Ser2net> server_;
};

struct FormatCase {
  const char* label;
  uint32_t baud;
  uint8_t parity;
  uint8_t byteSize;
  uint8_t stopBits;
};

class Rfc2217Format : public NetworkPort, public ::testing::WithParamInterface<FormatCase> {};

// A pseudo-terminal keeps 8 data bits without parity whatever ser2net sets,
// so the speed and the stop bits are what can be seen of the format.
TEST_P(Rfc2217Format, ReachesTheDevice) {
  const FormatCase& c = GetParam();
  Serve(true);
  ASSERT_TRUE(Open(c.baud, c.parity, c.byteSize, c.stopBits));
  KernelTermios settings;
  ASSERT_TRUE(TerminalSettings(device_.MasterFd(), settings));
  EXPECT_EQ(settings.ospeed, c.baud);
  EXPECT_EQ((settings.cflag & CSTOPB) != 0, c.stopBits == 2);
  ExpectExchange(c.label);
}

INSTANTIATE_TEST_SUITE_P(Formats, Rfc2217Format,
                         ::testing::Values(FormatCase{"Baud9600_8N1", 9600, 0, 8, 0},
                                           FormatCase{"Baud115200_7E2", 115200, 2, 7, 2},
                                           FormatCase{"Baud300_8O1", 300, 1, 8, 0},
                                           FormatCase{"Baud250000_8N2", 250000, 0, 8, 2},
                                           FormatCase{"Baud1000000_5S1", 1000000, 4, 5, 0},
                                           FormatCase{"Baud19200_6M2", 19200, 3, 6, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(NetworkPort, Rfc2217UpdateBaudrateChangesTheDeviceSpeedAndKeepsTheRest) {
  Serve(true);
  ASSERT_TRUE(Open(9600, 0, 8, 2));
  EXPECT_EQ(TerminalOutputSpeed(device_.MasterFd()), 9600u);
  for (const uint32_t rate : {57600u, 230400u, 1200u, 123456u}) {
    ASSERT_EQ(UpdateBaudrate(rate), 1) << rate;
    // Acknowledged means applied: the device runs at it already.
    EXPECT_EQ(TerminalOutputSpeed(device_.MasterFd()), rate);
    KernelTermios settings;
    ASSERT_TRUE(TerminalSettings(device_.MasterFd(), settings));
    EXPECT_NE(settings.cflag & CSTOPB, 0u) << "the stop bits changed with the rate";
    ExpectExchange("at" + std::to_string(rate));
  }
}

struct RefusedCase {
  const char* label;
  uint8_t parity;
  uint8_t byteSize;
  uint8_t stopBits;
};

class Rfc2217Refused : public NetworkPort, public ::testing::WithParamInterface<RefusedCase> {};

// ser2net does not answer one and a half stop bits; the others no server
// can take. The open fails within its limit and leaves nothing open.
TEST_P(Rfc2217Refused, FailsTheOpenAndLeavesNothingOpen) {
  const RefusedCase& c = GetParam();
  Serve(true);
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  const auto start = Clock::now();
  EXPECT_FALSE(Open(9600, c.parity, c.byteSize, c.stopBits));
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(zorvane::State().openFlag.load(), 0);
  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";
  // The server is free again for a format it takes.
  ASSERT_TRUE(WaitUntil([&] { return Open(9600); }, Millis(3000)));
  ExpectExchange("after");
}

INSTANTIATE_TEST_SUITE_P(Formats, Rfc2217Refused,
                         ::testing::Values(RefusedCase{"OneAndAHalfStopBits", 0, 8, 1},
                                           RefusedCase{"NineDataBits", 0, 9, 0},
                                           RefusedCase{"ParityCodeFive", 5, 8, 0},
                                           RefusedCase{"StopBitsCodeThree", 0, 8, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

// Data with runs of 0xFF of every length up to 8, at uneven places.
std::string RunsOfIac(std::size_t size) {
  std::string data;
  uint32_t seed = 2217;
  while (data.size() < size) {
    seed = seed * 1103515245u + 12345u;
    data.append((seed >> 16) % 8 + 1, '\xff');
    data += static_cast<char>('a' + (seed >> 8) % 26);
  }
  return data;
}

using LineCall = int32_t (*)();
constexpr LineCall kLineCalls[] = {&SetDtr, &ClearDtr, &SetRts, &ClearRts};
constexpr const char* kLineCallNames[] = {"SetDtr", "ClearDtr", "SetRts", "ClearRts"};

TEST(LoopServerPort, ModemLinesAreAcknowledged) {
  LoopServer server;
  ASSERT_TRUE(server.Running()) << server.Log();
  ASSERT_EQ(OpenRS232(server.Url().c_str(), 115200, 0, 8, 0), 1);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(kLineCalls); ++i) {
      EXPECT_EQ(kLineCalls[i](), 1) << kLineCallNames[i];
    }
  }
  // The loop port sends back what it gets, 0xFF included.
  ASSERT_EQ(WriteRS232("ping\xff\n"), 1);
  EXPECT_EQ(ReadCount(0, '\n', 3000), "ping\xff\n");
  ::Close();
}

// A command slotted into a write between the two halves of a doubled IAC
// would reach the server as data, and never be acknowledged. The small
// send buffer makes the write go out in many pieces.
TEST(LoopServerPort, ModemLinesDuringALongWriteAreAcknowledged) {
  LoopServer server;
  ASSERT_TRUE(server.Running()) << server.Log();
  ASSERT_EQ(OpenRS232(server.Url().c_str(), 115200, 0, 8, 0), 1);
  ASSERT_TRUE(ShrinkSendBuffer(server.Port(), 4096));
  ASSERT_EQ(WriteRS232(RunsOfIac(400000)), 1);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(kLineCalls[i % std::size(kLineCalls)](), 1) << kLineCallNames[i % std::size(kLineCalls)] << ", call " << i;
  }
  ::Close();
}

TEST_F(NetworkPort, Rfc2217ModemLinesOfAPseudoTerminalFailWithinASecond) {
  Serve(true);
  ASSERT_TRUE(Open(9600));
  for (std::size_t i = 0; i < std::size(kLineCalls); ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(kLineCalls[i](), 0) << kLineCallNames[i];
    EXPECT_LT(MsSince(start), 2000) << kLineCallNames[i];
  }
  ExpectExchange("still working");
}

// The commands go on the wire between whole bytes of the write: a doubled
// IAC split by them would make the server take data for a command.
TEST_F(NetworkPort, Rfc2217CommandsDuringALongWriteLeaveItsBytesIntact) {
  Serve(true);
  ASSERT_TRUE(Open(9600));
  ASSERT_TRUE(ShrinkSendBuffer(server_->Port(), 4096));
  const std::string data = RunsOfIac(1000000);
  // The device reads nothing at first, so the write backs up into the
  // socket and goes out in pieces while the commands are sent.
  ASSERT_EQ(WriteRS232(data), 1);
  std::this_thread::sleep_for(Millis(300));
  std::jthread commands([] {
    for (std::size_t i = 0; i < std::size(kLineCalls); ++i) {
      EXPECT_EQ(kLineCalls[i](), 0) << kLineCallNames[i];
    }
  });
  const std::string got = device_.Receive(data.size(), Millis(60000));
  commands.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes differ from byte "
                           << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
  ExpectExchange("after the write");
}

// While a command waits for its acknowledgement it reads the socket itself;
// the data it finds there goes to the reads after what came before it.
TEST_F(NetworkPort, Rfc2217DataArrivingWhileCommandsWaitKeepsItsOrder) {
  Serve(true);
  ASSERT_TRUE(Open(9600));
  std::atomic<bool> stop{false};
  std::string sent;
  std::jthread instrument([&] {
    for (int i = 0; !stop; ++i) {
      const std::string piece = std::to_string(i) + "\xff,";
      device_.Send(piece);
      sent += piece;
      std::this_thread::sleep_for(Millis(2));
    }
  });
  std::atomic<std::size_t> expected{SIZE_MAX};
  std::string got;
  std::jthread host([&] {
    const auto end = Clock::now() + Millis(30000);
    while (got.size() < expected.load() && Clock::now() < end) {
      char buffer[4096];
      uint32_t length = 0;
      ReadSerial(buffer, 0, &length);
      got.append(buffer, length);
    }
  });
  EXPECT_EQ(UpdateBaudrate(19200), 1);
  EXPECT_EQ(SetDtr(), 0);
  EXPECT_EQ(UpdateBaudrate(57600), 1);
  EXPECT_EQ(ClearRts(), 0);
  stop = true;
  instrument.join();
  expected = sent.size();
  host.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ from byte "
                           << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
}

TEST_F(NetworkPort, SocketFormatCannotChangeAndHasNoModemLines) {
  Serve(false);
  ASSERT_TRUE(Open(9600));
  EXPECT_EQ(UpdateBaudrate(19200), 0);
  EXPECT_EQ(UpdateBaudrate(9600), 1) << "the rate it runs at";
  for (std::size_t i = 0; i < std::size(kLineCalls); ++i) {
    EXPECT_EQ(kLineCalls[i](), 0) << kLineCallNames[i];
  }
  ExpectExchange("raw");
}

}  // namespace
}  // namespace ztest
