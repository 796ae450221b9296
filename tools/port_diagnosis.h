// Why a port did not open, found by looking at the device after the
// library's OpenRS232 returned 0.
#pragma once

#include <string>

#include "cli.h"

namespace zorvane::tool {

// A message a user can act on: what is wrong with `port`, and what to do,
// one or more lines without a final line end.
std::string ExplainOpenFailure(const std::string& port, const LineFormat& format);

// When this user may not open `path` for reading and writing: why, and what
// to do about it; otherwise "". Linux only; elsewhere always "".
std::string ExplainNoAccess(const std::string& path);

}  // namespace zorvane::tool
