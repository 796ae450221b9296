// SPDX-License-Identifier: MIT
// The transmit worker: sends what WriteRS232 queued, in order, and reports a
// write the port refused.
#include <algorithm>
#include <cstdint>
#include <string>

#include "port/port_state.h"
#include "workers/workers.h"

namespace zorvane {
namespace {

// The worker stays with the message until the user dismisses it, as with a
// modal box, but a stop ends that wait: the message may stay up after the
// worker has ended, and never holds Close past its bound.
void ShowWriteError(platform::Event& stopEvent) {
  platform::Platform& system = platform::CurrentPlatform();
  std::unique_ptr<platform::Thread> shown = system.ShowMessage(kWriteErrorText, kMessageCaption);
  if (!shown) return;
  platform::Waitable* const waitSet[] = {shown.get(), &stopEvent};
  system.WaitAny(waitSet, platform::kInfinite);
}

}  // namespace

void TransmitBlock(PortState& state, platform::SerialPort& port, platform::IoOperation* write,
                   platform::Event& stopEvent, const char* data, uint32_t count) {
  platform::Platform& system = platform::CurrentPlatform();
  if (write == nullptr) {
    ShowWriteError(stopEvent);
    return;
  }
  const platform::IoResult started = system.StartWrite(port, *write, data, count);
  // The flush comes before the write's result is looked at: it returns once
  // the block is out, so a stop arriving meanwhile does not cut it short.
  const platform::FlushResult flushed = system.Flush(port);
  if (started.status == platform::IoStatus::kDone) return;

  const bool pending = started.status == platform::IoStatus::kPending;
  // A failed flush replaces the write's own error, as the system's last error
  // would; the write is then reported even if it was still going.
  const uint32_t lastError = flushed.ok ? started.error : flushed.error;
  if (pending && lastError == platform::kErrorIoPending) {
    platform::Waitable* const waitSet[] = {write, &stopEvent};
    if (system.WaitAny(waitSet, platform::kInfinite) == platform::kWaitObject0) {
      // A write that ended because a stop discarded its output is no error.
      if (system.FetchResult(port, *write).status != platform::IoStatus::kDone &&
          !state.transmitAborted.load()) {
        ShowWriteError(stopEvent);
      }
    } else {
      system.CancelIo(port, *write);  // abandoned by the stop, without a message
    }
    return;
  }
  // A flush that a stop's discarding of the output ended is no error either.
  if (!state.transmitAborted.load()) ShowWriteError(stopEvent);
  if (pending) system.CancelIo(port, *write);
}

uint32_t TransmitWorker(void* port_) {
  PortState& state = *static_cast<PortState*>(port_);
  platform::Platform& system = platform::CurrentPlatform();
  PortHandle port;
  EventHandle writeRequestEvent;
  EventHandle stopEvent;
  {
    std::lock_guard lock(state.handleLock);
    port = state.portHandle;
    writeRequestEvent = state.writeRequestEvent;
    stopEvent = state.stopEvent;
  }
  if (port && writeRequestEvent && stopEvent) {
    platform::Waitable* const waitSet[] = {writeRequestEvent.get(), stopEvent.get()};
    // One write operation and one block buffer serve every block: their
    // memory is taken once (the operation again only after the system could
    // not make it), and the buffer's goes back and forth with the slot.
    std::unique_ptr<platform::IoOperation> write;
    std::string block;
    bool stopped = false;
    while (!stopped) {
      const uint32_t wait = system.WaitAny(waitSet, 500);
      if (wait == platform::kWaitObject0) {
        // A worker that a stop left behind (held until after its port was
        // released) never takes the text of a port opened since.
        if (Snapshot(state, &PortState::writeRequestEvent) != writeRequestEvent) break;
        // Sent from a copy taken under the lock: a WriteRS232 meanwhile queues
        // behind it instead of changing the bytes being sent or going out
        // ahead of it.
        block.clear();
        {
          std::lock_guard lock(state.txLock);
          block.swap(state.txBuffer);
          state.transmitBusy = !block.empty();
        }
        // Texts queued behind a block whose output a stop discarded go with
        // it: the port is about to close.
        if (!state.transmitAborted.load()) {
          if (!write) write = system.CreateIoOperation();
          // Sent in pieces only if a text exceeds what one system write takes.
          constexpr size_t kMaxPiece = size_t{1} << 30;
          size_t offset = 0;
          do {
            const size_t piece = std::min(block.size() - offset, kMaxPiece);
            TransmitBlock(state, *port, write.get(), *stopEvent, block.data() + offset, static_cast<uint32_t>(piece));
            offset += piece;
          } while (offset < block.size() && !state.transmitAborted.load());
        }
        std::lock_guard lock(state.txLock);
        state.transmitBusy = false;
      } else if (wait == platform::kWaitObject0 + 1) {
        stopped = true;
      } else if (wait == platform::kWaitFailed && PauseWorker(state, *stopEvent)) {
        stopped = true;
      }
    }
  }
  // The worker owns the end of its request event; a later open attempt's
  // event is never touched.
  std::lock_guard lock(state.handleLock);
  if (state.writeRequestEvent == writeRequestEvent) state.writeRequestEvent.reset();
  return 1;
}

}  // namespace zorvane
