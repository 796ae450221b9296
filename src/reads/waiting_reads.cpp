// The waiting reads: arm a condition, wait for the receive worker to report
// it (or the time limit), then deliver the text and clear it.
#include <cstring>

#include "port/exported_call.h"
#include "port/port_state.h"
#include "zorvane.h"

namespace zorvane {
namespace {

enum class ReadKind { kCountOrTerminator, kBothTerminators, kEitherTerminator };

int32_t WaitingRead(ReadKind kind, char* destination, uint32_t length, char first, char second,
                    uint16_t timeoutMs) {
  if (destination == nullptr) return 1;
  PortState& state = State();
  const bool single = kind == ReadKind::kCountOrTerminator;
  {
    std::lock_guard lock(state.rxLock);
    state.expectedLength = single ? length : 0;
    state.terminator1 = first;
    state.terminator2 = single ? 0 : second;
    state.receivedCount = 0;
    WakeHeldBackReceiver(state);
  }

  EventHandle lengthEvent;
  EventHandle matchEvent;
  EventHandle stopEvent;
  {
    std::lock_guard lock(state.handleLock);
    lengthEvent = state.lengthEvent;
    matchEvent = state.matchEvent;
    stopEvent = state.stopEvent;
  }
  uint32_t wait = platform::kWaitFailed;
  if (lengthEvent && matchEvent && stopEvent) {
    platform::Waitable* const waitSet[] = {lengthEvent.get(), matchEvent.get(), stopEvent.get()};
    wait = platform::CurrentPlatform().WaitAny(waitSet, timeoutMs);
  }
  const bool complete = wait == platform::kWaitObject0 || wait == platform::kWaitObject0 + 1 ||
                        wait == platform::kWaitTimeout;

  std::lock_guard lock(state.rxLock);
  if (!complete) {
    std::memcpy(destination, "error", sizeof "error");
  } else {
    state.expectedLength = 0;
    state.terminator1 = IdleTerminator;
    state.terminator2 = single ? 0 : IdleTerminator;
    // Every signal raised so far is about text this read now takes (or drops):
    // appends that came after the wait ended raise the armed condition again.
    // Left pending, such a signal would end the next read at once on text it
    // has not received yet, and that text would be lost. Signals about text
    // arriving from here on are untouched.
    platform::Platform& system = platform::CurrentPlatform();
    system.ResetEvent(*lengthEvent);
    system.ResetEvent(*matchEvent);
    bool passed = false;
    switch (kind) {
      case ReadKind::kCountOrTerminator:
        passed = length == 0 ? ReceivedTextContains(state, first) : state.rxLength >= length;
        break;
      case ReadKind::kBothTerminators:
        passed = ReceivedTextContains(state, first) && ReceivedTextContains(state, second);
        break;
      case ReadKind::kEitherTerminator:
        passed = ReceivedTextContains(state, first) || ReceivedTextContains(state, second);
        break;
    }
    if (passed) {
      std::memcpy(destination, state.rxBuffer, state.rxLength + 1);
    } else {
      destination[0] = 0;
    }
  }
  // Text that was not delivered is dropped, as after any read.
  ClearReceivedText(state);
  return 1;
}

}  // namespace
}  // namespace zorvane

extern "C" ZORVANE_API int32_t ZORVANE_CALL ReadRS232(char* destination, uint32_t length,
                                                      char terminator, uint16_t timeoutMs) {
  using namespace zorvane;
  ExportedCall(1, [&] {
    return WaitingRead(ReadKind::kCountOrTerminator, destination, length, terminator, 0, timeoutMs);
  });
  return 1;
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL ReadRS2322c(char* destination, char firstTerminator,
                                                        char secondTerminator,
                                                        uint16_t timeoutMs) {
  using namespace zorvane;
  ExportedCall(1, [&] {
    return WaitingRead(ReadKind::kBothTerminators, destination, 0, firstTerminator,
                       secondTerminator, timeoutMs);
  });
  return 1;
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL ReadRS2322cor(char* destination, char firstTerminator,
                                                          char secondTerminator,
                                                          uint16_t timeoutMs) {
  using namespace zorvane;
  ExportedCall(1, [&] {
    return WaitingRead(ReadKind::kEitherTerminator, destination, 0, firstTerminator,
                       secondTerminator, timeoutMs);
  });
  return 1;
}
