// The transmit path: WriteRS232 sends what the port takes at once from the
// caller's thread when nothing is queued, and queues the rest for the
// transmit worker, which sends it in order and reports a refused write.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "port/exported_call.h"
#include "port/port_state.h"
#include "workers/workers.h"
#include "zorvane.h"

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

void TransmitBlock(platform::SerialPort& port, platform::IoOperation* write, platform::Event& stopEvent,
                   const char* data, uint32_t count) {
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
          !State().transmitAborted.load()) {
        ShowWriteError(stopEvent);
      }
    } else {
      system.CancelIo(port, *write);  // abandoned by the stop, without a message
    }
    return;
  }
  // A flush that a stop's discarding of the output ended is no error either.
  if (!State().transmitAborted.load()) ShowWriteError(stopEvent);
  if (pending) system.CancelIo(port, *write);
}

uint32_t TransmitWorker() {
  PortState& state = State();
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
        if (Snapshot(&PortState::writeRequestEvent) != writeRequestEvent) break;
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
            TransmitBlock(*port, write.get(), *stopEvent, block.data() + offset, static_cast<uint32_t>(piece));
            offset += piece;
          } while (offset < block.size() && !state.transmitAborted.load());
        }
        std::lock_guard lock(state.txLock);
        state.transmitBusy = false;
      } else if (wait == platform::kWaitObject0 + 1) {
        stopped = true;
      } else if (wait == platform::kWaitFailed && PauseWorker(*stopEvent)) {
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

namespace zorvane {
namespace {

// The first write after an open gives the receive worker a moment to make
// its first read, so that what the port held before (a previous program's
// unread answer) is text from before the command, which the write clears.
constexpr std::chrono::milliseconds kFirstReadWait{5};

void AwaitReceiverStart(PortState& state) {
  if (state.receiverStarted.load()) return;
  const auto end = std::chrono::steady_clock::now() + kFirstReadWait;
  while (!state.receiverStarted.load() && state.stopFlag.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
}

int32_t QueueWrite(std::string text) {
  return ExportedCall(0, [&text]() -> int32_t {
    PortState& state = State();
    platform::Platform& system = platform::CurrentPlatform();
    EventHandle writeRequestEvent;
    PortHandle port;
    {
      std::lock_guard lock(state.handleLock);
      writeRequestEvent = state.writeRequestEvent;
      port = state.portHandle;
    }
    if (writeRequestEvent) AwaitReceiverStart(state);
    std::lock_guard lock(state.txLock);
    // With nothing queued or being sent, the text goes out from here at once:
    // no thread hand-off stands between the command and the device.
    const bool sendHere = writeRequestEvent && port && !text.empty() && state.txBuffer.empty() &&
                          !state.transmitBusy && state.stopFlag.load() == 0 && state.receiverCaughtUp.load();
    {
      // Before the text can leave: the reply must not be wiped by its own
      // command's clear.
      std::lock_guard rxLock(state.rxLock);
      state.receive.ResetForWrite();
      if (sendHere) HoldForNextRead(state.replyHeldSince);
      WakeHeldBackReceiver(state, RoomOffer::kTextTaken);
    }
    if (!writeRequestEvent) {
      // With no open port the slot holds just this text, as it would have
      // been sent; it is discarded at the next open.
      state.txBuffer = std::move(text);
      return 0;
    }
    size_t sent = 0;
    if (sendHere) {
      const uint32_t count = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
      sent = system.WriteNow(*port, text.data(), count);
      if (sent == text.size()) return 1;
    }
    // The rest goes to the transmit worker, right after what it was given
    // before; it also reports a write the port refused.
    if (sent == 0 && state.txBuffer.empty()) {
      state.txBuffer = std::move(text);
    } else {
      state.txBuffer.append(text, sent);
    }
    return system.SetEvent(*writeRequestEvent) ? 1 : 0;
  });
}

}  // namespace
}  // namespace zorvane

extern "C" ZORVANE_API int32_t ZORVANE_CALL WriteRS232(std::string text) {
  return zorvane::QueueWrite(std::move(text));
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL WriteRS232Buffer(const char* data, uint32_t length) {
  if (data == nullptr && length > 0) return 0;
  return zorvane::ExportedCall(0, [&] {
    return zorvane::QueueWrite(length > 0 ? std::string(data, length) : std::string());
  });
}
