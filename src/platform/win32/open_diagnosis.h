// SPDX-License-Identifier: MIT
// Why a port did not open on Windows, found by opening it again after the
// open failed: no such port, another program holding it, a name that is no
// port, or the line format the driver refused; for a network port, its
// server (network_probe).
#pragma once

#include "platform/platform.h"

namespace zorvane::platform::win32 {

// Platform::ExplainOpenFailure of this backend.
OpenFailure ExplainOpenFailure(const char* name, const CommState& asked);

}  // namespace zorvane::platform::win32
