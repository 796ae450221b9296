// SPDX-License-Identifier: MIT
// Pieces shared by the reliability programs: run-length settings, the
// sanitizer in force, resident memory, a watchdog that ends a hung run, and a
// device that serves the far end of the pseudo-terminal on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/forwarding_platform.h"
#include "support/pty_device.h"

namespace ztest {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

inline constexpr bool kSanitized = kThreadSanitizer || kAddressSanitizer;

// A count from the environment, or `fallback` when it is unset or not a
// number.
uint64_t EnvCount(const char* name, uint64_t fallback);

// Resident memory of the process.
uint64_t ResidentKiB();

// Prints one figure of the run in a form that is easy to collect:
// "FIGURE <program> <name> <value>".
void ReportFigure(std::string_view program, std::string_view name, double value);

// Ends the process with a message when it is still alive after `limit`,
// so that a hang fails the run instead of stalling it. `Disarm` (or the
// destructor) ends the watch.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::milliseconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void Disarm();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool disarmed_ = false;
  std::thread thread_;
};

// The far end of the cable on its own thread. Everything the host sends is
// passed to `onInput`, which appends what the device answers to `reply`;
// every `tick` `onTick` may append unsolicited bytes. The device can be
// unplugged (its master end closes) and replaced by a new one at a new path.
class DeviceServer {
 public:
  using InputHandler = std::function<void(std::string_view input, std::string& reply)>;
  using TickHandler = std::function<void(std::string& out)>;

  explicit DeviceServer(InputHandler onInput, TickHandler onTick = {},
                        std::chrono::milliseconds tick = std::chrono::milliseconds(5));
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // The path of the device now plugged in.
  std::string Path() const;
  // Closes the current device's master end (the host's port hangs up) and
  // plugs in a new device.
  void Replug();
  uint64_t Replugs() const { return replugs_.load(); }
  uint64_t BytesIn() const { return bytesIn_.load(); }
  uint64_t BytesOut() const { return bytesOut_.load(); }
  void Stop();

 private:
  void Run();

  InputHandler onInput_;
  TickHandler onTick_;
  std::chrono::milliseconds tick_;
  mutable std::mutex lock_;
  std::unique_ptr<PtyDevice> device_;
  std::string pending_;  // answer bytes not yet taken by the master end
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> replugs_{0};
  std::atomic<uint64_t> bytesIn_{0};
  std::atomic<uint64_t> bytesOut_{0};
  std::thread thread_;
};

// Counts the write errors the library shows instead of printing each (a
// device that went away refuses every write until the host closes).
class MessageCountingPlatform : public ForwardingPlatform {
 public:
  std::unique_ptr<Thread> ShowMessage(const char*, const char*) override {
    ++messages_;
    return nullptr;
  }
  uint64_t Messages() const { return messages_.load(); }

 private:
  std::atomic<uint64_t> messages_{0};
};

// A small deterministic generator, so a failing run can be repeated with
// its seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [0, n).
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

}  // namespace ztest
