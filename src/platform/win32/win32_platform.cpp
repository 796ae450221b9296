// SPDX-License-Identifier: MIT
// The Win32 platform: every call passes straight through to the system
// service of the same name, with the arguments the library relies on.
#include "platform/platform.h"

// CancelIoEx, which ends one operation rather than all of the thread's, and
// CancelSynchronousIo exist from Windows Vista on.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#  undef _WIN32_WINNT
#  define _WIN32_WINNT 0x0600
#endif
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>
#include <process.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "network/network_address.h"
#include "platform/win32/device_claims.h"
#include "platform/win32/network_port.h"
#include "platform/win32/open_diagnosis.h"
#include "platform/win32/process_exit.h"
#include "platform/win32/win32_objects.h"

namespace zorvane::platform {
namespace {

using win32::DeviceClaim;
using win32::NativeWaitable;
using win32::NetworkPort;
using win32::UniqueHandle;
using win32::Win32IoOperation;

class Win32Event final : public Event, public NativeWaitable {
 public:
  explicit Win32Event(HANDLE handle) : handle_(handle) {}
  HANDLE WaitHandle() const override { return handle_.get(); }

 private:
  UniqueHandle handle_;
};

class Win32Thread final : public Thread, public NativeWaitable {
 public:
  explicit Win32Thread(HANDLE handle) : handle_(handle) {}
  HANDLE WaitHandle() const override { return handle_.get(); }
  void Adopt(HANDLE handle) { handle_ = UniqueHandle(handle); }

 private:
  UniqueHandle handle_;
};

// An open port, with the process's claim on its device, and the threads
// that are inside a flush of it right now: FlushFileBuffers on a port
// returns only once the output is out, and nothing but a cancel of that
// thread's synchronous I/O ends it earlier.
class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(DeviceClaim claim, UniqueHandle handle) : claim_(std::move(claim)), handle_(std::move(handle)) {}
  HANDLE handle() const { return handle_.get(); }

  // Registers the calling thread for the duration of its flush. A thread
  // that cannot be registered (no handle, no memory) still flushes; only an
  // abort cannot shorten its flush then.
  class FlushingThread {
   public:
    explicit FlushingThread(Win32SerialPort& port) : port_(port), id_(::GetCurrentThreadId()) {
      HANDLE thread = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                             &thread, THREAD_TERMINATE, FALSE, 0)) {
        return;
      }
      UniqueHandle owned(thread);
      std::lock_guard lock(port_.flushLock_);
      try {
        port_.flushing_.push_back(Entry{id_, std::move(owned)});
      } catch (...) {
        // Unregistered: this flush runs to its end.
      }
    }
    ~FlushingThread() {
      std::lock_guard lock(port_.flushLock_);
      auto& entries = port_.flushing_;
      for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (entry->threadId == id_) {
          entries.erase(entry);
          break;
        }
      }
    }
    FlushingThread(const FlushingThread&) = delete;
    FlushingThread& operator=(const FlushingThread&) = delete;

   private:
    Win32SerialPort& port_;
    DWORD id_;
  };

  // Ends the flushes under way. A thread registered just before it enters
  // the system's flush has nothing to cancel yet, so the cancel is repeated
  // briefly while registered flushes remain and the system finds none of
  // their I/O; a system without the cancel gives up at once.
  void CancelFlushes() {
    constexpr DWORD kRetryMs = 5;
    constexpr int kAttempts = 40;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      bool retry = false;
      {
        std::lock_guard lock(flushLock_);
        for (const Entry& entry : flushing_) {
          if (!::CancelSynchronousIo(entry.thread.get()) &&
              ::GetLastError() == ERROR_NOT_FOUND) {
            retry = true;
          }
        }
      }
      if (!retry) return;
      ::Sleep(kRetryMs);
    }
  }

 private:
  struct Entry {
    DWORD threadId = 0;
    UniqueHandle thread;
  };

  DeviceClaim claim_;  // given up after the handle is closed
  UniqueHandle handle_;
  std::mutex flushLock_;
  std::vector<Entry> flushing_;
};

Win32SerialPort* NativePort(SerialPort& port) { return dynamic_cast<Win32SerialPort*>(&port); }

// A network port does its own operations; every call on a port asks first.
NetworkPort* AsNetwork(SerialPort& port) { return dynamic_cast<NetworkPort*>(&port); }

HANDLE PortHandle(SerialPort& port) {
  auto* native = NativePort(port);
  return native != nullptr ? native->handle() : INVALID_HANDLE_VALUE;
}

HANDLE EventHandle(Event& event) {
  auto* native = dynamic_cast<Win32Event*>(&event);
  return native != nullptr ? native->WaitHandle() : nullptr;
}

IoResult Failed(DWORD error) { return IoResult{IoStatus::kFailed, 0, error}; }

// The result of a ReadFile/WriteFile call that has just returned.
IoResult Started(BOOL done, DWORD count, Win32IoOperation& op) {
  if (done) return IoResult{IoStatus::kDone, count, 0};
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_PENDING) {
    op.inFlight = true;
    return IoResult{IoStatus::kPending, 0, error};
  }
  return Failed(error);
}

// The handles of a wait, or false if any object is null or not this
// platform's (the wait then fails without calling the system).
template <typename Object>
bool CollectHandles(std::span<Object* const> objects, HANDLE (&handles)[MAXIMUM_WAIT_OBJECTS]) {
  if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) return false;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto* native = dynamic_cast<const NativeWaitable*>(objects[i]);
    if (native == nullptr || native->WaitHandle() == nullptr) return false;
    handles[i] = native->WaitHandle();
  }
  return true;
}

uint32_t WaitResult(DWORD result, std::size_t count) {
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
    return kWaitObject0 + (result - WAIT_OBJECT_0);
  }
  return kWaitFailed;
}

// What a thread of this platform starts with. Inside the DLL, each thread
// holds a reference to the module its code lives in and drops it as its very
// last act (FreeLibraryAndExitThread, which does not return into the
// module). A host that unloads the DLL with the port still open, or with a
// message still up, therefore never unmaps code such a thread is running, and
// its FreeLibrary never waits under the loader lock: the library simply stays
// loaded until the last of them ends.
struct ThreadLaunch {
  std::function<uint32_t()> body;
  HMODULE heldModule = nullptr;  // null when linked into the program itself
};

HMODULE HoldOwnModule() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&HoldOwnModule), &module)) {
    return nullptr;
  }
  if (module == ::GetModuleHandleA(nullptr)) {
    ::FreeLibrary(module);
    return nullptr;
  }
  return module;
}

unsigned __stdcall ThreadStart(void* argument) {
  HMODULE heldModule = nullptr;
  unsigned result = 0;
  {
    // Everything the body owns is released here, before the module may go.
    std::function<uint32_t()> body;
    {
      const std::unique_ptr<ThreadLaunch> launch(static_cast<ThreadLaunch*>(argument));
      body = std::move(launch->body);
      heldModule = launch->heldModule;
    }
    result = body();
  }
  if (heldModule != nullptr) ::FreeLibraryAndExitThread(heldModule, result);
  return result;
}

// Starts `body` on a thread of its own; null if it cannot be started, and
// then nothing of it runs.
std::unique_ptr<Thread> Launch(std::function<uint32_t()> body) {
  std::unique_ptr<ThreadLaunch> launch;
  std::unique_ptr<Win32Thread> thread;
  try {
    launch = std::make_unique<ThreadLaunch>();
    thread = std::make_unique<Win32Thread>(nullptr);
  } catch (...) {
    return nullptr;
  }
  launch->body = std::move(body);
  launch->heldModule = HoldOwnModule();
  const uintptr_t started = ::_beginthreadex(nullptr, 0, &ThreadStart, launch.get(), 0, nullptr);
  if (started == 0) {
    if (launch->heldModule != nullptr) ::FreeLibrary(launch->heldModule);
    return nullptr;
  }
  launch.release();  // the thread owns it now
  thread->Adopt(reinterpret_cast<HANDLE>(started));
  return thread;
}

class Win32Platform final : public Platform {
 public:
  std::unique_ptr<SerialPort> OpenPort(const char* name) override {
    if (name == nullptr) return nullptr;
    if (network::IsNetworkPortName(name)) {
      const auto address = network::ParseNetworkAddress(name);
      return address ? win32::OpenNetworkPort(*address) : nullptr;
    }
    DeviceClaim claim(name);
    if (!claim) return nullptr;
    UniqueHandle handle(::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle.valid()) return nullptr;
    return std::make_unique<Win32SerialPort>(std::move(claim), std::move(handle));
  }

  bool GetCommState(SerialPort& port, CommState& state) override {
    if (NetworkPort* net = AsNetwork(port)) return net->GetCommState(state);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(PortHandle(port), &dcb)) return false;
    state.baudRate = dcb.BaudRate;
    state.byteSize = dcb.ByteSize;
    state.parity = dcb.Parity;
    state.stopBits = dcb.StopBits;
    state.parityCheck = dcb.fParity != 0;
    state.dtrControl = static_cast<uint8_t>(dcb.fDtrControl);
    state.rtsControl = static_cast<uint8_t>(dcb.fRtsControl);
    state.outxCtsFlow = dcb.fOutxCtsFlow != 0;
    state.outxDsrFlow = dcb.fOutxDsrFlow != 0;
    state.dsrSensitivity = dcb.fDsrSensitivity != 0;
    state.outX = dcb.fOutX != 0;
    state.inX = dcb.fInX != 0;
    state.txContinueOnXoff = dcb.fTXContinueOnXoff != 0;
    state.xonChar = dcb.XonChar;
    state.xoffChar = dcb.XoffChar;
    state.evtChar = dcb.EvtChar;
    state.xonLim = dcb.XonLim;
    state.xoffLim = dcb.XoffLim;
    return true;
  }

  // Overlays the members the library sets on what the device reports, so
  // every other member (fBinary, fErrorChar, fNull, fAbortOnError, ErrorChar,
  // EofChar, ...) keeps the device's value.
  bool SetCommState(SerialPort& port, const CommState& state) override {
    if (NetworkPort* net = AsNetwork(port)) return net->SetCommState(state);
    const HANDLE handle = PortHandle(port);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle, &dcb)) return false;
    dcb.BaudRate = state.baudRate;
    dcb.ByteSize = state.byteSize;
    dcb.Parity = state.parity;
    dcb.StopBits = state.stopBits;
    dcb.fParity = state.parityCheck ? 1 : 0;
    dcb.fDtrControl = state.dtrControl & 3u;
    dcb.fRtsControl = state.rtsControl & 3u;
    dcb.fOutxCtsFlow = state.outxCtsFlow ? 1 : 0;
    dcb.fOutxDsrFlow = state.outxDsrFlow ? 1 : 0;
    dcb.fDsrSensitivity = state.dsrSensitivity ? 1 : 0;
    dcb.fOutX = state.outX ? 1 : 0;
    dcb.fInX = state.inX ? 1 : 0;
    dcb.fTXContinueOnXoff = state.txContinueOnXoff ? 1 : 0;
    dcb.XonChar = state.xonChar;
    dcb.XoffChar = state.xoffChar;
    dcb.EvtChar = state.evtChar;
    dcb.XonLim = state.xonLim;
    dcb.XoffLim = state.xoffLim;
    return ::SetCommState(handle, &dcb) != 0;
  }

  // A network port has no time-outs of its own to set: its reads complete
  // with what arrives.
  bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) override {
    if (AsNetwork(port) != nullptr) return true;
    COMMTIMEOUTS native{};
    native.ReadIntervalTimeout = timeouts.readIntervalTimeout;
    native.ReadTotalTimeoutMultiplier = timeouts.readTotalTimeoutMultiplier;
    native.ReadTotalTimeoutConstant = timeouts.readTotalTimeoutConstant;
    native.WriteTotalTimeoutMultiplier = timeouts.writeTotalTimeoutMultiplier;
    native.WriteTotalTimeoutConstant = timeouts.writeTotalTimeoutConstant;
    return ::SetCommTimeouts(PortHandle(port), &native) != 0;
  }

  void SetupComm(SerialPort& port, uint32_t inQueue, uint32_t outQueue) override {
    if (AsNetwork(port) != nullptr) return;
    ::SetupComm(PortHandle(port), inQueue, outQueue);
  }

  bool EscapeCommFunction(SerialPort& port, LineFunction function) override {
    if (NetworkPort* net = AsNetwork(port)) return net->EscapeCommFunction(function);
    return ::EscapeCommFunction(PortHandle(port), static_cast<DWORD>(function)) != 0;
  }

  bool GetModemLines(SerialPort& port, uint32_t& lines) override {
    if (NetworkPort* net = AsNetwork(port)) return net->GetModemLines(lines);
    DWORD status = 0;
    if (!::GetCommModemStatus(PortHandle(port), &status)) return false;
    lines = static_cast<uint32_t>(status) & (kLineCts | kLineDsr | kLineRi | kLineDcd);
    return true;
  }

  bool SetBreak(SerialPort& port, bool on) override {
    if (NetworkPort* net = AsNetwork(port)) return net->SetBreak(on);
    return (on ? ::SetCommBreak(PortHandle(port)) : ::ClearCommBreak(PortHandle(port))) != 0;
  }

  std::unique_ptr<IoOperation> CreateIoOperation() override {
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return nullptr;
    return std::make_unique<Win32IoOperation>(event);
  }

  IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) override {
    auto* native = dynamic_cast<Win32IoOperation*>(&op);
    if (native == nullptr) return Failed(ERROR_INVALID_HANDLE);
    if (NetworkPort* net = AsNetwork(port)) return net->StartRead(*native, buffer, size);
    DWORD count = 0;
    native->purged = false;
    const BOOL done = ::ReadFile(PortHandle(port), buffer, size, &count, native->Begin());
    return Started(done, count, *native);
  }

  IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data,
                      uint32_t count) override {
    auto* native = dynamic_cast<Win32IoOperation*>(&op);
    if (native == nullptr) return Failed(ERROR_INVALID_HANDLE);
    if (NetworkPort* net = AsNetwork(port)) return net->StartWrite(*native, data, count);
    DWORD written = 0;
    const BOOL done = ::WriteFile(PortHandle(port), data, count, &written, native->Begin());
    return Started(done, written, *native);
  }

  IoResult FetchResult(SerialPort& port, IoOperation& op) override {
    auto* native = dynamic_cast<Win32IoOperation*>(&op);
    if (native == nullptr) return Failed(ERROR_INVALID_HANDLE);
    if (NetworkPort* net = AsNetwork(port)) return net->FetchResult(*native);
    DWORD count = 0;
    if (::GetOverlappedResult(PortHandle(port), native->block(), &count, FALSE)) {
      native->inFlight = false;
      if (std::exchange(native->purged, false)) return Failed(ERROR_OPERATION_ABORTED);
      return IoResult{IoStatus::kDone, count, 0};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return IoResult{IoStatus::kPending, 0, error};
    native->inFlight = false;
    // A failed write still says how much of it the port took.
    return IoResult{IoStatus::kFailed, static_cast<uint32_t>(count), static_cast<uint32_t>(error)};
  }

  // Returns only once the system has finished with the operation's block and
  // buffer: cancelled, or completed before the cancel reached it.
  void CancelIo(SerialPort& port, IoOperation& op) override {
    auto* native = dynamic_cast<Win32IoOperation*>(&op);
    if (native == nullptr) return;
    if (NetworkPort* net = AsNetwork(port)) {
      net->CancelIo(*native);
      return;
    }
    if (!native->inFlight) return;
    const HANDLE handle = PortHandle(port);
    // Asked again until the operation has ended (as it must before its block
    // and buffer are free): Wine at times loses the cancel of a write held
    // off while another operation of the port is cancelled at once.
    constexpr DWORD kCancelAgainMs = 200;
    ::CancelIoEx(handle, native->block());
    while (::WaitForSingleObject(native->OwnEvent(), kCancelAgainMs) == WAIT_TIMEOUT) {
      ::CancelIoEx(handle, native->block());
    }
    DWORD count = 0;
    ::GetOverlappedResult(handle, native->block(), &count, TRUE);
    native->inFlight = false;
  }

  FlushResult Flush(SerialPort& port) override {
    if (NetworkPort* net = AsNetwork(port)) return net->Flush();
    Win32SerialPort* native = NativePort(port);
    if (native == nullptr) return FlushResult{false, ERROR_INVALID_HANDLE};
    const Win32SerialPort::FlushingThread registered(*native);
    if (::FlushFileBuffers(native->handle())) return FlushResult{true, 0};
    const DWORD error = ::GetLastError();
    return FlushResult{false, error};
  }

  OpenFailure ExplainOpenFailure(const char* name, const CommState& asked) override {
    try {
      // A device this process holds (the claim stands in for the system's
      // exclusive open, which not every driver keeps) is busy, whatever a
      // look at the device now would find.
      if (name != nullptr && !network::IsNetworkPortName(name) && win32::DeviceClaimed(name)) {
        return {OpenFailureKind::kBusy,
                "busy: this process holds it already.\nClose the port where it is open first."};
      }
      return win32::ExplainOpenFailure(name, asked);
    } catch (...) {
      return {};
    }
  }

  std::unique_ptr<Event> CreateEvent(bool manualReset) override {
    HANDLE event = ::CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (event == nullptr) return nullptr;
    return std::make_unique<Win32Event>(event);
  }

  bool SetEvent(Event& event) override { return ::SetEvent(EventHandle(event)) != 0; }
  bool ResetEvent(Event& event) override { return ::ResetEvent(EventHandle(event)) != 0; }

  uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) override {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    if (!CollectHandles(objects, handles)) return kWaitFailed;
    const auto count = static_cast<DWORD>(objects.size());
    return WaitResult(::WaitForMultipleObjects(count, handles, FALSE, milliseconds), count);
  }

  uint32_t WaitAll(std::span<Thread* const> threads, uint32_t milliseconds) override {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    if (!CollectHandles(threads, handles)) return kWaitFailed;
    const auto count = static_cast<DWORD>(threads.size());
    return WaitResult(::WaitForMultipleObjects(count, handles, TRUE, milliseconds), count);
  }

  std::unique_ptr<Thread> StartThread(ThreadBody body, void* context) override {
    if (body == nullptr) return nullptr;
    return Launch([body, context] { return body(context); });
  }

  // The box is modal to nobody (no owner) and stays with its own thread, so
  // the caller may stop waiting for it: the thread owns the strings and keeps
  // the DLL loaded until the user has dismissed the box. Without a thread,
  // the box is shown here and the report is complete on return.
  std::unique_ptr<Thread> ShowMessage(const char* text, const char* caption) override {
    try {
      std::unique_ptr<Thread> shown =
          Launch([text = std::string(text != nullptr ? text : ""),
                  caption = std::string(caption != nullptr ? caption : "")]() -> uint32_t {
            ::MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
            return 0;
          });
      if (shown) return shown;
    } catch (...) {
      // No copy of the strings: shown here instead.
    }
    ::MessageBoxA(nullptr, text, caption, MB_OK);
    return nullptr;
  }

  // The purge ends a pending write (it fails) and drops the queued output; a
  // flush blocked on another thread is cancelled (it fails too).
  void AbortTransmit(SerialPort& port) override {
    if (NetworkPort* net = AsNetwork(port)) {
      net->AbortTransmit();
      return;
    }
    Win32SerialPort* native = NativePort(port);
    if (native == nullptr) return;
    ::PurgeComm(native->handle(), PURGE_TXABORT | PURGE_TXCLEAR);
    native->CancelFlushes();
  }

  // A read still waiting holds nothing yet (it completes at its first
  // bytes), so only one that completed before the purge loses its data.
  void PurgeInput(SerialPort& port, IoOperation* read) override {
    auto* reader = read != nullptr ? dynamic_cast<Win32IoOperation*>(read) : nullptr;
    if (NetworkPort* net = AsNetwork(port)) {
      net->PurgeInput(reader);
      return;
    }
    Win32SerialPort* native = NativePort(port);
    if (native == nullptr) return;
    ::PurgeComm(native->handle(), PURGE_RXCLEAR);
    if (reader != nullptr && reader->inFlight && HasOverlappedIoCompleted(reader->block())) reader->purged = true;
  }

  uint32_t OutputQueued(SerialPort& port) override {
    Win32SerialPort* native = NativePort(port);
    if (native == nullptr) return 0;
    COMSTAT status{};
    DWORD errors = 0;
    return ::ClearCommError(native->handle(), &errors, &status) ? status.cbOutQue : 0;
  }

  void DebugOutput(const char* text) override {
    ::OutputDebugStringA(text != nullptr ? text : "");
  }
};

std::atomic<bool> processExiting{false};

}  // namespace

void NoteProcessExit() { processExiting.store(true); }

bool ProcessIsExiting() { return processExiting.load(); }

Platform& SystemPlatform() {
  // Never destroyed: a worker still ending while the library unloads may
  // still be using it.
  alignas(Win32Platform) static unsigned char storage[sizeof(Win32Platform)];
  static Win32Platform* const platform = ::new (static_cast<void*>(storage)) Win32Platform();
  return *platform;
}

}  // namespace zorvane::platform
