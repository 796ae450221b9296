// SPDX-License-Identifier: MIT
// Several host threads call every exported call at random while the device
// streams, answers and now and then goes away; a second run does the same
// while the platform refuses a share of its calls. Both end with no crash, no
// hang (watchdogs), only documented results, every delivered text NUL-ended
// within 4096 bytes and made of bytes the device sent, and a library that
// opens, exchanges and closes correctly afterwards with nothing left behind.
#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/forwarding_platform.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::chrono_literals;

// Everything the device ever sends; 0x7F is never among it, so a delivered
// 0x7F is a byte the library made up (the buffers are filled with it).
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \r\n:;,.-+*#";
constexpr char kFill = 0x7f;

bool FromDevice(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

// The device: answers every line with "ok<length>\n" and streams text with
// NUL bytes, terminators, the idle terminator and bursts beyond 4096 bytes.
DeviceServer::InputHandler Answerer() {
  auto partial = std::make_shared<std::size_t>(0);
  return [partial](std::string_view input, std::string& reply) {
    for (char c : input) {
      if (c != '\n') {
        ++*partial;
        continue;
      }
      reply += "ok" + std::to_string(*partial) + "\n";
      *partial = 0;
    }
  };
}

DeviceServer::TickHandler Streamer(uint64_t seed) {
  auto rng = std::make_shared<Rng>(seed);
  return [rng](std::string& out) {
    const uint32_t size = rng->OneIn(40) ? 4000 + rng->Below(3000) : 1 + rng->Below(60);
    for (uint32_t i = 0; i < size; ++i) {
      out += rng->OneIn(50) ? '\0' : kAlphabet[rng->Below(static_cast<uint32_t>(kAlphabet.size()))];
    }
  };
}

// What went wrong, counted, with the first few messages kept.
class Faults {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(lock_);
    if (++count_ <= 10) messages_ += "  " + what + "\n";
  }
  uint64_t Count() const {
    std::lock_guard lock(lock_);
    return count_;
  }
  std::string Messages() const {
    std::lock_guard lock(lock_);
    return messages_;
  }

 private:
  mutable std::mutex lock_;
  uint64_t count_ = 0;
  std::string messages_;
};

// Per host thread: the call it is in and since when, for the hang monitor.
struct CallSlot {
  std::atomic<const char*> name{nullptr};
  std::atomic<int64_t> sinceMs{0};
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Clock::now().time_since_epoch())
      .count();
}

class CallScope {
 public:
  CallScope(CallSlot& slot, const char* name) : slot_(slot) {
    slot_.sinceMs = NowMs();
    slot_.name = name;
  }
  ~CallScope() { slot_.name = nullptr; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallSlot& slot_;
};

// Ends the process when one call has run for longer than any call may: the
// longest legitimate one is a Close (2000 ms) queued behind other Closes.
class HangMonitor {
 public:
  explicit HangMonitor(std::vector<CallSlot>& slots) : slots_(slots) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(100ms);
        const int64_t now = NowMs();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
          const char* name = slots_[i].name.load();
          if (name != nullptr && now - slots_[i].sinceMs.load() > 30000) {
            std::fprintf(stderr, "hang: host thread %zu has been in %s for over 30 s\n", i, name);
            std::fflush(stderr);
            std::abort();
          }
        }
      }
    });
  }
  ~HangMonitor() {
    stop_ = true;
    thread_.join();
  }
  HangMonitor(const HangMonitor&) = delete;
  HangMonitor& operator=(const HangMonitor&) = delete;

 private:
  std::vector<CallSlot>& slots_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Totals {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> textsChecked{0};
  std::atomic<uint64_t> bytesDelivered{0};
};

// A destination of exactly 4096 bytes, so that the address sanitizer sees
// any write past it.
class Destination {
 public:
  Destination() : data_(std::make_unique<char[]>(4096)) {}
  char* Fill() {
    std::memset(data_.get(), kFill, 4096);
    return data_.get();
  }
  // Previous text for ReadSerial, which must find NUL-ended text.
  char* FillWithPrevious() {
    Fill();
    std::memcpy(data_.get(), "prev", 5);
    return data_.get();
  }
  const char* Data() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};

// The text a read left: NUL-ended within 4096 bytes, at most 4095
// characters, only bytes from the device (or "error").
void CheckDelivered(const char* call, const Destination& dest, Faults& faults, Totals& totals) {
  const void* nul = std::memchr(dest.Data(), 0, 4096);
  if (nul == nullptr) {
    faults.Add(std::string(call) + " left text without a NUL in 4096 bytes");
    return;
  }
  const std::string_view text(dest.Data(), static_cast<const char*>(nul) - dest.Data());
  if (!FromDevice(text)) {
    faults.Add(std::string(call) + " delivered bytes the device never sent");
  }
  ++totals.textsChecked;
  totals.bytesDelivered += text.size();
}

void ExpectResult(const char* call, int32_t got, std::initializer_list<int32_t> allowed,
                  Faults& faults) {
  if (std::find(allowed.begin(), allowed.end(), got) == allowed.end()) {
    faults.Add(std::string(call) + " returned " + std::to_string(got));
  }
}

constexpr std::array<uint32_t, 8> kRates{9600, 115200, 31250, 250000, 12345, 0, 1, UINT32_MAX};
constexpr std::array<char, 8> kTerminators{'\n', '\r', 'G', ':', 'a', '\0', '#', 'z'};

std::string RandomText(Rng& rng) {
  uint32_t size = rng.Below(40);
  if (rng.OneIn(60)) size = rng.OneIn(2) ? 4095 + rng.Below(3) : 5000 + rng.Below(20000);
  std::string text;
  text.reserve(size + 1);
  for (uint32_t i = 0; i < size; ++i) {
    text += rng.OneIn(30) ? '\0' : kAlphabet[rng.Below(static_cast<uint32_t>(kAlphabet.size()))];
  }
  if (!rng.OneIn(4)) text += '\n';
  return text;
}

// One host thread: every exported call, at random, until `stop`.
void HostThread(uint64_t seed, DeviceServer* device, std::atomic<bool>& stop, CallSlot& slot,
                Faults& faults, Totals& totals) {
  Rng rng(seed);
  Destination dest;
  while (!stop) {
    ++totals.calls;
    const uint32_t pick = rng.Below(1000);
    const char t1 = kTerminators[rng.Below(kTerminators.size())];
    const char t2 = kTerminators[rng.Below(kTerminators.size())];
    // Mostly short limits, so that calls overlap often; now and then one
    // long enough to be ended by a Close on another thread.
    const auto timeout =
        static_cast<uint16_t>(rng.OneIn(50) ? 300 : rng.OneIn(4) ? rng.Below(30) : rng.Below(3));
    if (pick < 200) {
      uint32_t length = rng.OneIn(2) ? 0 : 1 + rng.Below(20);
      if (rng.OneIn(20)) length = rng.OneIn(2) ? 4096 : UINT32_MAX;
      CallScope in(slot, "ReadRS232");
      ExpectResult("ReadRS232", ReadRS232(dest.Fill(), length, t1, timeout), {1}, faults);
      CheckDelivered("ReadRS232", dest, faults, totals);
    } else if (pick < 280) {
      CallScope in(slot, "ReadRS2322c");
      ExpectResult("ReadRS2322c", ReadRS2322c(dest.Fill(), t1, t2, timeout), {1}, faults);
      CheckDelivered("ReadRS2322c", dest, faults, totals);
    } else if (pick < 360) {
      CallScope in(slot, "ReadRS2322cor");
      ExpectResult("ReadRS2322cor", ReadRS2322cor(dest.Fill(), t1, t2, timeout), {1}, faults);
      CheckDelivered("ReadRS2322cor", dest, faults, totals);
    } else if (pick < 500) {
      CallScope in(slot, "ReadSerial");
      uint32_t length = 0xDEADBEEF;
      const uint32_t expected = rng.OneIn(3) ? rng.Below(50) : 0;
      ExpectResult("ReadSerial", ReadSerial(dest.FillWithPrevious(), expected, &length), {1},
                   faults);
      if (length == 0xDEADBEEF) {
        if (std::strcmp(dest.Data(), "prev") != 0) {
          faults.Add("ReadSerial wrote text but no length");
        }
      } else {
        CheckDelivered("ReadSerial", dest, faults, totals);
        if (std::strlen(dest.Data()) != length) faults.Add("ReadSerial length differs from text");
      }
    } else if (pick < 650) {
      CallScope in(slot, "WriteRS232");
      ExpectResult("WriteRS232", WriteRS232(RandomText(rng)), {0, 1}, faults);
    } else if (pick < 710) {
      CallScope in(slot, "WriteRS232Buffer");
      const std::string text = RandomText(rng);
      ExpectResult("WriteRS232Buffer",
                   WriteRS232Buffer(text.data(), static_cast<uint32_t>(text.size())), {0, 1},
                   faults);
    } else if (pick < 770) {
      CallScope in(slot, "UpdateBaudrate");
      const uint32_t rate = kRates[rng.Below(kRates.size())];
      ExpectResult("UpdateBaudrate", UpdateBaudrate(rate), rate == 0 ? std::initializer_list<int32_t>{0}
                                                                      : std::initializer_list<int32_t>{0, 1},
                   faults);
    } else if (pick < 830) {
      CallScope in(slot, "line call");
      // A pseudo-terminal has no modem lines: 0 whether open or not.
      int32_t (*const calls[])() = {SetDtr, ClearDtr, SetRts, ClearRts};
      ExpectResult("line call", calls[rng.Below(4)](), {0}, faults);
    } else if (pick < 850) {
      CallScope in(slot, "OpenRS232");
      const std::string path = rng.OneIn(5) ? std::string("/no/such/port") : device->Path();
      ExpectResult("OpenRS232", OpenRS232(path.c_str(), kRates[rng.Below(5)], 0, 8, 0), {0, 1},
                   faults);
    } else if (pick < 858) {
      CallScope in(slot, "Close");
      ExpectResult("Close", ::Close(), {1}, faults);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(500)));
    }
  }
}

struct RunSettings {
  const char* name;
  uint64_t seconds;
  uint32_t hostThreads;
  std::chrono::milliseconds replugEvery;
};

// Runs the host threads against a streaming device for the set time, then
// reports; the library is left closed.
// `started` runs once the port is open, `ended` once the host threads are
// done and before the final Close.
void RunStress(const RunSettings& settings, Faults& faults, Totals& totals, uint64_t& replugs,
               const std::function<void()>& started = {}, const std::function<void()>& ended = {}) {
  const uint64_t seed = EnvCount("ZORVANE_STRESS_SEED", static_cast<uint64_t>(NowMs()));
  std::printf("%s: %u host threads for %" PRIu64 " s, seed %" PRIu64 "\n", settings.name,
              settings.hostThreads, settings.seconds, seed);
  std::fflush(stdout);

  DeviceServer device(Answerer(), Streamer(seed), 2ms);
  ASSERT_EQ(OpenRS232(device.Path().c_str(), 115200, 0, 8, 0), 1);
  if (started) started();

  std::atomic<bool> stop{false};
  std::vector<CallSlot> slots(settings.hostThreads);
  {
    HangMonitor monitor(slots);
    std::vector<std::thread> hosts;
    for (uint32_t i = 0; i < settings.hostThreads; ++i) {
      hosts.emplace_back(HostThread, seed + i + 1, &device, std::ref(stop), std::ref(slots[i]),
                         std::ref(faults), std::ref(totals));
    }
    const auto end = Clock::now() + std::chrono::seconds(settings.seconds);
    auto nextReplug = Clock::now() + settings.replugEvery;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      if (Clock::now() >= nextReplug) {
        device.Replug();
        nextReplug = Clock::now() + settings.replugEvery;
      }
    }
    stop = true;
    for (std::thread& host : hosts) host.join();
  }
  replugs = device.Replugs();
  if (ended) ended();

  // A Close may fail only while a write drains for longer than its wait;
  // the device keeps reading, so a second one must succeed.
  ::Close();
  if (zorvane::State().openFlag.load() != 0) ::Close();
  EXPECT_EQ(zorvane::State().openFlag.load(), 0) << "the library does not close after the run";
}

// Afterwards the library opens a new device, exchanges both ways and closes,
// leaving as many descriptors and threads as before the run.
void ExpectWorksAfterwards(int fds, int threads) {
  EXPECT_TRUE(FdsBackTo(fds, 5000ms)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads, 5000ms)) << CountThreads() << " threads, " << threads
                                              << " before";
  PtyDevice fresh;
  ASSERT_EQ(OpenRS232(fresh.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  EXPECT_EQ(SendAndRead(fresh, "after the run\n"), "after the run\n");
  EXPECT_EQ(WriteRS232("still sending\n"), 1);
  EXPECT_EQ(fresh.Receive(14, 3000ms), "still sending\n");
  EXPECT_EQ(::Close(), 1);
  EXPECT_EQ(zorvane::State().openFlag.load(), 0);
}

TEST(Stress, EveryCallFromManyThreadsWhileDeviceStreamsAndGoesAway) {
  // Fewer seconds under the thread sanitizer, which runs every call many
  // times slower but sees each interleaving it reaches just as well.
  const RunSettings settings{"stress", EnvCount("ZORVANE_STRESS_SECONDS", kThreadSanitizer ? 10 : 15),
                             6, 2500ms};
  Watchdog watchdog("the stress run", std::chrono::seconds(settings.seconds + 120));
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  Faults faults;
  Totals totals;
  uint64_t replugs = 0;
  MessageCountingPlatform counting;
  {
    ScopedPlatform installed(counting);
    RunStress(settings, faults, totals, replugs);
  }

  EXPECT_EQ(faults.Count(), 0u) << "faults:\n" << faults.Messages();
  EXPECT_GT(totals.textsChecked.load(), 1000u);
  EXPECT_GT(totals.bytesDelivered.load(), 0u) << "no text reached a read";
  ExpectWorksAfterwards(fds, threads);
  ReportFigure("stress", "calls", static_cast<double>(totals.calls.load()));
  ReportFigure("stress", "texts_checked", static_cast<double>(totals.textsChecked.load()));
  ReportFigure("stress", "bytes_delivered", static_cast<double>(totals.bytesDelivered.load()));
  ReportFigure("stress", "device_losses", static_cast<double>(replugs));
  ReportFigure("stress", "write_errors_shown", static_cast<double>(counting.Messages()));
}

// Refuses a share of the platform's calls at random: port and settings
// calls, reads and writes, flushes, events, waits and threads.
class RandomlyFailingPlatform : public ForwardingPlatform {
 public:
  void Enable(bool on) { enabled_ = on; }
  uint64_t Injected() const { return injected_.load(); }
  uint64_t Messages() const { return messages_.load(); }

  std::unique_ptr<SerialPort> OpenPort(const char* name) override {
    return Fail(50) ? nullptr : sys().OpenPort(name);
  }
  bool GetCommState(SerialPort& port, CommState& state) override {
    return !Fail(50) && sys().GetCommState(port, state);
  }
  bool SetCommState(SerialPort& port, const CommState& state) override {
    return !Fail(50) && sys().SetCommState(port, state);
  }
  bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) override {
    return !Fail(50) && sys().SetCommTimeouts(port, timeouts);
  }
  bool EscapeCommFunction(SerialPort& port, LineFunction function) override {
    return !Fail(20) && sys().EscapeCommFunction(port, function);
  }
  std::unique_ptr<IoOperation> CreateIoOperation() override {
    return Fail(200) ? nullptr : sys().CreateIoOperation();
  }
  IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) override {
    if (Fail(100)) return IoResult{zorvane::platform::IoStatus::kFailed, 0, zorvane::platform::kErrorGenFailure};
    return sys().StartRead(port, op, buffer, size);
  }
  IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data,
                      uint32_t count) override {
    if (Fail(50)) return IoResult{zorvane::platform::IoStatus::kFailed, 0, zorvane::platform::kErrorGenFailure};
    return sys().StartWrite(port, op, data, count);
  }
  IoResult FetchResult(SerialPort& port, IoOperation& op) override {
    IoResult result = sys().FetchResult(port, op);
    if (Fail(100)) return IoResult{zorvane::platform::IoStatus::kFailed, 0, zorvane::platform::kErrorGenFailure};
    return result;
  }
  FlushResult Flush(SerialPort& port) override {
    FlushResult result = sys().Flush(port);
    if (Fail(50)) return FlushResult{false, zorvane::platform::kErrorGenFailure};
    return result;
  }
  std::unique_ptr<Event> CreateEvent(bool manualReset) override {
    return Fail(100) ? nullptr : sys().CreateEvent(manualReset);
  }
  bool SetEvent(Event& event) override { return !Fail(500) && sys().SetEvent(event); }
  bool ResetEvent(Event& event) override { return !Fail(200) && sys().ResetEvent(event); }
  uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) override {
    return Fail(300) ? zorvane::platform::kWaitFailed : sys().WaitAny(objects, milliseconds);
  }
  uint32_t WaitAll(std::span<Thread* const> threads, uint32_t milliseconds) override {
    return Fail(50) ? zorvane::platform::kWaitFailed : sys().WaitAll(threads, milliseconds);
  }
  std::unique_ptr<Thread> StartThread(ThreadBody body, void* context) override {
    return Fail(50) ? nullptr : sys().StartThread(body, context);
  }
  std::unique_ptr<Thread> ShowMessage(const char*, const char*) override {
    ++messages_;
    return nullptr;
  }

 private:
  // One call in `n`, while enabled.
  bool Fail(uint32_t n) {
    if (!enabled_.load()) return false;
    thread_local Rng rng(std::hash<std::thread::id>{}(std::this_thread::get_id()) + NowMs());
    if (!rng.OneIn(n)) return false;
    ++injected_;
    return true;
  }

  std::atomic<bool> enabled_{false};
  std::atomic<uint64_t> injected_{0};
  std::atomic<uint64_t> messages_{0};
};

TEST(Stress, EveryCallWhileThePlatformRefusesAShareOfItsCalls) {
  const RunSettings settings{"faults", EnvCount("ZORVANE_FAULT_SECONDS", kThreadSanitizer ? 6 : 8),
                             4, 3000ms};
  Watchdog watchdog("the fault run", std::chrono::seconds(settings.seconds + 120));
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  // Never destroyed: a worker of an open attempt that failed may still be
  // ending on it after it is uninstalled.
  static RandomlyFailingPlatform& fake = *new RandomlyFailingPlatform;
  Faults faults;
  Totals totals;
  uint64_t replugs = 0;
  zorvane::platform::InstallPlatform(&fake);
  RunStress(settings, faults, totals, replugs, [] { fake.Enable(true); },
            [] { fake.Enable(false); });
  zorvane::platform::InstallPlatform(nullptr);

  EXPECT_EQ(faults.Count(), 0u) << "faults:\n" << faults.Messages();
  EXPECT_GT(fake.Injected(), 100u);
  ExpectWorksAfterwards(fds, threads);
  std::printf("faults: %" PRIu64 " platform calls refused, %" PRIu64 " write errors shown\n",
              fake.Injected(), fake.Messages());
  ReportFigure("faults", "calls", static_cast<double>(totals.calls.load()));
  ReportFigure("faults", "faults_injected", static_cast<double>(fake.Injected()));
  ReportFigure("faults", "device_losses", static_cast<double>(replugs));
}

}  // namespace
}  // namespace ztest
