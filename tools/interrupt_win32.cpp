// SPDX-License-Identifier: MIT
#include "interrupt.h"

#include <windows.h>

#include <atomic>

namespace zorvane::tool {

namespace {

std::atomic<bool> interrupted{false};
std::atomic<zorvane_handle> guarded{0};

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD) {
  interrupted = true;
  if (const zorvane_handle open = guarded.load(); open != 0) zorvane_close(open);
  return TRUE;
}

}  // namespace

struct CloseOnInterrupt::Watch {};

CloseOnInterrupt::CloseOnInterrupt() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

CloseOnInterrupt::~CloseOnInterrupt() { ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

void CloseOnInterrupt::Guard(zorvane_handle port) { guarded = port; }

bool CloseOnInterrupt::Interrupted() const { return interrupted; }

}  // namespace zorvane::tool
