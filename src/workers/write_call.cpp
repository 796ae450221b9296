// SPDX-License-Identifier: MIT
// WriteRS232: clears everything received before the command, then sends it
// from the caller's thread when nothing is queued, and queues what the port
// does not take at once for the transmit worker.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "port/exported_call.h"
#include "port/port_state.h"
#include "zorvane.h"

namespace zorvane {
namespace {

int32_t QueueWrite(PortState& state, std::string text) {
  return ExportedCall(0, [&state, &text]() -> int32_t {
    platform::Platform& system = platform::CurrentPlatform();
    EventHandle writeRequestEvent;
    PortHandle port;
    {
      std::lock_guard lock(state.handleLock);
      writeRequestEvent = state.writeRequestEvent;
      port = state.portHandle;
    }
    std::lock_guard lock(state.txLock);
    // With nothing queued or being sent, the text goes out from here at once:
    // no thread hand-off stands between the command and the device.
    const bool sendHere = writeRequestEvent && port && !text.empty() && state.txBuffer.empty() &&
                          !state.transmitBusy && state.stopFlag.load() == 0;
    size_t sent = 0;
    {
      // A reply never starts with bytes that came before its command: they
      // go wherever they are (the text, the worker's hands, its read, the
      // port's queue) before the command leaves. The command leaves under
      // these locks too, so the worker sees its reply's deferral before it
      // can take the reply, and no deferral where nothing left at once.
      std::lock_guard portRead(state.portReadLock);
      std::lock_guard rxLock(state.rxLock);
      WakeReceiver(state, state.handoff.Write(state.receive, sendHere, ReceiveState::Clock::now()));
      if (port) system.PurgeInput(*port, state.receiveRead);
      if (sendHere) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
        sent = system.WriteNow(*port, text.data(), count);
        if (sent == 0) state.handoff.CommandQueued();
      }
    }
    if (!writeRequestEvent) {
      // With no open port the slot holds just this text, as it would have
      // been sent; it is discarded at the next open.
      state.txBuffer = std::move(text);
      return 0;
    }
    if (sendHere && sent == text.size()) return 1;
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
  return zorvane::QueueWrite(zorvane::State(), std::move(text));
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL WriteRS232Buffer(const char* data, uint32_t length) {
  if (data == nullptr && length > 0) return 0;
  return zorvane::ExportedCall(0, [&] {
    return zorvane::QueueWrite(zorvane::State(), length > 0 ? std::string(data, length) : std::string());
  });
}
