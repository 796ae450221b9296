// SPDX-License-Identifier: MIT
// Why a port did not open on Linux, found by looking at it after the open
// failed: the device node (missing, a dangling link, not a terminal), its
// permissions against this user's groups, the process that holds it, the
// hardware behind it; for a network port, its server (network_probe).
#pragma once

#include "platform/platform.h"

namespace zorvane::platform::posix {

// Platform::ExplainOpenFailure of this backend.
OpenFailure ExplainOpenFailure(const char* name, const CommState& asked);

}  // namespace zorvane::platform::posix
