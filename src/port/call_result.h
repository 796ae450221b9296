// SPDX-License-Identifier: MIT
// The results of the port-object calls: the code each returns, and the
// reason of the calling thread's last failure, which zorvane_last_error
// hands out.
#pragma once

#include <cstdint>
#include <string_view>

#include "zorvane_port.h"

namespace zorvane {

// Records `reason` as this thread's last failure and returns `result`.
int32_t Fail(int32_t result, std::string_view reason);

// The failure of a call whose handle names no open port.
inline int32_t NoPort() { return Fail(ZORVANE_E_INVALID_HANDLE, "the handle names no open port"); }

// The reason last recorded on this thread ("" before any).
const char* LastFailure();

// "ok", "timeout", ...; "unknown result" for a code no call returns.
const char* ResultName(int32_t result);

// A port-object call's body, with every exception it lets out turned into a
// failure of its own (the only ones are allocations that failed).
template <typename Body>
int32_t PortCall(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return Fail(ZORVANE_E_SYSTEM, "the system ran out of memory");
  }
}

}  // namespace zorvane
