// Why a port did not open: the library's reason, with the tool's own hints
// (its options, `zorvane list`) after it.
#pragma once

#include <string>

#include "cli.h"

namespace zorvane::tool {

// A message a user can act on: what is wrong with `port`, and what to do,
// one or more lines without a final line end.
std::string ExplainOpenFailure(const std::string& port, const LineFormat& format);

}  // namespace zorvane::tool
