// SPDX-License-Identifier: MIT
// The reads of a port object: a count (optionally ended by a quiet line),
// a byte sequence, and the wait for any of several ports. Each takes from
// the byte stream what is already there first, then waits for the worker's
// arrival signal, so a read ends as soon as the buffered bytes meet it.
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "port/call_result.h"
#include "port/deadline.h"
#include "port/port_object.h"
#include "port/port_table.h"
#include "zorvane_port.h"

namespace zorvane {
namespace {

using Clock = ByteStream::Clock;

// What one look at the stream decided.
enum class Look { kDone, kWait, kEnded };

// Runs `look` (under `rxLock`; it takes bytes and says whether the read is
// done, and may shorten the next wait) until it is done, the port can serve
// no more, or the limit passes; then `end` (under `rxLock`, with the read's
// turn still held) takes what a read that did not finish still owes the
// caller. Reads of one port take turns; a cancel ends this one, waiting for
// its turn or under way.
template <typename LookFn, typename EndFn>
int32_t RunRead(PortObject& object, const Deadline& deadline, LookFn&& look, EndFn&& end) {
  const uint64_t cancels = object.readCancels.load();
  const Turn reading(object, *object.readTurn, deadline.LeftMs());
  if (reading.Result() != ZORVANE_OK) return reading.Result();
  const std::shared_ptr<platform::SerialPort> port = PortOf(object);
  if (!port) return Fail(ZORVANE_E_CLOSED, "the port was closed");
  platform::Platform& system = platform::CurrentPlatform();
  // The read waits on the port's read too, and takes what comes off the
  // port itself: the reply needs no hand-off through the worker.
  platform::Waitable* const waitSet[] = {object.arrivalEvent.get(), object.stopEvent.get(), object.portRead.get()};
  // What a read that ends unfinished takes leaves the stream as a look's does.
  const auto finish = [&](int32_t result) {
    end();
    LowerReadableIfIdle(object);
    ResumeIfRoom(object);
    return result;
  };
  for (;;) {
    Clock::duration waitCap = Clock::duration::max();
    {
      std::lock_guard lock(object.rxLock);
      const Look outcome = look(Clock::now(), waitCap);
      LowerReadableIfIdle(object);
      ResumeIfRoom(object);
      if (outcome == Look::kDone) return ZORVANE_OK;
      // Bytes that came before the device went are given first.
      if (const int32_t unusable = UnusableLocked(object); unusable != ZORVANE_OK) return finish(unusable);
      if (object.readCancels.load() != cancels) {
        return finish(Fail(ZORVANE_E_CANCELLED, "zorvane_cancel_read ended the read"));
      }
      if (deadline.Passed()) return finish(Fail(ZORVANE_E_TIMEOUT, "the time limit passed"));
    }
    // The port's read is waited on only while one is under way (not before
    // the worker's first, nor after its last).
    const bool portReadPending = object.portReadPending.load();
    const uint32_t wait = system.WaitAny(std::span(waitSet, portReadPending ? 3 : 2), deadline.LeftMs(waitCap));
    if (wait == platform::kWaitObject0 + 2) {
      std::lock_guard portRead(object.portReadLock);
      // The worker may have fetched it first; then there is nothing to do.
      if (object.portReadPending) ServicePortRead(object, *port, false);
    } else if (wait == platform::kWaitFailed) {
      return Fail(ZORVANE_E_SYSTEM, "the system failed to wait for the port");
    }
  }
}

int32_t ReadCount(PortObject& object, unsigned char* buffer, uint32_t size, const Deadline& deadline,
                  uint32_t gapMs, uint32_t& count) {
  const auto gap = std::chrono::milliseconds(gapMs);
  return RunRead(object, deadline, [&](Clock::time_point now, Clock::duration& waitCap) {
    count += static_cast<uint32_t>(object.stream.Take(buffer + count, size - count));
    if (count == size) return Look::kDone;
    if (gapMs > 0 && count > 0) {
      const Clock::duration quiet = now - object.stream.LastArrival();
      if (quiet >= gap) return Look::kDone;
      waitCap = gap - quiet;
    }
    return Look::kWait;
  }, [] {});
}

int32_t ReadUntil(PortObject& object, const unsigned char* sequence, uint32_t length, unsigned char* buffer,
                  uint32_t size, const Deadline& deadline, uint32_t& count) {
  return RunRead(object, deadline, [&](Clock::time_point, Clock::duration&) {
    ByteStream& stream = object.stream;
    if (const std::optional<std::size_t> end = stream.FindSequence(sequence, length)) {
      count += static_cast<uint32_t>(stream.Take(buffer + count, std::min<std::size_t>(*end, size - count)));
      return Look::kDone;
    }
    // The bytes there fill the buffer: the sequence cannot end inside it.
    if (stream.Available() >= size - count) {
      count += static_cast<uint32_t>(stream.Take(buffer + count, size - count));
      return Look::kDone;
    }
    // No occurrence starts before the last length-1 bytes: what lies before
    // them (less than the buffer's room) is the caller's already, and leaves
    // the stream so that a long reply never fills it.
    if (stream.Available() >= length) {
      count += static_cast<uint32_t>(stream.Take(buffer + count, stream.Available() - (length - 1)));
    }
    return Look::kWait;
  }, [&] {
    // The last length-1 bytes, kept back in case they begin the sequence,
    // are the caller's too once the read ends without it.
    count += static_cast<uint32_t>(object.stream.Take(buffer + count, size - count));
  });
}

// A wait for any port watches each port's readable event for as long as it
// lasts: a delivery raises it only while someone watches.
class Watching {
 public:
  explicit Watching(const std::vector<PortObjectRef>& objects) : objects_(objects) {
    for (const PortObjectRef& object : objects_) {
      if (!object) continue;
      std::lock_guard lock(object->rxLock);
      ++object->readableWatchers;
    }
  }
  ~Watching() {
    for (const PortObjectRef& object : objects_) {
      if (!object) continue;
      std::lock_guard lock(object->rxLock);
      --object->readableWatchers;
    }
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

 private:
  const std::vector<PortObjectRef>& objects_;
};

// Whether `object` has something to report to a wait for any port. Its
// event, up for bytes another thread took since, is lowered.
bool Ready(PortObject& object) {
  std::lock_guard lock(object.rxLock);
  const bool ready = object.stream.Available() > 0 || object.goneReason != nullptr || object.closed.load();
  if (!ready) LowerReadableIfIdle(object);
  return ready;
}

}  // namespace
}  // namespace zorvane

using namespace zorvane;

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_read(zorvane_handle port, void* buffer, uint32_t size,
                                                         uint32_t timeout_ms, uint32_t gap_ms, uint32_t* count) {
  return PortCall([&] {
    const Deadline deadline(timeout_ms);
    uint32_t taken = 0;
    int32_t result;
    if (const PortObjectRef object = FindPortObject(port); !object) {
      result = NoPort();
    } else if (buffer == nullptr && size > 0) {
      result = Fail(ZORVANE_E_INVALID_ARGUMENT, "no buffer to read into");
    } else {
      result = ReadCount(*object, static_cast<unsigned char*>(buffer), size, deadline, gap_ms, taken);
    }
    if (count != nullptr) *count = taken;
    return result;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_read_until(zorvane_handle port, const void* sequence,
                                                               uint32_t sequence_length, void* buffer,
                                                               uint32_t size, uint32_t timeout_ms,
                                                               uint32_t* count) {
  return PortCall([&] {
    const Deadline deadline(timeout_ms);
    uint32_t taken = 0;
    int32_t result;
    if (const PortObjectRef object = FindPortObject(port); !object) {
      result = NoPort();
    } else if (sequence == nullptr || sequence_length == 0 || sequence_length > ByteStream::kMaxSequenceLength) {
      result = Fail(ZORVANE_E_INVALID_ARGUMENT, "the sequence is 1 to 16 bytes");
    } else if (buffer == nullptr || size == 0) {
      result = Fail(ZORVANE_E_INVALID_ARGUMENT, "no buffer to read into");
    } else {
      result = ReadUntil(*object, static_cast<const unsigned char*>(sequence), sequence_length,
                         static_cast<unsigned char*>(buffer), size, deadline, taken);
    }
    if (count != nullptr) *count = taken;
    return result;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_cancel_read(zorvane_handle port) {
  return PortCall([&] {
    const PortObjectRef object = FindPortObject(port);
    if (!object) return NoPort();
    ++object->readCancels;
    platform::CurrentPlatform().SetEvent(*object->arrivalEvent);
    return ZORVANE_OK;
  });
}

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_wait_any(const zorvane_handle* ports, uint32_t count,
                                                             uint32_t timeout_ms, uint8_t* ready) {
  return PortCall([&] {
    constexpr uint32_t kMaxPorts = 64;
    const Deadline deadline(timeout_ms);
    if (ports == nullptr || ready == nullptr || count == 0 || count > kMaxPorts) {
      return Fail(ZORVANE_E_INVALID_ARGUMENT, "wait for 1 to 64 ports");
    }
    std::vector<PortObjectRef> objects(count);
    std::array<platform::Waitable*, kMaxPorts> events{};
    for (uint32_t i = 0; i < count; ++i) {
      objects[i] = FindPortObject(ports[i]);
      if (objects[i]) events[i] = objects[i]->readableEvent.get();
    }
    platform::Platform& system = platform::CurrentPlatform();
    const Watching watching(objects);
    for (;;) {
      bool any = false;
      for (uint32_t i = 0; i < count; ++i) {
        // A handle that names no port is reported: the next call on it says so.
        ready[i] = !objects[i] || Ready(*objects[i]) ? 1 : 0;
        any = any || ready[i] != 0;
      }
      if (any) return ZORVANE_OK;
      if (deadline.Passed()) return Fail(ZORVANE_E_TIMEOUT, "the time limit passed");
      if (system.WaitAny(std::span(events.data(), count), deadline.LeftMs()) == platform::kWaitFailed) {
        return Fail(ZORVANE_E_SYSTEM, "the system failed to wait for the ports");
      }
    }
  });
}
