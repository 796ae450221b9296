// SPDX-License-Identifier: MIT
// The POSIX (Linux) backend of the platform interface.
//
// Stand-ins for the Windows services the core was designed on, each in a
// file of its own:
// - ports, their reads and writes, the flush and the abort: posix_port_io;
// - line format, time-outs and modem lines: posix_line_settings;
// - events and WaitAny: posix_events;
// - threads and WaitAll: posix_threads;
// - why an open failed: open_diagnosis.
// This class ties them together: it checks what the interface leaves to the
// platform (null objects, counts) and keeps exceptions from crossing it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <typeinfo>

#include "platform/platform.h"
#include "platform/posix/open_diagnosis.h"
#include "platform/posix/posix_events.h"
#include "platform/posix/posix_line_settings.h"
#include "platform/posix/posix_port_io.h"
#include "platform/posix/posix_threads.h"

namespace zorvane::platform {
namespace {

using posix::ExactCast;
using posix::PosixEvent;
using posix::PosixIoOperation;
using posix::PosixThread;
using posix::PosixWaitable;

// Finds the PosixWaitable side of an object. That interface is a separate base from the Waitable
// one, so the pointer must first become the exact concrete type; the return then converts it to
// the right base. Null and any other type give null, so a new kind of waitable needs a line here
// or WaitAny refuses it.
PosixWaitable* AsPosixWaitable(Waitable* object) {
  if (object == nullptr) return nullptr;
  const std::type_info& type = typeid(*object);
  if (type == typeid(PosixEvent)) return static_cast<PosixEvent*>(object);
  if (type == typeid(PosixIoOperation)) return static_cast<PosixIoOperation*>(object);
  if (type == typeid(PosixThread)) return static_cast<PosixThread*>(object);
  return nullptr;
}

// Holds no data: the state lives in the ports, operations, events and threads passed in.
class PosixPlatform final : public Platform {
 public:
  std::unique_ptr<SerialPort> OpenPort(const char* name) override { return posix::OpenPort(name); }

  bool GetCommState(SerialPort& port, CommState& state) override { return posix::GetCommState(port, state); }

  bool SetCommState(SerialPort& port, const CommState& state) override {
    return posix::SetCommState(port, state);
  }

  bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) override {
    return posix::SetCommTimeouts(port, timeouts);
  }

  // Accepted without effect: both numbers are dropped and no queue is resized.
  void SetupComm(SerialPort&, uint32_t, uint32_t) override {}

  bool EscapeCommFunction(SerialPort& port, LineFunction function) override {
    return posix::EscapeCommFunction(port, function);
  }

  bool GetModemLines(SerialPort& port, uint32_t& lines) override { return posix::GetModemLines(port, lines); }
  bool SetBreak(SerialPort& port, bool on) override { return posix::SetBreak(port, on); }

  std::unique_ptr<IoOperation> CreateIoOperation() override { return posix::CreateIoOperation(); }

  // `buffer` must outlive a pending read, since the bytes may be stored only in a later
  // FetchResult or wait.
  IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) override {
    return posix::StartRead(port, op, buffer, size);
  }

  // A tty write is sent from the caller's memory, so `data` must stay valid until it finishes. If
  // the port takes 60 of 100 bytes at once, the other 40 go out when a later wait, FetchResult,
  // write or Flush pumps the queue.
  IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data, uint32_t count) override {
    return posix::StartWrite(port, op, data, count);
  }

  // The port is not needed, because the operation keeps the one it was started on.
  IoResult FetchResult(SerialPort&, IoOperation& op) override { return posix::FetchResult(op); }

  void CancelIo(SerialPort&, IoOperation& op) override { posix::CancelIo(op); }

  // Returns 0 while writes are queued, so these bytes cannot overtake them; whatever was not taken
  // is left to the caller.
  uint32_t WriteNow(SerialPort& port, const void* data, uint32_t count) override {
    return posix::WriteNow(port, data, count);
  }

  // Blocks without a time limit; AbortTransmit from another thread ends it.
  FlushResult Flush(SerialPort& port) override { return posix::Flush(port); }

  OpenFailure ExplainOpenFailure(const char* name, const CommState& asked) override {
    try {
      return posix::ExplainOpenFailure(name, asked);
    } catch (...) {
      // A diagnosis that throws becomes a value-initialised answer.
      return {};
    }
  }

  std::unique_ptr<Event> CreateEvent(bool manualReset) override { return posix::CreatePosixEvent(manualReset); }

  bool SetEvent(Event& event) override {
    auto* posixEvent = ExactCast<PosixEvent>(&event);
    if (posixEvent == nullptr) return false;
    try {
      posixEvent->Set();
      return true;
    } catch (...) {
      return false;
    }
  }

  bool ResetEvent(Event& event) override {
    auto* posixEvent = ExactCast<PosixEvent>(&event);
    if (posixEvent == nullptr) return false;
    try {
      // False can also mean that the event is still signalled, as no fresh epoch could be had.
      return posixEvent->Reset();
    } catch (...) {
      return false;
    }
  }

  uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) override {
    const std::size_t count = objects.size();
    // Checked before the loop, which would write past the 64 slots of `items` for a count of 65.
    if (count == 0 || count > posix::kMaxWaitObjects) return kWaitFailed;
    std::array<PosixWaitable*, posix::kMaxWaitObjects> items{};
    for (std::size_t i = 0; i < count; ++i) {
      items[i] = AsPosixWaitable(objects[i]);
      // One unusable object fails the whole call before any wait begins, so no event has been
      // consumed.
      if (items[i] == nullptr) return kWaitFailed;
    }
    try {
      // Passes on the filled part alone: with 3 objects, the 61 null slots behind them stay out,
      // as WaitAnyOf requires.
      return posix::WaitAnyOf(std::span(items.data(), count), milliseconds);
    } catch (...) {
      return kWaitFailed;
    }
  }

  uint32_t WaitAll(std::span<Thread* const> threads, uint32_t milliseconds) override {
    const std::size_t count = threads.size();
    if (count == 0 || count > posix::kMaxWaitObjects) return kWaitFailed;
    std::array<PosixThread*, posix::kMaxWaitObjects> items{};
    for (std::size_t i = 0; i < count; ++i) {
      // ExactCast turns a null thread into null too, so both cases fail below.
      items[i] = ExactCast<PosixThread>(threads[i]);
      if (items[i] == nullptr) return kWaitFailed;
    }
    try {
      return posix::WaitAllOf(std::span(items.data(), count), milliseconds);
    } catch (...) {
      return kWaitFailed;
    }
  }

  std::unique_ptr<Thread> StartThread(ThreadBody body, void* context) override {
    if (body == nullptr) return nullptr;
    return posix::StartPosixThread(body, context);
  }

  uint32_t UsableProcessors() override { return posix::UsableProcessors(); }

  std::unique_ptr<Thread> ShowMessage(const char* text, const char* caption) override {
    // Null strings are replaced because %s must not be given one; a null caption with text "x"
    // prints ": x".
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    return nullptr;
  }

  void AbortTransmit(SerialPort& port) override { posix::AbortTransmit(port); }
  // `read` may be null. A finished read on this port that holds data is turned into an aborted
  // one, so old bytes are not delivered after the purge.
  void PurgeInput(SerialPort& port, IoOperation* read) override { posix::PurgeInput(port, read); }
  // A network port reports 0.
  uint32_t OutputQueued(SerialPort& port) override { return posix::OutputQueued(port); }

  // Linux has no debugger channel.
  void DebugOutput(const char*) override {}
};

}  // namespace

// Constant, so it stays false even while the process exits.
bool ProcessIsExiting() { return false; }

Platform& SystemPlatform() {
  // Constructed once and never destroyed: worker threads may still use it
  // while static objects are torn down at exit.
  alignas(PosixPlatform) static std::byte storage[sizeof(PosixPlatform)];
  // The language runs this initialiser once, even when threads race to the first call. The static
  // is just a pointer, so no destructor is registered for the object.
  static PosixPlatform* const instance = std::construct_at(reinterpret_cast<PosixPlatform*>(storage));
  return *instance;
}

}  // namespace zorvane::platform
