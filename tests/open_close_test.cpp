// SPDX-License-Identifier: MIT
// Opening the port (names, refusals, exclusivity, the settings the system
// ends up with) and closing it (idle, under a waiting read, repeatedly, and
// with a worker held beyond the bounded wait).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/forwarding_platform.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using zorvane::State;

// A temporary directory that is the process's working directory while the
// object lives.
class ScopedTempCwd {
 public:
  ScopedTempCwd() {
    char tmpl[] = "/tmp/zorvane-cwd-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made != nullptr) dir_ = made;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) old_ = cwd;
    if (!dir_.empty() && chdir(dir_.c_str()) != 0) dir_.clear();
  }
  ~ScopedTempCwd() {
    if (!old_.empty()) (void)chdir(old_.c_str());
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  ScopedTempCwd(const ScopedTempCwd&) = delete;
  ScopedTempCwd& operator=(const ScopedTempCwd&) = delete;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_;
};

TEST(OpenRS232, NullNameFails) {
  EXPECT_EQ(OpenRS232(nullptr, 9600, 0, 8, 0), 0);
  EXPECT_EQ(State().openFlag.load(), 0);
}

// Names that exist but are not serial devices, or do not exist at all.
struct NotAPortCase {
  const char* label;
  std::string (*makePath)(const std::string& scratch);
};

class OpenNotAPort : public ::testing::TestWithParam<NotAPortCase> {};

TEST_P(OpenNotAPort, FailsAndLeavesNothingOpen) {
  ScopedTempCwd scratch;
  ASSERT_FALSE(scratch.Dir().empty());
  std::string path = GetParam().makePath(scratch.Dir());
  int fds = CountOpenFds();
  int threads = CountThreads();

  EXPECT_EQ(OpenRS232(path.c_str(), 9600, 0, 8, 0), 0);
  EXPECT_EQ(State().openFlag.load(), 0);
  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenNotAPort,
    ::testing::Values(
        NotAPortCase{"Missing", [](const std::string& d) { return d + "/no-such-port"; }},
        NotAPortCase{"Directory", [](const std::string& d) { return d; }},
        NotAPortCase{"RegularFile",
                     [](const std::string& d) {
                       std::string path = d + "/plain-file";
                       int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
                       if (fd >= 0) ::close(fd);
                       return path;
                     }},
        NotAPortCase{"DevNull", [](const std::string&) { return std::string("/dev/null"); }}),
    [](const auto& info) { return std::string(info.param.label); });

class OpenTest : public PortTest {};

TEST_F(OpenTest, SecondOpenWhileOpenKeepsPortAndSettings) {
  ASSERT_TRUE(Open(115200, 0, 8, 0));

  EXPECT_EQ(OpenRS232(device_.SlavePath().c_str(), 9600, 2, 7, 2), 1);
  EXPECT_EQ(OpenRS232("/no/such/port", 31250, 1, 6, 0), 1);

  {
    std::lock_guard lock(State().lifecycleLock);
    EXPECT_EQ(State().settings.baudRate, 115200u);
    EXPECT_EQ(State().settings.parity, 0);
    EXPECT_EQ(State().settings.byteSize, 8);
    EXPECT_EQ(State().settings.stopBits, 0);
  }
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), 115200u);
  termios tio{};
  ASSERT_EQ(tcgetattr(device_.SlaveFd(), &tio), 0);
  EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);

  // Still the same, working port.
  EXPECT_EQ(WriteRS232("still here"), 1);
  EXPECT_EQ(device_.Receive(10, Millis(3000)), "still here");
}

TEST_F(OpenTest, DeviceHeldByLibraryCannotBeLockedByAnotherOpener) {
  ASSERT_TRUE(Open());

  int other = ::open(device_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (other >= 0) {
    int locked = flock(other, LOCK_EX | LOCK_NB);
    int error = errno;
    EXPECT_NE(locked, 0) << "a second opener got the device";
    EXPECT_EQ(error, EWOULDBLOCK);
    ::close(other);
  }

  // Close gives the device up.
  ASSERT_EQ(::Close(), 1);
  other = ::open(device_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(OpenTest, DeviceLockedByAnotherOpenerIsRefused) {
  ASSERT_EQ(flock(device_.SlaveFd(), LOCK_EX | LOCK_NB), 0);
  int fds = CountOpenFds();
  int threads = CountThreads();

  EXPECT_EQ(OpenRS232(device_.SlavePath().c_str(), 9600, 0, 8, 0), 0);
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(FdsBackTo(fds));
  EXPECT_TRUE(ThreadsBackTo(threads));

  ASSERT_EQ(flock(device_.SlaveFd(), LOCK_UN), 0);
  EXPECT_TRUE(Open());
}

struct RefusedFormat {
  const char* label;
  uint32_t baud;
  uint8_t parity;
  uint8_t byteSize;
  uint8_t stopBits;
};

class OpenRefused : public PortTest, public ::testing::WithParamInterface<RefusedFormat> {};

TEST_P(OpenRefused, FailsWithNothingLeftOpen) {
  const RefusedFormat& f = GetParam();
  int fds = CountOpenFds();
  int threads = CountThreads();

  EXPECT_EQ(OpenRS232(device_.SlavePath().c_str(), f.baud, f.parity, f.byteSize, f.stopBits), 0);
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";

  // The failed attempt kept no hold on the device.
  EXPECT_TRUE(Open(9600, 0, 8, 0));
}

INSTANTIATE_TEST_SUITE_P(Formats, OpenRefused,
                         ::testing::Values(RefusedFormat{"OneAndAHalfStopBits", 9600, 0, 8, 1},
                                           RefusedFormat{"ByteSize9", 9600, 0, 9, 0},
                                           RefusedFormat{"ByteSize4", 9600, 0, 4, 0},
                                           RefusedFormat{"Parity7", 9600, 7, 8, 0},
                                           RefusedFormat{"StopBits3", 9600, 0, 8, 3},
                                           RefusedFormat{"Baud0", 0, 0, 8, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(OpenTest, NameThatOpensOnlyWithPrefixOpensOnSecondAttempt) {
  ScopedTempCwd cwd;
  ASSERT_FALSE(cwd.Dir().empty());
  // On Linux the prefixed name is a relative path in the working directory.
  ASSERT_EQ(symlink(device_.SlavePath().c_str(), "\\\\.\\zorvane-port"), 0);

  ASSERT_EQ(OpenRS232("zorvane-port", 115200, 0, 8, 0), 1);
  EXPECT_TRUE(IsOpen());
  EXPECT_EQ(SendAndRead(device_, "via alias\n"), "via alias\n");
  ASSERT_EQ(::Close(), 1);

  EXPECT_EQ(OpenRS232("zorvane-other", 115200, 0, 8, 0), 0);
  EXPECT_FALSE(IsOpen());
}

TEST_F(OpenTest, AttemptResetsReceiveStateAndSettings) {
  ASSERT_TRUE(Open(115200, 0, 8, 0));
  device_.Send("left over");
  ASSERT_TRUE(WaitForReceived(9));
  ASSERT_EQ(::Close(), 1);
  {
    // Whatever the earlier port left in the record.
    auto& state = State();
    std::lock_guard lock(state.rxLock);
    state.receive.ArmWaitingRead({zorvane::WaitingReadRequest::Kind::kBothTerminators, 0, 'x', 'y'});
    state.receive.ArmPoll(9);
  }
  InjectRxText("left over");

  ASSERT_TRUE(Open(31250, 2, 7, 2));

  EXPECT_EQ(Terminator1(), 'G');
  EXPECT_EQ(Terminator2(), 'G');
  EXPECT_EQ(ExpectedLength(), 0u);
  EXPECT_EQ(ReceivedCount(), 0u);
  EXPECT_EQ(RxText(), "");
  std::lock_guard lock(State().lifecycleLock);
  const zorvane::PortSettings& s = State().settings;
  EXPECT_EQ(s.baudRate, 31250u);
  EXPECT_EQ(s.parity, 2);
  EXPECT_EQ(s.byteSize, 7);
  EXPECT_EQ(s.stopBits, 2);
  EXPECT_EQ(s.eventMask, 0x01F8u);
  EXPECT_EQ(s.eventChar, 0x0A);
  EXPECT_EQ(s.xonChar, 0x11);
  EXPECT_EQ(s.xoffChar, 0x13);
  EXPECT_EQ(s.xonLimit, 0);
  EXPECT_EQ(s.xoffLimit, 0);
  EXPECT_EQ(s.dtrControl, 0u);
  EXPECT_EQ(s.rtsControl, 0u);
  EXPECT_EQ(s.outxCtsFlow | s.outxDsrFlow | s.dsrSensitivity | s.outX | s.inX | s.txContinueOnXoff,
            0);
  EXPECT_EQ(s.timeouts.readIntervalTimeout, 0xFFFFFFFFu);
  EXPECT_EQ(s.timeouts.readTotalTimeoutMultiplier, 0xFFFFFFFFu);
  EXPECT_EQ(s.timeouts.readTotalTimeoutConstant, 0xFFFFFFFEu);
  EXPECT_EQ(s.timeouts.writeTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(s.timeouts.writeTotalTimeoutConstant, 0u);
}

// Records the line settings the core asks of the platform.
class CommStateRecorder : public ForwardingPlatform {
 public:
  bool SetCommState(SerialPort& port, const CommState& state) override {
    {
      std::lock_guard lock(lock_);
      requests_.push_back(state);
    }
    return ForwardingPlatform::SetCommState(port, state);
  }
  std::vector<CommState> Requests() const {
    std::lock_guard lock(lock_);
    return requests_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<CommState> requests_;
};

struct LineFormat {
  const char* label;
  uint32_t baud;
  uint8_t parity;
  uint8_t byteSize;
  uint8_t stopBits;
};

// How each format turns into terminal flags is checked on the translation
// itself (termios_settings_test); here, what reaches the system for a port.
class OpenFormat : public PortTest, public ::testing::WithParamInterface<LineFormat> {
 protected:
  void SetUp() override {
    // A terminal that checks, marks and strips what it receives.
    termios cooked{};
    ASSERT_EQ(tcgetattr(device_.SlaveFd(), &cooked), 0);
    cooked.c_iflag |= INPCK | PARMRK | BRKINT | ISTRIP | IMAXBEL | IXANY | IXON;
    cooked.c_iflag &= ~static_cast<tcflag_t>(IGNBRK);
    cooked.c_oflag |= OPOST;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ASSERT_EQ(tcsetattr(device_.SlaveFd(), TCSANOW, &cooked), 0);
  }

  // The core asks for the caller's format with parity generation and its
  // check on, no flow control and no modem-line handshake.
  void ExpectAsked(uint32_t baud) {
    const LineFormat& f = GetParam();
    const std::vector<zorvane::platform::CommState> requests = recorder_.Requests();
    ASSERT_FALSE(requests.empty());
    const zorvane::platform::CommState& asked = requests.back();
    EXPECT_EQ(asked.baudRate, baud);
    EXPECT_EQ(asked.parity, f.parity);
    EXPECT_EQ(asked.byteSize, f.byteSize);
    EXPECT_EQ(asked.stopBits, f.stopBits);
    EXPECT_TRUE(asked.parityCheck);
    EXPECT_EQ(asked.dtrControl, 0);
    EXPECT_EQ(asked.rtsControl, 0);
    EXPECT_FALSE(asked.outxCtsFlow || asked.outxDsrFlow || asked.dsrSensitivity || asked.outX ||
                 asked.inX || asked.txContinueOnXoff);
    EXPECT_EQ(asked.evtChar, 0);
    EXPECT_EQ(asked.xonChar, 0x11);
    EXPECT_EQ(asked.xoffChar, 0x13);
  }

  // The terminal holds raw settings at the rate and stop bits asked for.
  // Received bytes pass unchanged: no parity check (a byte with an error
  // would arrive as NUL), breaks ignored (else also NUL), nothing stripped,
  // translated or taken as flow control.
  void ExpectHeld(uint32_t baud) {
    KernelTermios held;
    ASSERT_TRUE(TerminalSettings(device_.MasterFd(), held));
    EXPECT_EQ(held.ospeed, baud) << "the terminal runs at another rate";
    EXPECT_EQ((held.cflag & CSTOPB) != 0, GetParam().stopBits == 2);
    EXPECT_EQ(held.cflag & CRTSCTS, 0u);
    EXPECT_EQ(held.cflag & (CLOCAL | CREAD), static_cast<uint32_t>(CLOCAL | CREAD));
    EXPECT_EQ(held.iflag & INPCK, 0u);
    EXPECT_NE(held.iflag & IGNBRK, 0u);
    EXPECT_EQ(held.iflag & (PARMRK | BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | IMAXBEL),
              0u);
    EXPECT_EQ(held.oflag & OPOST, 0u);
    EXPECT_EQ(held.lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  }

  CommStateRecorder recorder_;
  ScopedPlatform installed_{recorder_};
};

TEST_P(OpenFormat, SystemGetsCallersFormatAtOpenAndAfterBaudChange) {
  const LineFormat& f = GetParam();
  ASSERT_TRUE(Open(f.baud, f.parity, f.byteSize, f.stopBits));
  ExpectAsked(f.baud);
  ExpectHeld(f.baud);

  ASSERT_EQ(UpdateBaudrate(57600), 1);
  ExpectAsked(57600);
  ExpectHeld(57600);
}

INSTANTIATE_TEST_SUITE_P(Formats, OpenFormat,
                         ::testing::Values(LineFormat{"None8One", 9600, 0, 8, 0},
                                           LineFormat{"Odd7Two", 19200, 1, 7, 2},
                                           LineFormat{"Even7One", 115200, 2, 7, 0},
                                           LineFormat{"Mark8One", 31250, 3, 8, 0},
                                           LineFormat{"Space6Two", 250000, 4, 6, 2},
                                           LineFormat{"None5One", 4800, 0, 5, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(OpenTest, MakesTerminalRawWithoutFlowControl) {
  // Start from a cooked terminal with every translation and flow control on.
  termios cooked{};
  ASSERT_EQ(tcgetattr(device_.SlaveFd(), &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  cooked.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP | INPCK | PARMRK;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_cflag |= CRTSCTS;
  ASSERT_EQ(tcsetattr(device_.SlaveFd(), TCSANOW, &cooked), 0);

  ASSERT_TRUE(Open(115200));

  termios tio{};
  ASSERT_EQ(tcgetattr(device_.SlaveFd(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(tio.c_cflag & CREAD, 0u);

  // Control characters, CR and LF and bytes with the top bit set pass both
  // ways untouched (a terminal that marks errors doubles 0xFF), and nothing
  // is echoed to the device.
  const std::string in = "a\r\n\x11\x13\x03\x1a\xff\x80" "b";
  EXPECT_EQ(SendAndRead(device_, in), in);
  EXPECT_EQ(WriteRS232("x\ny\r"), 1);
  EXPECT_EQ(device_.ReceiveFor(Millis(300)), "x\ny\r");
}

// ---- Close ----

TEST(CloseTest, ClosedLibraryReturnsOneAndDoesNothing) {
  int fds = CountOpenFds();
  int threads = CountThreads();
  EXPECT_EQ(::Close(), 1);
  EXPECT_EQ(::Close(), 1);
  EXPECT_EQ(State().openFlag.load(), 0);
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_EQ(CountThreads(), threads);
}

class CloseOpenPort : public PortTest {};

TEST_F(CloseOpenPort, CloseOnAnotherThreadEndsWaitingRead) {
  ASSERT_TRUE(Open());
  std::thread closer([] {
    if (WaitUntilArmed(0, '\n', 0)) {
      std::this_thread::sleep_for(Millis(50));
      ::Close();
    }
  });

  auto start = Clock::now();
  std::string text = ReadCount(0, '\n', 10000);
  int64_t took = MsSince(start);
  closer.join();

  EXPECT_EQ(text, "error");
  EXPECT_LT(took, 5000);
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(ReadCount(0, '\n', 200), "error");
}

TEST_F(CloseOpenPort, RepeatedOpenExchangeCloseLeavesNothingBehind) {
  int fds = CountOpenFds();
  int threads = CountThreads();

  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(Open()) << "cycle " << i;
    ASSERT_EQ(SendAndRead(device_, "ping\n"), "ping\n") << "cycle " << i;
    ASSERT_EQ(WriteRS232("pong"), 1);
    ASSERT_EQ(device_.Receive(4, Millis(3000)), "pong") << "cycle " << i;
    ASSERT_EQ(::Close(), 1);
    ASSERT_FALSE(IsOpen()) << "cycle " << i;
  }

  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";
}

// A flush that outlasts Close's bounded wait, as a long block at a low rate
// does on a real line. Only the first flush is held.
class SlowFlushPlatform : public ForwardingPlatform {
 public:
  FlushResult Flush(SerialPort& port) override {
    if (!held_.exchange(true)) {
      entered_ = true;
      std::this_thread::sleep_for(Millis(3000));
      released_ = true;
    }
    return ForwardingPlatform::Flush(port);
  }
  std::atomic<bool> held_{false};
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
};

// A flush that outlasts Close's wait and ignores the discarded output, as no
// real driver here does: Close still ends bounded with the port released,
// and the worker ends as soon as the flush lets it go.
TEST_F(CloseOpenPort, CloseDuringFlushThatIgnoresTheAbortStillReleasesThePort) {
  const int threads = CountThreads();
  SlowFlushPlatform slow;
  ScopedPlatform installed(slow);
  ASSERT_TRUE(Open(9600));

  ASSERT_EQ(WriteRS232(std::string(4000, 'w')), 1);
  ASSERT_TRUE(WaitUntil([&] { return slow.entered_.load(); }));

  auto start = Clock::now();
  EXPECT_EQ(::Close(), 1);
  const int64_t took = MsSince(start);
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 4000);
  EXPECT_FALSE(IsOpen()) << "Close left the library open";
  EXPECT_FALSE(slow.released_.load());
  EXPECT_EQ(WriteRS232("closed"), 0) << "a write after Close was queued for the held worker";

  ASSERT_TRUE(WaitUntil([&] { return slow.released_.load(); }, Millis(5000)));
  EXPECT_TRUE(ThreadsBackTo(threads, Millis(3000))) << "the held worker did not end";
  device_.ReceiveFor(Millis(100));
  ASSERT_TRUE(Open(115200));
  EXPECT_EQ(WriteRS232("after"), 1);
  EXPECT_EQ(device_.Receive(5, Millis(3000)), "after");
}

// A device that takes nothing: the block cannot go out. After its 2000 ms
// Close discards what is not sent and releases the port; a new open starts
// afresh and receives again.
TEST_F(CloseOpenPort, CloseWhileABlockCannotGoOutDiscardsItAndReleasesThePort) {
  const int threads = CountThreads();
  ASSERT_TRUE(Open(9600));
  ASSERT_EQ(WriteRS232(std::string(100000, 'w')), 1);
  ASSERT_EQ(WriteRS232("queued behind"), 1);
  std::this_thread::sleep_for(Millis(500));

  auto start = Clock::now();
  EXPECT_EQ(::Close(), 1);
  const int64_t took = MsSince(start);
  EXPECT_GE(took, 1900) << "the block was cut short within the wait";
  EXPECT_LT(took, 4000);
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(ThreadsBackTo(threads));

  const std::string drained = device_.ReceiveFor(Millis(300));
  EXPECT_LT(drained.size(), 100000u) << "the discarded output went out";
  EXPECT_EQ(drained.find("queued"), std::string::npos) << "a text queued behind went out";
  ASSERT_TRUE(Open(115200));
  device_.Send("ok\n");
  EXPECT_EQ(ReadCount(0, '\n', 3000), "ok\n");
  ASSERT_EQ(WriteRS232("next"), 1);
  EXPECT_EQ(device_.Receive(4, Millis(3000)), "next");
}

// Output that left on the caller's thread and waits in the driver's queue,
// which no real line here can show (a pseudo-terminal has no output queue,
// and the guest's UARTs do not pace their output): the queue reports bytes
// until `drainsAfter` has passed, or until the output is discarded.
struct QueuedOutput {
  const char* label;
  int64_t drainsAfterMs;  // -1: never
};

class QueuedOutputPlatform : public ForwardingPlatform {
 public:
  explicit QueuedOutputPlatform(int64_t drainsAfterMs) : drainsAfterMs_(drainsAfterMs) {}
  uint32_t WriteNow(SerialPort& port, const void* data, uint32_t count) override {
    const uint32_t sent = sys().WriteNow(port, data, count);
    if (sent > 0) wroteAt_ = Clock::now().time_since_epoch().count();
    return sent;
  }
  uint32_t OutputQueued(SerialPort&) override {
    const Clock::time_point wrote{Clock::duration(wroteAt_.load())};
    const bool drained = drainsAfterMs_ >= 0 && Clock::now() - wrote >= Millis(drainsAfterMs_);
    return discarded_.load() || wroteAt_.load() == 0 || drained ? 0 : 64;
  }
  void AbortTransmit(SerialPort& port) override {
    discarded_ = true;
    ForwardingPlatform::AbortTransmit(port);
  }
  std::atomic<bool> discarded_{false};

 private:
  const int64_t drainsAfterMs_;
  std::atomic<Clock::rep> wroteAt_{0};
};

class CloseWithQueuedOutput : public PortTest, public ::testing::WithParamInterface<QueuedOutput> {};

// Close lets the output go for what is left of its wait and discards what
// is still queued then, so that releasing the port never waits on the
// driver (a UART's close would, for up to 30 s).
TEST_P(CloseWithQueuedOutput, GoesOutWithinTheWaitOrIsDiscarded) {
  QueuedOutputPlatform queued(GetParam().drainsAfterMs);
  ScopedPlatform installed(queued);
  ASSERT_TRUE(Open(9600));
  ASSERT_EQ(WriteRS232("RESET\r"), 1);
  ASSERT_EQ(device_.Receive(6, Millis(3000)), "RESET\r");

  const auto start = Clock::now();
  EXPECT_EQ(::Close(), 1);
  const int64_t took = MsSince(start);
  EXPECT_FALSE(IsOpen());
  if (GetParam().drainsAfterMs < 0) {
    EXPECT_TRUE(queued.discarded_.load()) << "output still queued after the wait was not discarded";
    EXPECT_GE(took, 1900) << "the output was cut short within the wait";
    EXPECT_LT(took, 3000);
  } else {
    EXPECT_FALSE(queued.discarded_.load()) << "output that went out within the wait was discarded";
    EXPECT_LT(took, 1900);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, CloseWithQueuedOutput,
                         ::testing::Values(QueuedOutput{"NeverDrains", -1}, QueuedOutput{"DrainsAfter300ms", 300}),
                         [](const auto& info) { return std::string(info.param.label); });

// Within Close's wait nothing is cut: a block the device takes goes out whole.
TEST_F(CloseOpenPort, BlockThatGoesOutWithinTheWaitIsSentWhole) {
  ASSERT_TRUE(Open(115200));
  const std::string block(100000, 'b');
  std::string received;
  std::jthread reader([&] { received = device_.Receive(block.size(), Millis(5000)); });
  ASSERT_EQ(WriteRS232(block), 1);
  EXPECT_EQ(::Close(), 1);
  reader.join();
  EXPECT_EQ(received.size(), block.size());
}

}  // namespace
}  // namespace ztest
