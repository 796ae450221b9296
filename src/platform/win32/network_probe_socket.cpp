// SPDX-License-Identifier: MIT
#include "platform/win32/network_probe_socket.h"

#include <ws2tcpip.h>
#include <windows.h>

#include "platform/win32/name_lookup.h"

namespace zorvane::platform::win32 {
namespace {

using network::ProbeConnect;
using network::ProbeConnection;
using network::ProbeReceive;

std::string ErrorText(int error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

timeval Limit(uint64_t deadline) {
  const uint64_t now = ::GetTickCount64();
  const uint64_t left = now >= deadline ? 0 : deadline - now;
  return timeval{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
}

// Waits until the connect of `socket` ended: 0 when it connected, its
// error otherwise, WSAETIMEDOUT when the deadline came first.
int AwaitConnect(SOCKET socket, uint64_t deadline) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);  // Winsock reports a failed connect here
  timeval limit = Limit(deadline);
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

}  // namespace

WinsockProbeSocket::WinsockProbeSocket() {
  WSADATA data{};
  started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

WinsockProbeSocket::~WinsockProbeSocket() {
  CloseSocket();
  if (started_) ::WSACleanup();
}

void WinsockProbeSocket::CloseSocket() {
  if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  socket_ = INVALID_SOCKET;
}

// Each address in turn. A refusal from any of them is what the answer
// says, since something answered for the host; then a time-out.
ProbeConnection WinsockProbeSocket::Connect(const network::NetworkAddress& address, uint32_t limitMs) {
  CloseSocket();
  if (!started_) return {ProbeConnect::kFailed, "the system's network library did not start"};
  const uint64_t deadline = ::GetTickCount64() + limitMs;
  const Lookup lookup = LookUp(address, deadline);
  if (lookup.list.get() == nullptr) {
    switch (lookup.failure) {
      case LookupFailure::kUnknownHost: return {ProbeConnect::kUnknownHost, lookup.why};
      case LookupFailure::kNotNow: return {ProbeConnect::kLookupNotNow, lookup.why};
      case LookupFailure::kFailed:
      case LookupFailure::kNone: break;
    }
    return {ProbeConnect::kFailed, lookup.why};
  }
  bool refused = false;
  bool timedOut = false;
  int lastError = 0;
  for (const addrinfo* entry = lookup.list.get(); entry != nullptr; entry = entry->ai_next) {
    SOCKET candidate = ::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
    u_long nonBlocking = 1;
    if (candidate == INVALID_SOCKET || ::ioctlsocket(candidate, FIONBIO, &nonBlocking) != 0) {
      lastError = ::WSAGetLastError();
      if (candidate != INVALID_SOCKET) ::closesocket(candidate);
      continue;
    }
    int error = 0;
    if (::connect(candidate, entry->ai_addr, static_cast<int>(entry->ai_addrlen)) != 0) {
      error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) error = AwaitConnect(candidate, deadline);
    }
    if (error == 0) {
      socket_ = candidate;
      return {ProbeConnect::kConnected, {}};
    }
    ::closesocket(candidate);
    refused = refused || error == WSAECONNREFUSED;
    timedOut = timedOut || error == WSAETIMEDOUT;
    lastError = error;
  }
  if (refused) return {ProbeConnect::kRefused, ErrorText(WSAECONNREFUSED)};
  if (timedOut) return {ProbeConnect::kNoAnswer, ErrorText(WSAETIMEDOUT)};
  if (lastError == WSAEHOSTUNREACH || lastError == WSAENETUNREACH) {
    return {ProbeConnect::kUnreachable, ErrorText(lastError)};
  }
  return {ProbeConnect::kFailed, lastError != 0 ? ErrorText(lastError) : "no address to connect to"};
}

ProbeReceive WinsockProbeSocket::Receive(std::string& bytes, uint32_t limitMs) {
  if (socket_ == INVALID_SOCKET) return ProbeReceive::kFailed;
  const uint64_t deadline = ::GetTickCount64() + limitMs;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval limit = Limit(deadline);
    const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
    if (ready == 0) return ProbeReceive::kQuiet;
    if (ready < 0) return ProbeReceive::kFailed;
    char chunk[512];
    const int n = ::recv(socket_, chunk, sizeof chunk, 0);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      return ProbeReceive::kBytes;
    }
    const int error = n == 0 ? 0 : ::WSAGetLastError();
    if (n == 0 || error == WSAECONNRESET) return ProbeReceive::kClosed;
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) return ProbeReceive::kFailed;
  }
}

}  // namespace zorvane::platform::win32
