// SPDX-License-Identifier: MIT
// The record of one port object: its open port, its receive worker and the
// byte stream it fills, and what the calls on the port share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "workers/byte_stream.h"
#include "zorvane_port.h"

namespace zorvane {

// The most one port read takes.
inline constexpr uint32_t kPortReadSize = 4096;

struct PortObject {
  explicit PortObject(ByteStream received) : stream(std::move(received)) {}

  // Set by the open before the record is shared, then never changed.
  std::shared_ptr<platform::Event> stopEvent;      // manual reset: raised by Close
  // Auto reset: bytes came, the device went, or a cancel, for the read
  // under way.
  std::shared_ptr<platform::Event> arrivalEvent;
  // Manual reset: up while bytes wait, the device is gone or the port
  // closed, for zorvane_wait_any.
  std::shared_ptr<platform::Event> readableEvent;
  std::shared_ptr<platform::Thread> receiveWorker;
  std::atomic<bool> closed{false};

  // The port, released by Close; every user takes a copy under the lock.
  std::mutex handleLock;
  std::shared_ptr<platform::SerialPort> port;

  // The port's read, shared by the receive worker and the reading calls:
  // both wait on it, and whoever holds `portReadLock` fetches it, delivers
  // what it brought (taking `rxLock`) and starts the next, so the bytes keep
  // their order and a waiting read takes its reply off the port itself,
  // with no hand-off through the worker. A discard that holds both locks
  // knows every byte from before it.
  std::mutex portReadLock;
  std::unique_ptr<platform::IoOperation> portRead;
  // Written under `portReadLock`; read without it by a read call choosing
  // what to wait on.
  std::atomic<bool> portReadPending{false};
  uint64_t deliveries = 0;  // chunks delivered, by anyone
  std::array<unsigned char, kPortReadSize> chunk{};

  // The receive side.
  std::mutex rxLock;
  ByteStream stream;
  // Under flow control a full stream is not overrun: the port is not read
  // until a read or a discard makes room, so the system's queue fills and
  // flow control holds the device. Without it the oldest bytes give way.
  std::atomic<bool> holdWhenFull{false};
  bool heldByFullStream = false;                // no port read started for lack of room
  std::shared_ptr<platform::Event> roomEvent;   // auto reset: room made while held
  const char* goneReason = nullptr;  // set once the device went away
  // zorvane_wait_any calls watching `readableEvent`, and whether it is up:
  // it is raised only while someone watches.
  uint32_t readableWatchers = 0;
  bool readableRaised = false;

  // One read and one write at a time: each is a turn, an auto-reset event
  // that is up while no call has it, so a call waits for its turn within
  // its own time limit and a Close ends that wait too.
  std::shared_ptr<platform::Event> readTurn;
  std::shared_ptr<platform::Event> writeTurn;
  std::unique_ptr<platform::IoOperation> writeOperation;  // with `writeTurn`
  // Cancels so far: a read or write ends when the count differs from the
  // one it began with. A read is woken by `arrivalEvent`, a write by
  // `writeCancelEvent` (auto reset, so one raised with no write under way
  // wakes the next write once, which then waits on).
  std::atomic<uint64_t> readCancels{0};
  std::atomic<uint64_t> writeCancels{0};
  std::shared_ptr<platform::Event> writeCancelEvent;

  // The format and the levels of DTR and RTS, under `formatLock`.
  std::mutex formatLock;
  zorvane_format format{};
  bool dtrUp = true;
  bool rtsUp = true;

  // Handed to the worker as it starts: the reference that keeps this
  // record alive for as long as it runs.
  std::shared_ptr<PortObject> workerHold;
};

using PortObjectRef = std::shared_ptr<PortObject>;

// A call's turn at the reads or the writes of a port, given back when it
// goes out of scope.
class Turn {
 public:
  // Waits at most `milliseconds` (platform::kInfinite: no limit) for the
  // turn; Result() then says ZORVANE_OK, ZORVANE_E_TIMEOUT or
  // ZORVANE_E_CLOSED, with its reason recorded.
  Turn(PortObject& object, platform::Event& turn, uint32_t milliseconds);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  int32_t Result() const { return result_; }

 private:
  platform::Event& turn_;
  int32_t result_;
};

// The port, or null once Close released it.
std::shared_ptr<platform::SerialPort> PortOf(PortObject& object);

// ZORVANE_E_CLOSED or ZORVANE_E_DEVICE_GONE (with its reason recorded) when
// the port can no longer serve a call, else ZORVANE_OK. The caller holds
// `rxLock`.
int32_t UnusableLocked(const PortObject& object);
int32_t Unusable(PortObject& object);
// As Unusable, but only once every byte received before the loss has been
// read: until then a call that reports on the port still answers.
int32_t UnusableOnceReadLocked(const PortObject& object);
int32_t UnusableOnceRead(PortObject& object);

// Raises `readableEvent` if someone watches it and it is not up. The caller
// holds `rxLock`.
void RaiseReadable(PortObject& object);
// Lowers it once nothing is left to report. The caller holds `rxLock`.
void LowerReadableIfIdle(PortObject& object);
// Lets the port be read again once a full stream that held it has room, or
// flow control is off. The caller holds `rxLock`.
void ResumeIfRoom(PortObject& object);

// What servicing the port's read came to.
// kHeld: no read started, the stream being full under flow control.
enum class PortReadState { kPending, kGone, kStopped, kHeld };
// Fetches the port's read if it completed and starts the next one, or
// starts one if none is under way, delivering what the reads brought to the
// stream; a read that completes at once is followed by another, for a
// bounded number. `signalArrival`: the arrival event is raised for a read
// call waiting on it (the read call that services it needs no signal). The
// caller holds `portReadLock`.
PortReadState ServicePortRead(PortObject& object, platform::SerialPort& port, bool signalArrival);

// Why an open or a format change would refuse `format` before any device is
// looked at, or null when it is in range.
const char* FormatOutOfRange(const zorvane_format& format);
// `format` in the platform's terms, for the diagnosis of an open.
platform::CommState AskedState(const zorvane_format& format);
// The result an open gives for a failure of this kind.
int32_t OpenFailureResult(platform::OpenFailureKind kind);

// Opens `name` as a port object; on failure the result code, with the
// reason recorded.
int32_t OpenPortObject(const char* name, const zorvane_format& format, uint32_t receiveBuffer,
                       PortObjectRef& opened);
// Stops the worker, lets the output go for up to 2000 ms, releases the port.
void ClosePortObject(PortObject& object);
// Sets the format, the flow control and the modem-line levels; a refusal
// leaves the port as it was. The caller holds `formatLock`.
int32_t ApplyFormat(PortObject& object, const zorvane_format& format);

// The receive worker of a port object; `object` is its PortObject.
uint32_t StreamReceiveWorker(void* object);

}  // namespace zorvane
