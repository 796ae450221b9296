// SPDX-License-Identifier: MIT
// The Win32 platform's own objects that its COM-port and network-port code
// share: the owner of a kernel handle, the system's text for an error, what
// a wait needs from an object, and the control block of one overlapped
// operation.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/platform.h"

// <windows.h> maps CreateEvent to CreateEventA/W; the interface's member of
// that name must keep it.
#undef CreateEvent

namespace zorvane::platform::win32 {

// Owns one kernel handle; closes it when destroyed.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      if (valid()) ::CloseHandle(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = nullptr;
};

// The system's text for `error` (a system or Winsock error code), without
// its line end.
inline std::string SystemMessage(DWORD error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message =
      length > 0 && text != nullptr ? std::string(text, length) : "system error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// What a wait needs from any object of this platform.
class NativeWaitable {
 public:
  virtual HANDLE WaitHandle() const = 0;

 protected:
  ~NativeWaitable() = default;
};

// The control block of one overlapped operation with its manual-reset
// completion event. The block is reused for every operation it carries.
class Win32IoOperation final : public IoOperation, public NativeWaitable {
 public:
  explicit Win32IoOperation(HANDLE event) : event_(event) {}
  // A read of a network port waits on the event of the port's receive that
  // will bring its data; every other operation on its own event.
  HANDLE WaitHandle() const override {
    return network.waitOverride != nullptr ? network.waitOverride : event_.get();
  }
  HANDLE OwnEvent() const { return event_.get(); }

  // A fresh block for the next operation: zero but for the event.
  OVERLAPPED* Begin() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    inFlight = false;
    return &overlapped_;
  }
  OVERLAPPED* block() { return &overlapped_; }

  // Whether an operation was started pending and has not been collected: only
  // then may CancelIo wait for it, since the block of an operation that never
  // started would never be signalled.
  bool inFlight = false;
  // A purge came after this read completed: its data is from before.
  bool purged = false;

  // What an operation on a network port keeps (only its port touches it).
  struct Network {
    enum class Use : uint8_t { kNone, kRead, kWrite };
    Use use = Use::kNone;
    HANDLE waitOverride = nullptr;
    void* readBuffer = nullptr;
    uint32_t readSize = 0;
    uint32_t writeCount = 0;   // the caller's bytes, reported when sent
    std::string sendBuffer;    // the bytes on the wire, owned until sent
  } network;

 private:
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
};

}  // namespace zorvane::platform::win32
