// SPDX-License-Identifier: MIT
// Writes of a port object, on the caller's thread, and the calls on what was
// written or received but not yet taken: discard and drain.
#include <chrono>
#include <mutex>

#include "port/call_result.h"
#include "port/deadline.h"
#include "port/port_object.h"
#include "port/port_table.h"
#include "zorvane_port.h"

namespace zorvane {
namespace {

// A write the port refused: the device went away, as far as the caller can
// tell; the receive side will say so too.
int32_t WriteFailed(PortObject& object) {
  if (const int32_t unusable = Unusable(object); unusable != ZORVANE_OK) return unusable;
  return Fail(ZORVANE_E_DEVICE_GONE, "the device is gone: the port refused the write");
}

int32_t Write(PortObject& object, const void* data, uint32_t length, const Deadline& deadline, uint32_t& written) {
  const uint64_t cancels = object.writeCancels.load();
  const Turn writing(object, *object.writeTurn, deadline.LeftMs());
  if (writing.Result() != ZORVANE_OK) return writing.Result();
  if (const int32_t unusable = Unusable(object); unusable != ZORVANE_OK) return unusable;
  const auto cancelled = [&] { return object.writeCancels.load() != cancels; };
  if (cancelled()) return Fail(ZORVANE_E_CANCELLED, "zorvane_cancel_write ended the write");
  if (length == 0) return ZORVANE_OK;
  const std::shared_ptr<platform::SerialPort> port = PortOf(object);
  if (!port) return Fail(ZORVANE_E_CLOSED, "the port was closed");
  platform::Platform& system = platform::CurrentPlatform();
  platform::IoOperation& operation = *object.writeOperation;
  platform::IoResult result = system.StartWrite(*port, operation, data, length);
  constexpr uint32_t kDone = platform::kWaitObject0, kStop = kDone + 1, kCancel = kDone + 2;
  uint32_t wait = kDone;
  if (result.status == platform::IoStatus::kPending) {
    platform::Waitable* const waitSet[] = {&operation, object.stopEvent.get(), object.writeCancelEvent.get()};
    do {
      wait = system.WaitAny(waitSet, deadline.LeftMs());
    } while (wait == kCancel && !cancelled());
    if (wait != kDone) system.CancelIo(*port, operation);
    result = system.FetchResult(*port, operation);
    if (result.status == platform::IoStatus::kPending) {
      system.CancelIo(*port, operation);
      result = system.FetchResult(*port, operation);
    }
  }
  // Whatever ended it, the count says how much the port took.
  written = result.count;
  if (wait == kStop) return Fail(ZORVANE_E_CLOSED, "the port was closed");
  if (result.status == platform::IoStatus::kDone) return ZORVANE_OK;
  if (wait == kCancel) return Fail(ZORVANE_E_CANCELLED, "zorvane_cancel_write ended the write");
  if (wait == platform::kWaitFailed) return Fail(ZORVANE_E_SYSTEM, "the system failed to wait for the port");
  if (result.error == platform::kErrorOperationAborted) {
    if (const int32_t unusable = Unusable(object); unusable != ZORVANE_OK) return unusable;
    // Aborted before its limit: a discard of the output took the rest.
    if (wait == kDone) return Fail(ZORVANE_E_CANCELLED, "zorvane_discard dropped the rest of the output");
    return Fail(ZORVANE_E_TIMEOUT, "the port did not take every byte in time (flow control held it off?)");
  }
  return WriteFailed(object);
}

}  // namespace
}  // namespace zorvane

using namespace zorvane;

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_write(zorvane_handle port, const void* data, uint32_t length,
                                                          uint32_t timeout_ms, uint32_t* written) {
  return PortCall([&] {
    const Deadline deadline(timeout_ms);
    uint32_t taken = 0;
    int32_t result;
    if (const PortObjectRef object = FindPortObject(port); !object) {
      result = NoPort();
    } else if (data == nullptr && length > 0) {
      result = Fail(ZORVANE_E_INVALID_ARGUMENT, "no data to write");
    } else {
      result = Write(*object, data, length, deadline, taken);
    }
    if (written != nullptr) *written = taken;
    return result;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_cancel_write(zorvane_handle port) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    ++object->writeCancels;
    platform::CurrentPlatform().SetEvent(*object->writeCancelEvent);
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_discard(zorvane_handle port, uint32_t what) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    if (what == 0 || (what & ~(ZORVANE_DISCARD_INPUT | ZORVANE_DISCARD_OUTPUT)) != 0) {
      return Fail(ZORVANE_E_INVALID_ARGUMENT, "discard what: ZORVANE_DISCARD_INPUT, _OUTPUT or both");
    }
    if (const int32_t unusable = Unusable(*object); unusable != ZORVANE_OK) return unusable;
    const std::shared_ptr<platform::SerialPort> serial = PortOf(*object);
    if (!serial) return Fail(ZORVANE_E_CLOSED, "the port was closed");
    platform::Platform& system = platform::CurrentPlatform();
    if ((what & ZORVANE_DISCARD_OUTPUT) != 0) system.AbortTransmit(*serial);
    if ((what & ZORVANE_DISCARD_INPUT) != 0) {
      // Under both receive locks: the port's read under way is discarded
      // with the system's queue and the stream (see PortObject).
      std::lock_guard portRead(object->portReadLock);
      std::lock_guard lock(object->rxLock);
      system.PurgeInput(*serial, object->portReadPending ? object->portRead.get() : nullptr);
      object->stream.Clear();
      LowerReadableIfIdle(*object);
      ResumeIfRoom(*object);
    }
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_drain(zorvane_handle port, uint32_t timeout_ms) {
  return PortCall([&] {
    const Deadline deadline(timeout_ms);
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    // After the write under way, if any: its bytes are the caller's too.
    // The turn is given back at once, so writes go on while this waits.
    {
      const Turn writing(*object, *object->writeTurn, deadline.LeftMs());
      if (writing.Result() != ZORVANE_OK) return writing.Result();
    }
    const std::shared_ptr<platform::SerialPort> serial = PortOf(*object);
    if (!serial) return Fail(ZORVANE_E_CLOSED, "the port was closed");
    platform::Platform& system = platform::CurrentPlatform();
    // The system's queue is looked at every few milliseconds: a drain is
    // waited on rarely, and a blocking drain of the system would not end
    // at the limit.
    constexpr auto kLookEvery = std::chrono::milliseconds(2);
    while (system.OutputQueued(*serial) > 0) {
      if (const int32_t unusable = Unusable(*object); unusable != ZORVANE_OK) return unusable;
      if (deadline.Passed()) return Fail(ZORVANE_E_TIMEOUT, "output was still queued at the time limit");
      platform::Waitable* const stopOnly[] = {object->stopEvent.get()};
      system.WaitAny(stopOnly, deadline.LeftMs(kLookEvery));
    }
    return Unusable(*object);
  });
}
