// SPDX-License-Identifier: MIT
// DTR/RTS and the baud-rate change, acting on the open port directly.
#include "port/exported_call.h"
#include "port/port_lifecycle.h"
#include "port/port_state.h"
#include "zorvane.h"

namespace zorvane {
namespace {

int32_t LineCall(platform::LineFunction function) {
  return ExportedCall(0, [function]() -> int32_t {
    PortState& state = State();
    std::lock_guard lock(state.lifecycleLock);
    PortHandle port = SnapshotPort(state);
    if (!port) return 0;
    if (!platform::CurrentPlatform().EscapeCommFunction(*port, function)) return 0;
    // The level set is kept in the settings, so that a baud change, which
    // writes them all again, leaves DTR and RTS where the caller put them.
    PortSettings& settings = state.settings;
    switch (function) {
      case platform::LineFunction::kSetDtr: settings.dtrControl = kLineControlEnable; break;
      case platform::LineFunction::kClearDtr: settings.dtrControl = kLineControlDisable; break;
      case platform::LineFunction::kSetRts: settings.rtsControl = kLineControlEnable; break;
      case platform::LineFunction::kClearRts: settings.rtsControl = kLineControlDisable; break;
    }
    return 1;
  });
}

}  // namespace
}  // namespace zorvane

extern "C" ZORVANE_API int32_t ZORVANE_CALL SetDtr(void) {
  return zorvane::LineCall(zorvane::platform::LineFunction::kSetDtr);
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL ClearDtr(void) {
  return zorvane::LineCall(zorvane::platform::LineFunction::kClearDtr);
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL SetRts(void) {
  return zorvane::LineCall(zorvane::platform::LineFunction::kSetRts);
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL ClearRts(void) {
  return zorvane::LineCall(zorvane::platform::LineFunction::kClearRts);
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL UpdateBaudrate(uint32_t baudRate) {
  using namespace zorvane;
  return ExportedCall(0, [baudRate]() -> int32_t {
    PortState& state = State();
    std::lock_guard lock(state.lifecycleLock);
    // Kept even when applying fails, until the next change or open attempt.
    state.settings.baudRate = baudRate;
    if (ApplyPortSettings(state)) return 1;
    // The driver may have moved to a rate of its own: the port goes back to
    // the one it last ran at (not to a rate refused before this one), so it
    // keeps working.
    state.settings.baudRate = state.appliedBaudRate;
    ApplyPortSettings(state);
    state.settings.baudRate = baudRate;
    return 0;
  });
}
