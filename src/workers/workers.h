// SPDX-License-Identifier: MIT
// The two worker threads and what they do with the shared record.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/platform.h"

namespace zorvane {

struct PortState;

// How long a worker pauses after a port read or wait that brought nothing
// back at once (a device that went away reports hang-up for ever), so that it
// does not spin a core. The stop still ends the pause at once.
inline constexpr uint32_t kIdleBackoffMs = 25;
// While reads keep coming back with nothing (a device that went away), each
// pause doubles, up to this: a dead line then costs a few wake-ups a second.
inline constexpr uint32_t kLongestIdleBackoffMs = 400;

// Pauses a worker for `milliseconds`. True when the stop came meanwhile: the
// stop event ended the pause, or, where even that wait fails, `stopSeen()`
// says so, the only sign of a stop such a worker can still see. A failing
// wait becomes a plain sleep, so a worker whose waits keep failing never
// spins.
template <typename StopSeen>
bool PauseUnlessStopped(platform::Waitable& stopEvent, uint32_t milliseconds, StopSeen stopSeen) {
  platform::Waitable* const stopOnly[] = {&stopEvent};
  const uint32_t wait = platform::CurrentPlatform().WaitAny(stopOnly, milliseconds);
  if (wait == platform::kWaitObject0) return true;
  if (wait == platform::kWaitFailed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return stopSeen();
  }
  return false;
}

// PauseUnlessStopped for the workers of the twelve calls: their stop is
// `state.stopFlag`.
bool PauseWorker(PortState& state, platform::Waitable& stopEvent, uint32_t milliseconds = kIdleBackoffMs);

// The thread bodies; `port` is the PortState they serve, which outlives them.
uint32_t ReceiveWorker(void* port);

uint32_t TransmitWorker(void* port);
// Sends one block with `write` (null: the worker has none, reported as a
// write error).
void TransmitBlock(PortState& state, platform::SerialPort& port, platform::IoOperation* write,
                   platform::Event& stopEvent, const char* data, uint32_t count);

inline constexpr const char* kWriteErrorText = "Write error";
inline constexpr const char* kMessageCaption = "Zorvane Library Message";

}  // namespace zorvane
