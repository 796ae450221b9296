// SPDX-License-Identifier: MIT
// The waiting reads: arm a condition, wait for the receive worker to report
// it (or the time limit), then deliver the text and clear it.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "port/exported_call.h"
#include "port/port_state.h"
#include "reads/reply_spin.h"
#include "zorvane.h"

namespace zorvane {
namespace {

using Kind = WaitingReadRequest::Kind;

// Spins until `read`'s own condition holds (true), or until `end` or a stop
// (false): the stop is then seen by the wait that follows.
bool SpinForReply(PortState& state, const WaitingReadRequest& read, uint32_t deliveriesSeen,
                  std::chrono::steady_clock::time_point end) {
  bool stopped = false;
  const bool caught = SpinUntil(end, [&] {
    if (state.stopFlag.load(std::memory_order_relaxed) != 0) return stopped = true;
    const uint32_t deliveries = state.deliveries.load(std::memory_order_acquire);
    if (deliveries == deliveriesSeen) return false;
    deliveriesSeen = deliveries;
    const auto lock = LockSoon(state.rxLock);
    return state.receive.EarlyEndHolds(read);
  });
  return caught && !stopped;
}

int32_t WaitingRead(PortState& state, const WaitingReadRequest& read, char* destination, uint16_t timeoutMs) {
  if (destination == nullptr) return 1;
  const ReceiveEvents events = ReceiveEvents::Of(state);
  const EventHandle& lengthEvent = events.length;
  const EventHandle& matchEvent = events.match;
  const EventHandle stopEvent = Snapshot(state, &PortState::stopEvent);
  uint32_t deliveriesSeen;
  bool delivered;
  {
    std::lock_guard lock(state.rxLock);
    WakeReceiver(state, state.handoff.ArmWaitingRead(state.receive, read));
    deliveriesSeen = state.deliveries.load(std::memory_order_relaxed);
    // A reply kept back for this read goes in now, not on a hand-off to the
    // worker.
    delivered = DeliverDue(state, events);
  }
  if (delivered) state.deliveries.fetch_add(1, std::memory_order_release);
  platform::Platform& system = platform::CurrentPlatform();
  uint32_t wait = platform::kWaitFailed;
  ReplySpinGovernor& spins = ReplySpins();
  const auto start = std::chrono::steady_clock::now();
  const bool spinning = timeoutMs > 0 && state.spinForReplies.load(std::memory_order_relaxed);
  if (lengthEvent && matchEvent && stopEvent) {
    platform::Waitable* const waitSet[] = {lengthEvent.get(), matchEvent.get(), stopEvent.get()};
    // A signal ends the wait early only when this read's own condition holds:
    // one left from before the call (a 'G' between reads, a poll's count, an
    // append after the last read had its text) is no reason to stop waiting,
    // and ending then would drop the text of the reply still on its way.
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    const bool caught = spinning && SpinForReply(state, read, deliveriesSeen, std::min(deadline, start + spins.Window()));
    if (caught) wait = platform::kWaitObject0;
    while (!caught) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = system.WaitAny(waitSet, static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)));
      if (wait != platform::kWaitObject0 && wait != platform::kWaitObject0 + 1) break;
      // Woken by the worker's signal, which it raises just before it lets go
      // of the lock.
      const auto lock = spinning ? LockSoon(state.rxLock) : std::unique_lock(state.rxLock);
      if (state.receive.EarlyEndHolds(read)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        wait = platform::kWaitTimeout;
        break;
      }
    }
  }
  const bool complete = wait == platform::kWaitObject0 || wait == platform::kWaitObject0 + 1 ||
                        wait == platform::kWaitTimeout;
  if (spinning && complete) spins.Record(std::chrono::steady_clock::now() - start);

  std::lock_guard lock(state.rxLock);
  if (!complete) {
    std::memcpy(destination, "error", sizeof "error");
  } else {
    state.receive.CompleteWaitingRead(read);
    // Every signal raised so far is about text this read now takes (or
    // drops); fewer stale signals mean fewer needless wake-ups of the next.
    system.ResetEvent(*lengthEvent);
    system.ResetEvent(*matchEvent);
    if (state.receive.Passes(read)) {
      std::memcpy(destination, state.receive.CString(), state.receive.Text().size() + 1);
    } else {
      destination[0] = 0;
    }
  }
  // Text that was not delivered is dropped, as after any read.
  WakeReceiver(state, state.handoff.TextTaken(state.receive, complete, std::chrono::steady_clock::now()));
  return 1;
}

}  // namespace
}  // namespace zorvane

extern "C" ZORVANE_API int32_t ZORVANE_CALL ReadRS232(char* destination, uint32_t length,
                                                      char terminator, uint16_t timeoutMs) {
  using namespace zorvane;
  ExportedCall(1, [&] {
    return WaitingRead(State(), {Kind::kCountOrTerminator, length, terminator, 0}, destination, timeoutMs);
  });
  return 1;
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL ReadRS2322c(char* destination, char firstTerminator,
                                                        char secondTerminator,
                                                        uint16_t timeoutMs) {
  using namespace zorvane;
  ExportedCall(1, [&] {
    return WaitingRead(State(), {Kind::kBothTerminators, 0, firstTerminator, secondTerminator}, destination,
                       timeoutMs);
  });
  return 1;
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL ReadRS2322cor(char* destination, char firstTerminator,
                                                          char secondTerminator,
                                                          uint16_t timeoutMs) {
  using namespace zorvane;
  ExportedCall(1, [&] {
    return WaitingRead(State(), {Kind::kEitherTerminator, 0, firstTerminator, secondTerminator}, destination,
                       timeoutMs);
  });
  return 1;
}
