// The short spins of a waiting read for its reply, and of the receive
// worker for room, before they sleep.
//
// A device that answers within tens of microseconds answers before a thread
// that went to sleep is awake again. So a read first watches the receive
// worker's delivery count for a little while, and sleeps only if nothing
// that ends it came. It spins only with processors to spare for the worker
// and the device, never past its own time limit, and ever more rarely while
// its spins keep missing (a slow device or line costs it almost nothing).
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
inline constexpr std::chrono::microseconds kLongestReplySpin{50};

// Shared by every waiting read of the process. After a spin that missed,
// the next 2^n - 1 reads do not spin (n counts the misses in a row, up to
// kMostSkipped); one that catches its reply starts over.
class ReplySpinGovernor {
 public:
  bool ShouldSpin() {
    uint32_t skip = skip_.load(std::memory_order_relaxed);
    while (skip > 0) {
      if (skip_.compare_exchange_weak(skip, skip - 1, std::memory_order_relaxed)) return false;
    }
    return true;
  }

  void Caught() {
    misses_.store(0, std::memory_order_relaxed);
  }

  void Missed() {
    const uint32_t misses = std::min(misses_.load(std::memory_order_relaxed) + 1, kMostSkipped);
    misses_.store(misses, std::memory_order_relaxed);
    skip_.store((1u << misses) - 1, std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kMostSkipped = 6;
  std::atomic<uint32_t> misses_{0};
  std::atomic<uint32_t> skip_{0};
};

// The waiting reads' spins for their replies.
inline ReplySpinGovernor& ReplySpins() {
  static ReplySpinGovernor governor;
  return governor;
}

// The receive worker's spins for room, while a reader takes the text.
inline ReplySpinGovernor& RoomSpins() {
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
// taker then needs no sleep and wake-up.
inline std::unique_lock<std::mutex> LockSoon(std::mutex& mutex) {
  for (int tries = 0; tries < 100; ++tries) {
    if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
    CpuRelax();
  }
  return std::unique_lock<std::mutex>(mutex);
}

// Spins until `done()` (true) or `end` (false), unless `governor` says this
// spin is skipped (false at once); tells it which it was. `done` is asked
// again between pauses, so it must be cheap: an atomic load, mostly.
template <typename Done>
bool SpinUntil(ReplySpinGovernor& governor, std::chrono::steady_clock::time_point end, Done done) {
  if (!governor.ShouldSpin()) return false;
  for (;;) {
    if (done()) {
      governor.Caught();
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      governor.Missed();
      return false;
    }
    CpuRelax();
  }
}

}  // namespace zorvane
