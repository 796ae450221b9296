// The receive worker: reads the port without pause, collects the bytes as
// text and signals the conditions the read calls armed.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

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

bool PauseWorker(platform::Waitable& stopEvent) {
  platform::Waitable* const stopOnly[] = {&stopEvent};
  const uint32_t wait = platform::CurrentPlatform().WaitAny(stopOnly, kIdleBackoffMs);
  if (wait == platform::kWaitObject0) return true;
  if (wait == platform::kWaitFailed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleBackoffMs));
    return State().stopFlag.load() == 1;
  }
  return false;
}

namespace {

// Adds text to the receive buffer and `counted` bytes to the count, then
// tests the conditions. The caller holds `rxLock`; the text fits.
void AppendText(const char* text, uint32_t length, uint32_t counted, const ReceiveSignals& signals) {
  PortState& state = State();
  std::memcpy(state.rxBuffer + state.rxLength, text, length);
  state.rxLength += length;
  state.rxBuffer[state.rxLength] = 0;
  // Saturates rather than wraps, so a reached count stays reached.
  const uint32_t headroom = std::numeric_limits<uint32_t>::max() - state.receivedCount;
  state.receivedCount += std::min(counted, headroom);
  CheckReceiveConditions(signals);
}

// One completed port read that is not yet all in the receive buffer: its
// text (up to its first NUL) and the bytes from the NUL on, which count but
// are never appended.
struct UnappendedRead {
  const char* text = nullptr;
  uint32_t textLength = 0;
  uint32_t uncountedTail = 0;

  bool Empty() const { return textLength == 0 && uncountedTail == 0; }

  static UnappendedRead Of(const char* chunk, uint32_t count) {
    const char* nul = static_cast<const char*>(std::memchr(chunk, 0, count));
    const uint32_t textLength = nul != nullptr ? static_cast<uint32_t>(nul - chunk) : count;
    return {chunk, textLength, count - textLength};
  }
};

// Appends as much of `read` as the buffer has room for; returns whether all
// of it went in.
bool AppendWhatFits(UnappendedRead& read, const ReceiveSignals& signals) {
  PortState& state = State();
  std::lock_guard lock(state.rxLock);
  const uint32_t taken = std::min(read.textLength, kMaxText - state.rxLength);
  const bool all = taken == read.textLength;
  state.receiverHoldsBack = !all;
  if (taken > 0 || all) {
    AppendText(read.text, taken, taken + (all ? read.uncountedTail : 0), signals);
    read.text += taken;
    read.textLength -= taken;
    if (all) read.uncountedTail = 0;
  }
  // A full buffer holds at least any count a read can ask for (kMaxText), and
  // no byte can arrive to reach the count until a read empties it: the
  // counted read ends now with the text there is.
  if (!all && state.expectedLength > 0) platform::CurrentPlatform().SetEvent(signals.lengthEvent);
  return all;
}

}  // namespace

void AppendReceived(const char* chunk, uint32_t count, const ReceiveSignals& signals) {
  PortState& state = State();
  const UnappendedRead read = UnappendedRead::Of(chunk, count);
  std::lock_guard lock(state.rxLock);
  state.receiverHoldsBack = false;  // all of it goes in
  // Past its room, the buffer keeps the latest kMaxText characters: the
  // oldest go. A reply's end (its terminator) is what the waiting reads look
  // for, so it must never be the part that is dropped.
  if (read.textLength >= kMaxText) {
    state.rxLength = 0;
    AppendText(read.text + (read.textLength - kMaxText), kMaxText, count, signals);
    return;
  }
  const uint32_t room = kMaxText - state.rxLength;
  if (read.textLength > room) {
    const uint32_t drop = read.textLength - room;
    std::memmove(state.rxBuffer, state.rxBuffer + drop, state.rxLength - drop);
    state.rxLength -= drop;
  }
  AppendText(read.text, read.textLength, count, signals);
}

uint32_t ReceiveWorker() {
  PortState& state = State();
  platform::Platform& system = platform::CurrentPlatform();
  PortHandle port;
  EventHandle stopEvent;
  EventHandle lengthEvent;
  EventHandle matchEvent;
  EventHandle anyDataEvent;
  std::unique_ptr<platform::IoOperation> read;
  {
    std::lock_guard lock(state.handleLock);
    port = state.portHandle;
    stopEvent = state.stopEvent;
    lengthEvent = state.lengthEvent;
    matchEvent = state.matchEvent;
    anyDataEvent = state.anyDataEvent;
    read = std::move(state.receiveOperation);
  }
  EventHandle roomEvent;
  {
    std::lock_guard lock(state.rxLock);
    roomEvent = state.roomEvent;
  }
  // Releases the room event as the worker ends, whichever way it ends.
  struct RoomEventRelease {
    PortState& state;
    ~RoomEventRelease() {
      std::lock_guard lock(state.rxLock);
      state.receiverHoldsBack = false;
      state.roomEvent.reset();
    }
  } const roomEventRelease{state};
  if (!port || !stopEvent || !lengthEvent || !matchEvent || !anyDataEvent || !read || !roomEvent) {
    return 1;
  }

  const ReceiveSignals signals{*lengthEvent, *matchEvent, *anyDataEvent};
  std::array<char, kBufferSize> chunk;
  platform::Waitable* const waitSet[] = {read.get(), stopEvent.get()};
  platform::Waitable* const roomOrStop[] = {roomEvent.get(), stopEvent.get()};
  bool stopped = false;
  bool pending = false;

  // A read that does not fit in the buffer's room is held back (and the port
  // not read further, its own queue keeping what comes) for a while, so that
  // a reader that is a little late, on a busy machine, loses nothing. A reader
  // that stays away longer gets the latest text: the oldest is dropped from
  // then on, until a reader takes the text again.
  using Clock = std::chrono::steady_clock;
  UnappendedRead heldBack;
  Clock::time_point fullSince;
  bool droppingOldest = false;
  auto deliver = [&](uint32_t count) {
    UnappendedRead arrived = UnappendedRead::Of(chunk.data(), count);
    if (droppingOldest) {
      // A reader took the text since: it is back, so hold back again.
      std::lock_guard lock(state.rxLock);
      if (state.rxLength == 0) droppingOldest = false;
    }
    if (droppingOldest) {
      // What does not fit goes in with the oldest text giving way.
      if (!AppendWhatFits(arrived, signals)) {
        AppendReceived(arrived.text, arrived.textLength + arrived.uncountedTail, signals);
      }
    } else if (!AppendWhatFits(arrived, signals)) {
      heldBack = arrived;
      fullSince = Clock::now();
    }
  };

  while (!stopped && state.stopFlag.load() == 0) {
    if (!heldBack.Empty()) {
      if (AppendWhatFits(heldBack, signals)) continue;
      const auto waited = Clock::now() - fullSince;
      if (waited < kFullBufferGrace) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(kFullBufferGrace - waited);
        const uint32_t wait = system.WaitAny(roomOrStop, static_cast<uint32_t>(left.count()));
        if (wait == platform::kWaitObject0 + 1) stopped = true;
        if (wait == platform::kWaitFailed && PauseWorker(*stopEvent)) stopped = true;
        continue;
      }
      droppingOldest = true;
      AppendReceived(heldBack.text, heldBack.textLength + heldBack.uncountedTail, signals);
      heldBack = UnappendedRead{};
    }

    bool cameBackEmpty = false;
    if (!pending) {
      const platform::IoResult started = system.StartRead(*port, *read, chunk.data(), kBufferSize);
      if (started.status == platform::IoStatus::kPending) {
        pending = true;
      } else if (started.status == platform::IoStatus::kDone && started.count > 0) {
        deliver(started.count);
      } else {
        cameBackEmpty = true;
      }
    }
    if (pending) {
      const uint32_t wait = system.WaitAny(waitSet, 500);
      if (wait == platform::kWaitObject0) {
        const platform::IoResult done = system.FetchResult(*port, *read);
        if (done.status == platform::IoStatus::kDone && done.count > 0) {
          deliver(done.count);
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
    if (cameBackEmpty && !stopped && PauseWorker(*stopEvent)) stopped = true;
  }
  if (pending) system.CancelIo(*port, *read);
  return 1;
}

}  // namespace zorvane
