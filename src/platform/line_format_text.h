// SPDX-License-Identifier: MIT
// A line format in the words the diagnosis of a failed open uses.
// Platform-free.
#pragma once

#include <string>

#include "platform/platform.h"

namespace zorvane::platform {

// "9600 baud, 8N1" (8E2, 7O1.5, ...), from the rate, byte size, parity and
// stop bits of `format`; a value out of range shows as '?'.
std::string DescribeLineFormat(const CommState& format);

}  // namespace zorvane::platform
