// SPDX-License-Identifier: MIT
// Line settings of the POSIX backend's ports: the line format, the time-outs
// and the modem lines.
#pragma once

#include "platform/platform.h"

namespace zorvane::platform::posix {

// The platform's calls of the same names, for this backend's ports; false
// for a port that is not one.
bool GetCommState(SerialPort& port, CommState& state);
bool SetCommState(SerialPort& port, const CommState& state);
bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts);
bool EscapeCommFunction(SerialPort& port, LineFunction function);
bool GetModemLines(SerialPort& port, uint32_t& lines);
bool SetBreak(SerialPort& port, bool on);

}  // namespace zorvane::platform::posix
