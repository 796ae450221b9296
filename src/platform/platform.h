// SPDX-License-Identifier: MIT
// The narrow interface between the library's core and the operating system.
//
// The core (port, workers, reads) reaches the system only through the
// `Platform` below. Its shape follows the Windows services the library was
// designed on (overlapped I/O, events, multi-object waits), so the Win32
// backend is a thin pass-through, and the POSIX backend provides the same
// results with poll(), eventfd and pthreads.
//
// Every object is opaque to the core and only meaningful to the platform that
// created it. Objects are owned through smart pointers; a platform call that
// fails to create one returns null.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zorvane::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Results of WaitAny / WaitAll: an index from kWaitObject0, or one of these.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Error codes in the system's numbering (Win32's, which POSIX maps onto).
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorOperationAborted = 995;

// The members of the system's port configuration that the library sets, in
// the system's own codes. Members not listed keep what the device reports.
struct CommState {
  uint32_t baudRate = 0;
  uint8_t byteSize = 0;    // 5..8
  uint8_t parity = 0;      // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;    // 0 one, 1 one and a half, 2 two
  bool parityCheck = false;
  uint8_t dtrControl = 0;  // 0 disable, 1 enable, 2 handshake
  uint8_t rtsControl = 0;  // 0 disable, 1 enable, 2 handshake, 3 toggle
  bool outxCtsFlow = false;
  bool outxDsrFlow = false;
  bool dsrSensitivity = false;
  bool outX = false;
  bool inX = false;
  bool txContinueOnXoff = false;
  char xonChar = 0;
  char xoffChar = 0;
  char evtChar = 0;
  uint16_t xonLim = 0;
  uint16_t xoffLim = 0;
};

struct CommTimeouts {
  uint32_t readIntervalTimeout = 0;
  uint32_t readTotalTimeoutMultiplier = 0;
  uint32_t readTotalTimeoutConstant = 0;
  uint32_t writeTotalTimeoutMultiplier = 0;
  uint32_t writeTotalTimeoutConstant = 0;
};

// The modem input lines, in the system's bits (Win32's MS_*_ON).
inline constexpr uint32_t kLineCts = 0x10;
inline constexpr uint32_t kLineDsr = 0x20;
inline constexpr uint32_t kLineRi = 0x40;
inline constexpr uint32_t kLineDcd = 0x80;

enum class LineFunction : uint32_t {
  kSetRts = 3,
  kClearRts = 4,
  kSetDtr = 5,
  kClearDtr = 6,
};

// Anything a thread can wait for: an event, a thread's end, an I/O operation.
class Waitable {
 public:
  virtual ~Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

 protected:
  Waitable() = default;
};

// A signalled/not-signalled flag. Manual reset: stays signalled until reset.
// Auto reset: a wait that it ends consumes the signal; of several threads
// waiting on it, one wins.
class Event : public Waitable {};

// A running thread; signalled once its body has returned. Destroying the
// object releases the handle; it never kills or blocks on the thread.
class Thread : public Waitable {};

// One asynchronous read or write of a port (the control block with its
// completion event). Signalled when the operation it carries has completed.
// Started, fetched and cancelled by one thread at a time; several threads
// may wait on it at once.
class IoOperation : public Waitable {};

// An open serial port, opened exclusively. Closed when destroyed.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

 protected:
  SerialPort() = default;
};

enum class IoStatus { kDone, kPending, kFailed };

struct IoResult {
  IoStatus status = IoStatus::kFailed;
  uint32_t count = 0;  // bytes moved, when kDone
  uint32_t error = 0;  // the system's error, when kFailed (or kErrorIoPending)
};

struct FlushResult {
  bool ok = false;
  uint32_t error = 0;  // the system's error when !ok
};

// What kind of failure an open met, and the reason in a sentence a user can
// act on (who holds a busy device, the group to join, the server's words).
enum class OpenFailureKind { kNotFound, kBusy, kPermission, kSettingRefused, kNetwork, kOther };
struct OpenFailure {
  OpenFailureKind kind = OpenFailureKind::kOther;
  std::string message;
};

// A thread's body and what it works on (the caller keeps `context` alive
// for as long as the thread runs).
using ThreadBody = uint32_t (*)(void* context);

class Platform {
 public:
  virtual ~Platform() = default;

  // Serial port control.
  virtual std::unique_ptr<SerialPort> OpenPort(const char* name) = 0;
  virtual bool GetCommState(SerialPort& port, CommState& state) = 0;
  virtual bool SetCommState(SerialPort& port, const CommState& state) = 0;
  virtual bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) = 0;
  virtual void SetupComm(SerialPort& port, uint32_t inQueue, uint32_t outQueue) = 0;
  virtual bool EscapeCommFunction(SerialPort& port, LineFunction function) = 0;

  // Asynchronous I/O. Start* returns kDone with the count, kPending (the
  // operation becomes signalled on completion), or kFailed with the error.
  // FetchResult collects a signalled operation without waiting. CancelIo ends
  // a pending operation and returns once the system no longer uses it or its
  // buffer; a FetchResult after it reports kFailed with
  // kErrorOperationAborted and, for a write, in `count` the bytes the port
  // took before the cancel.
  virtual std::unique_ptr<IoOperation> CreateIoOperation() = 0;
  virtual IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) = 0;
  virtual IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data, uint32_t count) = 0;
  virtual IoResult FetchResult(SerialPort& port, IoOperation& op) = 0;
  virtual void CancelIo(SerialPort& port, IoOperation& op) = 0;
  // Returns once every byte written to the port so far has been sent.
  virtual FlushResult Flush(SerialPort& port) = 0;
  // Writes what the port takes at once, on the calling thread, without
  // waiting; only while no write of the port is under way, so bytes keep
  // their order. Returns the count taken: 0 when nothing went (also on any
  // failure), and the caller then sends the bytes through StartWrite, which
  // reports the failure. Platforms without such a write take nothing.
  virtual uint32_t WriteNow(SerialPort& /*port*/, const void* /*data*/, uint32_t /*count*/) { return 0; }
  // Discards what the port has received and the caller has not fetched: the
  // system's input queue, and the data of `read` (the port's read under way,
  // or null) if it completed before the call and its result is not fetched
  // yet: its FetchResult then reports kFailed with kErrorOperationAborted. A
  // read still waiting for data stays under way and gets only what comes
  // after. The caller makes sure that `read` is not started or fetched on
  // another thread meanwhile.
  virtual void PurgeInput(SerialPort& port, IoOperation* read) = 0;
  // How many bytes written to the port still wait to be sent (0 where the
  // system cannot tell, or keeps no output queue of its own).
  virtual uint32_t OutputQueued(SerialPort& /*port*/) { return 0; }
  // Discards the output not yet sent: a pending write and a flush in progress
  // on any thread end at once (the write fails). For a stop that cannot wait
  // for a slow or blocked line any longer.
  virtual void AbortTransmit(SerialPort& port) = 0;

  // Why `name` did not open with the format `asked` (its rate, byte size,
  // parity and stop bits), found by looking at the device or the server
  // after OpenPort returned null or the format was refused.
  virtual OpenFailure ExplainOpenFailure(const char* /*name*/, const CommState& /*asked*/) { return {}; }

  // The modem input lines (kLineCts ... kLineDcd bits of those up), and the
  // break condition: false where the device has no such lines or break.
  virtual bool GetModemLines(SerialPort& /*port*/, uint32_t& /*lines*/) { return false; }
  virtual bool SetBreak(SerialPort& /*port*/, bool /*on*/) { return false; }

  // Events and waits.
  virtual std::unique_ptr<Event> CreateEvent(bool manualReset) = 0;
  virtual bool SetEvent(Event& event) = 0;
  virtual bool ResetEvent(Event& event) = 0;
  // Waits until one object is signalled (the lowest index wins and only it is
  // consumed) or `milliseconds` pass (kInfinite: no limit). A null object
  // fails the wait at once.
  virtual uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) = 0;
  // Waits until every thread has ended, or `milliseconds` pass.
  virtual uint32_t WaitAll(std::span<Thread* const> threads, uint32_t milliseconds) = 0;

  // Threads: start running `body` at once.
  virtual std::unique_ptr<Thread> StartThread(ThreadBody body, void* context) = 0;
  // The processors this process may run on. A thread spins for a reply only
  // where another processor is left for the thread that brings it; 1 where
  // it cannot be told.
  virtual uint32_t UsableProcessors() { return 1; }

  // User-facing reports. ShowMessage returns a thread that ends when the user
  // has dismissed the message, or null when nothing is left to wait for (the
  // report is complete, or could not be shown apart from the caller).
  virtual std::unique_ptr<Thread> ShowMessage(const char* text, const char* caption) = 0;
  virtual void DebugOutput(const char* text) = 0;
};

// True while the library is being unloaded because the process exits: the
// other threads may already be gone, holding whatever locks they held.
bool ProcessIsExiting();

// The platform the core uses: the system's own unless a test installed
// another. Installing null restores the system's.
Platform& CurrentPlatform();
void InstallPlatform(Platform* platform);

// The system's own platform of this build.
Platform& SystemPlatform();

}  // namespace zorvane::platform
