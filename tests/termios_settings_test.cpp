// SPDX-License-Identifier: MIT
// The translation between the platform's line settings and the kernel's
// terminal settings, as the pure function it is. What the kernel then holds
// for an open port is checked in open_close_test.
#include <asm/termbits.h>

#include <cstring>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/posix/termios_settings.h"

namespace ztest {
namespace {

using zorvane::platform::CommState;
using zorvane::platform::posix::FromTermios;
using zorvane::platform::posix::ToTermios;

// What a terminal may hold before the library takes it: cooked, checking,
// marking and stripping its input, with flow control, at a classic rate.
termios2 CookedTerminal() {
  termios2 t{};
  t.c_iflag = BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = B38400 | (B38400 << IBSHIFT) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
  t.c_lflag = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  t.c_ispeed = 38400;
  t.c_ospeed = 38400;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  return t;
}

// As the core asks: parity generation and its check together.
CommState Asked(uint32_t baud, uint8_t parity, uint8_t byteSize, uint8_t stopBits) {
  CommState state;
  state.baudRate = baud;
  state.parity = parity;
  state.byteSize = byteSize;
  state.stopBits = stopBits;
  state.parityCheck = true;
  state.xonChar = 0x11;
  state.xoffChar = 0x13;
  return state;
}

struct LineFormat {
  const char* label;
  uint32_t baud;
  uint8_t parity;
  uint8_t byteSize;
  uint8_t stopBits;
  tcflag_t size;        // CSIZE bits
  tcflag_t parityBits;  // PARENB, PARODD, CMSPAR
  tcflag_t speedCode;   // CBAUD bits
};

class Format : public ::testing::TestWithParam<LineFormat> {};

TEST_P(Format, BecomesRawTerminalSettingsAndReadsBackAsAsked) {
  const LineFormat& f = GetParam();
  termios2 t = CookedTerminal();
  ASSERT_TRUE(ToTermios(Asked(f.baud, f.parity, f.byteSize, f.stopBits), t));

  EXPECT_EQ(t.c_cflag & CSIZE, f.size);
  EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), f.parityBits);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, f.stopBits == 2);
  EXPECT_EQ(t.c_cflag & CBAUD, f.speedCode);
  EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << "the input speed is to follow the output speed";
  EXPECT_EQ(t.c_ospeed, f.baud);
  EXPECT_EQ(t.c_ispeed, f.baud);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);

  CommState back;
  FromTermios(t, back);
  EXPECT_EQ(back.baudRate, f.baud);
  EXPECT_EQ(back.parity, f.parity);
  EXPECT_EQ(back.byteSize, f.byteSize);
  EXPECT_EQ(back.stopBits, f.stopBits);
  EXPECT_FALSE(back.outX || back.inX || back.outxCtsFlow);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Format,
    ::testing::Values(LineFormat{"None8One", 9600, 0, 8, 0, CS8, 0, B9600},
                      LineFormat{"Odd7Two", 19200, 1, 7, 2, CS7, PARENB | PARODD, B19200},
                      LineFormat{"Even7One", 115200, 2, 7, 0, CS7, PARENB, B115200},
                      LineFormat{"Mark8One", 31250, 3, 8, 0, CS8, PARENB | PARODD | CMSPAR, BOTHER},
                      LineFormat{"Space6Two", 250000, 4, 6, 2, CS6, PARENB | CMSPAR, BOTHER},
                      LineFormat{"None5One", 4800, 0, 5, 0, CS5, 0, B4800},
                      LineFormat{"Even8OneAtFourMegabaud", 4000000, 2, 8, 0, CS8, PARENB, B4000000}),
    [](const auto& info) { return std::string(info.param.label); });

// Every received byte is to reach the host as it came, whatever the parity
// and whether the core asks for the check: with INPCK, Linux turns a byte
// with a parity or framing error into NUL (where Windows passes it), and a
// break is NUL unless ignored; the text would end there.
class InputFlags : public ::testing::TestWithParam<std::tuple<uint8_t, bool>> {};

TEST_P(InputFlags, PassEveryByteAsItCame) {
  const auto [parity, parityCheck] = GetParam();
  CommState asked = Asked(9600, parity, 8, 0);
  asked.parityCheck = parityCheck;
  termios2 t = CookedTerminal();
  ASSERT_TRUE(ToTermios(asked, t));

  EXPECT_EQ(t.c_iflag & INPCK, 0u) << "a byte with a parity or framing error would arrive as NUL";
  EXPECT_NE(t.c_iflag & IGNBRK, 0u) << "a break would arrive as NUL";
  EXPECT_EQ(t.c_iflag & (PARMRK | BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | IMAXBEL), 0u);
  EXPECT_EQ((t.c_cflag & PARENB) != 0, parity != 0) << "parity is still generated";

  // The check the core asked for with parity is reported back with it.
  CommState back;
  FromTermios(t, back);
  EXPECT_EQ(back.parity, parity);
  EXPECT_EQ(back.parityCheck, parity != 0);
}

std::string InputFlagsName(const ::testing::TestParamInfo<InputFlags::ParamType>& info) {
  static const char* const kParities[] = {"None", "Odd", "Even", "Mark", "Space"};
  return std::string(kParities[std::get<0>(info.param)]) + (std::get<1>(info.param) ? "Checked" : "Unchecked");
}

INSTANTIATE_TEST_SUITE_P(Parities, InputFlags,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2, 3, 4), ::testing::Bool()),
                         InputFlagsName);

struct FlowCase {
  const char* label;
  bool outX;
  bool inX;
  bool outxCtsFlow;
  uint8_t rtsControl;
  tcflag_t iflag;  // of IXON, IXOFF
  tcflag_t cflag;  // of CRTSCTS
};

class FlowControl : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowControl, IsOnOnlyAsAsked) {
  const FlowCase& c = GetParam();
  CommState asked = Asked(9600, 0, 8, 0);
  asked.outX = c.outX;
  asked.inX = c.inX;
  asked.outxCtsFlow = c.outxCtsFlow;
  asked.rtsControl = c.rtsControl;
  termios2 t = CookedTerminal();
  ASSERT_TRUE(ToTermios(asked, t));

  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflag);
  EXPECT_EQ(t.c_iflag & IXANY, 0u) << "any byte would restart output stopped by XOFF";
  EXPECT_EQ(t.c_cflag & CRTSCTS, c.cflag);

  CommState back;
  FromTermios(t, back);
  EXPECT_EQ(back.outX, (c.iflag & IXON) != 0);
  EXPECT_EQ(back.inX, (c.iflag & IXOFF) != 0);
  EXPECT_EQ(back.outxCtsFlow, c.cflag != 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlowControl,
                         ::testing::Values(FlowCase{"None", false, false, false, 0, 0, 0},
                                           FlowCase{"XonXoffOnOutput", true, false, false, 0, IXON, 0},
                                           FlowCase{"XonXoffOnInput", false, true, false, 0, IXOFF, 0},
                                           FlowCase{"CtsOnOutput", false, false, true, 0, 0, CRTSCTS},
                                           FlowCase{"RtsHandshake", false, false, false, 2, 0, CRTSCTS},
                                           FlowCase{"RtsEnabledOnly", false, false, false, 1, 0, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

struct RefusedCase {
  const char* label;
  uint32_t baud;
  uint8_t parity;
  uint8_t byteSize;
  uint8_t stopBits;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, LeavesTheSettingsAsTheyWere) {
  const RefusedCase& c = GetParam();
  const termios2 before = CookedTerminal();
  termios2 t = before;
  EXPECT_FALSE(ToTermios(Asked(c.baud, c.parity, c.byteSize, c.stopBits), t));
  EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, Refused,
                         ::testing::Values(RefusedCase{"Baud0", 0, 0, 8, 0},
                                           RefusedCase{"ByteSize4", 9600, 0, 4, 0},
                                           RefusedCase{"ByteSize9", 9600, 0, 9, 0},
                                           RefusedCase{"Parity5", 9600, 5, 8, 0},
                                           RefusedCase{"OneAndAHalfStopBits", 9600, 0, 8, 1},
                                           RefusedCase{"StopBits3", 9600, 0, 8, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ztest
