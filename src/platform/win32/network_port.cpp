// Network serial ports over Winsock.
//
// One overlapped receive at a time is in flight on the socket, into one of
// two buffers the port owns, each with its own event. Whoever needs progress
// (the receive worker collecting its read, or a command waiting for its
// acknowledgement) collects that receive under the port's lock: telnet bytes
// go through the session (answers are sent, acknowledgements recorded and the
// waiting commands woken), data is queued for the worker in the order it
// came. The worker's read waits on the event of the receive that will bring
// its data; a command that collects data leaves that event signalled for the
// worker and carries on with the other buffer, so no byte is lost or
// reordered and nobody spins.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/win32/network_port.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/rfc2217_session.h"
#include "platform/win32/win32_objects.h"

namespace zorvane::platform::win32 {
namespace {

using network::ControlCode;
using network::Rfc2217Session;
using network::Scheme;

// The connect's limit, over every address the name resolves to.
constexpr uint64_t kConnectLimitMs = 3000;
// A raw server that is busy or has no device sends a line and closes at once;
// an open that sees no close this long is taken as connected.
constexpr uint32_t kEarlyCloseMs = 100;
// The telnet server speaks first (its negotiation); a port that sends data
// in this time instead is a raw port.
constexpr uint32_t kFirstBytesMs = 300;
constexpr uint32_t kComPortAgreedMs = 3000;
constexpr uint32_t kFormatAckMs = 3000;
constexpr uint32_t kChangeAckMs = 1000;
constexpr uint32_t kLineAckMs = 1000;
constexpr uint32_t kSendLimitMs = 2000;
// A server still finishing the session this process just closed answers
// "Port already in use" for a moment: retried this long.
constexpr uint64_t kBusyRetryMs = 1000;
constexpr uint64_t kOwnCloseRecentMs = 3000;
constexpr uint32_t kBusyRetryPauseMs = 20;
constexpr std::size_t kReceiveBufferSize = 4096;

// When this process last closed a network session (valid once one closed).
std::atomic<bool> networkClosed{false};
std::atomic<uint64_t> lastNetworkCloseMs{0};

uint64_t NowMs() { return ::GetTickCount64(); }

IoResult Failed(DWORD error) { return IoResult{IoStatus::kFailed, 0, error}; }

// One WSAStartup for each port, ended with it: Winsock counts them, so the
// last port closed is the one whose WSACleanup unloads it.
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

class AddressList {
 public:
  explicit AddressList(addrinfo* list) : list_(list) {}
  ~AddressList() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  const addrinfo* get() const { return list_; }

 private:
  addrinfo* list_;
};

bool SetBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// A connected stream socket made for overlapped I/O, or an invalid one.
UniqueSocket Connect(const network::NetworkAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(address.port);
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  const AddressList list(found);
  const uint64_t deadline = NowMs() + kConnectLimitMs;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    const uint64_t now = NowMs();
    if (now >= deadline) break;
    UniqueSocket socket(::WSASocketW(entry->ai_family, entry->ai_socktype, entry->ai_protocol,
                                     nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (!socket.valid() || !SetBlocking(socket.get(), false)) continue;
    bool connected =
        ::connect(socket.get(), entry->ai_addr, static_cast<int>(entry->ai_addrlen)) == 0;
    if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(socket.get(), &writable);
      FD_SET(socket.get(), &failed);
      const uint64_t left = deadline - now;
      timeval limit{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
      if (::select(0, nullptr, &writable, &failed, &limit) == 1 &&
          FD_ISSET(socket.get(), &writable)) {
        int error = 0;
        int length = sizeof error;
        connected = ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR,
                                 reinterpret_cast<char*>(&error), &length) == 0 &&
                    error == 0;
      }
    }
    if (!connected || !SetBlocking(socket.get(), true)) continue;
    // Commands and replies are small and wait for answers: no Nagle delay.
    // Keepalive reveals a peer that went away without a word.
    const BOOL on = TRUE;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                 sizeof on);
    return socket;
  }
  return {};
}

ControlCode LineControl(LineFunction function) {
  switch (function) {
    case LineFunction::kSetDtr: return ControlCode::kDtrOn;
    case LineFunction::kClearDtr: return ControlCode::kDtrOff;
    case LineFunction::kSetRts: return ControlCode::kRtsOn;
    case LineFunction::kClearRts: return ControlCode::kRtsOff;
  }
  return ControlCode::kDtrOn;
}

class WinsockPort final : public NetworkPort {
 public:
  enum class Opened { kYes, kNo, kBusy };

  explicit WinsockPort(Scheme scheme) : scheme_(scheme) {}

  ~WinsockPort() override {
    if (connected_) {
      lastNetworkCloseMs.store(NowMs());
      networkClosed.store(true);
    }
    if (ProcessIsExiting()) {
      winsock_.Abandon();
      // The buffers may still be the system's: they go with the process.
      leakSlots_ = true;
    }
    if (socket_.valid()) {
      ::shutdown(socket_.get(), SD_BOTH);
      ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), nullptr);
      if (outstanding_ >= 0 && !leakSlots_ &&
          ::WaitForSingleObject(slots_[outstanding_].event.get(), 2000) != WAIT_OBJECT_0) {
        leakSlots_ = true;
      }
      socket_.reset();
    }
    if (leakSlots_) {
      // The system may still write into a buffer of a receive that never
      // ended: it is never freed.
      for (Slot& slot : slots_) slot.buffer.release();
    }
  }

  bool Prepare() {
    if (!winsock_.started()) return false;
    for (Slot& slot : slots_) {
      slot.event = UniqueHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
      if (!slot.event.valid()) return false;
      slot.buffer = std::make_unique<std::array<char, kReceiveBufferSize>>();
    }
    abortEvent_ = UniqueHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    sendEvent_ = UniqueHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    return abortEvent_.valid() && sendEvent_.valid();
  }

  // `afterOwnClose`: this process closed a session moments ago, which the
  // server may still be ending; it then answers busy and closes at once.
  Opened Open(const network::NetworkAddress& address, bool afterOwnClose) {
    afterOwnClose_ = afterOwnClose;
    socket_ = Connect(address);
    if (!socket_.valid()) return Opened::kNo;
    if (scheme_ == Scheme::kRawSocket) {
      // Only an early close tells a busy or device-less server: data that
      // comes meanwhile is the device's and stays for the first read.
      WaitFor([] { return false; }, kEarlyCloseMs);
      const Opened opened = Ended();
      connected_ = opened == Opened::kYes;
      return opened;
    }
    WaitFor([this] { return !data_.empty() || session_.TelnetSeen(); }, kFirstBytesMs);
    {
      std::lock_guard lock(lock_);
      // Data before any telnet: a raw port, to which telnet bytes would be
      // data for the device. Nothing is sent to it.
      if (!session_.TelnetSeen() && !data_.empty()) return Opened::kNo;
    }
    if (Ended() != Opened::kYes) return Ended();
    std::string start;
    {
      std::lock_guard lock(lock_);
      start = session_.Start();
    }
    if (!Send(start)) return afterOwnClose ? Opened::kBusy : Opened::kNo;
    if (!WaitFor([this] { return session_.ComPortOptionAgreed(); }, kComPortAgreedMs)) {
      return Ended() == Opened::kBusy ? Opened::kBusy : Opened::kNo;
    }
    // A busy server negotiates before it says so: a reopen looks for the
    // close that follows, so that it can be retried.
    if (afterOwnClose) WaitFor([] { return false; }, kEarlyCloseMs);
    const Opened opened = Ended();
    connected_ = opened == Opened::kYes;
    return opened;
  }

  bool GetCommState(CommState& state) override {
    std::lock_guard lock(lock_);
    state = state_;
    return true;
  }

  // rfc2217: the first call sets the whole format and the flow control; a
  // later one sends only what changed (so parity is never sent again on a
  // live session). Each succeeds only once the server acknowledged every
  // value as asked. socket://: the format is the server's; the first call
  // only records it, a later one succeeds if it changes nothing.
  bool SetCommState(const CommState& state) override {
    try {
      if (scheme_ == Scheme::kRawSocket) {
        std::lock_guard lock(lock_);
        if (!formatSet_) {
          formatSet_ = true;
          state_ = state;
          return true;
        }
        return state.baudRate == state_.baudRate && state.byteSize == state_.byteSize &&
               state.parity == state_.parity && state.stopBits == state_.stopBits;
      }
      std::string commands;
      bool first = false;
      bool sendBaud = false;
      bool sendSize = false;
      bool sendParity = false;
      bool sendStop = false;
      {
        std::lock_guard lock(lock_);
        first = !formatSet_;
        sendBaud = first || known_.baudRate != state.baudRate;
        sendSize = first || known_.byteSize != state.byteSize;
        sendParity = first || known_.parity != state.parity;
        sendStop = first || known_.stopBits != state.stopBits;
        if (sendBaud) commands += session_.SetBaudRate(state.baudRate);
        if (sendSize) commands += session_.SetDataSize(state.byteSize);
        if (sendParity) commands += session_.SetParity(state.parity);
        if (sendStop) commands += session_.SetStopSize(state.stopBits);
        if (first) commands += session_.SetControl(ControlCode::kNoFlowControl);
        // Unknown until acknowledged: a later call sends them again.
        if (sendBaud) known_.baudRate.reset();
        if (sendSize) known_.byteSize.reset();
        if (sendParity) known_.parity.reset();
        if (sendStop) known_.stopBits.reset();
      }
      if (commands.empty()) {
        std::lock_guard lock(lock_);
        CopyLineSettings(state);
        return true;
      }
      if (!Send(commands)) return false;
      const auto acked = [&] {
        return (!sendBaud || session_.AckedBaudRate()) && (!sendSize || session_.AckedDataSize()) &&
               (!sendParity || session_.AckedParity()) && (!sendStop || session_.AckedStopSize()) &&
               (!first || session_.AckedControl());
      };
      WaitFor(acked, first ? kFormatAckMs : kChangeAckMs);
      std::lock_guard lock(lock_);
      bool ok = acked();
      // What the server acknowledged is the value in use, asked for or not.
      if (sendBaud && session_.AckedBaudRate()) {
        known_.baudRate = state_.baudRate = *session_.AckedBaudRate();
        ok = ok && *known_.baudRate == state.baudRate;
      }
      if (sendSize && session_.AckedDataSize()) {
        known_.byteSize = state_.byteSize = *session_.AckedDataSize();
        ok = ok && *known_.byteSize == state.byteSize;
      }
      if (sendParity && session_.AckedParity()) {
        known_.parity = state_.parity = *session_.AckedParity();
        ok = ok && *known_.parity == state.parity;
      }
      if (sendStop && session_.AckedStopSize()) {
        known_.stopBits = state_.stopBits = *session_.AckedStopSize();
        ok = ok && *known_.stopBits == state.stopBits;
      }
      if (first) {
        ok = ok && session_.AckedControl() ==
                       static_cast<uint8_t>(ControlCode::kNoFlowControl);
        formatSet_ = true;
      }
      if (ok) CopyLineSettings(state);
      return ok;
    } catch (...) {
      return false;
    }
  }

  bool EscapeCommFunction(LineFunction function) override {
    if (scheme_ == Scheme::kRawSocket) return false;
    try {
      const ControlCode code = LineControl(function);
      std::string command;
      {
        std::lock_guard lock(lock_);
        command = session_.SetControl(code);
      }
      if (!Send(command)) return false;
      return WaitFor([&] { return session_.AckedControl() == static_cast<uint8_t>(code); },
                     kLineAckMs);
    } catch (...) {
      return false;
    }
  }

  IoResult StartRead(Win32IoOperation& op, void* buffer, uint32_t size) override {
    std::string replies;
    IoResult result;
    {
      std::lock_guard lock(lock_);
      op.network = {};
      op.network.use = Win32IoOperation::Network::Use::kRead;
      op.network.readBuffer = buffer;
      op.network.readSize = size;
      result = CollectRead(op, replies);
    }
    SendReplies(replies);
    return result;
  }

  IoResult FetchResult(Win32IoOperation& op) override {
    if (op.network.use == Win32IoOperation::Network::Use::kWrite) return FetchWrite(op);
    if (op.network.use != Win32IoOperation::Network::Use::kRead) return Failed(ERROR_INVALID_HANDLE);
    std::string replies;
    IoResult result;
    {
      std::lock_guard lock(lock_);
      result = CollectRead(op, replies);
    }
    SendReplies(replies);
    return result;
  }

  IoResult StartWrite(Win32IoOperation& op, const void* data, uint32_t count) override {
    op.network = {};
    op.network.use = Win32IoOperation::Network::Use::kWrite;
    op.network.writeCount = count;
    try {
      const std::string_view bytes(static_cast<const char*>(data), count);
      op.network.sendBuffer =
          scheme_ == Scheme::kRfc2217 ? Rfc2217Session::EncodeData(bytes) : std::string(bytes);
    } catch (...) {
      return Failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::lock_guard lock(sendLock_);
    if (aborted_.load()) return Failed(ERROR_OPERATION_ABORTED);
    WSABUF buffer{static_cast<ULONG>(op.network.sendBuffer.size()), op.network.sendBuffer.data()};
    DWORD sent = 0;
    OVERLAPPED* block = op.Begin();
    ::ResetEvent(op.OwnEvent());
    if (::WSASend(socket_.get(), &buffer, 1, &sent, 0, block, nullptr) == 0) {
      return IoResult{IoStatus::kDone, count, 0};
    }
    const int error = ::WSAGetLastError();
    if (error != WSA_IO_PENDING) return Failed(static_cast<DWORD>(error));
    op.inFlight = true;
    try {
      std::lock_guard pendingLock(lock_);
      pendingSends_.push_back(&op);
    } catch (...) {
      // Unlisted: a flush does not wait for it, a fetch still collects it.
    }
    return IoResult{IoStatus::kPending, 0, kErrorIoPending};
  }

  // Returns once the system no longer uses the operation or its buffer.
  void CancelIo(Win32IoOperation& op) override {
    if (op.network.use == Win32IoOperation::Network::Use::kRead) {
      // The port's receive goes on; what it brings waits for the next read.
      std::lock_guard lock(lock_);
      if (readerWait_ == op.network.waitOverride) readerWait_ = nullptr;
      op.network.waitOverride = nullptr;
      return;
    }
    if (op.network.use != Win32IoOperation::Network::Use::kWrite || !op.inFlight) return;
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), op.block());
    DWORD count = 0;
    DWORD flags = 0;
    ::WSAGetOverlappedResult(socket_.get(), op.block(), &count, TRUE, &flags);
    op.inFlight = false;
    Unlist(op);
  }

  // Sent means handed to the socket: the sends still pending have completed.
  FlushResult Flush() override {
    for (;;) {
      HANDLE waitFor = nullptr;
      {
        std::lock_guard lock(lock_);
        if (aborted_.load()) return FlushResult{false, ERROR_OPERATION_ABORTED};
        for (Win32IoOperation* op : pendingSends_) {
          if (::WaitForSingleObject(op->OwnEvent(), 0) != WAIT_OBJECT_0) {
            waitFor = op->OwnEvent();
            break;
          }
        }
      }
      if (waitFor == nullptr) return FlushResult{true, 0};
      const HANDLE handles[] = {waitFor, abortEvent_.get()};
      if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_FAILED) {
        return FlushResult{false, ::GetLastError()};
      }
    }
  }

  // A send that starts as this runs fails its flush (aborted_), and the
  // worker then cancels it.
  // Not yet: the data a network port received before a write is dropped by
  // the core's clear only.
  void PurgeInput(Win32IoOperation* /*read*/) override {}

  void AbortTransmit() override {
    std::lock_guard lock(lock_);
    aborted_.store(true);
    ::SetEvent(abortEvent_.get());
    for (Win32IoOperation* op : pendingSends_) {
      ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), op->block());
    }
  }

 private:
  enum class End : uint8_t { kOpen, kClosed, kFailed };

  struct Slot {
    UniqueHandle event;
    std::unique_ptr<std::array<char, kReceiveBufferSize>> buffer;
    OVERLAPPED overlapped{};
  };

  // The settings the server has acknowledged (unknown while a change of them
  // waits for its acknowledgement).
  struct Known {
    std::optional<uint32_t> baudRate;
    std::optional<uint8_t> byteSize;
    std::optional<uint8_t> parity;
    std::optional<uint8_t> stopBits;
  };

  void CopyLineSettings(const CommState& state) {
    const CommState acked = state_;
    state_ = state;
    if (scheme_ == Scheme::kRfc2217) {
      state_.baudRate = acked.baudRate;
      state_.byteSize = acked.byteSize;
      state_.parity = acked.parity;
      state_.stopBits = acked.stopBits;
    }
  }

  // How an open stands: a session ended at once is a busy server when it
  // said so, or when it ended right after our own close (its line may have
  // been lost: our telnet bytes, reaching a socket it had closed, reset the
  // connection).
  Opened Ended() {
    std::lock_guard lock(lock_);
    if (end_ == End::kOpen) return Opened::kYes;
    const bool busy = data_.find("Port already in use") != std::string::npos;
    return busy || afterOwnClose_ ? Opened::kBusy : Opened::kNo;
  }

  // Under lock_. Collects the receive in flight if it has completed.
  void Collect(std::string& replies) {
    if (outstanding_ < 0) return;
    Slot& slot = slots_[outstanding_];
    DWORD count = 0;
    DWORD flags = 0;
    if (!::WSAGetOverlappedResult(socket_.get(), &slot.overlapped, &count, FALSE, &flags)) {
      const int error = ::WSAGetLastError();
      if (error == WSA_IO_INCOMPLETE) return;
      outstanding_ = -1;
      // The thread that issued it has ended: nothing was taken from the
      // stream, and the next receive carries on.
      if (error == WSA_OPERATION_ABORTED) return;
      Finish(End::kFailed, static_cast<DWORD>(error));
      return;
    }
    outstanding_ = -1;
    if (count == 0) {
      Finish(End::kClosed, 0);
      return;
    }
    const std::string_view bytes(slot.buffer->data(), count);
    const std::size_t before = data_.size();
    if (scheme_ == Scheme::kRfc2217) {
      session_.Receive(bytes, data_, replies);
    } else {
      data_.append(bytes);
    }
    if (data_.size() != before && readerWait_ != nullptr) ::SetEvent(readerWait_);
    WakeWaiters();
  }

  void Finish(End end, DWORD error) {
    end_ = end;
    endError_ = error;
    if (readerWait_ != nullptr) ::SetEvent(readerWait_);
    WakeWaiters();
  }

  void WakeWaiters() {
    for (HANDLE waiter : waiters_) ::SetEvent(waiter);
  }

  // Under lock_. Keeps a receive in flight. Its buffer is the one the
  // worker's read waits on while nothing is queued for it (so the worker
  // wakes when it completes), else the other: an event left signalled for
  // queued data is not reset under the worker.
  void KeepReceiving() {
    if (outstanding_ >= 0 || end_ != End::kOpen) return;
    int held = -1;
    for (int i = 0; i < 2; ++i) {
      if (readerWait_ != nullptr && slots_[i].event.get() == readerWait_) held = i;
    }
    const int chosen = held < 0 ? 0 : (data_.empty() ? held : 1 - held);
    Slot& slot = slots_[chosen];
    ::ResetEvent(slot.event.get());
    slot.overlapped = OVERLAPPED{};
    slot.overlapped.hEvent = slot.event.get();
    WSABUF buffer{static_cast<ULONG>(slot.buffer->size()), slot.buffer->data()};
    DWORD flags = 0;
    if (::WSARecv(socket_.get(), &buffer, 1, nullptr, &flags, &slot.overlapped, nullptr) == 0 ||
        ::WSAGetLastError() == WSA_IO_PENDING) {
      outstanding_ = chosen;
      return;
    }
    Finish(End::kFailed, static_cast<DWORD>(::WSAGetLastError()));
  }

  // Under lock_. Queued data first; then the end of the stream, like a
  // device that hung up (0 bytes, or the failure); else pending on the
  // receive that will bring more. A completion that brought only telnet
  // bytes leaves the read pending on the next receive, collected here at once
  // if it is already complete.
  IoResult CollectRead(Win32IoOperation& op, std::string& replies) {
    constexpr int kCompleteAtOnce = 8;
    for (int round = 0; round < kCompleteAtOnce && data_.empty() && end_ == End::kOpen; ++round) {
      Collect(replies);
      if (!data_.empty()) break;
      KeepReceiving();
      if (outstanding_ < 0 ||
          ::WaitForSingleObject(slots_[outstanding_].event.get(), 0) != WAIT_OBJECT_0) {
        break;
      }
    }
    if (!data_.empty()) {
      const auto count = static_cast<uint32_t>(std::min<std::size_t>(op.network.readSize, data_.size()));
      std::memcpy(op.network.readBuffer, data_.data(), count);
      data_.erase(0, count);
      StopWaiting(op);
      return IoResult{IoStatus::kDone, count, 0};
    }
    KeepReceiving();
    if (end_ != End::kOpen) {
      StopWaiting(op);
      return end_ == End::kClosed ? IoResult{IoStatus::kDone, 0, 0} : Failed(endError_);
    }
    readerWait_ = slots_[outstanding_].event.get();
    op.network.waitOverride = readerWait_;
    return IoResult{IoStatus::kPending, 0, kErrorIoPending};
  }

  void StopWaiting(Win32IoOperation& op) {
    if (readerWait_ == op.network.waitOverride) readerWait_ = nullptr;
    op.network.waitOverride = nullptr;
  }

  IoResult FetchWrite(Win32IoOperation& op) {
    DWORD count = 0;
    DWORD flags = 0;
    if (::WSAGetOverlappedResult(socket_.get(), op.block(), &count, FALSE, &flags)) {
      op.inFlight = false;
      Unlist(op);
      return IoResult{IoStatus::kDone, op.network.writeCount, 0};
    }
    const int error = ::WSAGetLastError();
    if (error == WSA_IO_INCOMPLETE) return IoResult{IoStatus::kPending, 0, kErrorIoPending};
    op.inFlight = false;
    Unlist(op);
    return Failed(static_cast<DWORD>(error));
  }

  void Unlist(Win32IoOperation& op) {
    std::lock_guard lock(lock_);
    pendingSends_.erase(std::remove(pendingSends_.begin(), pendingSends_.end(), &op),
                        pendingSends_.end());
  }

  // Waits until `done` holds (checked under lock_), the stream ends or
  // `milliseconds` pass, collecting receives meanwhile. Returns `done`.
  bool WaitFor(const std::function<bool()>& done, uint32_t milliseconds) {
    UniqueHandle wake(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!wake.valid()) return false;
    {
      std::lock_guard lock(lock_);
      waiters_.push_back(wake.get());
    }
    const uint64_t deadline = NowMs() + milliseconds;
    bool result = false;
    for (;;) {
      std::string replies;
      HANDLE receive = nullptr;
      bool finished = false;
      {
        std::lock_guard lock(lock_);
        Collect(replies);
        if (done()) {
          result = true;
          finished = true;
        } else if (end_ != End::kOpen) {
          finished = true;
        }
        KeepReceiving();
        if (outstanding_ >= 0) receive = slots_[outstanding_].event.get();
        else finished = true;
      }
      SendReplies(replies);
      const uint64_t now = NowMs();
      if (finished || now >= deadline) break;
      const HANDLE handles[] = {wake.get(), receive};
      ::WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(deadline - now));
    }
    std::lock_guard lock(lock_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), wake.get()), waiters_.end());
    return result;
  }

  void SendReplies(const std::string& replies) {
    if (!replies.empty()) Send(replies);
  }

  // Sends `bytes` whole, after whatever was sent before it, within a bound.
  bool Send(const std::string& bytes) {
    if (bytes.empty()) return true;
    std::lock_guard lock(sendLock_);
    OVERLAPPED overlapped{};
    overlapped.hEvent = sendEvent_.get();
    ::ResetEvent(sendEvent_.get());
    WSABUF buffer{static_cast<ULONG>(bytes.size()), const_cast<char*>(bytes.data())};
    DWORD sent = 0;
    if (::WSASend(socket_.get(), &buffer, 1, &sent, 0, &overlapped, nullptr) != 0 &&
        ::WSAGetLastError() != WSA_IO_PENDING) {
      return false;
    }
    DWORD count = 0;
    DWORD flags = 0;
    if (::WaitForSingleObject(sendEvent_.get(), kSendLimitMs) != WAIT_OBJECT_0) {
      ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), &overlapped);
    }
    return ::WSAGetOverlappedResult(socket_.get(), &overlapped, &count, TRUE, &flags) &&
           count == bytes.size();
  }

  const Scheme scheme_;
  WinsockUse winsock_;  // first: ends after the socket
  UniqueSocket socket_;
  UniqueHandle abortEvent_;
  UniqueHandle sendEvent_;

  std::mutex sendLock_;  // one send issued at a time, in order
  std::mutex lock_;      // everything below
  Rfc2217Session session_;
  std::array<Slot, 2> slots_{};
  int outstanding_ = -1;         // the slot whose receive is in flight
  HANDLE readerWait_ = nullptr;  // what the worker's pending read waits on
  std::string data_;             // received, not yet read
  End end_ = End::kOpen;
  DWORD endError_ = 0;
  std::vector<HANDLE> waiters_;  // commands waiting for an answer
  std::vector<Win32IoOperation*> pendingSends_;
  std::atomic<bool> aborted_{false};
  bool formatSet_ = false;
  bool leakSlots_ = false;
  bool connected_ = false;
  bool afterOwnClose_ = false;  // a session was up: its close may leave the server busy
  CommState state_{9600, 8, 0, 0};
  Known known_;
};

}  // namespace

std::unique_ptr<SerialPort> OpenNetworkPort(const network::NetworkAddress& address) {
  try {
    const uint64_t first = NowMs();
    const bool afterOwnClose =
        networkClosed.load() && first - lastNetworkCloseMs.load() < kOwnCloseRecentMs;
    for (;;) {
      auto port = std::make_unique<WinsockPort>(address.scheme);
      if (!port->Prepare()) return nullptr;
      const WinsockPort::Opened opened = port->Open(address, afterOwnClose);
      if (opened == WinsockPort::Opened::kYes) return port;
      if (opened != WinsockPort::Opened::kBusy || !afterOwnClose ||
          NowMs() - first >= kBusyRetryMs) {
        return nullptr;
      }
      port.reset();
      ::Sleep(kBusyRetryPauseMs);
    }
  } catch (...) {
    return nullptr;
  }
}

}  // namespace zorvane::platform::win32
