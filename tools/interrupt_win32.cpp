#include "interrupt.h"

#include <zorvane.h>

#include <windows.h>

#include <atomic>

namespace zorvane::tool {

namespace {

std::atomic<bool> interrupted{false};

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD) {
  interrupted = true;
  ::Close();
  return TRUE;
}

}  // namespace

struct CloseOnInterrupt::Watch {};

CloseOnInterrupt::CloseOnInterrupt() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

CloseOnInterrupt::~CloseOnInterrupt() { ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

bool CloseOnInterrupt::Interrupted() const { return interrupted; }

}  // namespace zorvane::tool
