// SPDX-License-Identifier: MIT
// The port read of a port object, serviced by its receive worker and by the
// read calls waiting on it, and the worker itself: it keeps a read under way
// whenever no read call does, so bytes reach the stream as they come, and it
// marks the device gone when the line hangs up or the port fails. It waits
// with no time limit, so an idle port costs nothing.
#include <memory>
#include <utility>

#include "port/port_object.h"
#include "workers/workers.h"

namespace zorvane {
namespace {

// What one look at the port's read brought.
enum class Outcome { kData, kPending, kAborted, kHungUp, kFailed };

Outcome OutcomeOf(const platform::IoResult& result) {
  if (result.status == platform::IoStatus::kPending) return Outcome::kPending;
  // A read that completes with nothing: the line hung up, or the server
  // closed the connection (reads here wait for data with no time-out).
  if (result.status == platform::IoStatus::kDone) return result.count > 0 ? Outcome::kData : Outcome::kHungUp;
  // A discard took the read's data: read again.
  if (result.error == platform::kErrorOperationAborted) return Outcome::kAborted;
  return Outcome::kFailed;
}

// Reads that complete at once, one after the other, before the lock is let
// go: a flood is taken in large steps, and the other side gets its turn.
constexpr int kReadsPerService = 16;

// Wake-ups in a row with nothing fetched and nothing delivered by anyone: a
// signal that stays up, which then costs a pause, not a spinning core.
constexpr uint32_t kFruitlessWakeups = 3;

}  // namespace

PortReadState ServicePortRead(PortObject& object, platform::SerialPort& port, bool signalArrival) {
  platform::Platform& system = platform::CurrentPlatform();
  platform::IoOperation& read = *object.portRead;
  for (int i = 0; i < kReadsPerService; ++i) {
    if (object.closed.load()) return PortReadState::kStopped;
    uint32_t size = kPortReadSize;
    // Only what the stream has room for, under flow control: a read
    // delivers to the stream only under this lock, so the room can only grow
    // before this read completes.
    if (!object.portReadPending && object.holdWhenFull.load()) {
      std::lock_guard lock(object.rxLock);
      const std::size_t room = object.stream.Capacity() - object.stream.Available();
      if (room == 0) {
        object.heldByFullStream = true;
        return PortReadState::kHeld;
      }
      if (room < size) size = static_cast<uint32_t>(room);
    }
    const platform::IoResult result = object.portReadPending ? system.FetchResult(port, read)
                                                             : system.StartRead(port, read, object.chunk.data(), size);
    const Outcome outcome = OutcomeOf(result);
    object.portReadPending = outcome == Outcome::kPending;
    if (outcome == Outcome::kPending) return PortReadState::kPending;
    if (outcome == Outcome::kAborted) continue;
    std::lock_guard lock(object.rxLock);
    if (outcome == Outcome::kData) {
      object.stream.Deliver(object.chunk.data(), result.count, ByteStream::Clock::now());
      ++object.deliveries;
    } else {
      object.goneReason = outcome == Outcome::kHungUp
                              ? "the device is gone: the line hung up or the connection was closed"
                              : "the device is gone: the port failed (unplugged, or the connection reset)";
    }
    if (signalArrival) system.SetEvent(*object.arrivalEvent);
    RaiseReadable(object);
    if (object.goneReason != nullptr) return PortReadState::kGone;
  }
  return object.portReadPending ? PortReadState::kPending : PortReadState::kStopped;
}

uint32_t StreamReceiveWorker(void* context) {
  PortObject& record = *static_cast<PortObject*>(context);
  platform::Platform& system = platform::CurrentPlatform();
  PortObjectRef self;
  {
    std::lock_guard portRead(record.portReadLock);
    self = std::move(record.workerHold);
  }
  const std::shared_ptr<platform::SerialPort> port = PortOf(record);
  platform::Event& stopEvent = *record.stopEvent;
  // The room event too: a read call that fetched the port's read may have
  // found the stream full and started none.
  platform::Waitable* const readOrStop[] = {record.portRead.get(), &stopEvent, record.roomEvent.get()};
  platform::Waitable* const roomOrStop[] = {record.roomEvent.get(), &stopEvent};
  const auto stopSeen = [&record] { return record.closed.load(); };
  PortReadState state = PortReadState::kPending;
  uint64_t seen = 0;
  uint32_t fruitless = 0;
  bool gone = false;
  while (port) {
    bool pending = false;
    {
      std::lock_guard portRead(record.portReadLock);
      state = ServicePortRead(record, *port, true);
      pending = record.portReadPending;
      fruitless = record.deliveries != seen ? 0 : fruitless + 1;
      seen = record.deliveries;
    }
    gone = state == PortReadState::kGone;
    if (record.closed.load() || gone) break;
    if (state == PortReadState::kHeld) {
      const uint32_t wait = system.WaitAny(roomOrStop, platform::kInfinite);
      if (wait == platform::kWaitObject0 + 1) break;
      if (wait == platform::kWaitFailed && PauseUnlessStopped(stopEvent, kIdleBackoffMs, stopSeen)) break;
      continue;
    }
    // A flood that the service stopped short in: on at once, the lock let
    // go meanwhile.
    if (!pending) continue;
    if (fruitless > kFruitlessWakeups && PauseUnlessStopped(stopEvent, kIdleBackoffMs, stopSeen)) break;
    const uint32_t wait = system.WaitAny(readOrStop, platform::kInfinite);
    if (wait == platform::kWaitObject0 + 1) break;
    if (wait == platform::kWaitFailed && PauseUnlessStopped(stopEvent, kIdleBackoffMs, stopSeen)) break;
  }
  {
    std::lock_guard portRead(record.portReadLock);
    if (record.portReadPending && port) system.CancelIo(*port, *record.portRead);
    record.portReadPending = false;
  }
  // A device gone stays open until Close; the worker waits for it.
  if (gone) {
    platform::Waitable* const stopOnly[] = {&stopEvent};
    system.WaitAny(stopOnly, platform::kInfinite);
  }
  return 0;
}

}  // namespace zorvane
