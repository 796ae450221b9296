// SPDX-License-Identifier: MIT
#include "port/port_state.h"

#include <new>

namespace zorvane {

// Keeps the record of the built-in port and hands out its events and port as copies taken under
// `handleLock`, so a handle replaced meanwhile stays valid for whoever still uses it. Events that
// do not exist are passed over when signals are raised.
PortState& State() {
  // Constructed on first use and deliberately never destroyed: a worker that
  // is still ending while the process exits must find the record intact.
  alignas(PortState) static unsigned char storage[sizeof(PortState)];
  // The static's initialiser runs once even when threads race here, and a plain pointer has no
  // destructor to run at exit.
  static PortState* const state = ::new (static_cast<void*>(storage)) PortState();
  return *state;
}

void WakeReceiver(PortState& state, bool wake) {
  if (wake && state.handoffEvent) platform::CurrentPlatform().SetEvent(*state.handoffEvent);
}

ReceiveEvents ReceiveEvents::Of(PortState& state) {
  std::lock_guard lock(state.handleLock);
  return {state.lengthEvent, state.matchEvent, state.anyDataEvent};
}

void ReceiveEvents::Raise(const ReceiveSignals& signals) const {
  platform::Platform& system = platform::CurrentPlatform();
  if (signals.length && length) system.SetEvent(*length);
  if (signals.match && match) system.SetEvent(*match);
  if (signals.anyData && anyData) system.SetEvent(*anyData);
}

bool DeliverDue(PortState& state, const ReceiveEvents& events) {
  bool delivered = false;
  // `delivered` is reported apart from the signals, so the caller's count does not depend on an
  // event being raised.
  events.Raise(state.handoff.DeliverDue(state.receive, ReceiveState::Clock::now(), delivered));
  return delivered;
}

EventHandle Snapshot(PortState& state, EventHandle PortState::*field) {
  std::lock_guard lock(state.handleLock);
  return state.*field;
}

PortHandle SnapshotPort(PortState& state) {
  std::lock_guard lock(state.handleLock);
  return state.portHandle;
}

}  // namespace zorvane
