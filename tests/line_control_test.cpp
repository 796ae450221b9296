// SPDX-License-Identifier: MIT
// DTR/RTS control and the baud-rate change of the open port.
#include <termios.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <string>

#include "support/forwarding_platform.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using zorvane::State;
using LineFunction = zorvane::platform::LineFunction;

// One row ties an exported call to the code it must hand to the platform; the label becomes the
// test instance's name.
struct LineCall {
  const char* label;
  int32_t (*call)();
  LineFunction function;
};

const LineCall kLineCalls[] = {
    {"SetDtr", SetDtr, LineFunction::kSetDtr},
    {"ClearDtr", ClearDtr, LineFunction::kClearDtr},
    {"SetRts", SetRts, LineFunction::kSetRts},
    {"ClearRts", ClearRts, LineFunction::kClearRts},
};

// The tests of this suite run once per row of kLineCalls, so a row added there is checked both for
// failing on a pty and for succeeding with modem lines.
class LineControl : public PortTest, public ::testing::WithParamInterface<LineCall> {};

TEST_P(LineControl, FailsOnPtyAndWithNoPort) {
  EXPECT_EQ(GetParam().call(), 0) << "before the first open";
  ASSERT_TRUE(Open());
  EXPECT_EQ(GetParam().call(), 0) << "a pseudo-terminal has no modem lines";
  // The port is unaffected.
  EXPECT_EQ(SendAndRead(device_, "ok\n"), "ok\n");
  ASSERT_EQ(::Close(), 1);
  EXPECT_EQ(GetParam().call(), 0) << "after close";
}

// Modem lines that work, as on a real UART.
class ModemLinesPlatform : public ForwardingPlatform {
 public:
  // Answers true without forwarding, so the pseudo-terminal underneath gets no chance to refuse
  // the request.
  bool EscapeCommFunction(SerialPort&, LineFunction function) override {
    last_ = static_cast<uint32_t>(function);
    ++calls_;
    return true;
  }
  std::atomic<uint32_t> last_{0};
  std::atomic<int> calls_{0};
};

TEST_P(LineControl, SucceedsWhenDeviceHasModemLines) {
  ModemLinesPlatform lines;
  // Installed before Open() so that the open already goes through it; declared after the platform,
  // it is destroyed first.
  ScopedPlatform installed(lines);
  ASSERT_TRUE(Open());
  EXPECT_EQ(GetParam().call(), 1);
  // The count catches a repeated request, which the last code alone would hide.
  EXPECT_EQ(lines.calls_.load(), 1);
  EXPECT_EQ(lines.last_.load(), static_cast<uint32_t>(GetParam().function));
}

INSTANTIATE_TEST_SUITE_P(Calls, LineControl, ::testing::ValuesIn(kLineCalls),
                         [](const auto& info) { return std::string(info.param.label); });

// The TEST_F cases on this fixture run once and have no parameter, so they must not call
// GetParam().
class BaudChange : public PortTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BaudChange, PortRunsAtNewRateKeepingItsFormat) {
  // The last argument asks for two stop bits, which sets CSTOPB; a rate change that fell back to
  // one stop bit would clear it and show below.
  ASSERT_TRUE(Open(9600, 0, 8, 2));
  EXPECT_EQ(UpdateBaudrate(GetParam()), 1);

  // Terminal settings belong to the tty, not to a descriptor, so the test's own slave descriptor
  // shows what the library set.
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), GetParam());
  termios tio{};
  ASSERT_EQ(tcgetattr(device_.SlaveFd(), &tio), 0);
  EXPECT_NE(tio.c_cflag & CSTOPB, 0u) << "two stop bits were lost";
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
  {
    std::lock_guard lock(State().lifecycleLock);
    EXPECT_EQ(State().settings.baudRate, GetParam());
  }

  EXPECT_EQ(SendAndRead(device_, "ok\n"), "ok\n");
}

// 9600 repeats the rate of the open; 250000 and 31250 have no Bxxx constant in termios.
INSTANTIATE_TEST_SUITE_P(Rates, BaudChange, ::testing::Values(9600u, 115200u, 250000u, 31250u),
                         [](const auto& info) { return "Baud" + std::to_string(info.param); });

TEST_F(BaudChange, RefusedRateFailsAndStaysInSettings) {
  ASSERT_TRUE(Open(115200));
  EXPECT_EQ(UpdateBaudrate(0), 0);
  {
    std::lock_guard lock(State().lifecycleLock);
    // The settings now hold 0 while the line still runs at 115200, so after a refusal the two
    // differ until a later change succeeds.
    EXPECT_EQ(State().settings.baudRate, 0u);
  }
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), 115200u);
  EXPECT_TRUE(IsOpen());

  EXPECT_EQ(UpdateBaudrate(9600), 1);
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), 9600u);
}

TEST_F(BaudChange, NoOpenPortFails) {
  EXPECT_EQ(UpdateBaudrate(9600), 0);
  ASSERT_TRUE(Open(115200));
  ASSERT_EQ(::Close(), 1);
  EXPECT_EQ(UpdateBaudrate(9600), 0);
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), 115200u);
}

// A baud change writes every setting again; DTR and RTS stay where the
// caller put them, and a new open starts with both low again.
class RecordingModemLinesPlatform : public ModemLinesPlatform {
 public:
  // Records the state before forwarding it, so a state the device refuses is recorded too. The
  // lock is released before the forwarded call.
  bool SetCommState(SerialPort& port, const CommState& state) override {
    {
      std::lock_guard lock(lock_);
      last_state_ = state;
    }
    return ForwardingPlatform::SetCommState(port, state);
  }
  // Both modes are copied under one lock, so the pair comes from a single SetCommState call.
  std::pair<int, int> LastLineModes() {
    std::lock_guard lock(lock_);
    return {last_state_.dtrControl, last_state_.rtsControl};
  }

 private:
  std::mutex lock_;
  CommState last_state_{};
};

TEST_F(BaudChange, KeepsTheModemLinesWhereTheCallerPutThem) {
  RecordingModemLinesPlatform lines;
  ScopedPlatform installed(lines);
  ASSERT_TRUE(Open(9600));
  EXPECT_EQ(lines.LastLineModes(), std::make_pair(0, 0)) << "an open starts with both lines low";

  ASSERT_EQ(SetDtr(), 1);
  ASSERT_EQ(SetRts(), 1);
  // The pair shows only what SetCommState carried, so the rate change is what makes the levels set
  // above visible: (0, 0) becomes (1, 1), and (0, 1) once DTR is cleared.
  ASSERT_EQ(UpdateBaudrate(19200), 1);
  EXPECT_EQ(lines.LastLineModes(), std::make_pair(1, 1));

  ASSERT_EQ(ClearDtr(), 1);
  ASSERT_EQ(UpdateBaudrate(38400), 1);
  EXPECT_EQ(lines.LastLineModes(), std::make_pair(0, 1));

  // RTS is still high at this close, so the 0 expected for it after the new open proves a reset.
  ASSERT_EQ(::Close(), 1);
  ASSERT_TRUE(Open(9600));
  EXPECT_EQ(lines.LastLineModes(), std::make_pair(0, 0)) << "the levels outlived the port";
}

}  // namespace
}  // namespace ztest
