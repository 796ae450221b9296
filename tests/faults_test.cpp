// SPDX-License-Identifier: MIT
// Faults that no pseudo-terminal shows, injected through the platform: write
// errors (refused at once, failing on completion), refused configuration, and
// events or workers that cannot be created.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "port/port_lifecycle.h"
#include "support/forwarding_platform.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using zorvane::State;
using zorvane::platform::IoStatus;
using zorvane::platform::kErrorGenFailure;
using zorvane::platform::kErrorIoPending;
// The Windows code for an overlapped operation that has not finished yet.
// PendingAfterSignalPlatform returns it together with kPending.
constexpr uint32_t kErrorIoIncomplete = 996;

// One whole line as it must appear on stderr: the caption, a colon and a space, the text, and a
// newline. The write fault test checks the same caption and text separately in the recorded
// messages.
constexpr const char* kWriteErrorLine = "Zorvane Library Message: Write error\n";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Records the messages the library shows, and still shows them.
class MessageRecordingPlatform : public ForwardingPlatform {
 public:
  // The inner block releases the lock before forwarding, so a test thread polling Messages() is
  // not held up while the message is being shown.
  std::unique_ptr<Thread> ShowMessage(const char* text, const char* caption) override {
    {
      std::lock_guard lock(lock_);
      messages_.emplace_back(text, caption);
    }
    return ForwardingPlatform::ShowMessage(text, caption);
  }
  // Returns a copy made under the lock, so a test can look through it while another thread may
  // still add messages.
  std::vector<std::pair<std::string, std::string>> Messages() const {
    std::lock_guard lock(lock_);
    return messages_;
  }
  std::size_t MessageCount() const { return Messages().size(); }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

// The first write is refused by the system at once.
class RefusedWritePlatform : public MessageRecordingPlatform {
 public:
  IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data,
                      uint32_t count) override {
    // exchange returns the previous value: the first call sees false and fails without its data
    // reaching the port, and later calls see true and go through.
    if (!refused_.exchange(true)) return IoResult{IoStatus::kFailed, 0, kErrorGenFailure};
    return MessageRecordingPlatform::StartWrite(port, op, data, count);
  }
  std::atomic<bool> refused_{false};
};

// The first write starts, then completes with an error. Operations are
// wrapped so that a write the system finished at once can still be reported
// as pending and completed later with a failure.
class FailingCompletionPlatform : public MessageRecordingPlatform {
 public:
  // Handed to the library in place of the system's own operation. The overrides below cast back to
  // this type without a check, so an operation passed to them must come from this platform's
  // CreateIoOperation.
  class WrappedOp : public IoOperation {
   public:
    std::unique_ptr<IoOperation> inner;
    std::unique_ptr<Event> completed;  // stands in for `inner` while synthetic
    // Set while a write that has already finished is being reported as pending. Waits then go to
    // `completed`, and FetchResult and CancelIo leave `inner` alone.
    bool synthetic = false;
    // Makes the next FetchResult report a failure, whether its result is made up or comes from the
    // system.
    bool failing = false;
  };

  // The event is manual-reset, so its signal outlasts a wait and stays until FetchResult or
  // CancelIo resets it. If either part cannot be created the caller gets null, not a half-built
  // wrapper.
  std::unique_ptr<IoOperation> CreateIoOperation() override {
    auto op = std::make_unique<WrappedOp>();
    op->inner = sys().CreateIoOperation();
    op->completed = sys().CreateEvent(true);
    if (!op->inner || !op->completed) return nullptr;
    return op;
  }
  IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) override {
    auto& w = static_cast<WrappedOp&>(op);
    w.synthetic = false;
    return sys().StartRead(port, *w.inner, buffer, size);
  }
  IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data,
                      uint32_t count) override {
    auto& w = static_cast<WrappedOp&>(op);
    w.synthetic = false;
    // The data goes to the system before the fault is applied, so the device may receive the first
    // text even though the library is told that the write failed.
    IoResult result = sys().StartWrite(port, *w.inner, data, count);
    if (failed_.exchange(true)) return result;
    w.failing = true;
    // A write that is done at once leaves no later completion to fail. It is therefore reported as
    // pending with its event already signalled, so the next wait returns and FetchResult delivers
    // the error. A write that is really pending keeps its own completion, and only its result is
    // replaced.
    if (result.status == IoStatus::kDone) {
      w.synthetic = true;
      sys().SetEvent(*w.completed);
      return IoResult{IoStatus::kPending, 0, kErrorIoPending};
    }
    return result;
  }
  IoResult FetchResult(SerialPort& port, IoOperation& op) override {
    auto& w = static_cast<WrappedOp&>(op);
    IoResult result;
    // The system finished this write in StartWrite, so `inner` is not asked again. The zero-byte
    // result is only a placeholder, which the `failing` branch below replaces.
    if (w.synthetic) {
      w.synthetic = false;
      sys().ResetEvent(*w.completed);
      result = IoResult{IoStatus::kDone, 0, 0};
    } else {
      // Fetched even when a failure is about to be reported, so the real result is collected
      // before it is replaced.
      result = sys().FetchResult(port, *w.inner);
    }
    if (w.failing) {
      w.failing = false;
      return IoResult{IoStatus::kFailed, 0, kErrorGenFailure};
    }
    return result;
  }
  void CancelIo(SerialPort& port, IoOperation& op) override {
    auto& w = static_cast<WrappedOp&>(op);
    // Nothing is in flight in the system for a synthetic write, so cancelling it means only
    // dropping the flag and the signal.
    if (w.synthetic) {
      w.synthetic = false;
      sys().ResetEvent(*w.completed);
    } else {
      sys().CancelIo(port, *w.inner);
    }
  }
  // The system cannot wait on a WrappedOp, so each one is swapped for the object that will really
  // be signalled. The swap is one for one in a copy of the list, so the index in the result still
  // fits the caller's list. Other objects pass through unchanged.
  uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) override {
    std::vector<Waitable*> mapped(objects.begin(), objects.end());
    for (Waitable*& object : mapped) {
      if (auto* w = dynamic_cast<WrappedOp*>(object)) {
        object = w->synthetic ? static_cast<Waitable*>(w->completed.get()) : w->inner.get();
      }
    }
    return sys().WaitAny(mapped, milliseconds);
  }
  std::atomic<bool> failed_{false};
};

// Runs the same test against each fault platform. Every test gets a new fixture and so a new
// `fake_`, whose first-write flag starts out false.
template <typename Fake>
class WriteFault : public PortTest {
 protected:
  Fake fake_;
};

using WriteFaultPlatforms = ::testing::Types<RefusedWritePlatform, FailingCompletionPlatform>;

// Supplies readable test name suffixes. Any type other than RefusedWritePlatform is named
// "FailsOnCompletion", so a third platform needs a branch of its own.
struct WriteFaultNames {
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, RefusedWritePlatform> ? "RefusedAtOnce" : "FailsOnCompletion";
  }
};
TYPED_TEST_SUITE(WriteFault, WriteFaultPlatforms, WriteFaultNames);

TYPED_TEST(WriteFault, ShowsOneWriteErrorAndServesNextWrite) {
  // Installed before the port is opened, so the operations the library creates come from the fake
  // that later casts them back.
  ScopedPlatform installed(this->fake_);
  ASSERT_TRUE(this->Open());

  ::testing::internal::CaptureStderr();
  // 1 is expected although this write fails: the error shows up as a message, not in the return
  // value.
  EXPECT_EQ(WriteRS232("first"), 1);
  // Kept in a variable and asserted only after the capture has ended, because an ASSERT that left
  // the test here would leave stderr redirected.
  bool shown = WaitUntil([&] { return this->fake_.MessageCount() >= 1; });
  // Discards whatever arrived of "first", which FailingCompletionPlatform does pass to the port.
  // Otherwise the six bytes received below might not be "second".
  this->device_.ReceiveFor(Millis(100));
  EXPECT_EQ(WriteRS232("second"), 1);
  std::string received = this->device_.Receive(6, Millis(3000));
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(shown) << "no write error was shown";
  EXPECT_EQ(received, "second");
  auto messages = this->fake_.Messages();
  // Has to stop the test on a mismatch, since the next lines index the first message.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "Write error");
  EXPECT_EQ(messages[0].second, "Zorvane Library Message");
  EXPECT_EQ(Occurrences(err, kWriteErrorLine), 1) << "stderr: " << err;
}

// Open and configuration steps that can be made to fail.
class FaultyOpenPlatform : public ForwardingPlatform {
 public:
  // kNone matches none of the overridden calls, so selecting it turns the faults off.
  enum class Step { kNone, kGetCommState, kSetCommState, kSetCommTimeouts, kCreateEvent,
                    kStartThread };

  // From the `nth` call of `step` on (1 = the first), the call fails.
  void FailFrom(Step step, int nth) {
    step_ = step;
    nth_ = nth;
    // Counting starts again here, so calls made by an earlier successful open do not count:
    // FailFrom(kSetCommState, 1) after an open refuses the very next configuration change.
    calls_ = 0;
  }

  // When the step fails, the short circuit skips the real call, so the port itself is not touched.
  // The two setters below work the same way.
  bool GetCommState(SerialPort& port, CommState& state) override {
    return !Fails(Step::kGetCommState) && ForwardingPlatform::GetCommState(port, state);
  }
  bool SetCommState(SerialPort& port, const CommState& state) override {
    return !Fails(Step::kSetCommState) && ForwardingPlatform::SetCommState(port, state);
  }
  bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) override {
    return !Fails(Step::kSetCommTimeouts) && ForwardingPlatform::SetCommTimeouts(port, timeouts);
  }
  std::unique_ptr<Event> CreateEvent(bool manualReset) override {
    if (Fails(Step::kCreateEvent)) return nullptr;
    return ForwardingPlatform::CreateEvent(manualReset);
  }
  std::unique_ptr<Thread> StartThread(ThreadBody body, void* context) override {
    if (Fails(Step::kStartThread)) return nullptr;
    return ForwardingPlatform::StartThread(body, context);
  }

 private:
  // Only calls of the selected step are counted. With kCreateEvent and 3, the first two calls give
  // 1 and 2 and pass; the third and later ones fail.
  bool Fails(Step step) {
    if (step != step_.load()) return false;
    return ++calls_ >= nth_.load();
  }
  std::atomic<Step> step_{Step::kNone};
  std::atomic<int> nth_{0};
  std::atomic<int> calls_{0};
};

using Step = FaultyOpenPlatform::Step;

// `label` becomes the test name suffix, so it must be unique and made of characters GoogleTest
// accepts in a name.
struct OpenFault {
  const char* label;
  Step step;
  int nth;
};

class OpenFaults : public PortTest, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(OpenFaults, OpenFailsCleanlyAndLaterOpenWorks) {
  FaultyOpenPlatform fake;
  ScopedPlatform installed(fake);
  // Baselines from before the failing open. Whatever the open acquired up to the failing step must
  // be released again for the counts to return to them.
  int fds = CountOpenFds();
  int threads = CountThreads();

  fake.FailFrom(GetParam().step, GetParam().nth);
  EXPECT_EQ(OpenRS232(device_.SlavePath().c_str(), 115200, 0, 8, 0), 0);
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";
  // After the failed open, writes must be refused and reads must deliver "error", as on a port
  // that is not open.
  EXPECT_EQ(WriteRS232("x"), 0);
  EXPECT_EQ(ReadCount(0, '\n', 200), "error");

  // With the faults off, the same library state must support a complete open and traffic in both
  // directions.
  fake.FailFrom(Step::kNone, 0);
  ASSERT_TRUE(Open());
  EXPECT_EQ(SendAndRead(device_, "ok\n"), "ok\n");
  EXPECT_EQ(WriteRS232("back"), 1);
  EXPECT_EQ(device_.Receive(4, Millis(3000)), "back");
}

// The event and worker entries depend on how many of each an open creates and in which order. An
// `nth` beyond the calls made would let the open succeed and the test fail, while an added event
// or worker needs an entry here to be covered.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFaults,
    ::testing::Values(OpenFault{"GetCommState", Step::kGetCommState, 1},
                      OpenFault{"SetCommState", Step::kSetCommState, 1},
                      OpenFault{"SetCommTimeouts", Step::kSetCommTimeouts, 1},
                      OpenFault{"FirstEvent", Step::kCreateEvent, 1},
                      OpenFault{"SecondEvent", Step::kCreateEvent, 2},
                      OpenFault{"ThirdEvent", Step::kCreateEvent, 3},
                      OpenFault{"FourthEvent", Step::kCreateEvent, 4},
                      OpenFault{"FifthEvent", Step::kCreateEvent, 5},
                      OpenFault{"ReceiveWorker", Step::kStartThread, 1},
                      OpenFault{"TransmitWorker", Step::kStartThread, 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BaudChangeFault, RefusedConfigurationFailsAndPortKeepsWorking) {
  PtyDevice device;
  FaultyOpenPlatform fake;
  ScopedPlatform installed(fake);
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);

  // Armed only after the open, whose own configuration call has to succeed.
  fake.FailFrom(Step::kSetCommState, 1);
  EXPECT_EQ(UpdateBaudrate(9600), 0);
  {
    std::lock_guard lock(State().lifecycleLock);
    // The record holds the requested rate even though the change was refused, while the terminal
    // checked below still runs at 115200.
    EXPECT_EQ(State().settings.baudRate, 9600u);
  }
  EXPECT_EQ(TerminalOutputSpeed(device.SlaveFd()), 115200u);
  EXPECT_EQ(State().openFlag.load(), 1);

  EXPECT_EQ(SendAndRead(device, "ok\n"), "ok\n");
  fake.FailFrom(Step::kNone, 0);
  EXPECT_EQ(UpdateBaudrate(9600), 1);
  EXPECT_EQ(TerminalOutputSpeed(device.SlaveFd()), 9600u);
}

// A read whose completion is signalled but whose result is not yet there
// (the system reports it still pending): the worker must not take it for an
// empty read and start another on the same control block and buffer.
class PendingAfterSignalPlatform : public ForwardingPlatform {
 public:
  IoResult FetchResult(SerialPort& port, IoOperation& op) override {
    // The first fetch is answered without asking the system, and its operation is remembered. The
    // next fetch clears that mark and gets the real result, so a StartRead on the same operation
    // in between is the mistake to catch.
    if (!reported_.exchange(true)) {
      pendingOp_ = &op;
      return IoResult{IoStatus::kPending, 0, kErrorIoIncomplete};
    }
    pendingOp_ = nullptr;
    return ForwardingPlatform::FetchResult(port, op);
  }
  IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) override {
    // Only sets a flag, which the test checks at the end on its own thread.
    if (pendingOp_.load() == &op) restartedWhilePending_ = true;
    const IoResult started = ForwardingPlatform::StartRead(port, op, buffer, size);
    if (started.status == IoStatus::kPending) readPending_ = true;
    return started;
  }
  std::atomic<bool> readPending_{false};
  std::atomic<bool> reported_{false};
  std::atomic<IoOperation*> pendingOp_{nullptr};
  std::atomic<bool> restartedWhilePending_{false};
};

TEST(PendingResult, IsNotTakenForAnEmptyRead) {
  PtyDevice device;
  PendingAfterSignalPlatform fake;
  ScopedPlatform installed(fake);
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  // The reply must complete a read already waiting, not one started after it.
  ASSERT_TRUE(WaitUntil([&] { return fake.readPending_.load(); }));
  // ReadCount blocks this thread, so the reply comes from another one, and only once the read has
  // armed its conditions. Being declared last, the thread is joined before the fake and the device
  // are destroyed.
  std::jthread reply([&] {
    if (WaitUntilArmed(0, '\n', 0)) device.Send("abc\n");
  });
  EXPECT_EQ(ReadCount(0, '\n', 3000), "abc\n");
  // Shows that the pending result was really injected; without it the test could pass with nothing
  // exercised.
  EXPECT_TRUE(fake.reported_.load());
  EXPECT_FALSE(fake.restartedWhilePending_.load()) << "a new read started on the pending one";
}

// Drivers that report success for a rate they cannot do: a 16550 keeps its
// old rate above 115200, a USB adapter falls back to 9600. The rate the
// pseudo-terminal then runs at is what the driver would report.
struct RateLimitedDriver {
  const char* label;
  // The lowest rate the driver cannot do; requests at or above it are replaced.
  uint32_t refused;
  bool fallsBackTo9600;
};

class RateLimitedPlatform : public ForwardingPlatform {
 public:
  explicit RateLimitedPlatform(const RateLimitedDriver& driver) : driver_(driver) {}
  // Reports success while applying another rate, with the other settings as requested. With the
  // port at 57600, a request for 230400 on the "KeepsOldRate" driver applies 57600, and one for
  // 4000000 on the "FallsBackTo9600" driver applies 9600.
  bool SetCommState(SerialPort& port, const CommState& state) override {
    CommState applied = state;
    if (state.baudRate >= driver_.refused) {
      CommState current{};
      if (!ForwardingPlatform::GetCommState(port, current)) return false;
      applied.baudRate = driver_.fallsBackTo9600 ? 9600 : current.baudRate;
    }
    return ForwardingPlatform::SetCommState(port, applied);
  }

 private:
  RateLimitedDriver driver_;
};

class RefusedRate : public PortTest, public ::testing::WithParamInterface<RateLimitedDriver> {};

TEST_P(RefusedRate, FailsAndThePortKeepsItsRate) {
  RateLimitedPlatform driver(GetParam());
  ScopedPlatform installed(driver);
  // The fake does not report the rate as refused, so the failure has to come from noticing that
  // the port runs at a different one.
  EXPECT_EQ(OpenRS232(device_.SlavePath().c_str(), GetParam().refused, 0, 8, 0), 0);
  EXPECT_FALSE(IsOpen());

  // 57600 is below both drivers' limits and differs from the 9600 fallback, so the checks below
  // can tell a restored rate from a fallen-back one.
  ASSERT_TRUE(Open(57600));
  EXPECT_EQ(UpdateBaudrate(GetParam().refused), 0);
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), 57600u) << "the port did not go back to its rate";
  // A second refusal goes back to the rate the port runs at, not to the
  // one refused before it.
  EXPECT_EQ(UpdateBaudrate(GetParam().refused + 1), 0);
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), 57600u) << "the port went to a rate refused before";
  EXPECT_EQ(SendAndRead(device_, "ok\n"), "ok\n");
  EXPECT_EQ(WriteRS232("back"), 1);
  EXPECT_EQ(device_.Receive(4, Millis(3000)), "back");
  // A rate both drivers accept must still be taken after two refusals.
  EXPECT_EQ(UpdateBaudrate(19200), 1);
  EXPECT_EQ(TerminalOutputSpeed(device_.SlaveFd()), 19200u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RefusedRate,
                         ::testing::Values(RateLimitedDriver{"KeepsOldRate", 230400, false},
                                           RateLimitedDriver{"FallsBackTo9600", 4000000, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Within what a UART link tolerates, a rate the driver rounds counts as taken.
TEST(RateReadBack, ToleratesWhatALinkDoes) {
  EXPECT_TRUE(zorvane::RateTaken(115200, 115200));
  EXPECT_TRUE(zorvane::RateTaken(115200, 117000));  // a divisor 1.6% off
  // 625 is exactly 2% of 31250 and still passes, while 120000 for 115200 below is about 4.2% off
  // and does not.
  EXPECT_TRUE(zorvane::RateTaken(31250, 31250 - 625));
  EXPECT_FALSE(zorvane::RateTaken(115200, 120000));
  EXPECT_FALSE(zorvane::RateTaken(230400, 115200));
  EXPECT_FALSE(zorvane::RateTaken(4000000, 9600));
  // The top of the 32-bit range, where tolerance arithmetic done in 32 bits could wrap.
  EXPECT_TRUE(zorvane::RateTaken(UINT32_MAX, UINT32_MAX));
}

// A name that does not open is tried once more with the device-name prefix,
// but a network port's name is a URL, never retried as a device name.
class OpenNamesPlatform : public ForwardingPlatform {
 public:
  // Records each name and opens none, so the list shows every name the library tries, in order.
  std::unique_ptr<SerialPort> OpenPort(const char* name) override {
    std::lock_guard lock(lock_);
    names_.emplace_back(name);
    return nullptr;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(lock_);
    return names_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> names_;
};

TEST(OpenNames, NetworkNamesAreNotRetriedAsDeviceNames) {
  // `tried` lists the expected attempts in order. The URL cases include a bracketed IPv6 address
  // and a name without a port number, which must not be retried either.
  const struct {
    const char* name;
    std::vector<std::string> tried;
  } cases[] = {
      {"COM12", {"COM12", "\\\\.\\COM12"}},
      {"rfc2217://lab-pi:4001", {"rfc2217://lab-pi:4001"}},
      {"socket://[::1]:7000", {"socket://[::1]:7000"}},
      {"rfc2217://no-port", {"rfc2217://no-port"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so its list holds only that case's attempts.
    OpenNamesPlatform fake;
    ScopedPlatform installed(fake);
    EXPECT_EQ(OpenRS232(c.name, 9600, 0, 8, 0), 0) << c.name;
    EXPECT_EQ(fake.Names(), c.tried) << c.name;
  }
}

}  // namespace
}  // namespace ztest
