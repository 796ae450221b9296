// Closing the port: stop both workers within a bounded wait, then release.
#include "port/exported_call.h"
#include "port/port_lifecycle.h"
#include "port/port_state.h"
#include "zorvane.h"

namespace zorvane {

uint32_t StopWorkers(uint32_t milliseconds) {
  PortState& state = State();
  platform::Platform& system = platform::CurrentPlatform();
  EventHandle stopEvent;
  ThreadHandle receiveWorker;
  ThreadHandle transmitWorker;
  {
    std::lock_guard lock(state.handleLock);
    stopEvent = state.stopEvent;
    receiveWorker = state.receiveWorker;
    transmitWorker = state.transmitWorker;
  }
  state.stopFlag.store(1);
  if (stopEvent) system.SetEvent(*stopEvent);
  platform::Thread* threads[] = {receiveWorker.get(), transmitWorker.get()};
  const uint32_t wait = system.WaitAll(threads, milliseconds);
  const uint32_t result =
      (wait == platform::kWaitObject0 || wait == platform::kWaitObject0 + 1) ? 0 : wait;
  if (stopEvent) system.ResetEvent(*stopEvent);
  return result;
}

bool ShutdownPort() {
  if (StopWorkers(2000) != 0) return false;
  PortState& state = State();
  std::lock_guard lock(state.handleLock);
  state.portHandle.reset();
  state.receiveWorker.reset();
  state.transmitWorker.reset();
  state.lengthEvent.reset();
  state.matchEvent.reset();
  state.anyDataEvent.reset();
  return true;
}

namespace {

// Unloading with the port still open (the host never called Close): stop
// the workers with Close's bounded wait, so no worker runs on in code that is
// about to be unmapped, and the unload never waits longer than that.
struct UnloadGuard {
  UnloadGuard() = default;
  UnloadGuard(const UnloadGuard&) = delete;
  UnloadGuard& operator=(const UnloadGuard&) = delete;
  ~UnloadGuard() {
    if (State().openFlag.load() == 1) Close();
  }
};
const UnloadGuard unloadGuard;

}  // namespace
}  // namespace zorvane

extern "C" ZORVANE_API int32_t ZORVANE_CALL Close(void) {
  using namespace zorvane;
  ExportedCall(1, []() -> int32_t {
    PortState& state = State();
    std::lock_guard lock(state.lifecycleLock);
    if (state.openFlag.load() == 0) return 1;
    if (ShutdownPort()) {
      state.openFlag.store(0);
      std::lock_guard handles(state.handleLock);
      state.stopEvent.reset();
    }
    return 1;
  });
  return 1;
}
