// SPDX-License-Identifier: MIT
// The Winsock objects that the network ports and the diagnosis of a failed
// open share: Winsock started for an owner's lifetime, the owner of a
// socket, and a connect that waits no longer than a deadline.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <utility>

namespace zorvane::platform::win32 {

// One WSAStartup for each owner, ended with it: Winsock counts them, so the
// last owner gone is the one whose WSACleanup unloads it.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data{};
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (started_) ::WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool started() const { return started_; }
  // At process exit the system tears Winsock down itself; cleaning up from
  // the unload would run under the loader lock.
  void Abandon() { started_ = false; }

 private:
  bool started_ = false;
};

// Owns one socket; closes it when destroyed.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  ~UniqueSocket() { reset(); }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      reset();
      socket_ = std::exchange(other.socket_, INVALID_SOCKET);
    }
    return *this;
  }
  SOCKET get() const { return socket_; }
  bool valid() const { return socket_ != INVALID_SOCKET; }
  void reset() {
    if (valid()) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// What is left of `deadline` (GetTickCount64's milliseconds) as select()'s
// limit; zero once it has passed.
inline timeval TimeLeft(uint64_t deadline) {
  const uint64_t now = ::GetTickCount64();
  const uint64_t left = now >= deadline ? 0 : deadline - now;
  return timeval{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
}

// Connects the non-blocking `socket` to `address`, waiting no longer than
// `deadline`: 0 when it connected, its error otherwise, WSAETIMEDOUT when
// the deadline came first.
inline int ConnectWithin(SOCKET socket, const addrinfo& address, uint64_t deadline) {
  if (::connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return 0;
  const int started = ::WSAGetLastError();
  if (started != WSAEWOULDBLOCK && started != WSAEINPROGRESS) return started;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);  // Winsock reports a failed connect here
  timeval limit = TimeLeft(deadline);
  const int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready == 0) return WSAETIMEDOUT;
  if (ready < 0) return ::WSAGetLastError();
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return ::WSAGetLastError();
  }
  if (FD_ISSET(socket, &writable) && error == 0) return 0;
  return error != 0 ? error : WSAENOTCONN;
}

}  // namespace zorvane::platform::win32
