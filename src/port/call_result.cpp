// SPDX-License-Identifier: MIT
#include "port/call_result.h"

#include <algorithm>
#include <cstring>

namespace zorvane {
namespace {

// A fixed buffer: nothing for a thread's exit to destroy, in a DLL too.
constexpr std::size_t kReasonSize = 1024;
// Being thread_local, each thread has its own reason, so Fail and LastFailure need no lock.
thread_local char lastReason[kReasonSize] = "";

}  // namespace

int32_t Fail(int32_t result, std::string_view reason) {
  // One byte is kept for the NUL, so a longer reason is cut: 2000 bytes are stored as the first
  // 1023.
  const std::size_t length = std::min(reason.size(), kReasonSize - 1);
  std::memcpy(lastReason, reason.data(), length);
  lastReason[length] = '\0';
  // The code is handed back unchanged so that a caller can record and return in one statement, as
  // NoPort and PortCall do.
  return result;
}

// The pointer leads into this thread's own buffer, so the next Fail on the thread overwrites the
// text a caller still holds.
const char* LastFailure() { return lastReason; }

const char* ResultName(int32_t result) {
  switch (result) {
    case ZORVANE_OK: return "ok";
    case ZORVANE_E_TIMEOUT: return "timeout";
    case ZORVANE_E_INVALID_HANDLE: return "invalid handle";
    case ZORVANE_E_INVALID_ARGUMENT: return "invalid argument";
    case ZORVANE_E_BUSY: return "busy";
    case ZORVANE_E_NOT_FOUND: return "not found";
    case ZORVANE_E_PERMISSION: return "permission denied";
    case ZORVANE_E_SETTING_REFUSED: return "setting refused";
    case ZORVANE_E_DEVICE_GONE: return "device gone";
    case ZORVANE_E_NETWORK: return "network failure";
    case ZORVANE_E_CLOSED: return "closed";
    case ZORVANE_E_NOT_SUPPORTED: return "not supported";
    case ZORVANE_E_SYSTEM: return "system failure";
    case ZORVANE_E_CANCELLED: return "cancelled";
    default: return "unknown result";
  }
}

}  // namespace zorvane
