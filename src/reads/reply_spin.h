// SPDX-License-Identifier: MIT
// The short spin of a waiting read for its reply, before it sleeps.
//
// A device that answers within tens of microseconds answers before a thread
// that went to sleep is awake again. So a read first watches the receive
// worker's delivery count for a little while, and sleeps only if nothing
// that ends it came. It spins only with processors to spare for the worker
// and the device, never past its own time limit, and only about as long as
// the recent waits took: a slow device or line costs it almost nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace zorvane {

// Below this many usable processors a spin takes the processor that the
// receive worker or the device needs.
inline constexpr uint32_t kSpinningProcessors = 4;
// The longest spin. A 9-byte round trip through a pseudo-terminal takes
// 40-50 us on the virtual machines here, so a shorter bound would end most
// spins just before their reply; the adaptive window keeps the usual spin
// near the usual wait.
inline constexpr std::chrono::microseconds kLongestReplySpin{100};

// Shared by every wait of one kind in the process: learns how long those
// waits take (an average that follows the recent ones) and spins a little
// longer than that, up to kLongestReplySpin. While the waits take longer
// than that, it does not spin, but tries again every kProbeInterval-th wait
// in case the device has become quick.
class ReplySpinGovernor {
 public:
  using Clock = std::chrono::steady_clock;

  // How long this wait may spin; zero: sleep at once.
  Clock::duration Window() {
    const Clock::duration typical{typical_.load(std::memory_order_relaxed)};
    if (typical <= kLongestReplySpin) {
      return std::min<Clock::duration>(kLongestReplySpin, typical + typical / 2 + kMargin);
    }
    const bool probe = probes_.fetch_add(1, std::memory_order_relaxed) % kProbeInterval == 0;
    return probe ? Clock::duration(kLongestReplySpin) : Clock::duration::zero();
  }

  // How long a wait took until what it waited for came (its limit, if it
  // never came).
  void Record(Clock::duration took) {
    const Clock::rep typical = typical_.load(std::memory_order_relaxed);
    const Clock::rep capped = std::min<Clock::rep>(took.count(), kLongestRecorded.count());
    typical_.store(typical + (capped - typical) / 8, std::memory_order_relaxed);
  }

 private:
  static constexpr std::chrono::microseconds kMargin{5};
  static constexpr uint32_t kProbeInterval = 32;
  // One wait that took very long (a time-out) moves the average no further
  // than this, so the next quick ones bring it back soon.
  static constexpr Clock::duration kLongestRecorded = std::chrono::milliseconds(1);
  std::atomic<Clock::rep> typical_{std::chrono::duration_cast<Clock::duration>(kLongestReplySpin / 2).count()};
  std::atomic<uint32_t> probes_{0};
};

// The waiting reads' spins for their replies.
inline ReplySpinGovernor& ReplySpins() {
  static ReplySpinGovernor governor;
  return governor;
}

// One pause of a spin: lets a sibling hardware thread run and saves power.
inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes `mutex`, trying for a moment first: when the other side of a spin's
// hand-off still holds it, it lets go within a microsecond or so, and the
// taker then needs no sleep and wake-up. Only for a thread that may spin.
inline std::unique_lock<std::mutex> LockSoon(std::mutex& mutex) {
  for (int tries = 0; tries < 100; ++tries) {
    if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
    CpuRelax();
  }
  return std::unique_lock<std::mutex>(mutex);
}

// Spins until `done()` (true) or `end` (false). `done` is asked again
// between pauses, so it must be cheap: an atomic load, mostly.
template <typename Done>
bool SpinUntil(std::chrono::steady_clock::time_point end, Done done) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    CpuRelax();
  }
}

}  // namespace zorvane
