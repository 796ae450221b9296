// SPDX-License-Identifier: MIT
// C-style escapes for the bytes given on the command line, and the ways the
// tool shows received bytes.
#pragma once

#include <string>
#include <string_view>

namespace zorvane::tool {

// Decodes \r \n \t \\ \0 and \xNN (two hex digits) in `text`; every other
// character stands for itself. UsageError naming `what` for any other
// escape or a trailing backslash.
std::string DecodeEscapes(std::string_view text, std::string_view what);

// One byte given as text with escapes, e.g. "\n" or "\x03" or ">".
// UsageError naming `what` unless it decodes to exactly one byte.
char DecodeByte(std::string_view text, std::string_view what);

// The bytes as the escapes above write them, for messages: "\r\n", "\x03".
std::string ShowEscaped(std::string_view bytes);

// The bytes in hexadecimal, two upper-case digits each, separated by spaces:
// "41 42 00 0A".
std::string ShowHex(std::string_view bytes);

}  // namespace zorvane::tool
