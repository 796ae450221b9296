// SPDX-License-Identifier: MIT
// The exported calls that open, close and configure port objects and drive
// their modem lines.

#include "port/call_result.h"
#include "port/port_object.h"
#include "port/port_table.h"
#include "zorvane_port.h"

namespace zorvane {
namespace {

// Carries out the exported calls on port handles. A call on an open port turns its handle into a
// reference that keeps the record alive, tests its arguments, asks whether the port is still
// usable, and works on a copy of the port from PortOf, so a close on another thread cannot take it
// away halfway. The calls that report the format, the waiting bytes or the dropped count still
// answer after a loss while unread bytes remain; the others fail at once. Formats and line levels
// change under `formatLock`, because ApplyFormat sends the recorded levels again with each format.
int32_t SetLine(zorvane_handle handle, bool dtr, int32_t level) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(handle);
    if (!object) return NoPort();
    if (level != 0 && level != 1) return Fail(ZORVANE_E_INVALID_ARGUMENT, "a line level is 0 or 1");
    // This check lets go of `rxLock` before `formatLock` is taken, so a close can still come in
    // between; the null test on the port below catches that.
    if (const int32_t unusable = Unusable(*object); unusable != ZORVANE_OK) return unusable;
    std::lock_guard lock(object->formatLock);
    // Both levels are refused, not just raising the line, since the driver decides on RTS in this
    // mode. DTR stays free to move.
    if (!dtr && object->format.flow_control == ZORVANE_FLOW_RTS_CTS) {
      return Fail(ZORVANE_E_SETTING_REFUSED, "RTS/CTS flow control moves RTS");
    }
    const std::shared_ptr<platform::SerialPort> port = PortOf(*object);
    if (!port) return Fail(ZORVANE_E_CLOSED, "the port was closed");
    using platform::LineFunction;
    const LineFunction function = dtr ? (level == 1 ? LineFunction::kSetDtr : LineFunction::kClearDtr)
                                      : (level == 1 ? LineFunction::kSetRts : LineFunction::kClearRts);
    // The level is recorded only after the device took it; otherwise the next format change would
    // apply a level that was refused here.
    if (!platform::CurrentPlatform().EscapeCommFunction(*port, function)) {
      return Fail(ZORVANE_E_NOT_SUPPORTED, "the device has no such modem line");
    }
    (dtr ? object->dtrUp : object->rtsUp) = level == 1;
    return ZORVANE_OK;
  });
}

}  // namespace
}  // namespace zorvane

using namespace zorvane;

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_open(const char* name, const zorvane_format* format,
                                                         uint32_t receive_buffer, zorvane_handle* port) {
  return PortCall([&] {
    if (format == nullptr || port == nullptr) return Fail(ZORVANE_E_INVALID_ARGUMENT, "a null argument");
    // `*port` is written only on success, so a failed open leaves the caller's handle as it was.
    PortObjectRef object;
    if (const int32_t opened = OpenPortObject(name, *format, receive_buffer, object); opened != ZORVANE_OK) {
      return opened;
    }
    const zorvane_handle handle = AddPortObject(object);
    if (handle == 0) {
      // The receive worker already runs and its hold keeps the record alive, so dropping `object`
      // alone would neither stop it nor release the port.
      ClosePortObject(*object);
      return Fail(ZORVANE_E_SYSTEM, "too many ports open at once");
    }
    *port = handle;
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_close(zorvane_handle port) {
  return PortCall([&] {
    // This reference keeps the record alive until ClosePortObject is done with it, whatever other
    // calls let go of theirs.
    const PortObjectRef object = RemovePortObject(port);
    if (!object) return NoPort();
    ClosePortObject(*object);
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_set_format(zorvane_handle port, const zorvane_format* format) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    if (format == nullptr) return Fail(ZORVANE_E_INVALID_ARGUMENT, "a null argument");
    if (const int32_t unusable = Unusable(*object); unusable != ZORVANE_OK) return unusable;
    // ApplyFormat expects this lock. A close that slips in after the check above is reported by
    // ApplyFormat itself, which finds no port.
    std::lock_guard lock(object->formatLock);
    return ApplyFormat(*object, *format);
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_get_format(zorvane_handle port, zorvane_format* format) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    if (format == nullptr) return Fail(ZORVANE_E_INVALID_ARGUMENT, "a null argument");
    if (const int32_t unusable = UnusableOnceRead(*object); unusable != ZORVANE_OK) return unusable;
    // The lock keeps the copy from mixing two formats. The rate is the one asked for: if 115200
    // was set and the driver settled on a close rate that was accepted, this still reports 115200.
    std::lock_guard lock(object->formatLock);
    *format = object->format;
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_set_dtr(zorvane_handle port, int32_t level) {
  return SetLine(port, true, level);
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_set_rts(zorvane_handle port, int32_t level) {
  return SetLine(port, false, level);
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_modem_lines(zorvane_handle port, uint32_t* lines) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    if (lines == nullptr) return Fail(ZORVANE_E_INVALID_ARGUMENT, "a null argument");
    if (const int32_t unusable = Unusable(*object); unusable != ZORVANE_OK) return unusable;
    const std::shared_ptr<platform::SerialPort> serial = PortOf(*object);
    // Filled here first, so `*lines` is untouched when the call fails.
    uint32_t up = 0;
    if (!serial || !platform::CurrentPlatform().GetModemLines(*serial, up)) {
      return Fail(ZORVANE_E_NOT_SUPPORTED, "the device reports no modem lines");
    }
    *lines = up;
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_send_break(zorvane_handle port, uint32_t duration_ms) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    // The upper limit also bounds how long this call can keep writes waiting once it has their
    // turn.
    if (duration_ms == 0 || duration_ms > 10000) {
      return Fail(ZORVANE_E_INVALID_ARGUMENT, "a break lasts 1 to 10000 ms");
    }
    if (const int32_t unusable = Unusable(*object); unusable != ZORVANE_OK) return unusable;
    // Copied before the waits and held to the end, so that a close during the break leaves a port
    // on which the break can still be ended.
    const std::shared_ptr<platform::SerialPort> serial = PortOf(*object);
    platform::Platform& system = platform::CurrentPlatform();
    // With the writes' turn: no byte goes out while the line is held.
    const Turn writing(*object, *object->writeTurn, platform::kInfinite);
    // The wait for the turn has no time limit, but a close ends it. The line has not been touched
    // yet, so there is nothing to undo.
    if (writing.Result() != ZORVANE_OK) return writing.Result();
    if (!serial || !system.SetBreak(*serial, true)) {
      return Fail(ZORVANE_E_NOT_SUPPORTED, "the device cannot send a break");
    }
    // A Close meanwhile ends the break at once.
    platform::Waitable* const stopOnly[] = {object->stopEvent.get()};
    // Serves as a sleep that a close can cut short: 250 ms pass in full unless the stop event is
    // raised. Both outcomes go on to end the break, so the result is not needed.
    system.WaitAny(stopOnly, duration_ms);
    // Done after a close as well, or the line would stay held.
    if (!system.SetBreak(*serial, false)) return Fail(ZORVANE_E_SYSTEM, "the device did not end the break");
    // ClosePortObject sets `closed` before it raises the stop event, so a break cut short is
    // reported as ZORVANE_E_CLOSED.
    return object->closed.load() ? Fail(ZORVANE_E_CLOSED, "the port was closed") : ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_waiting(zorvane_handle port, uint32_t* to_read,
                                                            uint32_t* to_send) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    std::size_t received;
    {
      // One hold of the lock covers the check and the count, so both describe the same moment. The
      // Locked form is needed here, as the other would take the mutex twice.
      std::lock_guard lock(object->rxLock);
      if (const int32_t unusable = UnusableOnceReadLocked(*object); unusable != ZORVANE_OK) return unusable;
      received = object->stream.Available();
    }
    // Either pointer may be null to skip that count; with both null the call only tells whether
    // the port is usable.
    if (to_read != nullptr) *to_read = static_cast<uint32_t>(received);
    if (to_send != nullptr) {
      // Asked for outside `rxLock`, so the two counts are not from one instant. A port already
      // released counts as 0 bytes to send.
      const std::shared_ptr<platform::SerialPort> serial = PortOf(*object);
      *to_send = serial ? platform::CurrentPlatform().OutputQueued(*serial) : 0;
    }
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_dropped(zorvane_handle port, uint64_t* dropped) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    if (dropped == nullptr) return Fail(ZORVANE_E_INVALID_ARGUMENT, "a null argument");
    // Held past the check, so the receive side cannot change the count while it is copied.
    std::lock_guard lock(object->rxLock);
    if (const int32_t unusable = UnusableOnceReadLocked(*object); unusable != ZORVANE_OK) return unusable;
    *dropped = object->stream.DroppedCount();
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API const char* ZORVANE_CALL zorvane_last_error(void) { return LastFailure(); }

extern "C" ZORVANE_API const char* ZORVANE_CALL zorvane_result_name(int32_t result) { return ResultName(result); }
