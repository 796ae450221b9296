// SPDX-License-Identifier: MIT
// The end of a call's time limit (32-bit milliseconds, ZORVANE_NO_LIMIT for
// none) and what is left of it for a wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/platform.h"
#include "zorvane_port.h"

namespace zorvane {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(uint32_t milliseconds)
      : unlimited_(milliseconds == ZORVANE_NO_LIMIT), end_(Clock::now() + std::chrono::milliseconds(milliseconds)) {}

  bool Unlimited() const { return unlimited_; }
  bool Passed() const { return !unlimited_ && Clock::now() >= end_; }

  // What is left, for a platform wait: kInfinite without a limit, at most
  // `cap` (rounded up, so a wait never ends just before the limit).
  uint32_t LeftMs(Clock::duration cap = Clock::duration::max()) const {
    if (unlimited_ && cap == Clock::duration::max()) return platform::kInfinite;
    Clock::duration left = unlimited_ ? cap : std::min(cap, end_ - Clock::now());
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms >= platform::kInfinite ? platform::kInfinite - 1 : static_cast<uint32_t>(ms);
  }

 private:
  bool unlimited_;
  Clock::time_point end_;
};

}  // namespace zorvane
