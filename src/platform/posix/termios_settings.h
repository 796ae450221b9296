// SPDX-License-Identifier: MIT
// The translation between the platform's CommState and the kernel's
// terminal settings (struct termios2, which takes any baud rate), as pure
// functions of their arguments.
//
// Only declares termios2: its definition in <asm/termbits.h> clashes with the
// C library's <termios.h>, so each includer picks one of the two.
#pragma once

#include "platform/platform.h"

struct termios2;

namespace zorvane::platform::posix {

// Turns `settings` (the device's current ones) into what `state` asks for:
// raw bytes, receiver on, modem status ignored. False, leaving `settings` as
// it was, for a value Linux cannot do.
bool ToTermios(const CommState& state, ::termios2& settings);

// The CommState that `settings` stand for.
void FromTermios(const ::termios2& settings, CommState& state);

}  // namespace zorvane::platform::posix
