// Test access to what the POSIX backend asked of the system for a port.
//
// A pseudo-terminal normalises some settings by itself (it forces 8 data
// bits and no parity), so reading the device back cannot show what the
// library requested; these report the request instead.
#pragma once

#include "platform/platform.h"

struct termios2;  // <asm/termbits.h>

namespace zorvane::platform::posix {

// The last CommState that SetCommState applied successfully to `port`.
// False when none was applied yet, or `port` is not a POSIX port.
bool LastAppliedCommState(SerialPort& port, CommState& state);

// The last settings the library passed to the kernel for `port`, whether
// the kernel took them or not. False when none were passed yet.
bool LastRequestedTermios(SerialPort& port, ::termios2& settings);

}  // namespace zorvane::platform::posix
