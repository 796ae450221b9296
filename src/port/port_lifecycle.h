// SPDX-License-Identifier: MIT
// Internal steps of opening, configuring and closing the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zorvane {
namespace platform {
class SerialPort;
}

struct PortState;

// Each acts on the port record `state`; the caller holds its
// `lifecycleLock` for all of these.
bool OpenAttempt(PortState& state, const std::string& name, uint32_t baudRate, uint8_t parity,
                 uint8_t byteSize, uint8_t stopBits);
bool SetLineFormat(PortState& state, uint32_t baudRate, uint8_t parity, uint8_t byteSize, uint8_t stopBits);
bool ApplyPortSettings(PortState& state);
// How far the rate a driver reports may be from the one asked for: the clock
// error that both ends of a UART link together still tolerate.
inline constexpr uint32_t kRateTolerancePercent = 2;
bool RateTaken(uint32_t asked, uint32_t reported);
// Starts the receive worker, then the transmit worker. If either cannot be
// started, stops what did start and returns false.
bool StartWorkers(PortState& state);
// Stops the workers and releases every handle of the port. False, with the
// port kept, only when the system refused the stop itself.
bool ShutdownPort(PortState& state);
// How long Close waits for the workers to end and the output to go out.
inline constexpr uint32_t kCloseWaitMs = 2000;
// How long a stop waits for the transmit worker once the output it was still
// sending has been discarded.
inline constexpr uint32_t kAbortedTransmitWaitMs = 500;
// 0 when both workers ended within `milliseconds` (or, the output not yet
// sent discarded, within kAbortedTransmitWaitMs more), else the wait's result.
// `stopRaised`, when given, tells whether the stop event was signalled.
// Lets the output still queued in the driver go out until `end`, then
// discards what is left, so that releasing the port never waits on it.
void LetOutputGo(platform::SerialPort& port, std::chrono::steady_clock::time_point end);
uint32_t StopWorkers(PortState& state, uint32_t milliseconds, bool* stopRaised = nullptr);

}  // namespace zorvane
