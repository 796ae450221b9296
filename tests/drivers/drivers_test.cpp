// SPDX-License-Identifier: MIT
// The library on real Linux tty drivers: 16550A UARTs (8250 driver) wired as
// a null modem, and a USB adapter on ftdi_sio, in a QEMU guest
// (tests/drivers/run_guest.py). What the driver was asked for is read from
// QEMU's trace of the UART registers and the adapter's requests; what the
// driver holds, from its own ioctls; data from the far end of each line.
//
// QEMU carries no baud timing, no framing and no modem lines between the two
// ends: data cases prove the driver path and raw mode, the register trace
// proves the format.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "guest_support.h"
#include "zorvane.h"

extern char** environ;

namespace zdrivers {
namespace {

// Every rate 115200 / divisor that the 16550 runs at, down to 50.
const uint32_t kUartRates[] = {50,   75,   110,  134,  150,   200,   300,   600,   1200,
                               1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

int ExpectedDivisor(uint32_t rate) { return static_cast<int>((115200 + rate / 2) / rate); }

// The line control register for a format: word length in bits 0-1, two stop
// bits in bit 2, parity enable 3, even 4, stick 5 (mark: stick with even
// clear, space: stick with even set).
int ExpectedLcr(int byteSize, int parity, int stopBits) {
  int lcr = byteSize - 5;
  if (stopBits == 2) lcr |= 0x04;
  static const int kParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
  return lcr | kParityBits[parity];
}

// Linux sets the even bit with parity off, where it means nothing.
int Significant(int lcr) { return (lcr & 0x08) != 0 ? lcr : lcr & ~0x10; }

const char* const kParityNames[] = {"None", "Odd", "Even", "Mark", "Space"};

std::string SendCommand(std::string_view command) {
  return WriteRS232Buffer(command.data(), static_cast<uint32_t>(command.size())) == 1 ? "queued"
                                                                                      : "refused";
}

// Every case closes what it opened, whatever happened.
class Library : public ::testing::Test {
 protected:
  void TearDown() override { ::Close(); }
};

// A command/reply exchange through the library against a plain descriptor.
void ExpectExchange(Peer& peer, std::string_view command, std::string_view reply) {
  ASSERT_EQ(SendCommand(command), "queued");
  EXPECT_EQ(peer.Receive(command.size(), Millis(5000)), command);
  std::thread answer([&] {
    std::this_thread::sleep_for(Millis(20));
    peer.Send(reply);
  });
  char buffer[4096] = {};
  EXPECT_EQ(ReadRS232(buffer, 0, reply.back(), 10000), 1);
  answer.join();
  EXPECT_EQ(std::string(buffer), reply);
}

// --- line format on the 16550 -------------------------------------------------

class UartRate : public Library, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UartRate, DivisorAndLineControlHoldTheFormat) {
  const uint32_t rate = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  trace.Mark();
  ASSERT_EQ(OpenRS232(kUartA, rate, 0, 8, 0), 1);
  trace.Catch();
  EXPECT_GT(trace.UartWritesSinceMark(kUartABase).divisor, 0) << "no divisor was written";
  EXPECT_EQ(trace.Uart(kUartABase).divisor, ExpectedDivisor(rate));
  EXPECT_EQ(Significant(trace.Uart(kUartABase).lcr), ExpectedLcr(8, 0, 0));
  const int fd = OpenForQuery(kUartA);
  EXPECT_EQ(DriverSpeed(fd), rate);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartRate, ::testing::ValuesIn(kUartRates),
                         [](const auto& info) { return "B" + std::to_string(info.param); });

using FormatParam = std::tuple<int, int, int>;  // byte size, parity, stop bits

std::string FormatName(const ::testing::TestParamInfo<FormatParam>& info) {
  const auto [byteSize, parity, stopBits] = info.param;
  return "Bits" + std::to_string(byteSize) + "_" + kParityNames[parity] + "_Stop" +
         std::to_string(stopBits == 2 ? 2 : 1);
}

class UartFormat : public Library, public ::testing::WithParamInterface<FormatParam> {};

TEST_P(UartFormat, LineControlHoldsTheFormat) {
  const auto [byteSize, parity, stopBits] = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  trace.Mark();
  ASSERT_EQ(OpenRS232(kUartA, 9600, static_cast<uint8_t>(parity), static_cast<uint8_t>(byteSize),
                      static_cast<uint8_t>(stopBits)),
            1);
  trace.Catch();
  EXPECT_GT(trace.UartWritesSinceMark(kUartABase).lcr, 0) << "no line control was written";
  EXPECT_EQ(Significant(trace.Uart(kUartABase).lcr), ExpectedLcr(byteSize, parity, stopBits));
  EXPECT_EQ(trace.Uart(kUartABase).divisor, ExpectedDivisor(9600));
}

INSTANTIATE_TEST_SUITE_P(Formats, UartFormat,
                         ::testing::Combine(::testing::Values(5, 6, 7, 8),
                                            ::testing::Values(0, 1, 2, 3, 4),
                                            ::testing::Values(0, 2)),
                         FormatName);

class UartBaudChange : public Library, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UartBaudChange, ChangesOnlyTheDivisor) {
  const uint32_t rate = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  const QueryFd query(kUartA);
  // 7 data bits, even parity, two stop bits: a format a lost setting shows in.
  // The driver leaves the registers alone when nothing changes: the port
  // starts at another rate.
  ASSERT_EQ(OpenRS232(kUartA, rate == 9600 ? 19200 : 9600, 2, 7, 2), 1);
  trace.Mark();
  EXPECT_EQ(UpdateBaudrate(rate), 1);
  trace.Catch();
  EXPECT_GT(trace.UartWritesSinceMark(kUartABase).divisor, 0) << "no divisor was written";
  EXPECT_EQ(trace.Uart(kUartABase).divisor, ExpectedDivisor(rate));
  EXPECT_EQ(Significant(trace.Uart(kUartABase).lcr), ExpectedLcr(7, 2, 2));
  EXPECT_EQ(DriverSpeed(query.fd), rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartBaudChange, ::testing::ValuesIn(kUartRates),
                         [](const auto& info) { return "B" + std::to_string(info.param); });

// --- line format on the adapter ------------------------------------------------

struct AdapterFormat {
  const char* label;
  uint32_t rate;
  int byteSize, parity, stopBits;
  char parityName;  // as QEMU's adapter reports it
};

// Formats QEMU's adapter takes (it refuses mark and space; ftdi_sio sends 8
// bits for 5 and keeps the old size for 6).
const AdapterFormat kAdapterFormats[] = {
    {"B300_8N2", 300, 8, 0, 2, 'N'},         {"B9600_8N1", 9600, 8, 0, 0, 'N'},
    {"B19200_7E2", 19200, 7, 2, 2, 'E'},     {"B115200_8O1", 115200, 8, 1, 0, 'O'},
    {"B230400_7O1", 230400, 7, 1, 0, 'O'},   {"B921600_8E1", 921600, 8, 2, 0, 'E'},
    {"B3000000_8N1", 3000000, 8, 0, 0, 'N'},
};

class AdapterLineFormat : public Library, public ::testing::WithParamInterface<AdapterFormat> {};

TEST_P(AdapterLineFormat, AdapterIsAskedForTheFormat) {
  const AdapterFormat& f = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  trace.Mark();
  ASSERT_EQ(OpenRS232(kAdapter, f.rate, static_cast<uint8_t>(f.parity),
                      static_cast<uint8_t>(f.byteSize), static_cast<uint8_t>(f.stopBits)),
            1);
  trace.Catch();
  const AdapterRequests asked = trace.Adapter();
  EXPECT_GT(trace.AdapterSinceMark().baud, 0);
  EXPECT_NEAR(asked.baud, static_cast<double>(f.rate), f.rate * 0.02);
  EXPECT_EQ(asked.dataBits, f.byteSize);
  EXPECT_EQ(asked.parity, f.parityName);
  EXPECT_EQ(asked.stopBits, f.stopBits == 2 ? 2 : 1);
  const int fd = OpenForQuery(kAdapter);
  EXPECT_EQ(DriverSpeed(fd), f.rate);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Formats, AdapterLineFormat, ::testing::ValuesIn(kAdapterFormats),
                         [](const auto& info) { return std::string(info.param.label); });

// --- rates the driver refuses ----------------------------------------------------

struct RefusedRate {
  Line line;
  uint32_t working;  // a rate the driver takes
  uint32_t refused;  // one it cannot do
};

// The 8250 driver keeps its old rate above 115200; ftdi_sio falls back to
// 9600 above what its chip does. Neither reports an error.
const RefusedRate kRefusedRates[] = {
    {kUartLine, 19200, 230400},
    {kAdapterLine, 19200, 4000000},
};

class Refused : public Library, public ::testing::WithParamInterface<RefusedRate> {};

TEST_P(Refused, OpenFailsAndLeavesThePortFree) {
  const RefusedRate& r = GetParam();
  EXPECT_EQ(OpenRS232(r.line.device, r.refused, 0, 8, 0), 0);
  EXPECT_EQ(OpenRS232(r.line.device, r.working, 0, 8, 0), 1) << "the failed open kept the port";
}

TEST_P(Refused, BaudChangeFailsAndThePortKeepsItsRate) {
  const RefusedRate& r = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  Peer peer(FarEndOf(r.line), r.working);
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(OpenRS232(r.line.device, r.working, 0, 8, 0), 1);
  trace.Mark();
  EXPECT_EQ(UpdateBaudrate(r.refused), 0);
  trace.Catch();
  const int fd = OpenForQuery(r.line.device);
  EXPECT_EQ(DriverSpeed(fd), r.working);
  ::close(fd);
  if (r.line.adapter) {
    EXPECT_NEAR(trace.Adapter().baud, static_cast<double>(r.working), r.working * 0.02);
  } else {
    EXPECT_EQ(trace.Uart(kUartABase).divisor, ExpectedDivisor(r.working));
  }
  ExpectExchange(peer, "MEAS?\n", "1.25\n");
  // A good rate afterwards still works.
  EXPECT_EQ(UpdateBaudrate(9600), 1);
  ExpectExchange(peer, "MEAS?\n", "1.50\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, Refused, ::testing::ValuesIn(kRefusedRates),
                         [](const auto& info) { return std::string(info.param.line.label); });

// --- DTR and RTS ---------------------------------------------------------------------

struct ModemCall {
  const char* label;
  int32_t (*call)();
  int32_t (*opposite)();
  int line;     // TIOCM_DTR or TIOCM_RTS
  int mcrBit;   // in the 16550's modem control register
  bool raised;  // the line's state after the call
};

const ModemCall kModemCalls[] = {
    {"SetDtr", SetDtr, ClearDtr, TIOCM_DTR, 0x01, true},
    {"ClearDtr", ClearDtr, SetDtr, TIOCM_DTR, 0x01, false},
    {"SetRts", SetRts, ClearRts, TIOCM_RTS, 0x02, true},
    {"ClearRts", ClearRts, SetRts, TIOCM_RTS, 0x02, false},
};

class ModemLines : public Library,
                   public ::testing::WithParamInterface<std::tuple<Line, ModemCall>> {};

TEST_P(ModemLines, CallMovesTheLine) {
  const auto& [line, call] = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  const QueryFd query(line.device);
  ASSERT_EQ(OpenRS232(line.device, 9600, 0, 8, 0), 1);
  ASSERT_EQ(call.opposite(), 1);
  trace.Mark();
  EXPECT_EQ(call.call(), 1);
  trace.Catch();
  if (line.adapter) {
    // ftdi_sio's modem-control request: a mask in the high byte, the states
    // in the low byte (DTR bit 0, RTS bit 1).
    const int value = trace.Adapter().modemControl;
    EXPECT_GT(trace.AdapterSinceMark().modemControl, 0) << "no modem-control request";
    EXPECT_NE(value & (call.mcrBit << 8), 0) << "request 0x" << std::hex << value;
    EXPECT_EQ((value & call.mcrBit) != 0, call.raised) << "request 0x" << std::hex << value;
  } else {
    EXPECT_GT(trace.UartWritesSinceMark(kUartABase).mcr, 0) << "no modem control write";
    EXPECT_EQ((trace.Uart(kUartABase).mcr & call.mcrBit) != 0, call.raised)
        << "MCR 0x" << std::hex << trace.Uart(kUartABase).mcr;
  }
  const int bits = DriverModemBits(query.fd);
  ASSERT_GE(bits, 0);
  EXPECT_EQ((bits & call.line) != 0, call.raised) << "TIOCMGET 0x" << std::hex << bits;
}

INSTANTIATE_TEST_SUITE_P(Calls, ModemLines,
                         ::testing::Combine(::testing::Values(kUartLine, kAdapterLine),
                                            ::testing::ValuesIn(kModemCalls)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// --- a baud change keeps the modem lines ------------------------------------------

struct LineStates {
  const char* label;
  bool dtr, rts;
};

const LineStates kLineStates[] = {
    {"DtrRaised", true, false},
    {"RtsRaised", false, true},
    {"BothRaised", true, true},
    {"BothLowered", false, false},
};

int ExpectedModemBits(const LineStates& states) {
  return (states.dtr ? TIOCM_DTR : 0) | (states.rts ? TIOCM_RTS : 0);
}

class BaudChangeModemLines
    : public Library,
      public ::testing::WithParamInterface<std::tuple<Line, LineStates>> {};

TEST_P(BaudChangeModemLines, LinesStayAsTheyWere) {
  const auto& [line, states] = GetParam();
  const QueryFd query(line.device);
  ASSERT_EQ(OpenRS232(line.device, 9600, 0, 8, 0), 1);
  ASSERT_EQ(states.dtr ? SetDtr() : ClearDtr(), 1);
  ASSERT_EQ(states.rts ? SetRts() : ClearRts(), 1);
  ASSERT_EQ(DriverModemBits(query.fd) & (TIOCM_DTR | TIOCM_RTS), ExpectedModemBits(states));
  EXPECT_EQ(UpdateBaudrate(19200), 1);
  EXPECT_EQ(DriverModemBits(query.fd) & (TIOCM_DTR | TIOCM_RTS), ExpectedModemBits(states))
      << "DTR or RTS moved with the rate (TIOCM_DTR 0x2, TIOCM_RTS 0x4)";
}

INSTANTIATE_TEST_SUITE_P(LinesAndStates, BaudChangeModemLines,
                         ::testing::Combine(::testing::Values(kUartLine, kAdapterLine),
                                            ::testing::ValuesIn(kLineStates)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// --- data through the null modem --------------------------------------------------

class NullModem : public Library {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    ASSERT_EQ(OpenRS232(kUartA, 115200, 0, 8, 0), 1);
    peer_.Discard();
  }
  // Sends from the far end once the library's read is waiting.
  std::string ReceiveFromPeer(std::string_view bytes) {
    std::thread sender([&] {
      std::this_thread::sleep_for(Millis(200));
      peer_.Send(bytes);
    });
    char buffer[4096] = {};
    const int32_t result = ReadRS232(buffer, static_cast<uint32_t>(bytes.size()), 0, 10000);
    sender.join();
    EXPECT_EQ(result, 1);
    return std::string(buffer, std::min<size_t>(std::strlen(buffer), sizeof buffer));
  }
  Peer peer_{kUartB, 115200};
};

TEST_F(NullModem, EveryByteValueReachesTheFarEnd) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  ASSERT_EQ(WriteRS232Buffer(all.data(), static_cast<uint32_t>(all.size())), 1);
  EXPECT_EQ(peer_.Receive(all.size(), Millis(10000)), all);
  EXPECT_EQ(peer_.ReceiveFor(Millis(200)), "") << "bytes were added";
}

// NUL ends a received text, so the far end sends every other value.
TEST_F(NullModem, EveryByteValueButNulReachesTheLibrary) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(ReceiveFromPeer(all), all);
}

TEST_F(NullModem, XoffFromTheFarEndDoesNotHoldOutput) {
  peer_.Send("\x13");
  std::this_thread::sleep_for(Millis(200));
  ASSERT_EQ(SendCommand("after XOFF\n"), "queued");
  EXPECT_EQ(peer_.Receive(11, Millis(5000)), "after XOFF\n");
}

TEST_F(NullModem, BurstOfAFullBufferArrivesWhole) {
  std::string burst;
  for (int i = 0; i < 4095; ++i) burst.push_back(static_cast<char>('!' + i % 90));
  EXPECT_EQ(ReceiveFromPeer(burst), burst);
}

// Bytes a terminal in cooked mode would change, drop or act on.
struct ControlBytes {
  const char* label;
  const char* bytes;
};

const ControlBytes kControlBytes[] = {
    {"Cr", "A\rB"},         {"Lf", "A\nB"},         {"CrLf", "A\r\nB"},      {"LfCr", "A\n\rB"},
    {"Xon", "A\x11" "B"},   {"Xoff", "A\x13" "B"},  {"XoffXon", "\x13\x11\x13"},
    {"IntrQuitSusp", "\x03\x1c\x1a"},               {"EofEraseKill", "\x04\x7f\x15"},
    {"Escape", "\x1b[0m"},  {"HighBytes", "\xff\x80\xfe\x91\x93"},
};

class RawMode : public NullModem, public ::testing::WithParamInterface<ControlBytes> {};

TEST_P(RawMode, BytesPassUntouchedBothWays) {
  const std::string bytes = GetParam().bytes;
  ASSERT_EQ(SendCommand(bytes), "queued");
  EXPECT_EQ(peer_.Receive(bytes.size(), Millis(5000)), bytes);
  EXPECT_EQ(peer_.ReceiveFor(Millis(100)), "");
  EXPECT_EQ(ReceiveFromPeer(bytes), bytes);
}

INSTANTIATE_TEST_SUITE_P(Bytes, RawMode, ::testing::ValuesIn(kControlBytes),
                         [](const auto& info) { return std::string(info.param.label); });

// --- command and reply on both lines ------------------------------------------------

class Exchange : public Library, public ::testing::WithParamInterface<std::tuple<Line, uint32_t>> {
};

TEST_P(Exchange, CommandsGetTheirReplies) {
  const auto& [line, rate] = GetParam();
  Peer peer(FarEndOf(line), rate);
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(OpenRS232(line.device, rate, 0, 8, 0), 1);
  peer.Discard();
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    ExpectExchange(peer, "MEAS? " + n + "\n", "VALUE " + n + "\r\n");
  }
  // The two-terminator read and the counted read on the same line.
  ASSERT_EQ(SendCommand("*IDN?\r\n"), "queued");
  EXPECT_EQ(peer.Receive(7, Millis(5000)), "*IDN?\r\n");
  std::thread answer([&] {
    std::this_thread::sleep_for(Millis(20));
    peer.Send("ZORVANE,GUEST,1\r\n");
  });
  char buffer[4096] = {};
  EXPECT_EQ(ReadRS2322c(buffer, '\r', '\n', 10000), 1);
  answer.join();
  EXPECT_STREQ(buffer, "ZORVANE,GUEST,1\r\n");
  std::thread counted([&] {
    std::this_thread::sleep_for(Millis(20));
    peer.Send("0123456789");
  });
  EXPECT_EQ(ReadRS232(buffer, 10, 0, 10000), 1);
  counted.join();
  EXPECT_STREQ(buffer, "0123456789");
}

INSTANTIATE_TEST_SUITE_P(LinesAndRates, Exchange,
                         ::testing::Combine(::testing::Values(kUartLine, kAdapterLine),
                                            ::testing::Values(9600u, 115200u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_B" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A CRLF device read to '\r' (or by count) on the UART pair: the '\n' after
// its reply reaches the port before the host's next command, which clears
// it, so the next reply is the device's answer alone.
struct LateLineEnd {
  const char* label;
  std::chrono::microseconds gap;  // from the read's end to the next write
  uint32_t length;                // 0: to '\r'
};

class LateLineEndOnTheUart : public NullModem, public ::testing::WithParamInterface<LateLineEnd> {};

TEST_P(LateLineEndOnTheUart, IsNotTakenIntoTheNextReply) {
  std::atomic<int> lineEnds{0};
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop.load()) {
      if (peer_.ReceiveUntil('\n', Millis(200)).empty()) continue;
      peer_.Send("R\r");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      peer_.Send("\n");
      lineEnds.fetch_add(1);
    }
  });
  for (int trip = 0; trip < 50; ++trip) {
    ASSERT_EQ(SendCommand("C\n"), "queued");
    char buffer[4096] = {};
    EXPECT_EQ(ReadRS232(buffer, GetParam().length, '\r', 10000), 1);
    const auto read = Clock::now();
    const std::string reply(buffer);
    // The '\n' of this reply comes with it when the worker found both.
    EXPECT_TRUE(reply == "R\r" || reply == "R\r\n") << "trip " << trip << ": \"" << reply << '"';
    // The far end has sent the '\n'; the UART has it a moment later.
    const auto sent = Clock::now() + Millis(5000);
    while (lineEnds.load() != trip + 1 && Clock::now() < sent) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_until(read + GetParam().gap);
  }
  stop.store(true);
  device.join();
}

INSTANTIATE_TEST_SUITE_P(GapsAndReads, LateLineEndOnTheUart,
                         ::testing::Values(LateLineEnd{"ToTerminator_300us", std::chrono::microseconds(300), 0},
                                           LateLineEnd{"ToTerminator_1500us", std::chrono::microseconds(1500), 0},
                                           LateLineEnd{"ToTerminator_3ms", std::chrono::microseconds(3000), 0},
                                           LateLineEnd{"ByCount_300us", std::chrono::microseconds(300), 2},
                                           LateLineEnd{"ByCount_1500us", std::chrono::microseconds(1500), 2},
                                           LateLineEnd{"ByCount_3ms", std::chrono::microseconds(3000), 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- exclusive open against a second process ----------------------------------------

// The second process: this program with --probe-open PATH; it exits with
// 10 + OpenRS232's result.
int ProbeOpen(bool asNobody) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<std::string> words;
  if (asNobody) {
    words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  words.insert(words.end(), {self, "--probe-open", kUartA});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  const auto deadline = Clock::now() + Millis(30000);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(Millis(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

class ExclusiveOpen : public Library, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Any user may open the device, so only the library's lock can refuse.
    struct stat st {};
    ASSERT_EQ(::stat(kUartA, &st), 0);
    mode_ = st.st_mode & 07777;
    ASSERT_EQ(::chmod(kUartA, 0666), 0);
  }
  void TearDown() override {
    Library::TearDown();
    ::chmod(kUartA, mode_);
  }
  mode_t mode_ = 0660;
};

TEST_P(ExclusiveOpen, SecondProcessIsRefusedWhileThePortIsHeld) {
  ASSERT_EQ(OpenRS232(kUartA, 9600, 0, 8, 0), 1);
  EXPECT_EQ(ProbeOpen(GetParam()), 10) << "the second process opened the held port";
  ASSERT_EQ(::Close(), 1);
  EXPECT_EQ(ProbeOpen(GetParam()), 11) << "the second process could not open the free port";
}

INSTANTIATE_TEST_SUITE_P(Users, ExclusiveOpen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Nobody" : "Root"; });

// --- the adapter unplugged ------------------------------------------------------------

enum class Activity { kIdle, kReadEndedByClose, kReadEndedByItsLimit, kWriteGoingOut };

struct UnplugCase {
  const char* label;
  Activity activity;
};

const UnplugCase kUnplugCases[] = {
    {"WhileIdle", Activity::kIdle},
    {"WhileAReadWaitsUntilClose", Activity::kReadEndedByClose},
    {"WhileAReadWaitsOutItsLimit", Activity::kReadEndedByItsLimit},
    {"WhileAWriteIsGoingOut", Activity::kWriteGoingOut},
};

// Long enough to be still going out at the unplug: QEMU's adapter takes
// bytes as fast as it can carry them, some hundreds of kilobytes a second
// under TCG, and on a quick host 32 MB were once all out before the unplug
// had taken effect.
constexpr size_t kLongWrite = 128u << 20;

class Unplug : public Library, public ::testing::WithParamInterface<UnplugCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitUntil([] { return Exists(kAdapter); }, Millis(30000))) << "no adapter";
    peerPath_ = AdapterPeerPath();
    ASSERT_FALSE(peerPath_.empty()) << "no far end for the adapter";
  }
  void TearDown() override {
    draining_ = false;
    if (drain_.joinable()) drain_.join();
    Library::TearDown();
    // The next case finds an adapter again.
    if (!Exists(kAdapter)) {
      AskHost("plug");
      WaitUntil([] { return Exists(kAdapter); }, Millis(30000));
    }
  }
  void StartDrain(Peer& peer) {
    draining_ = true;
    drain_ = std::thread([this, &peer] {
      while (draining_) drained_ += peer.ReceiveFor(Millis(50)).size();
    });
  }
  std::string peerPath_;
  std::atomic<bool> draining_{false};
  std::atomic<size_t> drained_{0};
  std::thread drain_;
};

TEST_P(Unplug, ProcessStaysQuietClosesAndTheNewAdapterWorks) {
  const Activity activity = GetParam().activity;
  Peer peer(peerPath_, 115200);
  ASSERT_TRUE(peer.ok());
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  const int tid = static_cast<int>(::gettid());
  StartDrain(peer);
  ASSERT_EQ(OpenRS232(kAdapter, 115200, 0, 8, 0), 1);

  std::thread reader;
  uint64_t written = 0;
  std::atomic<bool> readEnded{false};
  std::string readResult = "(none)";
  const uint16_t readLimit = activity == Activity::kReadEndedByItsLimit ? 4000 : 60000;
  if (activity == Activity::kReadEndedByClose || activity == Activity::kReadEndedByItsLimit) {
    reader = std::thread([&] {
      char buffer[4096] = {};
      ReadRS232(buffer, 0, '\n', readLimit);
      readResult = buffer;
      readEnded = true;
    });
    std::this_thread::sleep_for(Millis(300));
  } else if (activity == Activity::kWriteGoingOut) {
    written = BytesWritten();
    ASSERT_EQ(SendCommand(std::string(kLongWrite, 'w')), "queued");
    ASSERT_TRUE(WaitUntil([&] { return drained_ > 1000; }, Millis(10000))) << "nothing went out";
  }
  const auto unplugged = Clock::now();
  ASSERT_TRUE(AskHost("unplug"));
  ASSERT_TRUE(WaitUntil([] { return !Exists(kAdapter); }, Millis(20000))) << "still plugged";
  // QEMU does not pace the adapter: on a host that is slow to unplug, the
  // whole write may be out first, and the case is then one of an idle port.
  // That is the host's speed, not the library's: said, not failed.
  if (activity == Activity::kWriteGoingOut && BytesWritten() - written >= kLongWrite) {
    std::printf("note: the write was over before the unplug took effect\n");
  }

  // The second after: the workers must not spin on the lost device. The far
  // end has nothing more to take, and its reader would only add its own wake-ups.
  draining_ = false;
  drain_.join();
  // The process's threads less the test's own, which does the measuring.
  // A spinning or fast-polling worker shows as wake-ups at once. Its CPU is
  // read over the second after that: under TCG a guest thread is charged for
  // the host time QEMU spends while it runs, and in the first second that is
  // QEMU's own work on the unplug, charged to whichever thread sits in a
  // system call on the adapter.
  const auto switchesBefore = ContextSwitches();
  std::this_thread::sleep_for(Millis(1000));
  const uint64_t switches = ContextSwitchesSince(switchesBefore, tid);
  EXPECT_LT(switches, 30u) << "wake-ups of the library's threads in the second after the unplug";
  const auto threadsBefore = ThreadCpuSeconds();
  std::this_thread::sleep_for(Millis(1000));
  const double cpu = CpuSecondsSince(threadsBefore, tid);
  EXPECT_LT(cpu, 0.05) << "CPU seconds of the library's threads in the second after that;"
                       << " busy:" << BusyThreadsSince(threadsBefore, 0.015);

  if (activity == Activity::kReadEndedByItsLimit) {
    EXPECT_TRUE(WaitUntil([&] { return readEnded.load(); }, Millis(readLimit + 5000)))
        << "the read did not end by its limit, " << SecondsSince(unplugged) << " s after the unplug";
  }
  const auto closing = Clock::now();
  EXPECT_EQ(::Close(), 1);
  EXPECT_LT(SecondsSince(closing), 2.5 + 1.5) << "Close took longer than its bound";
  if (reader.joinable()) {
    ASSERT_TRUE(WaitUntil([&] { return readEnded.load(); }, Millis(5000))) << "read still waits";
    reader.join();
    if (activity == Activity::kReadEndedByClose) {
      EXPECT_EQ(readResult, "error");
    } else {
      EXPECT_TRUE(readResult == "" || readResult == "error") << readResult;
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return CountOpenFds() == fds; }, Millis(3000)))
      << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threads; }, Millis(3000)))
      << CountThreads() << " threads, " << threads << " before";

  // Plugged in again, the new adapter opens and exchanges.
  ASSERT_TRUE(AskHost("plug"));
  ASSERT_TRUE(WaitUntil([] { return Exists(kAdapter); }, Millis(30000))) << "no new adapter";
  ASSERT_TRUE(WaitUntil([] { return OpenRS232(kAdapter, 115200, 0, 8, 0) == 1; }, Millis(5000)));
  const int fd = OpenForQuery(kAdapter);
  EXPECT_EQ(DriverInputFlags(fd) & (IXON | IXOFF), 0u) << "the driver's default XON/XOFF stayed";
  ::close(fd);
  // What the far end had not taken yet before the unplug may still come.
  peer.DiscardUntilQuiet(Millis(300), Millis(20000));
  ExpectExchange(peer, "*IDN?\n", "ZORVANE,REPLUGGED\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Unplug, ::testing::ValuesIn(kUnplugCases),
                         [](const auto& info) { return std::string(info.param.label); });


// --- the Windows DLL under Wine, on the same UART --------------------------------

// The DLL's calls, made by wine_port_server.exe under Wine in this guest, its
// COM7 mapped to /dev/ttyS1. One Wine process serves every case: Wine takes
// about half a minute to start under TCG.
class WineServer {
 public:
  static WineServer& Get() {
    static WineServer server;
    return server;
  }

  bool Started() const { return started_; }

  // Sends one command; the reply line, or "" when none came in time.
  std::string Ask(const std::string& command, Millis limit = Millis(60000)) {
    Send(command);
    return ReadLine(limit);
  }

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(toServer_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "cannot write to the Wine process";
    }
  }

  std::string ReadLine(Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) return "";
      pollfd entry{fromServer_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(fromServer_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    Send("quit");
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, Millis(30000))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  WineServer() {
    const char* program = std::getenv("ZORVANE_DRIVERS_WINE_PROGRAM");
    if (program == nullptr) return;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/tmp/zrun/wine.log",
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string wine = "wine";
    std::string path = program;
    char* argv[] = {wine.data(), path.data(), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "wine", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    const auto start = Clock::now();
    started_ = ReadLine(Millis(200000)) == "ready";
    std::printf("wine: the DLL's server ready after %.1f s\n", SecondsSince(start));
  }

  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string pending_;
  bool started_ = false;
};

constexpr const char* kWinePort = "COM7";

class WineDll : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WineServer::Get().Started()) << "Wine did not start"; }
  void TearDown() override { WineServer::Get().Ask("close"); }
  static std::string Open(uint32_t rate, int parity, int byteSize, int stopBits) {
    return WineServer::Get().Ask("open " + std::string(kWinePort) + " " + std::to_string(rate) +
                                 " " + std::to_string(parity) + " " + std::to_string(byteSize) +
                                 " " + std::to_string(stopBits));
  }
};

struct WineFormat {
  const char* label;
  uint32_t rate;
  int parity, byteSize, stopBits;
};

const WineFormat kWineFormats[] = {
    {"B9600_8N1", 9600, 0, 8, 0},   {"B19200_7E2", 19200, 2, 7, 2}, {"B115200_8O1", 115200, 1, 8, 0},
    {"B2400_8M1", 2400, 3, 8, 0},   {"B4800_7S1", 4800, 4, 7, 0},   {"B1200_5N1", 1200, 0, 5, 0},
    {"B300_6E2", 300, 2, 6, 2},
};

class WineLineFormat : public WineDll, public ::testing::WithParamInterface<WineFormat> {};

TEST_P(WineLineFormat, FormatReachesTheRegisters) {
  const WineFormat& f = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  trace.Mark();
  ASSERT_EQ(Open(f.rate, f.parity, f.byteSize, f.stopBits), "open 1");
  trace.Catch();
  EXPECT_GT(trace.UartWritesSinceMark(kUartABase).lcr, 0);
  EXPECT_EQ(Significant(trace.Uart(kUartABase).lcr), ExpectedLcr(f.byteSize, f.parity, f.stopBits));
  EXPECT_EQ(trace.Uart(kUartABase).divisor, ExpectedDivisor(f.rate));
}

INSTANTIATE_TEST_SUITE_P(Formats, WineLineFormat, ::testing::ValuesIn(kWineFormats),
                         [](const auto& info) { return std::string(info.param.label); });

class WineModemLines : public WineDll, public ::testing::WithParamInterface<ModemCall> {};

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST_P(WineModemLines, CallMovesTheLine) {
  const ModemCall& call = GetParam();
  // The opposite call first, so the line has to move.
  const std::string opposite = call.label[0] == 'S' ? "Clear" + std::string(call.label + 3)
                                                    : "Set" + std::string(call.label + 5);
  RegisterTrace& trace = RegisterTrace::Get();
  const QueryFd query(kUartA);
  ASSERT_EQ(Open(9600, 0, 8, 0), "open 1");
  ASSERT_EQ(WineServer::Get().Ask(Lowered(opposite)), "line 1");
  trace.Mark();
  EXPECT_EQ(WineServer::Get().Ask(Lowered(call.label)), "line 1");
  trace.Catch();
  EXPECT_GT(trace.UartWritesSinceMark(kUartABase).mcr, 0) << "no modem control write";
  EXPECT_EQ((trace.Uart(kUartABase).mcr & call.mcrBit) != 0, call.raised)
      << "MCR 0x" << std::hex << trace.Uart(kUartABase).mcr;
  const int bits = DriverModemBits(query.fd);
  EXPECT_EQ((bits & call.line) != 0, call.raised) << "TIOCMGET 0x" << std::hex << bits;
}

INSTANTIATE_TEST_SUITE_P(Calls, WineModemLines, ::testing::ValuesIn(kModemCalls),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(WineDll, RefusedRateFailsOpenAndBaudChange) {
  RegisterTrace& trace = RegisterTrace::Get();
  EXPECT_EQ(Open(230400, 0, 8, 0), "open 0");
  const QueryFd query(kUartA);
  ASSERT_EQ(Open(19200, 0, 8, 0), "open 1");
  trace.Mark();
  EXPECT_EQ(WineServer::Get().Ask("update 230400"), "update 0");
  trace.Catch();
  EXPECT_EQ(trace.Uart(kUartABase).divisor, ExpectedDivisor(19200));
  EXPECT_EQ(DriverSpeed(query.fd), 19200u);
}

class WineBaudChange : public WineDll, public ::testing::WithParamInterface<LineStates> {};

TEST_P(WineBaudChange, ChangesOnlyTheDivisor) {
  const LineStates& states = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  const QueryFd query(kUartA);
  ASSERT_EQ(Open(9600, 2, 7, 2), "open 1");
  ASSERT_EQ(WineServer::Get().Ask(states.dtr ? "setdtr" : "cleardtr"), "line 1");
  ASSERT_EQ(WineServer::Get().Ask(states.rts ? "setrts" : "clearrts"), "line 1");
  ASSERT_EQ(DriverModemBits(query.fd) & (TIOCM_DTR | TIOCM_RTS), ExpectedModemBits(states));
  trace.Mark();
  EXPECT_EQ(WineServer::Get().Ask("update 57600"), "update 1");
  trace.Catch();
  EXPECT_EQ(trace.Uart(kUartABase).divisor, ExpectedDivisor(57600));
  EXPECT_EQ(Significant(trace.Uart(kUartABase).lcr), ExpectedLcr(7, 2, 2));
  EXPECT_EQ(DriverModemBits(query.fd) & (TIOCM_DTR | TIOCM_RTS), ExpectedModemBits(states))
      << "DTR or RTS moved with the rate (TIOCM_DTR 0x2, TIOCM_RTS 0x4)";
}

INSTANTIATE_TEST_SUITE_P(States, WineBaudChange, ::testing::ValuesIn(kLineStates),
                         [](const auto& info) { return std::string(info.param.label); });

uint32_t Fnv1a(const std::string& bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
  return hash;
}

// Wine completes the DLL's port reads only once 4096 bytes have come.
TEST_F(WineDll, BurstOfAFullReadArrivesWholeAndInOrder) {
  Peer peer(kUartB, 115200);
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(Open(115200, 0, 8, 0), "open 1");
  std::string burst;
  for (int i = 0; i < 4096; ++i) burst.push_back(static_cast<char>(1 + (i * 7) % 255));
  WineServer::Get().Send("collect 4096 60000");
  std::this_thread::sleep_for(Millis(1000));
  peer.Send(burst);
  char expected[32];
  std::snprintf(expected, sizeof expected, "collect 4096 %08x", Fnv1a(burst));
  EXPECT_EQ(WineServer::Get().ReadLine(Millis(90000)), expected);
}

}  // namespace
}  // namespace zdrivers

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--probe-open") == 0) {
    const int32_t opened = OpenRS232(argv[2], 9600, 0, 8, 0);
    ::Close();
    return 10 + opened;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  zdrivers::WineServer::Get().Stop();
  return result;
}
