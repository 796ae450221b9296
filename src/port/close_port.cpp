// SPDX-License-Identifier: MIT
// Closing the port: stop both workers within a bounded wait, then release.
#include <algorithm>
#include <chrono>
#include <thread>

#include "port/exported_call.h"
#include "port/port_lifecycle.h"
#include "port/port_state.h"
#include "zorvane.h"

namespace zorvane {

uint32_t StopWorkers(PortState& state, uint32_t milliseconds, bool* stopRaised) {
  platform::Platform& system = platform::CurrentPlatform();
  EventHandle stopEvent;
  ThreadHandle receiveWorker;
  ThreadHandle transmitWorker;
  PortHandle port;
  {
    std::lock_guard lock(state.handleLock);
    stopEvent = state.stopEvent;
    receiveWorker = state.receiveWorker;
    transmitWorker = state.transmitWorker;
    port = state.portHandle;
  }
  state.stopFlag.store(1);
  const bool raised = stopEvent && system.SetEvent(*stopEvent);
  if (stopRaised != nullptr) *stopRaised = raised;
  platform::Thread* threads[] = {receiveWorker.get(), transmitWorker.get()};
  uint32_t wait = system.WaitAll(threads, milliseconds);
  if (wait == platform::kWaitTimeout && port) {
    // Only the transmit worker can still be busy: a block is still going out
    // on a slow line or one that flow control holds. What is not sent yet is
    // discarded, so that the stop ends it.
    state.transmitAborted.store(true);
    system.AbortTransmit(*port);
    wait = system.WaitAll(threads, kAbortedTransmitWaitMs);
  }
  const uint32_t result =
      (wait == platform::kWaitObject0 || wait == platform::kWaitObject0 + 1) ? 0 : wait;
  // A worker that is still held keeps the stop raised on its own copy of the
  // event, so it ends as soon as it is free.
  if (stopEvent && result != platform::kWaitTimeout) system.ResetEvent(*stopEvent);
  return result;
}

// Bytes that left on the caller's thread sit in the driver's output queue
// with no worker waiting on them, and a real UART's close() would wait for
// them for as long as the driver likes (30 s by default): they go out for
// what is left of Close's wait, and what is still queued then is discarded,
// so the release never waits on the driver.
void LetOutputGo(platform::SerialPort& port, std::chrono::steady_clock::time_point end) {
  platform::Platform& system = platform::CurrentPlatform();
  constexpr std::chrono::milliseconds kLookEvery{5};
  while (system.OutputQueued(port) > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      system.AbortTransmit(port);
      return;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLookEvery, end - now));
  }
}

bool ShutdownPort(PortState& state) {
  bool stopRaised = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
  const uint32_t stopped = StopWorkers(state, kCloseWaitMs, &stopRaised);
  // A worker still held after the output was discarded (nothing real holds
  // it then) is left to end by itself: it keeps its own references, never
  // touches the record's handles, and sees the stop, left raised, at its next
  // wait. Only when the stop could not be raised, or the wait itself failed,
  // is the port kept, for a later Close to try again.
  if (stopped != 0 && !(stopped == platform::kWaitTimeout && stopRaised)) return false;
  // After a stop that had to discard the output, nothing is left to go.
  if (PortHandle port = SnapshotPort(state); port && !state.transmitAborted.load()) LetOutputGo(*port, end);
  std::lock_guard lock(state.handleLock);
  state.portHandle.reset();
  state.receiveWorker.reset();
  state.transmitWorker.reset();
  state.lengthEvent.reset();
  state.matchEvent.reset();
  state.anyDataEvent.reset();
  state.stopEvent.reset();
  // The transmit worker lets go of its request event as it ends; one still
  // held must not let a write after this Close be taken for queued.
  state.writeRequestEvent.reset();
  return true;
}

namespace {

// The library is never unmapped while its workers may run (it is linked so
// that unloading leaves it loaded, and on Windows the workers hold it), so
// this runs when the process ends with the port still open: the workers are
// stopped with Close's bounded wait before the record's users go.
struct UnloadGuard {
  UnloadGuard() = default;
  UnloadGuard(const UnloadGuard&) = delete;
  UnloadGuard& operator=(const UnloadGuard&) = delete;
  ~UnloadGuard() {
    // Where the system has already ended the other threads (a Windows
    // process that exits), they may have left locks held that Close would
    // wait for; nothing is left to stop then.
    if (!platform::ProcessIsExiting() && State().openFlag.load() == 1) Close();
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
    if (ShutdownPort(state)) state.openFlag.store(0);
    return 1;
  });
  return 1;
}
