// The receive worker: reads the port without pause, collects the bytes as
// text and signals the conditions the read calls armed.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "port/port_state.h"
#include "workers/workers.h"

namespace zorvane {
void CheckReceiveConditions(const ReceiveSignals& signals) {
  PortState& state = State();
  platform::Platform& system = platform::CurrentPlatform();
  if (state.expectedLength > 0) {
    if (state.receivedCount >= state.expectedLength) system.SetEvent(signals.lengthEvent);
  } else if (state.terminator2 == 0) {
    if (ReceivedTextContains(state, state.terminator1)) system.SetEvent(signals.matchEvent);
  } else if (ReceivedTextContains(state, state.terminator1) && ReceivedTextContains(state, state.terminator2)) {
    system.SetEvent(signals.matchEvent);
  }
  if (state.receivedCount > 0) system.SetEvent(signals.anyDataEvent);
}

void AppendReceived(const char* chunk, uint32_t count, const ReceiveSignals& signals) {
  PortState& state = State();
  // A NUL byte ends the text of this read; the bytes after it still count.
  const char* nul = static_cast<const char*>(std::memchr(chunk, 0, count));
  uint32_t textLength = nul != nullptr ? static_cast<uint32_t>(nul - chunk) : count;

  std::lock_guard lock(state.rxLock);
  // The buffer keeps the latest kMaxText characters: when more arrive before a
  // read clears it, the oldest go. A reply's end (its terminator) is what the
  // waiting reads look for, so it must never be the part that is dropped.
  if (textLength >= kMaxText) {
    std::memcpy(state.rxBuffer, chunk + (textLength - kMaxText), kMaxText);
    state.rxLength = kMaxText;
  } else {
    const uint32_t room = kMaxText - state.rxLength;
    if (textLength > room) {
      const uint32_t drop = textLength - room;
      std::memmove(state.rxBuffer, state.rxBuffer + drop, state.rxLength - drop);
      state.rxLength -= drop;
    }
    std::memcpy(state.rxBuffer + state.rxLength, chunk, textLength);
    state.rxLength += textLength;
  }
  state.rxBuffer[state.rxLength] = 0;
  // Saturates rather than wraps, so a reached count stays reached.
  const uint32_t headroom = std::numeric_limits<uint32_t>::max() - state.receivedCount;
  state.receivedCount += std::min(count, headroom);
  CheckReceiveConditions(signals);
}

uint32_t ReceiveWorker() {
  PortState& state = State();
  platform::Platform& system = platform::CurrentPlatform();
  PortHandle port;
  EventHandle stopEvent;
  EventHandle lengthEvent;
  EventHandle matchEvent;
  EventHandle anyDataEvent;
  {
    std::lock_guard lock(state.handleLock);
    port = state.portHandle;
    stopEvent = state.stopEvent;
    lengthEvent = state.lengthEvent;
    matchEvent = state.matchEvent;
    anyDataEvent = state.anyDataEvent;
  }
  std::unique_ptr<platform::IoOperation> read = system.CreateIoOperation();
  if (!port || !stopEvent || !lengthEvent || !matchEvent || !anyDataEvent || !read) return 1;

  const ReceiveSignals signals{*lengthEvent, *matchEvent, *anyDataEvent};
  std::array<char, kBufferSize> chunk;
  platform::Waitable* const waitSet[] = {read.get(), stopEvent.get()};
  platform::Waitable* const stopOnly[] = {stopEvent.get()};
  bool stopped = false;
  bool pending = false;

  while (!stopped && state.stopFlag.load() == 0) {
    bool cameBackEmpty = false;
    if (!pending) {
      const platform::IoResult started = system.StartRead(*port, *read, chunk.data(), kBufferSize);
      if (started.status == platform::IoStatus::kPending) {
        pending = true;
      } else if (started.status == platform::IoStatus::kDone && started.count > 0) {
        AppendReceived(chunk.data(), started.count, signals);
      } else {
        cameBackEmpty = true;
      }
    }
    if (pending) {
      const uint32_t wait = system.WaitAny(waitSet, 500);
      if (wait == platform::kWaitObject0) {
        const platform::IoResult done = system.FetchResult(*port, *read);
        if (done.status == platform::IoStatus::kDone && done.count > 0) {
          AppendReceived(chunk.data(), done.count, signals);
        } else {
          cameBackEmpty = true;
        }
        pending = false;
      } else if (wait == platform::kWaitObject0 + 1) {
        stopped = true;
      } else if (wait == platform::kWaitFailed) {
        cameBackEmpty = true;
      }
    }
    if (cameBackEmpty && !stopped) {
      if (system.WaitAny(stopOnly, kIdleBackoffMs) == platform::kWaitObject0) stopped = true;
    }
  }
  if (pending) system.CancelIo(*port, *read);
  return 1;
}

}  // namespace zorvane
