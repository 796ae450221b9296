// SPDX-License-Identifier: MIT
// Exported calls never let an exception reach the host: a failure inside
// (an allocation that fails, say) becomes the call's documented failure value.
#pragma once

#include <cstdint>
#include <utility>

namespace zorvane {

template <typename Body>
int32_t ExportedCall(int32_t onFailure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace zorvane
