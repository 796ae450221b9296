// The receive worker of a port object: reads the port into its byte stream
// as bytes come, and marks the device gone when the line hangs up or the
// port fails. It waits with no time limit, so an idle port costs nothing.
#include <array>
#include <memory>
#include <utility>

#include "port/port_object.h"
#include "workers/receive_state.h"

namespace zorvane {
namespace {

// What one look at the port brought.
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

// Pauses for `milliseconds` unless the stop comes first; true when it came.
bool Pause(platform::Platform& system, platform::Event& stopEvent, uint32_t milliseconds) {
  platform::Waitable* const stopOnly[] = {&stopEvent};
  return system.WaitAny(stopOnly, milliseconds) == platform::kWaitObject0;
}

constexpr uint32_t kRetryPauseMs = 25;

}  // namespace

uint32_t StreamReceiveWorker(void* context) {
  PortObject& record = *static_cast<PortObject*>(context);
  platform::Platform& system = platform::CurrentPlatform();
  PortObjectRef self;
  std::unique_ptr<platform::IoOperation> read;
  {
    std::lock_guard lock(record.portReadLock);
    self = std::move(record.workerHold);
    read = std::move(record.receiveOperation);
    record.receiveRead = read.get();
  }
  const std::shared_ptr<platform::SerialPort> port = PortOf(record);
  platform::Event& stopEvent = *record.stopEvent;

  std::array<unsigned char, kBufferSize> chunk;
  platform::Waitable* const readOrStop[] = {read.get(), &stopEvent};
  bool pending = false;
  uint32_t fruitless = 0;  // looks in a row that brought no data
  const char* gone = nullptr;
  bool stopped = !port;

  while (!stopped && gone == nullptr) {
    Outcome outcome = Outcome::kPending;
    bool looked = false;
    if (!pending) {
      std::lock_guard portRead(record.portReadLock);
      const platform::IoResult result = system.StartRead(*port, *read, chunk.data(), kBufferSize);
      outcome = OutcomeOf(result);
      pending = outcome == Outcome::kPending;
      looked = !pending;
      if (outcome == Outcome::kData) {
        std::lock_guard lock(record.rxLock);
        record.stream.Deliver(chunk.data(), result.count, ByteStream::Clock::now());
        system.SetEvent(*record.arrivalEvent);
        RaiseReadable(record);
      }
    }
    if (pending) {
      const uint32_t wait = system.WaitAny(readOrStop, platform::kInfinite);
      if (wait == platform::kWaitObject0 + 1) break;
      if (wait == platform::kWaitObject0) {
        std::lock_guard portRead(record.portReadLock);
        const platform::IoResult result = system.FetchResult(*port, *read);
        outcome = OutcomeOf(result);
        // Signalled but not complete (a discard took what it was signalled
        // for): the operation still owns `chunk`, so the wait goes on.
        pending = outcome == Outcome::kPending;
        looked = true;
        if (outcome == Outcome::kData) {
          std::lock_guard lock(record.rxLock);
          record.stream.Deliver(chunk.data(), result.count, ByteStream::Clock::now());
          system.SetEvent(*record.arrivalEvent);
          RaiseReadable(record);
        }
      } else if (wait == platform::kWaitFailed) {
        gone = "the system failed to wait for the port";
      }
    }
    if (outcome == Outcome::kHungUp) gone = "the device is gone: the line hung up or the connection was closed";
    if (outcome == Outcome::kFailed) gone = "the device is gone: the port failed (unplugged, or the connection reset)";
    if (!looked || outcome == Outcome::kData) {
      fruitless = 0;
    } else if (gone == nullptr && ++fruitless > 1) {
      // A completion with nothing to fetch, again: a pause, so a signal
      // that stays up does not spin a core.
      stopped = Pause(system, stopEvent, kRetryPauseMs);
    }
  }
  {
    std::lock_guard portRead(record.portReadLock);
    record.receiveRead = nullptr;
  }
  if (pending && port) system.CancelIo(*port, *read);
  if (gone != nullptr) {
    {
      std::lock_guard lock(record.rxLock);
      record.goneReason = gone;
      system.SetEvent(*record.arrivalEvent);
      RaiseReadable(record);
    }
    // The port stays open until Close; the worker waits for it.
    platform::Waitable* const stopOnly[] = {&stopEvent};
    system.WaitAny(stopOnly, platform::kInfinite);
  }
  return 0;
}

}  // namespace zorvane
