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

void WakeHeldBackReceiver(PortState& state, RoomOffer offer) {
  if (state.receive.HoldsBack() && state.roomEvent) {
    if (offer == RoomOffer::kReadArmed) state.roomOffers.fetch_add(1, std::memory_order_release);
    platform::CurrentPlatform().SetEvent(*state.roomEvent);
  }
}

void HoldReplyForNextRead(PortState& state) {
  int64_t idle = 0;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  state.replyHeldSince.compare_exchange_strong(idle, now > 0 ? now : 1);
}

void ReleaseReplyHold(PortState& state) {
  if (state.replyHeldSince.exchange(0) > 0 && state.roomEvent) {
    platform::CurrentPlatform().SetEvent(*state.roomEvent);
  }
}

std::chrono::steady_clock::duration ReplyHoldLeft(PortState& state) {
  using Clock = std::chrono::steady_clock;
  int64_t since = state.replyHeldSince.load();
  if (since <= 0) return Clock::duration::zero();
  const Clock::duration left = Clock::time_point(Clock::duration(since)) + kReplyHoldTime - Clock::now();
  if (left > Clock::duration::zero()) return left;
  state.replyHeldSince.compare_exchange_strong(since, kReplyHoldSpent);
  return Clock::duration::zero();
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
