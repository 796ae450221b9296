// The receive worker: reads the port, hands each read to the receive state
// (holding it for the read about to arm, while a hold is on) and signals the
// conditions the read calls armed.
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "port/port_state.h"
#include "reads/reply_spin.h"
#include "workers/workers.h"

namespace zorvane {

bool PauseWorker(platform::Waitable& stopEvent, uint32_t milliseconds) {
  platform::Waitable* const stopOnly[] = {&stopEvent};
  const uint32_t wait = platform::CurrentPlatform().WaitAny(stopOnly, milliseconds);
  if (wait == platform::kWaitObject0) return true;
  if (wait == platform::kWaitFailed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return State().stopFlag.load() == 1;
  }
  return false;
}

namespace {

// The events the receive worker signals, taken once when it starts.
struct ReceiveEvents {
  platform::Event& length;
  platform::Event& match;
  platform::Event& anyData;

  // Signalled under `rxLock`, so a read that completes and resets them never
  // races with the signal of an append it has already taken.
  void Raise(const ReceiveSignals& signals) const {
    platform::Platform& system = platform::CurrentPlatform();
    if (signals.length) system.SetEvent(length);
    if (signals.match) system.SetEvent(match);
    if (signals.anyData) system.SetEvent(anyData);
  }
};

}  // namespace

uint32_t ReceiveWorker() {
  using Clock = ReceiveState::Clock;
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
      state.roomEvent.reset();
    }
  } const roomEventRelease{state};
  if (!port || !stopEvent || !lengthEvent || !matchEvent || !anyDataEvent || !read || !roomEvent) {
    return 1;
  }

  const ReceiveEvents events{*lengthEvent, *matchEvent, *anyDataEvent};
  std::array<char, kBufferSize> chunk;
  platform::Waitable* const waitSet[] = {read.get(), stopEvent.get()};
  platform::Waitable* const roomOrStop[] = {roomEvent.get(), stopEvent.get()};
  bool stopped = false;
  bool pending = false;
  uint32_t emptyInARow = 0;

  // Waits while a reply or the next part of a stream is held for the read
  // about to arm. True when the stop came meanwhile.
  auto awaitArmingRead = [&]() -> bool {
    if (ReplyHoldLeft(state) <= Clock::duration::zero()) return false;
    // A reader in a loop arms within microseconds.
    if (state.spinForReplies.load(std::memory_order_relaxed)) {
      SpinAndLearn(RoomSpins(), [&] {
        return (state.replyHeldSince.load(std::memory_order_acquire) <= 0 &&
                state.nextPartHeldSince.load(std::memory_order_acquire) <= 0) ||
               state.stopFlag.load(std::memory_order_relaxed) != 0;
      });
    }
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(ReplyHoldLeft(state));
      if (left.count() <= 0) return false;
      const uint32_t wait = system.WaitAny(roomOrStop, static_cast<uint32_t>(left.count()));
      if (wait == platform::kWaitObject0 + 1) return true;
      if (wait == platform::kWaitFailed) return false;  // go on as a worker that came late would
    }
  };

  // The hold applies where data is taken: a port read in hand waits here for
  // the read that arms (the port's queue keeping what follows), and text
  // held back for room waits for it below. The hold is looked at under the
  // lock that a read completes and arms under, so data read just as a hold
  // began waits too; and no thread hand-off is spent while nothing came. The
  // count moves once the lock is free again, so a read that spins for its
  // reply finds it free when it looks. True when the stop came meanwhile.
  auto deliver = [&](uint32_t count) -> bool {
    for (;;) {
      {
        std::lock_guard lock(state.rxLock);
        if (ReplyHoldLeft(state) <= Clock::duration::zero()) {
          events.Raise(state.receive.Deliver(chunk.data(), count, Clock::now()));
          break;
        }
      }
      if (awaitArmingRead()) return true;
    }
    state.deliveries.fetch_add(1, std::memory_order_release);
    return false;
  };

  while (!stopped && state.stopFlag.load() == 0) {
    // While part of a read waits for room, the port is read no further: its
    // own queue keeps what comes, so a reader that is a little late loses
    // nothing.
    Clock::duration holdBackLeft{};
    bool holdsBack;
    uint32_t roomOffersSeen;
    bool retried = false;
    const bool spinning = state.spinForReplies.load(std::memory_order_relaxed);
    {
      // Just after a spin for room, the reader that offered it may still
      // hold the lock for a moment.
      const auto lock = spinning ? LockSoon(state.rxLock) : std::unique_lock<std::mutex>(state.rxLock);
      // Held-back text waits for the read that arms as a port read does, so
      // that it counts for that read; the wait for room ends with the hold.
      const Clock::duration replyHoldLeft = state.receive.HoldsBack() ? ReplyHoldLeft(state) : Clock::duration{};
      if (state.receive.HoldsBack() && replyHoldLeft <= Clock::duration::zero()) {
        events.Raise(state.receive.RetryHeldBack(Clock::now()));
        retried = true;
      }
      holdsBack = state.receive.HoldsBack();
      if (holdsBack) holdBackLeft = state.receive.HoldBackLeft(Clock::now());
      // A hold begins as a reader takes the text, so there is room once it
      // ends.
      if (replyHoldLeft > Clock::duration::zero()) holdBackLeft = replyHoldLeft;
      roomOffersSeen = state.roomOffers.load(std::memory_order_relaxed);
    }
    if (retried) state.deliveries.fetch_add(1, std::memory_order_release);
    if (holdsBack) state.receiverCaughtUp.store(false);
    if (holdsBack && spinning) {
      // A reader that takes text as fast as it comes makes room within
      // microseconds: then the worker goes on without a sleep and a wake-up.
      const bool offered = SpinAndLearn(RoomSpins(), [&] {
        return state.roomOffers.load(std::memory_order_acquire) != roomOffersSeen ||
               state.stopFlag.load(std::memory_order_relaxed) != 0;
      });
      if (offered) continue;
    }
    if (holdsBack) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(holdBackLeft);
      const uint32_t wait = system.WaitAny(roomOrStop, static_cast<uint32_t>(left.count()));
      if (wait == platform::kWaitObject0 + 1) stopped = true;
      if (wait == platform::kWaitFailed && PauseWorker(*stopEvent)) stopped = true;
      continue;
    }

    bool cameBackEmpty = false;
    bool stillPending = false;  // a completion signalled whose result is not there yet
    if (!pending) {
      const platform::IoResult started = system.StartRead(*port, *read, chunk.data(), kBufferSize);
      if (started.status == platform::IoStatus::kPending) {
        pending = true;
      } else if (started.status == platform::IoStatus::kDone && started.count > 0) {
        if (deliver(started.count)) stopped = true;
      } else {
        cameBackEmpty = true;
      }
      // Nothing is waiting in the port's queue once a read had to wait or
      // came back short.
      state.receiverCaughtUp.store(pending || (started.status == platform::IoStatus::kDone && started.count < kBufferSize));
      state.receiverStarted.store(true);
    }
    if (pending) {
      const uint32_t wait = system.WaitAny(waitSet, 500);
      if (wait == platform::kWaitObject0) {
        const platform::IoResult done = system.FetchResult(*port, *read);
        if (done.status == platform::IoStatus::kPending) {
          // Signalled but not complete: the operation still owns `chunk` and
          // its control block, so no new read may start on them. Pause, so a
          // signal that stays up does not spin; the line is alive, so the
          // pause does not grow.
          stillPending = true;
        } else {
          pending = false;
          if (done.status == platform::IoStatus::kDone && done.count > 0) {
            if (done.count == kBufferSize) state.receiverCaughtUp.store(false);
            if (deliver(done.count)) stopped = true;
          } else {
            cameBackEmpty = true;
          }
        }
      } else if (wait == platform::kWaitObject0 + 1) {
        stopped = true;
      } else if (wait == platform::kWaitFailed) {
        cameBackEmpty = true;
      }
    }
    if (stillPending) {
      if (!stopped && PauseWorker(*stopEvent)) stopped = true;
    } else if (!cameBackEmpty) {
      emptyInARow = 0;
    } else if (!stopped) {
      const uint32_t pause = std::min(kIdleBackoffMs << std::min(emptyInARow, 8u), kLongestIdleBackoffMs);
      ++emptyInARow;
      if (PauseWorker(*stopEvent, pause)) stopped = true;
    }
  }
  if (pending) system.CancelIo(*port, *read);
  return 1;
}

}  // namespace zorvane
