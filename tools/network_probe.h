// Why a network port (rfc2217://HOST:PORT, socket://HOST:PORT) did not
// open, found by a probe of the tool's own after OpenRS232 returned 0: it
// looks the host up, connects, and listens for what the server says, but
// sends nothing, so no byte of the probe can reach the device behind a raw
// port.
#pragma once

#include <string>
#include <string_view>

#include "cli.h"

namespace zorvane::tool {

// Whether `name` uses one of the network schemes, well formed or not.
bool IsNetworkPortName(std::string_view name);

// A message a user can act on, as ExplainOpenFailure gives.
std::string ExplainNetworkOpenFailure(const std::string& port, const LineFormat& format);

}  // namespace zorvane::tool
