// SPDX-License-Identifier: MIT
// Opening, configuring and closing a port object.
#include "port/port_object.h"

#include <chrono>
#include <string>

#include "network/network_address.h"
#include "port/call_result.h"
#include "port/port_lifecycle.h"
#include "port/port_state.h"

namespace zorvane {

using platform::CurrentPlatform;

// Opens a device or network port as a port object, sets its line format and closes it again.
// OpenPortObject checks the arguments and makes the events before it touches the device, has
// ApplyFormat set the format, and starts the receive worker last, when the record is complete.
// ClosePortObject marks the record closed and raises the stop event before it releases the port,
// so that waiting calls can leave. The stream, the loss reason and the readable flags are shared
// under `rxLock`; ApplyFormat runs under `formatLock` and takes `rxLock` inside it, so take the
// two in that order.
const char* FormatOutOfRange(const zorvane_format& format) {
  if (format.baud_rate == 0) return "the line format's baud rate must be above 0.";
  if (format.data_bits < 5 || format.data_bits > 8) return "the line format's data bits must be 5 to 8.";
  if (format.parity > ZORVANE_PARITY_SPACE) return "the line format's parity must be one of ZORVANE_PARITY_.";
  if (format.stop_bits > ZORVANE_STOP_BITS_2) return "the line format's stop bits must be one of ZORVANE_STOP_BITS_.";
  if (format.flow_control > ZORVANE_FLOW_XON_XOFF) {
    return "the line format's flow control must be one of ZORVANE_FLOW_.";
  }
  return nullptr;
}

// Flow control is not carried over, and the members not set here keep their defaults.
platform::CommState AskedState(const zorvane_format& format) {
  platform::CommState asked{};
  asked.baudRate = format.baud_rate;
  asked.byteSize = format.data_bits;
  asked.parity = format.parity;
  asked.stopBits = format.stop_bits;
  return asked;
}

int32_t OpenFailureResult(platform::OpenFailureKind kind) {
  switch (kind) {
    case platform::OpenFailureKind::kNotFound: return ZORVANE_E_NOT_FOUND;
    case platform::OpenFailureKind::kBusy: return ZORVANE_E_BUSY;
    case platform::OpenFailureKind::kPermission: return ZORVANE_E_PERMISSION;
    case platform::OpenFailureKind::kSettingRefused: return ZORVANE_E_SETTING_REFUSED;
    case platform::OpenFailureKind::kNetwork: return ZORVANE_E_NETWORK;
    // kOther leaves the switch for the general result below. With no default label, a compiler can
    // warn when a new kind is not handled here.
    case platform::OpenFailureKind::kOther: break;
  }
  return ZORVANE_E_SYSTEM;
}

namespace {

// Why the open of `name` failed, looked at once the port is released.
int32_t OpenFailed(const std::string& name, const zorvane_format& format, bool formatRefused) {
  platform::OpenFailure why = CurrentPlatform().ExplainOpenFailure(name.c_str(), AskedState(format));
  if (why.message.empty()) {
    why.message = formatRefused ? "the device refused the line format" : "the port did not open";
  }
  // The device opens now, but it refused the format a moment ago.
  if (formatRefused && why.kind == platform::OpenFailureKind::kOther) {
    // Only kOther is replaced: a format refused on a port since found busy still gives
    // ZORVANE_E_BUSY, while an unexplained refusal gives ZORVANE_E_SETTING_REFUSED instead of
    // ZORVANE_E_SYSTEM.
    why.kind = platform::OpenFailureKind::kSettingRefused;
  }
  return Fail(OpenFailureResult(why.kind), why.message);
}

std::shared_ptr<platform::SerialPort> OpenDevice(const std::string& name) {
  platform::Platform& system = CurrentPlatform();
  std::shared_ptr<platform::SerialPort> port = system.OpenPort(name.c_str());
  // As OpenRS232: a device name that does not open is tried once more as a
  // device path ("COM10" and above need it on Windows).
  if (!port && !network::IsNetworkPortName(name) && !name.starts_with("\\\\.\\")) {
    // "COM12" is tried here as "\\.\COM12". A name that already has the prefix, or a network name,
    // gets no second try.
    port = system.OpenPort(("\\\\.\\" + name).c_str());
  }
  return port;
}

// The system's settings for `format` with DTR and RTS at these levels, on
// `base` (what the driver reports) for the members not set here.
platform::CommState StateFor(platform::CommState dcb, const zorvane_format& format, bool dtrUp, bool rtsUp) {
  dcb.baudRate = format.baud_rate;
  dcb.byteSize = format.data_bits;
  dcb.parity = format.parity;
  dcb.stopBits = format.stop_bits;
  dcb.parityCheck = format.parity != ZORVANE_PARITY_NONE;
  dcb.evtChar = 0;
  dcb.dtrControl = dtrUp ? 1 : 0;
  const bool rtsCts = format.flow_control == ZORVANE_FLOW_RTS_CTS;
  // Under RTS/CTS the driver moves RTS itself, so `rtsUp` is passed over; the record keeps it for
  // a later format without that flow control.
  dcb.rtsControl = rtsCts ? 2 : (rtsUp ? 1 : 0);
  dcb.outxCtsFlow = rtsCts;
  dcb.outxDsrFlow = false;
  dcb.dsrSensitivity = false;
  const bool xonXoff = format.flow_control == ZORVANE_FLOW_XON_XOFF;
  dcb.outX = xonXoff;
  dcb.inX = xonXoff;
  // Sending goes on after the driver has sent XOFF for its own full input queue; the two
  // directions do not stall each other.
  dcb.txContinueOnXoff = true;
  dcb.xonChar = 0x11;
  dcb.xoffChar = 0x13;
  // Windows sends XOFF when this little room is left of its 4096-byte queue,
  // and XON again once no more than this is queued.
  dcb.xonLim = 1024;
  // With 4096 bytes of queue, XOFF goes out at about 3072 queued bytes and XON once reads bring it
  // down to 1024.
  dcb.xoffLim = 1024;
  return dcb;
}

}  // namespace

// The copy keeps the port alive for its caller even if ClosePortObject drops the record's
// reference right afterwards.
std::shared_ptr<platform::SerialPort> PortOf(PortObject& object) {
  std::lock_guard lock(object.handleLock);
  return object.port;
}

// The turn is an auto-reset event, so the wait that gets it also takes it down and no second call
// gets in. The stop event is manual reset and stays up, so it ends later waits too.
Turn::Turn(PortObject& object, platform::Event& turn, uint32_t milliseconds) : turn_(turn) {
  platform::Waitable* const turnOrStop[] = {&turn, object.stopEvent.get()};
  switch (CurrentPlatform().WaitAny(turnOrStop, milliseconds)) {
    case platform::kWaitObject0: result_ = ZORVANE_OK; break;
    case platform::kWaitObject0 + 1: result_ = Fail(ZORVANE_E_CLOSED, "the port was closed"); break;
    case platform::kWaitTimeout: result_ = Fail(ZORVANE_E_TIMEOUT, "another call held the port until the limit"); break;
    default: result_ = Fail(ZORVANE_E_SYSTEM, "the system failed to wait for the port"); break;
  }
}

Turn::~Turn() {
  // Only a turn that was obtained is given back. Raising the event after a timeout would let a
  // second call in beside the one that still has the turn.
  if (result_ == ZORVANE_OK) CurrentPlatform().SetEvent(turn_);
}

int32_t UnusableLocked(const PortObject& object) {
  // Closed is tested first, so a port that lost its device and was then closed reports
  // ZORVANE_E_CLOSED.
  if (object.closed.load()) return Fail(ZORVANE_E_CLOSED, "the port was closed");
  if (object.goneReason != nullptr) return Fail(ZORVANE_E_DEVICE_GONE, object.goneReason);
  return ZORVANE_OK;
}

// Takes `rxLock` itself, which is not recursive: a caller that already holds it must use
// UnusableLocked. The answer can be out of date once the lock is let go.
int32_t Unusable(PortObject& object) {
  std::lock_guard lock(object.rxLock);
  return UnusableLocked(object);
}

// With 5 unread bytes after the device went, this gives ZORVANE_OK; once they are read it gives
// ZORVANE_E_DEVICE_GONE. A closed port is treated the same way.
int32_t UnusableOnceReadLocked(const PortObject& object) {
  return object.stream.Available() > 0 ? ZORVANE_OK : UnusableLocked(object);
}

int32_t UnusableOnceRead(PortObject& object) {
  std::lock_guard lock(object.rxLock);
  return UnusableOnceReadLocked(object);
}

void RaiseReadable(PortObject& object) {
  if (object.readableRaised || object.readableWatchers == 0) return;
  // The flag takes SetEvent's result, so a raise that failed is tried again at the next call.
  object.readableRaised = CurrentPlatform().SetEvent(*object.readableEvent);
}

void LowerReadableIfIdle(PortObject& object) {
  if (!object.readableRaised || object.stream.Available() > 0 || object.goneReason != nullptr ||
      object.closed.load()) {
    return;
  }
  // A reset that failed leaves the flag true, matching an event that is still up.
  object.readableRaised = !CurrentPlatform().ResetEvent(*object.readableEvent);
}

// With a capacity of 16 and flow control on, 16 waiting bytes keep the hold and 15 end it. With
// `holdWhenFull` off, even a full stream is let go.
void ResumeIfRoom(PortObject& object) {
  if (!object.heldByFullStream ||
      (object.holdWhenFull.load() && object.stream.Available() == object.stream.Capacity())) {
    return;
  }
  object.heldByFullStream = false;
  CurrentPlatform().SetEvent(*object.roomEvent);
}

int32_t ApplyFormat(PortObject& object, const zorvane_format& format) {
  if (const char* wrong = FormatOutOfRange(format)) return Fail(ZORVANE_E_INVALID_ARGUMENT, wrong);
  const std::shared_ptr<platform::SerialPort> port = PortOf(object);
  if (!port) return Fail(ZORVANE_E_CLOSED, "the port was closed");
  platform::Platform& system = CurrentPlatform();
  // The state read here is the base for the new settings and also for going back to the old ones.
  platform::CommState before{};
  if (!system.GetCommState(*port, before)) {
    return Fail(ZORVANE_E_SETTING_REFUSED, "the driver did not report the port's settings");
  }
  const platform::CommState dcb = StateFor(before, format, object.dtrUp, object.rtsUp);
  platform::CommState taken{};
  // A driver may keep its old rate, or fall back to another, and report
  // success: the rate is read back, and one a UART link would not work at
  // counts as refused.
  if (system.SetCommState(*port, dcb) && system.GetCommState(*port, taken) &&
      RateTaken(format.baud_rate, taken.baudRate)) {
    object.format = format;
    // Stored before ResumeIfRoom reads it: a change to no flow control must free a port held by a
    // full stream, or it would stay unread until a read or discard made room.
    object.holdWhenFull.store(format.flow_control != ZORVANE_FLOW_NONE);
    std::lock_guard lock(object.rxLock);
    ResumeIfRoom(object);
    return ZORVANE_OK;
  }
  // A rate of 0 means that no format was taken yet, as FormatOutOfRange refuses 0. The first
  // format, set during the open, therefore has nothing to go back to.
  if (object.format.baud_rate != 0) {
    system.SetCommState(*port, StateFor(before, object.format, object.dtrUp, object.rtsUp));
  }
  return Fail(ZORVANE_E_SETTING_REFUSED, "the driver refused the line format");
}

int32_t OpenPortObject(const char* name, const zorvane_format& format, uint32_t receiveBuffer,
                       PortObjectRef& opened) {
  if (name == nullptr) return Fail(ZORVANE_E_INVALID_ARGUMENT, "no port name");
  if (const char* wrong = FormatOutOfRange(format)) return Fail(ZORVANE_E_INVALID_ARGUMENT, wrong);
  // A size of 0 asks for the default capacity.
  std::optional<ByteStream> stream =
      ByteStream::Create(receiveBuffer == 0 ? ByteStream::kDefaultCapacity : receiveBuffer);
  if (!stream) {
    return Fail(receiveBuffer < ByteStream::kMinCapacity ? ZORVANE_E_INVALID_ARGUMENT : ZORVANE_E_SYSTEM,
                receiveBuffer < ByteStream::kMinCapacity ? "the receive buffer must hold at least 16 bytes"
                                                         : "no memory for the receive buffer");
  }
  platform::Platform& system = CurrentPlatform();
  auto object = std::make_shared<PortObject>(std::move(*stream));
  object->stopEvent = system.CreateEvent(true);
  object->arrivalEvent = system.CreateEvent(false);
  object->readableEvent = system.CreateEvent(true);
  object->readTurn = system.CreateEvent(false);
  object->writeTurn = system.CreateEvent(false);
  object->writeCancelEvent = system.CreateEvent(false);
  object->roomEvent = system.CreateEvent(false);
  object->writeOperation = system.CreateIoOperation();
  object->portRead = system.CreateIoOperation();
  // Both turns are raised here because a turn that is down means a call has it; left down, the
  // first read and write would wait for a turn that nobody gives back.
  if (!object->stopEvent || !object->arrivalEvent || !object->readableEvent || !object->readTurn ||
      !object->writeTurn || !object->writeCancelEvent || !object->roomEvent || !system.SetEvent(*object->readTurn) || !system.SetEvent(*object->writeTurn) ||
      !object->writeOperation || !object->portRead) {
    return Fail(ZORVANE_E_SYSTEM, "the system could not make the port's events");
  }

  const std::string portName(name);
  std::shared_ptr<platform::SerialPort> port = OpenDevice(portName);
  if (!port) return OpenFailed(portName, format, false);
  object->port = port;
  int32_t applied;
  {
    std::lock_guard lock(object->formatLock);
    applied = ApplyFormat(*object, format);
  }
  if (applied != ZORVANE_OK || !system.SetCommTimeouts(*port, DefaultTimeouts)) {
    // Both references must go before OpenFailed, which looks into the failure with the port
    // released.
    object->port.reset();
    port.reset();
    return OpenFailed(portName, format, true);
  }
  // This asks for the 4096-byte input queue that the XON and XOFF limits in StateFor count on. The
  // result is not used, so a refusal does not fail the open.
  system.SetupComm(*port, kPortReadSize, 1024);

  // Set before the thread starts, since the worker gets only a raw pointer and may run at once.
  object->workerHold = object;
  object->receiveWorker = system.StartThread(&StreamReceiveWorker, object.get());
  if (!object->receiveWorker) {
    // The record refers to itself through this member; without the reset neither it nor its open
    // port would ever be freed.
    object->workerHold.reset();
    return Fail(ZORVANE_E_SYSTEM, "the system could not start the port's receive worker");
  }
  opened = std::move(object);
  return ZORVANE_OK;
}

void ClosePortObject(PortObject& object) {
  platform::Platform& system = CurrentPlatform();
  // One deadline covers both waits: if the output takes 1500 of 2000 ms, the worker gets the 500
  // left.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
  {
    std::lock_guard lock(object.rxLock);
    // Set under `rxLock` and before the stop event, so a call woken by that event already finds
    // the port closed.
    object.closed.store(true);
    RaiseReadable(object);
  }
  system.SetEvent(*object.stopEvent);
  const std::shared_ptr<platform::SerialPort> port = PortOf(object);
  if (port) LetOutputGo(*port, end);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  platform::Thread* const worker[] = {object.receiveWorker.get()};
  // A worker still held past the wait keeps its own references and ends at
  // its next look at the stop, left raised.
  system.WaitAll(worker, left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0);
  // The device itself is let go when the last copy from PortOf goes, which may be in a call still
  // under way.
  std::lock_guard lock(object.handleLock);
  object.port.reset();
}

}  // namespace zorvane
