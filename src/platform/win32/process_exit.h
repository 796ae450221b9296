// SPDX-License-Identifier: MIT
// How the DLL's entry tells the platform that the process is exiting.
#pragma once

namespace zorvane::platform {

// Called at DLL_PROCESS_DETACH when the process exits (not on FreeLibrary):
// from then on ProcessIsExiting() is true.
void NoteProcessExit();

}  // namespace zorvane::platform
