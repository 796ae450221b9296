// SPDX-License-Identifier: MIT
// The subcommands. Each takes the arguments after its name and returns the
// exit code; UsageError leaves it for main to report.
#pragma once

#include "cli.h"

namespace zorvane::tool {

int RunList(ArgReader& args);
int RunSend(ArgReader& args);
int RunTerm(ArgReader& args);
int RunSim(ArgReader& args);
int RunDemo(ArgReader& args);

}  // namespace zorvane::tool
