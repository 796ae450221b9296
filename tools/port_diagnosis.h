// SPDX-License-Identifier: MIT
// Why a port did not open: the library's reason, with the tool's own hints
// (its options, `zorvane list`) after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli.h"

namespace zorvane::tool {

// A message a user can act on, for an open of `port` that failed with
// `result` and the library's `reason` (zorvane_last_error after
// zorvane_open): what is wrong, and what to do, one or more lines without a
// final line end.
std::string DescribeOpenFailure(const std::string& port, const LineFormat& format, int32_t result,
                                const std::string& reason);

// rfc2217://... or socket://..., in any case.
bool IsNetworkName(std::string_view port);

}  // namespace zorvane::tool
