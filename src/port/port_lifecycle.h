// Internal steps of opening, configuring and closing the port.
#pragma once

#include <cstdint>
#include <string>

namespace zorvane {

// The caller holds `PortState::lifecycleLock` for all of these.
bool OpenAttempt(const std::string& name, uint32_t baudRate, uint8_t parity, uint8_t byteSize,
                 uint8_t stopBits);
bool SetLineFormat(uint32_t baudRate, uint8_t parity, uint8_t byteSize, uint8_t stopBits);
bool ApplyPortSettings();
// Starts the receive worker, then the transmit worker. If either cannot be
// started, stops what did start and returns false.
bool StartWorkers();
bool ShutdownPort();
// 0 when both workers ended within `milliseconds`, else the wait's result.
uint32_t StopWorkers(uint32_t milliseconds);

}  // namespace zorvane
