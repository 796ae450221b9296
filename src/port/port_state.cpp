#include "port/port_state.h"

#include <algorithm>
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

void HoldForNextRead(std::atomic<int64_t>& since) {
  int64_t idle = 0;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  since.compare_exchange_strong(idle, now > 0 ? now : 1);
}

void ReleaseReplyHold(PortState& state) {
  const bool held = state.replyHeldSince.exchange(0) > 0;
  if ((state.nextPartHeldSince.exchange(0) > 0 || held) && state.roomEvent) {
    platform::CurrentPlatform().SetEvent(*state.roomEvent);
  }
}

namespace {

std::chrono::steady_clock::duration HoldLeft(std::atomic<int64_t>& held) {
  using Clock = std::chrono::steady_clock;
  int64_t since = held.load();
  if (since <= 0) return Clock::duration::zero();
  const Clock::duration left = Clock::time_point(Clock::duration(since)) + kReplyHoldTime - Clock::now();
  if (left > Clock::duration::zero()) return left;
  held.compare_exchange_strong(since, kReplyHoldSpent);
  return Clock::duration::zero();
}

}  // namespace

std::chrono::steady_clock::duration ReplyHoldLeft(PortState& state) {
  return std::max(HoldLeft(state.replyHeldSince), HoldLeft(state.nextPartHeldSince));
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
