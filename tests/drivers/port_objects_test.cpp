// SPDX-License-Identifier: MIT
// Port objects (zorvane_port.h) on the guest's real tty drivers: the 16550A
// pair (ttyS1 <-> ttyS2, 8250 driver) and the USB adapter (ftdi_sio) whose
// far end is a PCI 16550, several open at once in this one process.
//
// QEMU carries bytes between the two ends of each line, and nothing else: no
// modem lines (each side always sees CTS, DSR and DCD up, RI down, whatever
// the other side's DTR and RTS), no break, no baud timing. What the driver
// did with the lines and the break is read from QEMU's trace of the UART
// registers and the adapter's requests, and from the driver's own ioctls.
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "guest_support.h"
#include "zorvane_port.h"

namespace zdrivers {
namespace {

zorvane_format Format(uint32_t rate, uint8_t flow = ZORVANE_FLOW_NONE) {
  return {rate, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, flow};
}

const zorvane_format k115200 = Format(115200);

// Each side of a null modem under QEMU: its lines as QEMU's 16550 and its
// adapter report them.
constexpr uint32_t kLinesQemuShows = ZORVANE_LINE_CTS | ZORVANE_LINE_DSR | ZORVANE_LINE_DCD;

// A port object of the test, closed at the end of its scope.
class Port {
 public:
  Port() = default;
  Port(const std::string& device, const zorvane_format& format) { Open(device, format); }
  ~Port() { Close(); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  int32_t Open(const std::string& device, const zorvane_format& format, uint32_t receiveBuffer = 0) {
    Close();
    opened_ = zorvane_open(device.c_str(), &format, receiveBuffer, &handle_);
    error_ = opened_ == ZORVANE_OK ? "" : device + ": " + zorvane_last_error();
    if (opened_ != ZORVANE_OK) handle_ = 0;
    return opened_;
  }
  int32_t Close() {
    if (handle_ == 0) return ZORVANE_E_INVALID_HANDLE;
    const int32_t closed = zorvane_close(handle_);
    handle_ = 0;
    return closed;
  }
  int32_t Opened() const { return opened_; }
  const std::string& Error() const { return error_; }
  operator zorvane_handle() const { return handle_; }

 private:
  zorvane_handle handle_ = 0;
  int32_t opened_ = ZORVANE_E_INVALID_HANDLE;
  std::string error_;
};

std::string LineName(const Line& line) { return line.label; }

struct Received {
  int32_t result;
  std::string bytes;
};

Received Read(zorvane_handle port, std::size_t count, uint32_t limitMs = 10000) {
  std::string bytes(count, '\0');
  uint32_t got = 0;
  const int32_t result = zorvane_read(port, bytes.data(), static_cast<uint32_t>(count), limitMs, 0, &got);
  bytes.resize(got);
  return {result, bytes};
}

std::string ReadLine(zorvane_handle port, uint32_t limitMs = 10000) {
  std::array<char, 256> buffer{};
  uint32_t count = 0;
  const int32_t result = zorvane_read_until(port, "\n", 1, buffer.data(), buffer.size(), limitMs, &count);
  EXPECT_EQ(result, ZORVANE_OK) << zorvane_last_error();
  return std::string(buffer.data(), count);
}

int32_t Write(zorvane_handle port, std::string_view bytes, uint32_t limitMs = 10000) {
  uint32_t written = 0;
  const int32_t result = zorvane_write(port, bytes.data(), static_cast<uint32_t>(bytes.size()), limitMs, &written);
  if (result == ZORVANE_OK) {
    EXPECT_EQ(written, bytes.size());
  }
  return result;
}

// A command from `host` read whole by `device`, and its reply line back.
void ExpectExchange(zorvane_handle host, zorvane_handle device, std::string_view command, std::string_view reply) {
  ASSERT_EQ(Write(host, command), ZORVANE_OK) << zorvane_last_error();
  EXPECT_EQ(Read(device, command.size()).bytes, command);
  ASSERT_EQ(Write(device, reply), ZORVANE_OK) << zorvane_last_error();
  EXPECT_EQ(ReadLine(host), reply);
}

// Every byte value, `rounds` times over, each round starting at `first`.
std::string EveryByteValue(int rounds, int first) {
  std::string bytes;
  for (int round = 0; round < rounds; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>((first + value) & 0xFF));
  }
  return bytes;
}

// Everything a port receives, taken on a thread of its own until Finish.
class Collector {
 public:
  explicit Collector(zorvane_handle port)
      : thread_([this, port](std::stop_token stop) {
          std::array<char, 4096> chunk;
          while (!stop.stop_requested()) {
            uint32_t count = 0;
            zorvane_read(port, chunk.data(), chunk.size(), 100, 5, &count);
            std::lock_guard lock(mutex_);
            bytes_.append(chunk.data(), count);
          }
        }) {}
  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  std::string Finish() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
  std::jthread thread_;
};

// --- several ports at once ------------------------------------------------------

// The UART pair and the adapter with its far end, four port objects, carry
// every byte value in both directions of both lines at the same time. Each
// direction starts its rounds at another value, so bytes that reached
// another port would show.
TEST(PortObjectLines, BothLinesCarryEveryByteValueBothWaysAtOnce) {
  const std::string adapterFar = AdapterPeerPath();
  ASSERT_FALSE(adapterFar.empty()) << "no far end for the adapter";
  Port uart(kUartA, k115200);
  Port uartFar(kUartB, k115200);
  Port adapter(kAdapter, k115200);
  Port adapterPeer(adapterFar, k115200);
  for (const Port* port : {&uart, &uartFar, &adapter, &adapterPeer}) {
    ASSERT_EQ(port->Opened(), ZORVANE_OK) << port->Error();
  }
  struct Direction {
    const char* label;
    zorvane_handle from, to;
  };
  const Direction directions[] = {
      {"ttyS1 to ttyS2", uart, uartFar},
      {"ttyS2 to ttyS1", uartFar, uart},
      {"adapter to its far end", adapter, adapterPeer},
      {"far end to the adapter", adapterPeer, adapter},
  };
  constexpr std::size_t kDirections = std::size(directions);
  constexpr int kRounds = 16;
  std::array<std::string, kDirections> sent;
  std::array<Received, kDirections> received;
  std::array<int32_t, kDirections> writes{};
  std::array<uint32_t, kDirections> written{};
  std::latch start(2 * kDirections);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kDirections; ++i) {
      sent[i] = EveryByteValue(kRounds, static_cast<int>(i) * 64);
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        writes[i] = zorvane_write(directions[i].from, sent[i].data(), static_cast<uint32_t>(sent[i].size()), 30000,
                                  &written[i]);
      });
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        received[i] = Read(directions[i].to, sent[i].size(), 60000);
      });
    }
  }
  for (std::size_t i = 0; i < kDirections; ++i) {
    EXPECT_EQ(writes[i], ZORVANE_OK) << directions[i].label;
    EXPECT_EQ(written[i], sent[i].size()) << directions[i].label;
    EXPECT_EQ(received[i].result, ZORVANE_OK) << directions[i].label;
    EXPECT_TRUE(received[i].bytes == sent[i])
        << directions[i].label << ": " << received[i].bytes.size() << " bytes came, not the ones sent";
  }
  std::this_thread::sleep_for(Millis(300));
  for (const Port* port : {&uart, &uartFar, &adapter, &adapterPeer}) {
    uint32_t toRead = 1;
    uint64_t dropped = 1;
    EXPECT_EQ(zorvane_waiting(*port, &toRead, nullptr), ZORVANE_OK);
    EXPECT_EQ(zorvane_dropped(*port, &dropped), ZORVANE_OK);
    EXPECT_EQ(toRead, 0u) << "bytes were added";
    EXPECT_EQ(dropped, 0u);
  }
}

// --- DTR and RTS, and the input lines ------------------------------------------

struct Levels {
  const char* label;
  bool dtr, rts;
};

const Levels kLevels[] = {
    {"DtrUpRtsUp", true, true},
    {"DtrUpRtsDown", true, false},
    {"DtrDownRtsUp", false, true},
    {"DtrDownRtsDown", false, false},
};

// The level of DTR (bit 0) or RTS (bit 1) as the UART's modem control
// register holds it, or as the adapter's last modem-control request set it
// (the lines it changes in the high byte); -1 when the request left it.
int TracedLevel(const RegisterTrace& trace, const Line& line, int bit) {
  if (!line.adapter) return (trace.Uart(kUartABase).mcr & bit) != 0;
  const int request = trace.Adapter().modemControl;
  if (request < 0 || (request & (bit << 8)) == 0) return -1;
  return (request & bit) != 0;
}

class PortObjectModemLines : public ::testing::TestWithParam<std::tuple<Line, Levels>> {};

// The levels set reach the UART's register or the adapter, and the driver
// reports them. A null-modem cable would show this side's DTR to the far
// side as DSR and DCD, and its RTS as CTS; QEMU carries none of them, so the
// far side, like this one, sees CTS, DSR and DCD up whatever the levels.
TEST_P(PortObjectModemLines, LevelsReachTheDriverAndTheFarSideSeesWhatQemuGives) {
  const auto& [line, levels] = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  const QueryFd query(line.device);
  Port near(line.device, Format(9600));
  Port far(FarEndOf(line), Format(9600));
  ASSERT_EQ(near.Opened(), ZORVANE_OK) << near.Error();
  ASSERT_EQ(far.Opened(), ZORVANE_OK) << far.Error();
  // The open raises both.
  EXPECT_EQ(DriverModemBits(query.fd) & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS)
      << "TIOCMGET just after the open (TIOCM_DTR 0x2, TIOCM_RTS 0x4)";
  // From the opposite levels, so each line has to move.
  ASSERT_EQ(zorvane_set_dtr(near, !levels.dtr), ZORVANE_OK) << zorvane_last_error();
  ASSERT_EQ(zorvane_set_rts(near, !levels.rts), ZORVANE_OK) << zorvane_last_error();

  trace.Mark();
  EXPECT_EQ(zorvane_set_dtr(near, levels.dtr), ZORVANE_OK) << zorvane_last_error();
  trace.Catch();
  EXPECT_EQ(TracedLevel(trace, line, 0x01), levels.dtr ? 1 : 0) << "DTR as the device was asked for it";
  EXPECT_EQ(zorvane_set_rts(near, levels.rts), ZORVANE_OK) << zorvane_last_error();
  trace.Catch();
  EXPECT_EQ(TracedLevel(trace, line, 0x02), levels.rts ? 1 : 0) << "RTS as the device was asked for it";
  if (!line.adapter) {
    EXPECT_EQ(TracedLevel(trace, line, 0x01), levels.dtr ? 1 : 0) << "RTS moved DTR";
  }
  const int expected = (levels.dtr ? TIOCM_DTR : 0) | (levels.rts ? TIOCM_RTS : 0);
  EXPECT_EQ(DriverModemBits(query.fd) & (TIOCM_DTR | TIOCM_RTS), expected)
      << "TIOCMGET (TIOCM_DTR 0x2, TIOCM_RTS 0x4)";

  uint32_t nearLines = 0;
  uint32_t farLines = 0;
  ASSERT_EQ(zorvane_modem_lines(near, &nearLines), ZORVANE_OK) << zorvane_last_error();
  ASSERT_EQ(zorvane_modem_lines(far, &farLines), ZORVANE_OK) << zorvane_last_error();
  EXPECT_EQ(farLines, kLinesQemuShows) << "the far side's lines, 0x" << std::hex << farLines;
  EXPECT_EQ(nearLines, kLinesQemuShows) << "this side's lines, 0x" << std::hex << nearLines;
}

INSTANTIATE_TEST_SUITE_P(LinesAndLevels, PortObjectModemLines,
                         ::testing::Combine(::testing::Values(kUartLine, kAdapterLine), ::testing::ValuesIn(kLevels)),
                         [](const auto& info) {
                           return LineName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).label;
                         });

// --- flow control ------------------------------------------------------------------

struct FlowChange {
  const char* label;
  uint8_t opened;   // the flow control of the open
  uint8_t changed;  // then set with zorvane_set_format
};

const FlowChange kFlowChanges[] = {
    {"RtsCtsThenXonXoff", ZORVANE_FLOW_RTS_CTS, ZORVANE_FLOW_XON_XOFF},
    {"XonXoffThenNone", ZORVANE_FLOW_XON_XOFF, ZORVANE_FLOW_NONE},
    {"NoneThenRtsCts", ZORVANE_FLOW_NONE, ZORVANE_FLOW_RTS_CTS},
};

// What the driver holds for `flow`: CRTSCTS, or IXON and IXOFF; and on the
// adapter the handshake ftdi_sio asked of it (0 none, 1 RTS/CTS, 4 XON/XOFF
// with DC1 and DC3).
void ExpectDriverFlow(int fd, const Line& line, uint8_t flow) {
  EXPECT_EQ((DriverControlFlags(fd) & CRTSCTS) != 0, flow == ZORVANE_FLOW_RTS_CTS) << "CRTSCTS";
  EXPECT_EQ(DriverInputFlags(fd) & (IXON | IXOFF), flow == ZORVANE_FLOW_XON_XOFF ? IXON | IXOFF : 0u)
      << "IXON, IXOFF";
  if (!line.adapter) return;
  const AdapterRequests asked = RegisterTrace::Get().Adapter();
  static const int kHandshake[] = {0, 1, 4};
  EXPECT_EQ(asked.flowControl, kHandshake[flow]) << "the adapter's handshake";
  if (flow == ZORVANE_FLOW_XON_XOFF) {
    EXPECT_EQ(asked.xon, 0x11);
    EXPECT_EQ(asked.xoff, 0x13);
  }
}

class PortObjectFlowControl : public ::testing::TestWithParam<std::tuple<Line, FlowChange>> {};

// QEMU keeps CTS up and passes XON and XOFF as bytes, so data goes under
// each flow control; RTS is the driver's under RTS/CTS.
TEST_P(PortObjectFlowControl, TheDriverTakesItAtOpenAndAtAChangeAndDataGoes) {
  const auto& [line, change] = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  const QueryFd query(line.device);
  Port far(FarEndOf(line), k115200);
  ASSERT_EQ(far.Opened(), ZORVANE_OK) << far.Error();
  Port near;
  for (const uint8_t flow : {change.opened, change.changed}) {
    SCOPED_TRACE(flow == change.opened ? "at the open" : "after zorvane_set_format");
    const zorvane_format format = Format(115200, flow);
    trace.Mark();
    if (flow == change.opened) {
      ASSERT_EQ(near.Open(line.device, format), ZORVANE_OK) << near.Error();
    } else {
      ASSERT_EQ(zorvane_set_format(near, &format), ZORVANE_OK) << zorvane_last_error();
    }
    trace.Catch();
    ExpectDriverFlow(query.fd, line, flow);
    zorvane_format now{};
    ASSERT_EQ(zorvane_get_format(near, &now), ZORVANE_OK);
    EXPECT_EQ(now.flow_control, flow);
    if (flow == ZORVANE_FLOW_RTS_CTS) {
      EXPECT_NE(DriverModemBits(query.fd) & TIOCM_RTS, 0) << "RTS is down under RTS/CTS with CTS up";
      EXPECT_EQ(zorvane_set_rts(near, 0), ZORVANE_E_SETTING_REFUSED);
    }
    ExpectExchange(near, far, "FLOW?\n", "FLOWING\n");
  }
}

INSTANTIATE_TEST_SUITE_P(LinesAndChanges, PortObjectFlowControl,
                         ::testing::Combine(::testing::Values(kUartLine, kAdapterLine),
                                            ::testing::ValuesIn(kFlowChanges)),
                         [](const auto& info) {
                           return LineName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).label;
                         });

std::string RandomBytes(std::size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// The 8250 driver stops its transmitter at an XOFF from the far end (the
// line discipline takes the XOFF out of the data): a write then fills the
// driver's queue and ends at its limit having given part of its bytes; the
// XON lets the rest go, every byte in order. (ftdi_sio leaves XON/XOFF to
// the adapter's chip, which QEMU's adapter does not model.)
TEST(PortObjectXonXoff, XoffFromTheFarEndHoldsAWriteOnTheUartAndXonLetsTheRestGo) {
  Port near(kUartA, Format(115200, ZORVANE_FLOW_XON_XOFF));
  Port far(kUartB, k115200);
  ASSERT_EQ(near.Opened(), ZORVANE_OK) << near.Error();
  ASSERT_EQ(far.Opened(), ZORVANE_OK) << far.Error();
  Collector collected(far);
  ASSERT_EQ(Write(far, "\x13"), ZORVANE_OK);

  const std::string bytes = RandomBytes(64 * 1024, 7);
  uint32_t written = 0;
  EXPECT_EQ(zorvane_write(near, bytes.data(), static_cast<uint32_t>(bytes.size()), 3000, &written),
            ZORVANE_E_TIMEOUT);
  EXPECT_LT(written, bytes.size());
  // Held: nothing more goes out, the driver keeps what it took.
  const std::size_t arrived = collected.Size();
  std::this_thread::sleep_for(Millis(500));
  EXPECT_EQ(collected.Size(), arrived) << "bytes went out during the XOFF";
  uint32_t toRead = 1;
  uint32_t toSend = 0;
  ASSERT_EQ(zorvane_waiting(near, &toRead, &toSend), ZORVANE_OK);
  EXPECT_GT(toSend, 0u) << "the driver holds no bytes";
  EXPECT_EQ(toRead, 0u) << "the XOFF reached the stream";
  std::printf("xoff: the write gave %u of %zu bytes by its limit, the driver held %u\n", written, bytes.size(),
              toSend);

  ASSERT_EQ(Write(far, "\x11"), ZORVANE_OK);
  uint32_t rest = 0;
  EXPECT_EQ(zorvane_write(near, bytes.data() + written, static_cast<uint32_t>(bytes.size() - written), 30000, &rest),
            ZORVANE_OK)
      << zorvane_last_error();
  EXPECT_EQ(written + rest, bytes.size());
  EXPECT_EQ(zorvane_drain(near, 30000), ZORVANE_OK);
  EXPECT_TRUE(WaitUntil([&] { return collected.Size() >= bytes.size(); }, Millis(30000)));
  const std::string got = collected.Finish();
  EXPECT_TRUE(got == bytes) << got.size() << " bytes came, not the ones written";
}

// Under XON/XOFF a reader that comes late loses nothing: its full receive
// buffer leaves the bytes in the driver, whose line discipline sends XOFF
// when its own queue fills, and the far end's driver stops its transmitter
// until the reads make room. Text only: XON and XOFF are not data here.
TEST(PortObjectXonXoff, ALateReaderWithASmallBufferLosesNothingOnTheUart) {
  Port sender(kUartA, Format(115200, ZORVANE_FLOW_XON_XOFF));
  Port reader;
  ASSERT_EQ(reader.Open(kUartB, Format(115200, ZORVANE_FLOW_XON_XOFF), 1024), ZORVANE_OK) << reader.Error();
  ASSERT_EQ(sender.Opened(), ZORVANE_OK) << sender.Error();
  std::string text(256 * 1024, ' ');
  std::mt19937 random(11);
  for (char& byte : text) byte = static_cast<char>(0x20 + random() % 0x5F);
  int32_t sent = 1;
  std::thread writer([&] { sent = Write(sender, text, 120000); });
  std::this_thread::sleep_for(Millis(1000));
  const Received got = Read(reader, text.size(), 120000);
  writer.join();
  EXPECT_EQ(sent, ZORVANE_OK) << zorvane_last_error();
  EXPECT_EQ(got.result, ZORVANE_OK);
  EXPECT_TRUE(got.bytes == text) << got.bytes.size() << " bytes came, not the ones written";
  uint64_t dropped = 1;
  ASSERT_EQ(zorvane_dropped(reader, &dropped), ZORVANE_OK);
  EXPECT_EQ(dropped, 0u);
}

// --- break -----------------------------------------------------------------------------

struct BreakCase {
  Line line;
  uint32_t ms;
};

const BreakCase kBreaks[] = {
    {kUartLine, 50},
    {kUartLine, 500},
    {kAdapterLine, 50},
    {kAdapterLine, 500},
};

class PortObjectBreak : public ::testing::TestWithParam<BreakCase> {};

// The 8250 driver sets bit 6 of the line control register for the break and
// clears it after; ftdi_sio asks the adapter for its data format with the
// break bit, then without. QEMU passes neither to the far end: the far end,
// a raw descriptor on which a break would read as a NUL, gets nothing, and
// bytes go both ways after it.
TEST_P(PortObjectBreak, HoldsTheLineForItsLengthAndTheLineWorksAfter) {
  const BreakCase& c = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  Peer far(FarEndOf(c.line), 115200);
  ASSERT_TRUE(far.ok());
  Port near(c.line.device, k115200);
  ASSERT_EQ(near.Opened(), ZORVANE_OK) << near.Error();
  far.Discard();

  trace.Mark();
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_send_break(near, c.ms), ZORVANE_OK) << zorvane_last_error();
  const double tookMs = SecondsSince(start) * 1000;
  EXPECT_GE(tookMs, c.ms * 0.95);
  EXPECT_LT(tookMs, c.ms + 2000.0);
  trace.Catch();
  if (c.line.adapter) {
    EXPECT_GE(trace.AdapterSinceMark().breaks, 1) << "the adapter was not asked for a break";
    EXPECT_FALSE(trace.Adapter().breakOn) << "the break was not ended";
    EXPECT_EQ(trace.Adapter().dataBits, 8);
    EXPECT_EQ(trace.Adapter().parity, 'N');
  } else {
    EXPECT_GE(trace.UartWritesSinceMark(kUartABase).breaks, 1) << "no line control write set the break";
    const int lcr = trace.Uart(kUartABase).lcr;
    EXPECT_EQ(lcr & 0x40, 0) << "the break was not ended: LCR 0x" << std::hex << lcr;
    EXPECT_EQ(lcr & 0x0F, 0x03) << "8N1 was lost: LCR 0x" << std::hex << lcr;
  }
  EXPECT_EQ(far.ReceiveFor(Millis(300)), "") << "the far end got the break as bytes";

  ASSERT_EQ(Write(near, "AFTER BREAK\n"), ZORVANE_OK);
  EXPECT_EQ(far.Receive(12, Millis(5000)), "AFTER BREAK\n");
  far.Send("STILL HERE\n");
  EXPECT_EQ(ReadLine(near), "STILL HERE\n");
}

INSTANTIATE_TEST_SUITE_P(LinesAndLengths, PortObjectBreak, ::testing::ValuesIn(kBreaks),
                         [](const auto& info) {
                           return LineName(info.param.line) + "_" + std::to_string(info.param.ms) + "ms";
                         });

// --- a rate the driver cannot do -----------------------------------------------------

struct RefusedRate {
  Line line;
  uint32_t working;  // a rate the driver takes
  uint32_t refused;  // one it cannot do, and says nothing about
};

// The 8250 driver keeps its old rate above 115200; ftdi_sio falls back to
// 9600 above what its chip does.
const RefusedRate kRefusedRates[] = {
    {kUartLine, 19200, 230400},
    {kAdapterLine, 19200, 4000000},
};

class PortObjectRefusedRate : public ::testing::TestWithParam<RefusedRate> {};

TEST_P(PortObjectRefusedRate, IsRefusedAndThePortGoesOnAtItsRate) {
  const RefusedRate& r = GetParam();
  RegisterTrace& trace = RegisterTrace::Get();
  Port far(FarEndOf(r.line), Format(r.working));
  ASSERT_EQ(far.Opened(), ZORVANE_OK) << far.Error();
  const zorvane_format refused = Format(r.refused);
  {
    Port refusedOpen;
    EXPECT_EQ(refusedOpen.Open(r.line.device, refused), ZORVANE_E_SETTING_REFUSED) << refusedOpen.Error();
  }
  const QueryFd query(r.line.device);
  Port near(r.line.device, Format(r.working));
  ASSERT_EQ(near.Opened(), ZORVANE_OK) << "the refused open kept the device: " << near.Error();

  trace.Mark();
  EXPECT_EQ(zorvane_set_format(near, &refused), ZORVANE_E_SETTING_REFUSED);
  EXPECT_STRNE(zorvane_last_error(), "");
  trace.Catch();
  EXPECT_EQ(DriverSpeed(query.fd), r.working);
  if (r.line.adapter) {
    EXPECT_NEAR(trace.Adapter().baud, static_cast<double>(r.working), r.working * 0.02);
  } else {
    EXPECT_EQ(trace.Uart(kUartABase).divisor, static_cast<int>(115200 / r.working));
  }
  zorvane_format now{};
  ASSERT_EQ(zorvane_get_format(near, &now), ZORVANE_OK);
  EXPECT_EQ(now.baud_rate, r.working);
  ExpectExchange(near, far, "MEAS?\n", "1.25\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, PortObjectRefusedRate, ::testing::ValuesIn(kRefusedRates),
                         [](const auto& info) { return LineName(info.param.line); });

// --- the adapter unplugged while the UART goes on --------------------------------------

class PortObjectUnplug : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitUntil([] { return Exists(kAdapter); }, Millis(30000))) << "no adapter";
  }
  void TearDown() override {
    // The next case finds an adapter again.
    if (!Exists(kAdapter)) {
      AskHost("plug");
      WaitUntil([] { return Exists(kAdapter); }, Millis(30000));
    }
  }
};

// The UART's far end answers every line with "R:" and the line; its host
// sends commands and checks each reply, until stopped.
class UartTraffic {
 public:
  UartTraffic(zorvane_handle host, zorvane_handle device)
      : device_([device](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::array<char, 64> line{};
            uint32_t count = 0;
            if (zorvane_read_until(device, "\n", 1, line.data(), line.size(), 100, &count) == ZORVANE_OK) {
              const std::string reply = "R:" + std::string(line.data(), count);
              uint32_t written = 0;
              zorvane_write(device, reply.data(), static_cast<uint32_t>(reply.size()), 5000, &written);
            }
          }
        }),
        host_([this, host](std::stop_token stop) {
          for (int trip = 0; !stop.stop_requested(); ++trip) {
            const std::string command = "C" + std::to_string(trip) + "\n";
            uint32_t written = 0;
            std::array<char, 64> reply{};
            uint32_t count = 0;
            const int32_t wrote = zorvane_write(host, command.data(), static_cast<uint32_t>(command.size()), 5000,
                                                &written);
            const int32_t read = zorvane_read_until(host, "\n", 1, reply.data(), reply.size(), 5000, &count);
            if (wrote == ZORVANE_OK && read == ZORVANE_OK && std::string(reply.data(), count) == "R:" + command) {
              ++trips_;
            } else if (failures_++ == 0) {
              std::lock_guard lock(mutex_);
              firstFailure_ = "trip " + std::to_string(trip) + ": write " + zorvane_result_name(wrote) + ", read " +
                              zorvane_result_name(read) + ", \"" + std::string(reply.data(), count) + "\"";
            }
          }
        }) {}
  int Trips() const { return trips_.load(); }
  int Failures() const { return failures_.load(); }
  std::string Stop() {
    host_.request_stop();
    host_.join();
    device_.request_stop();
    device_.join();
    std::lock_guard lock(mutex_);
    return firstFailure_;
  }

 private:
  std::atomic<int> trips_{0};
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::string firstFailure_;
  std::jthread device_;
  std::jthread host_;
};

TEST_F(PortObjectUnplug, TheAdapterIsGoneAndClosesTheUartGoesOnAndANewAdapterOpens) {
  const std::string adapterFar = AdapterPeerPath();
  ASSERT_FALSE(adapterFar.empty()) << "no far end for the adapter";
  Port uart(kUartA, k115200);
  Port uartFar(kUartB, k115200);
  Port adapter(kAdapter, k115200);
  Port adapterPeer(adapterFar, k115200);
  for (const Port* port : {&uart, &uartFar, &adapter, &adapterPeer}) {
    ASSERT_EQ(port->Opened(), ZORVANE_OK) << port->Error();
  }
  UartTraffic traffic(uart, uartFar);
  ASSERT_TRUE(WaitUntil([&] { return traffic.Trips() >= 10; }, Millis(20000))) << "the UART does not answer";

  // A read waiting on the adapter, with a limit far past the unplug.
  std::atomic<bool> readEnded{false};
  Received read{ZORVANE_OK, ""};
  Clock::time_point readEnd{};
  std::jthread reader([&] {
    read = Read(adapter, 64, 60000);
    readEnd = Clock::now();
    readEnded = true;
  });
  std::this_thread::sleep_for(Millis(300));
  ASSERT_FALSE(readEnded.load()) << zorvane_result_name(read.result);

  const int tripsAtUnplug = traffic.Trips();
  const auto unplugged = Clock::now();
  ASSERT_TRUE(AskHost("unplug"));
  EXPECT_TRUE(WaitUntil([] { return !Exists(kAdapter); }, Millis(20000))) << "still plugged";
  const double nodeGone = SecondsSince(unplugged);
  // Promptly: by the time the driver removed the tty, give or take the
  // guest's scheduling under TCG.
  EXPECT_TRUE(WaitUntil([&] { return readEnded.load(); }, Millis(5000)))
      << "the read still waits " << SecondsSince(unplugged) << " s after the unplug";
  reader.join();
  EXPECT_EQ(read.result, ZORVANE_E_DEVICE_GONE) << zorvane_result_name(read.result);
  EXPECT_EQ(read.bytes, "");
  std::printf("unplug: the read ended %.2f s after the request, the tty went after %.2f s\n",
              std::chrono::duration<double>(readEnd - unplugged).count(), nodeGone);

  // Every later call on the adapter but close says it is gone.
  const zorvane_handle gone = adapter;
  const zorvane_format format = Format(9600);
  const std::pair<const char*, std::function<int32_t()>> later[] = {
      {"write", [&] { return Write(gone, "x", 1000); }},
      {"read", [&] { return Read(gone, 1, 1000).result; }},
      {"read_until",
       [&] {
         char byte;
         return zorvane_read_until(gone, "\n", 1, &byte, 1, 1000, nullptr);
       }},
      {"modem_lines",
       [&] {
         uint32_t lines = 0;
         return zorvane_modem_lines(gone, &lines);
       }},
      {"set_dtr", [&] { return zorvane_set_dtr(gone, 0); }},
      {"set_rts", [&] { return zorvane_set_rts(gone, 0); }},
      {"send_break", [&] { return zorvane_send_break(gone, 10); }},
      {"set_format", [&] { return zorvane_set_format(gone, &format); }},
      {"discard", [&] { return zorvane_discard(gone, ZORVANE_DISCARD_INPUT | ZORVANE_DISCARD_OUTPUT); }},
      {"drain", [&] { return zorvane_drain(gone, 1000); }},
      {"waiting",
       [&] {
         uint32_t toRead = 0;
         return zorvane_waiting(gone, &toRead, nullptr);
       }},
      {"dropped",
       [&] {
         uint64_t dropped = 0;
         return zorvane_dropped(gone, &dropped);
       }},
      {"get_format",
       [&] {
         zorvane_format now{};
         return zorvane_get_format(gone, &now);
       }},
  };
  for (const auto& [what, call] : later) {
    EXPECT_EQ(call(), ZORVANE_E_DEVICE_GONE) << what << ": " << zorvane_last_error();
  }
  const std::array<zorvane_handle, 2> both{uart, gone};
  std::array<uint8_t, 2> ready{};
  EXPECT_EQ(zorvane_wait_any(both.data(), 2, 0, ready.data()), ZORVANE_OK);
  EXPECT_EQ(ready[1], 1) << "wait_any does not report the adapter gone";
  const auto closing = Clock::now();
  EXPECT_EQ(adapter.Close(), ZORVANE_OK);
  EXPECT_LT(SecondsSince(closing), 2.5 + 1.5) << "close took longer than its bound";
  EXPECT_EQ(Write(gone, "x", 0), ZORVANE_E_INVALID_HANDLE);
  EXPECT_TRUE(WaitUntil([&] { return traffic.Trips() >= tripsAtUnplug + 10; }, Millis(20000)))
      << "the UART stopped at the unplug";

  // Plugged in again: a new open of the adapter works and exchanges.
  ASSERT_TRUE(AskHost("plug"));
  ASSERT_TRUE(WaitUntil([] { return Exists(kAdapter); }, Millis(30000))) << "no new adapter";
  Port replugged;
  EXPECT_TRUE(WaitUntil([&] { return replugged.Open(kAdapter, k115200) == ZORVANE_OK; }, Millis(10000)))
      << replugged.Error();
  ASSERT_EQ(zorvane_discard(adapterPeer, ZORVANE_DISCARD_INPUT), ZORVANE_OK);
  ExpectExchange(replugged, adapterPeer, "*IDN?\n", "ZORVANE,REPLUGGED\n");

  const int tripsAtPlug = traffic.Trips();
  EXPECT_TRUE(WaitUntil([&] { return traffic.Trips() >= tripsAtPlug + 10; }, Millis(20000)));
  const std::string firstFailure = traffic.Stop();
  EXPECT_EQ(traffic.Failures(), 0) << firstFailure;
}

}  // namespace
}  // namespace zdrivers
