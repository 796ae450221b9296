#include "port/port_state.h"

#include <new>

namespace zorvane {

PortState& State() {
  // Constructed on first use and deliberately never destroyed: a worker that
  // is still ending while the process exits must find the record intact.
  alignas(PortState) static unsigned char storage[sizeof(PortState)];
  static PortState* const state = ::new (static_cast<void*>(storage)) PortState();
  return *state;
}

void WakeReceiver(PortState& state, bool wake) {
  if (wake && state.handoffEvent) platform::CurrentPlatform().SetEvent(*state.handoffEvent);
}

EventHandle Snapshot(EventHandle PortState::*field) {
  PortState& state = State();
  std::lock_guard lock(state.handleLock);
  return state.*field;
}

PortHandle SnapshotPort() {
  PortState& state = State();
  std::lock_guard lock(state.handleLock);
  return state.portHandle;
}

}  // namespace zorvane
