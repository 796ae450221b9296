// SPDX-License-Identifier: MIT
// The receive worker: reads the port, hands each read to the receive state
// (keeping it in hand while it is deferred for the read about to arm) and
// signals the conditions the read calls armed.
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "port/port_state.h"
#include "workers/workers.h"

namespace zorvane {

bool PauseWorker(PortState& state, platform::Waitable& stopEvent, uint32_t milliseconds) {
  return PauseUnlessStopped(stopEvent, milliseconds, [&] { return state.stopFlag.load() == 1; });
}


uint32_t ReceiveWorker(void* port_) {
  using Clock = ReceiveState::Clock;
  PortState& state = *static_cast<PortState*>(port_);
  platform::Platform& system = platform::CurrentPlatform();
  const ReceiveEvents events = ReceiveEvents::Of(state);
  PortHandle port;
  EventHandle stopEvent;
  std::unique_ptr<platform::IoOperation> read;
  {
    std::lock_guard lock(state.handleLock);
    port = state.portHandle;
    stopEvent = state.stopEvent;
    read = std::move(state.receiveOperation);
  }
  EventHandle handoffEvent;
  {
    std::lock_guard portRead(state.portReadLock);
    std::lock_guard lock(state.rxLock);
    handoffEvent = state.handoffEvent;
    state.receiveRead = read.get();
  }
  // Withdraws the read from the writes' purges and releases the hand-off
  // event as the worker ends, whichever way it ends.
  struct ReceiveSideRelease {
    PortState& state;
    ~ReceiveSideRelease() {
      std::lock_guard portRead(state.portReadLock);
      std::lock_guard lock(state.rxLock);
      state.handoffEvent.reset();
      state.receiveRead = nullptr;
    }
  } const receiveSideRelease{state};
  if (!port || !stopEvent || !events.length || !events.match || !events.anyData || !read || !handoffEvent) {
    return 1;
  }

  std::array<char, kBufferSize> chunk;
  uint32_t chunkCount = 0;
  platform::Waitable* const waitSet[] = {read.get(), stopEvent.get()};
  platform::Waitable* const handoffOrStop[] = {handoffEvent.get(), stopEvent.get()};
  bool stopped = false;
  bool pending = false;
  uint32_t emptyInARow = 0;
  uint32_t pendingAfterSignal = 0;  // in a row

  // What one look at the port brought, under `rxLock`.
  enum class Outcome { kData, kPending, kAborted, kEmpty };
  const auto outcomeOf = [&](const platform::IoResult& result) {
    if (result.status == platform::IoStatus::kPending) return Outcome::kPending;
    if (result.status == platform::IoStatus::kDone && result.count > 0) {
      chunkCount = result.count;
      return Outcome::kData;
    }
    // A write's purge took the read's data: read again at once.
    if (result.status == platform::IoStatus::kFailed && result.error == platform::kErrorOperationAborted) {
      return Outcome::kAborted;
    }
    return Outcome::kEmpty;
  };

  // Delivers the chunk just read, or keeps it in hand while it is deferred:
  // how long it then waits. The caller holds `rxLock`.
  bool delivered = false;
  const auto takeChunk = [&](Clock::time_point now) -> Clock::duration {
    if (!state.handoff.TakeChunk(chunk.data(), chunkCount, now)) return state.handoff.DeferralLeft(now);
    events.Raise(state.receive.Deliver(chunk.data(), chunkCount, now));
    delivered = true;
    return Clock::duration::zero();
  };

  while (!stopped && state.stopFlag.load() == 0) {
    // The port's data is taken under `portReadLock` and handed over under
    // `rxLock` too: see PortState.
    Clock::duration waitFor{};
    Outcome outcome = Outcome::kPending;
    bool looked = false;  // the port was read, or a read started, this pass
    bool stillPending = false;  // a completion signalled whose result is not there
    delivered = false;
    {
      std::lock_guard lock(state.rxLock);
      const Clock::time_point now = Clock::now();
      if (state.handoff.WorkerWaits(state.receive)) {
        // A chunk in hand, or an overflow: delivered once due (an arming
        // read may have done it already); the overflow then waits for room.
        delivered = DeliverDue(state, events);
        waitFor = state.handoff.DeferralLeft(now);
        if (waitFor <= Clock::duration::zero() && state.receive.HasOverflow()) {
          waitFor = state.receive.OverflowWaitLeft(now);
        }
      } else {
        looked = true;
      }
    }
    if (looked && !pending) {
      std::lock_guard portRead(state.portReadLock);
      outcome = outcomeOf(system.StartRead(*port, *read, chunk.data(), kBufferSize));
      pending = outcome == Outcome::kPending;
      if (outcome == Outcome::kData) {
        std::lock_guard lock(state.rxLock);
        waitFor = takeChunk(Clock::now());
      }
    }
    if (looked && pending) {
      const uint32_t wait = system.WaitAny(waitSet, 500);
      if (wait == platform::kWaitObject0) {
        std::lock_guard portRead(state.portReadLock);
        outcome = outcomeOf(system.FetchResult(*port, *read));
        // Signalled but not complete: the operation still owns `chunk` and
        // its control block, so no new read may start on them.
        pending = outcome == Outcome::kPending;
        stillPending = pending;
        if (outcome == Outcome::kData) {
          std::lock_guard lock(state.rxLock);
          waitFor = takeChunk(Clock::now());
        }
      } else if (wait == platform::kWaitObject0 + 1) {
        stopped = true;
      } else if (wait == platform::kWaitFailed) {
        outcome = Outcome::kEmpty;
      }
    }
    // Counted once the lock is free, so a read that spins for its reply
    // finds it free when it looks.
    if (delivered) state.deliveries.fetch_add(1, std::memory_order_release);
    if (stopped) break;
    if (!stillPending) pendingAfterSignal = 0;

    if (waitFor > Clock::duration::zero()) {
      // A chunk in hand, or an overflow: the port is read no further
      // meanwhile, its own queue keeping what comes.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitFor);
      const uint32_t wait = system.WaitAny(handoffOrStop, static_cast<uint32_t>(left.count()));
      if (wait == platform::kWaitObject0 + 1) stopped = true;
      if (wait == platform::kWaitFailed && PauseWorker(state, *stopEvent)) stopped = true;
    } else if (stillPending) {
      // Once, the wait goes on at once: a write's purge can take what the
      // read was signalled for. Again, a pause, so a signal that stays up
      // does not spin; the line is alive, so the pause does not grow.
      if (++pendingAfterSignal > 1 && PauseWorker(state, *stopEvent)) stopped = true;
    } else if (!looked || outcome != Outcome::kEmpty) {
      emptyInARow = 0;
    } else {
      // Nothing came back at once (a line that went away reports hang-up for
      // ever) or the wait failed: the pause grows while it lasts.
      const uint32_t pause = std::min(kIdleBackoffMs << std::min(emptyInARow, 8u), kLongestIdleBackoffMs);
      ++emptyInARow;
      if (PauseWorker(state, *stopEvent, pause)) stopped = true;
    }
  }
  {
    std::lock_guard lock(state.portReadLock);
    state.receiveRead = nullptr;
  }
  if (pending) system.CancelIo(*port, *read);
  return 1;
}

}  // namespace zorvane
