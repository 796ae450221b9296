// SPDX-License-Identifier: MIT
// The system's words for an errno value, safe on any thread.
#pragma once

#include <string.h>

#include <string>

namespace zorvane::platform::posix {

inline std::string ErrorText(int error) {
  char buffer[128] = {};
  // The GNU strerror_r returns its text, which may not be `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace zorvane::platform::posix
