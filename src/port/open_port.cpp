// SPDX-License-Identifier: MIT
// Opening the port: the exported OpenRS232 and the steps of one attempt.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "network/network_address.h"
#include "port/exported_call.h"
#include "port/port_lifecycle.h"
#include "port/port_state.h"
#include "reads/reply_spin.h"
#include "workers/workers.h"
#include "zorvane.h"

namespace zorvane {
namespace {

using platform::CurrentPlatform;

// Undoes what OpenAttempt published in the record. The worker handles are not touched here,
// because StartWorkers takes back its own when it fails.
void ReleaseAttemptHandles(PortState& state) {
  std::lock_guard lock(state.handleLock);
  state.portHandle.reset();
  state.stopEvent.reset();
  state.writeRequestEvent.reset();
  state.lengthEvent.reset();
  state.anyDataEvent.reset();
  state.matchEvent.reset();
}

// Puts the record back to a known start before each attempt. Assigning a fresh PortSettings drops
// DTR, RTS and flow-control choices left from an earlier open; the rate, byte size and parity set
// here are replaced by SetLineFormat before anything reaches the driver.
void WriteAttemptValues(PortState& state, uint8_t stopBits) {
  PortSettings& settings = state.settings;
  settings = PortSettings{};
  settings.baudRate = 9600;
  settings.byteSize = 8;
  settings.parity = 0;
  settings.stopBits = stopBits;
  settings.timeouts = DefaultTimeouts;
  settings.eventMask = kFixedEventMask;
  settings.eventChar = 0x0A;
  settings.xonChar = 0x11;
  settings.xoffChar = 0x13;
  {
    // The inner block releases rxLock before txLock is taken, so the two are not held together
    // here.
    std::lock_guard lock(state.rxLock);
    state.receive.Reset();
    state.handoff.Reset();
  }
  std::lock_guard lock(state.txLock);
  state.txBuffer.clear();
  state.transmitBusy = false;
}

}  // namespace

// Builds a port in the order its parts depend on each other: events, a reset record, the device,
// the line format, then the workers. Success returns from the innermost step, and every failure
// falls through to the one release at the end, so the next attempt starts with nothing left over.
bool OpenAttempt(PortState& state, const std::string& name, uint32_t baudRate, uint8_t parity,
                 uint8_t byteSize, uint8_t stopBits) {
  platform::Platform& system = CurrentPlatform();

  EventHandle stopEvent = system.CreateEvent(true);
  EventHandle writeRequestEvent = system.CreateEvent(false);
  EventHandle lengthEvent = system.CreateEvent(false);
  EventHandle anyDataEvent = system.CreateEvent(false);
  EventHandle matchEvent = system.CreateEvent(false);
  {
    std::lock_guard lock(state.handleLock);
    state.stopEvent = stopEvent;
    state.writeRequestEvent = writeRequestEvent;
    state.lengthEvent = lengthEvent;
    state.anyDataEvent = anyDataEvent;
    state.matchEvent = matchEvent;
    state.portHandle.reset();
  }
  WriteAttemptValues(state, stopBits);
  // A read spins for its reply only where the receive worker and the device
  // still have processors of their own meanwhile.
  state.spinForReplies.store(system.UsableProcessors() >= kSpinningProcessors);

  // The events are stored before they are checked; if one is missing the device is not opened, and
  // the release below drops the others.
  const bool eventsCreated = stopEvent && writeRequestEvent && lengthEvent && anyDataEvent && matchEvent;
  PortHandle port = eventsCreated ? PortHandle(system.OpenPort(name.c_str())) : nullptr;
  if (port) {
    {
      std::lock_guard lock(state.handleLock);
      // The handle must be in the record by now, because ApplyPortSettings takes the port from
      // there and fails without one.
      state.portHandle = port;
    }
    if (SetLineFormat(state, baudRate, parity, byteSize, stopBits)) {
      // The result is not looked at, so a driver that refuses these buffer sizes does not fail the
      // open.
      system.SetupComm(*port, kBufferSize, 1024);
      if (StartWorkers(state)) return true;
    }
  }
  ReleaseAttemptHandles(state);
  return false;
}

bool RateTaken(uint32_t asked, uint32_t reported) {
  // The smaller is taken from the larger because unsigned subtraction would wrap. The products are
  // 64-bit for the same reason. For 9600 asked, the limit is 19200: a report of 9792 (192 * 100)
  // passes and 9793 does not.
  const uint64_t difference = asked > reported ? asked - reported : reported - asked;
  return difference * 100 <= uint64_t{asked} * kRateTolerancePercent;
}

bool SetLineFormat(PortState& state, uint32_t baudRate, uint8_t parity, uint8_t byteSize, uint8_t stopBits) {
  PortSettings& settings = state.settings;
  settings.baudRate = baudRate;
  settings.parity = parity;
  settings.byteSize = byteSize;
  settings.stopBits = stopBits;
  return ApplyPortSettings(state);
}

// Writes the whole of state.settings to the driver, for an open and for a later baud change alike.
// It stops at the first refusal, which can leave the driver partly changed; appliedBaudRate moves
// only after every step succeeded, and UpdateBaudrate relies on that to go back.
bool ApplyPortSettings(PortState& state) {
  PortHandle port = SnapshotPort(state);
  if (!port) return false;
  platform::Platform& system = CurrentPlatform();
  const PortSettings& settings = state.settings;

  // The driver's present state is read first so that fields not assigned below keep their values.
  platform::CommState dcb{};
  if (!system.GetCommState(*port, dcb)) return false;
  dcb.baudRate = settings.baudRate;
  dcb.byteSize = settings.byteSize;
  dcb.parity = settings.parity;
  dcb.stopBits = settings.stopBits;
  dcb.evtChar = (settings.eventMask & kEvRxFlag) != 0 ? settings.eventChar : 0;
  // Only the low bits count: two for the DTR and RTS modes, one for each switch below, so a stored
  // 5 becomes mode 1 and a stored 2 turns a switch off.
  dcb.dtrControl = static_cast<uint8_t>(settings.dtrControl & 3);
  dcb.rtsControl = static_cast<uint8_t>(settings.rtsControl & 3);
  dcb.outxCtsFlow = (settings.outxCtsFlow & 1) != 0;
  dcb.outxDsrFlow = (settings.outxDsrFlow & 1) != 0;
  dcb.dsrSensitivity = (settings.dsrSensitivity & 1) != 0;
  dcb.outX = (settings.outX & 1) != 0;
  dcb.inX = (settings.inX & 1) != 0;
  dcb.txContinueOnXoff = (settings.txContinueOnXoff & 1) != 0;
  dcb.xonChar = settings.xonChar;
  dcb.xoffChar = settings.xoffChar;
  dcb.xonLim = settings.xonLimit;
  dcb.xoffLim = settings.xoffLimit;
  dcb.parityCheck = true;
  if (!system.SetCommState(*port, dcb)) return false;
  // Some drivers keep their old rate, or fall back to another, for one they
  // cannot do, and report success: the rate is read back, and one that a
  // UART link would not work at counts as refused.
  platform::CommState taken{};
  if (!system.GetCommState(*port, taken) || !RateTaken(settings.baudRate, taken.baudRate)) return false;
  if (!system.SetCommTimeouts(*port, settings.timeouts)) return false;
  // The rate asked for is kept, not the one reported, so going back to it asks the driver for the
  // same number again.
  state.appliedBaudRate = settings.baudRate;
  // A baud change runs this while the workers are alive, so the hand-off is changed under its
  // lock. Its limit depends on the line format and is worked out anew each time.
  std::lock_guard lock(state.rxLock);
  state.handoff.SetDeferralLimit(ReceiveHandoff::DeferralLimitFor(settings.baudRate, settings.byteSize,
                                                                  settings.parity, settings.stopBits));
  return true;
}

namespace {

void ForgetReceiveWorkerObjects(PortState& state) {
  {
    std::lock_guard lock(state.handleLock);
    state.receiveOperation.reset();
  }
  std::lock_guard lock(state.rxLock);
  state.handoffEvent.reset();
}

}  // namespace

// Stores what the receive worker needs, then starts the two threads. On failure it takes back the
// objects and the worker handle it stored, leaving the events and the port to OpenAttempt.
bool StartWorkers(PortState& state) {
  platform::Platform& system = CurrentPlatform();

  std::unique_ptr<platform::IoOperation> receiveOperation = system.CreateIoOperation();
  EventHandle handoffEvent = system.CreateEvent(false);
  if (!receiveOperation || !handoffEvent) return false;
  {
    std::lock_guard lock(state.handleLock);
    state.receiveOperation = std::move(receiveOperation);
  }
  {
    std::lock_guard lock(state.rxLock);
    state.handoffEvent = std::move(handoffEvent);
  }

  // The thread is given only the record's address, so its operation and hand-off event are stored
  // there beforehand.
  ThreadHandle receiveWorker = system.StartThread(&ReceiveWorker, &state);
  if (!receiveWorker) {
    ForgetReceiveWorkerObjects(state);
    return false;
  }
  {
    std::lock_guard lock(state.handleLock);
    state.receiveWorker = receiveWorker;
  }
  ThreadHandle transmitWorker = system.StartThread(&TransmitWorker, &state);
  if (transmitWorker) {
    std::lock_guard lock(state.handleLock);
    state.transmitWorker = transmitWorker;
    return true;
  }

  // The attempt fails: end the receive worker it started. Its stop event is
  // about to be discarded, so it is left signalled; stopFlag is lowered again
  // for the next attempt, which starts workers of its own.
  state.stopFlag.store(1);
  // The flag is raised before the event, as in StopWorkers, so a thread woken by the event already
  // finds the flag set.
  if (EventHandle stopEvent = Snapshot(state, &PortState::stopEvent)) system.SetEvent(*stopEvent);
  platform::Thread* threads[] = {receiveWorker.get()};
  system.WaitAll(threads, 2000);
  state.stopFlag.store(0);
  {
    std::lock_guard lock(state.handleLock);
    state.receiveWorker.reset();
  }
  ForgetReceiveWorkerObjects(state);
  return false;
}

}  // namespace zorvane

extern "C" ZORVANE_API int32_t ZORVANE_CALL OpenRS232(const char* portName, uint32_t baudRate,
                                                      uint8_t parity, uint8_t byteSize,
                                                      uint8_t stopBits) {
  using namespace zorvane;
  return ExportedCall(0, [&]() -> int32_t {
    PortState& state = State();
    std::lock_guard lock(state.lifecycleLock);
    state.stopFlag.store(0);
    state.transmitAborted.store(false);
    // An open port answers 1 whatever the arguments are, even a null name, and keeps its present
    // settings.
    if (state.openFlag.load() == 1) return 1;
    if (portName == nullptr) return 0;
    const std::string name(portName);
    const std::string alternateName = std::string("\\\\.\\") + name;
    // A network port's name is a URL: the device-name prefix means nothing to it.
    if (OpenAttempt(state, name, baudRate, parity, byteSize, stopBits) ||
        (!network::IsNetworkPortName(name) &&
         OpenAttempt(state, alternateName, baudRate, parity, byteSize, stopBits))) {
      // Set only once the workers run. Close does nothing while the flag is 0, so a failed attempt
      // has to clean up after itself.
      state.openFlag.store(1);
      return 1;
    }
    return 0;
  });
}
