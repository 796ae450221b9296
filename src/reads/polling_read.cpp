// SPDX-License-Identifier: MIT
// ReadSerial: whatever text has arrived, waiting at most 20 ms for some.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "port/exported_call.h"
#include "port/port_state.h"
#include "zorvane.h"

namespace zorvane {
namespace {

constexpr uint32_t kPollWaitMs = 20;

int32_t PollingRead(PortState& state, char* destination, uint32_t expected, uint32_t* textLength) {
  if (destination == nullptr || textLength == nullptr) return 1;
  const ReceiveEvents events = ReceiveEvents::Of(state);
  const EventHandle& anyDataEvent = events.anyData;
  const EventHandle stopEvent = Snapshot(state, &PortState::stopEvent);
  bool delivered;
  {
    std::lock_guard lock(state.rxLock);
    WakeReceiver(state, state.handoff.ArmPoll(state.receive, expected));
    // What was kept back for this read goes in now, not on a hand-off to the
    // worker.
    delivered = DeliverDue(state, events);
  }
  if (delivered) state.deliveries.fetch_add(1, std::memory_order_release);
  platform::Platform& system = platform::CurrentPlatform();
  uint32_t wait = platform::kWaitFailed;
  if (anyDataEvent && stopEvent) {
    platform::Waitable* const waitSet[] = {anyDataEvent.get(), stopEvent.get()};
    wait = system.WaitAny(waitSet, kPollWaitMs);
  }
  {
    std::lock_guard lock(state.rxLock);
    // Bytes that arrived after the wait ran out, before this lock, are
    // delivered too: clearing them unseen would lose them to a reader that
    // polls in a loop.
    const bool arrivedLate = wait == platform::kWaitTimeout && state.receive.ReceivedCount() > 0;
    if (wait == platform::kWaitObject0 || arrivedLate) {
      const std::string_view text = state.receive.Text();
      std::memcpy(destination, state.receive.CString(), text.size() + 1);
      *textLength = static_cast<uint32_t>(text.size());
      // Every arrival signalled so far is in what this call delivers.
      system.ResetEvent(*anyDataEvent);
    }
    WakeReceiver(state, state.handoff.TextTaken(state.receive, false, ReceiveState::Clock::now()));
  }
  // The caller's buffer is echoed also when nothing was written into it; it
  // is read no further than a full buffer, so one that holds no NUL goes out
  // as a copy of its first kMaxText characters.
  const char* end = std::find(destination, destination + kBufferSize, '\0');
  if (end != destination + kBufferSize) {
    system.DebugOutput(destination);
  } else {
    system.DebugOutput(std::string(destination, kMaxText).c_str());
  }
  return 1;
}

}  // namespace
}  // namespace zorvane

extern "C" ZORVANE_API int32_t ZORVANE_CALL ReadSerial(char* destination, uint32_t expected,
                                                       uint32_t* textLength) {
  using namespace zorvane;
  ExportedCall(1, [&] { return PollingRead(State(), destination, expected, textLength); });
  return 1;
}
