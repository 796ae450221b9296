// SPDX-License-Identifier: MIT
// Network serial ports over Winsock: the session's socket (connecting,
// sending, receiving) and the port's overlapped reads and writes. The
// session itself is network::NetworkSession.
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
#include <mstcpip.h>
#include <windows.h>

#include "platform/win32/network_port.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/network_session.h"
#include "network/rfc2217_session.h"
#include "network/session_socket.h"
#include "platform/win32/name_lookup.h"
#include "platform/win32/win32_objects.h"
#include "platform/win32/winsock_objects.h"

namespace zorvane::platform::win32 {
namespace {

using network::Rfc2217Session;
using network::Scheme;
using network::SocketStatus;

constexpr std::size_t kReceiveBufferSize = 4096;
// Receives collected in one go before a read or a purge lets others in.
constexpr int kCompleteAtOnce = 8;
// Options of newer systems that MinGW's headers may lack; older systems
// refuse them, and keep their defaults.
constexpr int kTcpKeepCount = 16;
constexpr int kTcpMaxRetransmitSeconds = 5;

uint64_t NowMs() { return ::GetTickCount64(); }

IoResult Failed(DWORD error) { return IoResult{IoStatus::kFailed, 0, error}; }

// ---------------------------------------------------------------- connecting

std::string ErrorText(int error) {
  switch (error) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "no answer within the time limit";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH: return "no route to the host";
    case WSAECONNRESET: return "connection reset";
    default: return "error " + std::to_string(error);
  }
}

bool SetBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

void SetSocketOptions(SOCKET socket) {
  const BOOL on = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive keepalive{1, network::kKeepalive.idleSeconds * 1000, network::kKeepalive.intervalSeconds * 1000};
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
  const DWORD probes = network::kKeepalive.probes;
  ::setsockopt(socket, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes), sizeof probes);
  const DWORD maxRetransmit = network::kKeepalive.userTimeoutMs / 1000;
  ::setsockopt(socket, IPPROTO_TCP, kTcpMaxRetransmitSeconds, reinterpret_cast<const char*>(&maxRetransmit),
               sizeof maxRetransmit);
}

// Each address in turn until one connects or the time is up: a stream
// socket made for overlapped I/O, or an invalid one.
UniqueSocket ConnectAny(const addrinfo* list, uint64_t deadline, std::string& why) {
  why = "no address to connect to";
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (NowMs() >= deadline) {
      why = "no answer within the time limit";
      break;
    }
    UniqueSocket socket(::WSASocketW(entry->ai_family, entry->ai_socktype, entry->ai_protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED));
    if (!socket.valid() || !SetBlocking(socket.get(), false)) {
      why = "no socket: " + ErrorText(::WSAGetLastError());
      continue;
    }
    const int error = ConnectWithin(socket.get(), *entry, deadline);
    if (error != 0) {
      why = ErrorText(error);
      continue;
    }
    if (!SetBlocking(socket.get(), true)) continue;
    SetSocketOptions(socket.get());
    return socket;
  }
  return {};
}

class WinsockPort final : public NetworkPort, public network::SessionSocket {
 public:
  explicit WinsockPort(Scheme scheme) : scheme_(scheme) {}

  ~WinsockPort() override {
    if (session_ && socket_.valid()) session_->NoteClosed(*this);
    if (ProcessIsExiting()) {
      winsock_.Abandon();
      // The buffers may still be the system's: they go with the process.
      leakSlots_ = true;
    }
    EndSocket();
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
    wake_ = UniqueHandle(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
    return abortEvent_.valid() && sendEvent_.valid() && wake_.valid();
  }

  bool Open(const network::NetworkAddress& address) {
    std::unique_lock lock(lock_);
    held_ = &lock;
    session_ = network::NetworkSession::Open(address, *this);
    held_ = nullptr;
    return session_ != nullptr;
  }

  // ------------------------------------------------------------ the session's socket
  //
  // Called with lock_ held (held_), which they release while they wait.

  SocketStatus Connect(const network::NetworkAddress& address, uint32_t limitMs, std::string& why) override {
    Close();
    const uint64_t deadline = NowMs() + limitMs;
    Lookup lookup = LookUp(address, deadline);
    if (lookup.list.get() == nullptr) {
      why = std::move(lookup.why);
      return SocketStatus::kEnded;
    }
    socket_ = ConnectAny(lookup.list.get(), deadline, why);
    return socket_.valid() ? SocketStatus::kOk : SocketStatus::kEnded;
  }

  SocketStatus Send(std::string_view bytes, uint32_t limitMs, std::string& why) override {
    held_->unlock();
    const bool sent = SendWhole(bytes, limitMs);
    held_->lock();
    if (sent) return SocketStatus::kOk;
    why = "sending failed";
    return SocketStatus::kEnded;
  }

  SocketStatus Receive(std::string& bytes, uint32_t limitMs, std::string& why) override {
    const uint64_t deadline = NowMs() + limitMs;
    const std::size_t before = bytes.size();
    for (;;) {
      Collect(&bytes, nullptr);
      if (bytes.size() != before) return SocketStatus::kOk;
      KeepReceiving();
      if (end_ != End::kOpen) {
        why = end_ == End::kClosed ? "the server closed the connection"
                                   : "the connection failed: " + ErrorText(static_cast<int>(endError_));
        return SocketStatus::kEnded;
      }
      const uint64_t now = NowMs();
      if (now >= deadline) return SocketStatus::kTimeout;
      const HANDLE handles[] = {wake_.get(), slots_[outstanding_].event.get()};
      held_->unlock();
      const DWORD woken = ::WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(deadline - now));
      held_->lock();
      // Woken for an acknowledgement that the port's read took: looked at.
      if (woken == WAIT_OBJECT_0) return SocketStatus::kOk;
    }
  }

  void ReceiveNow(std::string& bytes) override {
    for (int round = 0; round < kCompleteAtOnce && end_ == End::kOpen; ++round) {
      Collect(&bytes, nullptr);
      KeepReceiving();
      if (outstanding_ < 0 || ::WaitForSingleObject(slots_[outstanding_].event.get(), 0) != WAIT_OBJECT_0) break;
    }
  }

  void Keep(std::string_view data) override {
    data_.append(data);
    if (readerWait_ != nullptr) ::SetEvent(readerWait_);
  }

  void Close() override {
    EndSocket();
    end_ = End::kOpen;
    endError_ = 0;
    data_.clear();
  }

  uint64_t NowMs() override { return win32::NowMs(); }
  void Pause(uint32_t ms) override { ::Sleep(ms); }

  // ------------------------------------------------------------ the port

  bool GetCommState(CommState& state) override {
    session_->GetState(state);
    return true;
  }

  // A raw port keeps its format after the connection ended: nothing sends it.
  bool SetCommState(const CommState& state) override {
    return Command(scheme_ == Scheme::kRfc2217, [&] { return session_->SetState(*this, state); });
  }

  bool EscapeCommFunction(LineFunction function) override {
    return Command(true, [&] { return session_->SetLine(*this, function); });
  }

  bool SetBreak(bool on) override {
    return Command(true, [&] { return session_->SetBreak(*this, on); });
  }

  bool GetModemLines(uint32_t& lines) override {
    return Command(true, [&] { return session_->GetModemLines(*this, lines); });
  }

  IoResult StartRead(Win32IoOperation& op, void* buffer, uint32_t size) override {
    std::string replies;
    IoResult result;
    {
      std::lock_guard lock(lock_);
      op.network = {};
      op.purged = false;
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
      if (std::exchange(op.purged, false)) {
        ::ResetEvent(op.OwnEvent());
        return Failed(ERROR_OPERATION_ABORTED);
      }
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
      StopWaiting(op);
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

  // A read's data waits in data_ until it is fetched: a read pending with
  // data there has completed, and is left signalled on its own event to
  // report the purge. One without data stays on the receive it waits for.
  void PurgeInput(Win32IoOperation* read) override {
    std::string replies;
    try {
      std::lock_guard lock(lock_);
      std::string dropped;
      if (session_->TakeWaiting(*this, dropped, replies)) ::SetEvent(wake_.get());
      const bool hadData = !data_.empty() || !dropped.empty();
      data_.clear();
      if (read != nullptr && hadData && read->network.use == Win32IoOperation::Network::Use::kRead &&
          read->network.waitOverride != nullptr) {
        StopWaiting(*read);
        read->purged = true;
        ::SetEvent(read->OwnEvent());
      }
    } catch (...) {
      // No memory for the bytes: what the socket holds stays for the reads.
    }
    SendReplies(replies);
  }

  // A send that starts as this runs fails its flush (aborted_), and the
  // worker then cancels it.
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

  // A command of the session (`run`), one at a time, with lock_ held and
  // released while it waits (held_ names it for as long as it runs, however
  // it ends). False once the connection has ended, when `needsConnection`.
  template <typename Run>
  bool Command(bool needsConnection, Run run) {
    try {
      std::lock_guard command(commandLock_);
      std::unique_lock lock(lock_);
      if (needsConnection && end_ != End::kOpen) return false;
      struct Held {
        std::unique_lock<std::mutex>*& slot;
        ~Held() { slot = nullptr; }
      } held{held_};
      held_ = &lock;
      return run();
    } catch (...) {
      return false;
    }
  }

  struct Slot {
    UniqueHandle event;
    std::unique_ptr<std::array<char, kReceiveBufferSize>> buffer;
    OVERLAPPED overlapped{};
  };

  // Shuts the socket and waits (for a bound) until its receive has ended.
  void EndSocket() {
    if (!socket_.valid()) return;
    ::shutdown(socket_.get(), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), nullptr);
    if (outstanding_ >= 0 && !leakSlots_ &&
        ::WaitForSingleObject(slots_[outstanding_].event.get(), 2000) != WAIT_OBJECT_0) {
      leakSlots_ = true;
    }
    outstanding_ = -1;
    socket_.reset();
  }

  // Under lock_. Collects the receive in flight if it has completed: its
  // bytes as they came to `raw` (for the session's own wait), else through
  // the session into data_, with the answers to `replies`.
  void Collect(std::string* raw, std::string* replies) {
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
    if (raw != nullptr) {
      raw->append(bytes);
      return;
    }
    const std::size_t before = data_.size();
    if (session_->Take(bytes, data_, *replies)) ::SetEvent(wake_.get());
    if (data_.size() != before && readerWait_ != nullptr) ::SetEvent(readerWait_);
  }

  void Finish(End end, DWORD error) {
    end_ = end;
    endError_ = error;
    if (readerWait_ != nullptr) ::SetEvent(readerWait_);
    ::SetEvent(wake_.get());
  }

  // Under lock_. Keeps a receive in flight. Its buffer is the one the
  // worker's read waits on while nothing is queued for it (so the worker
  // wakes when it completes), else the other: an event left signalled for
  // queued data is not reset under the worker.
  void KeepReceiving() {
    if (outstanding_ >= 0 || end_ != End::kOpen || !socket_.valid()) return;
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
    for (int round = 0; round < kCompleteAtOnce && data_.empty() && end_ == End::kOpen; ++round) {
      Collect(nullptr, &replies);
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

  void SendReplies(const std::string& replies) {
    if (!replies.empty()) SendWhole(replies, kSendLimitMs);
  }

  // Sends `bytes` whole, after whatever was sent before it, within a bound.
  // Not under lock_.
  bool SendWhole(std::string_view bytes, uint32_t limitMs) {
    if (bytes.empty()) return true;
    std::lock_guard lock(sendLock_);
    if (!socket_.valid()) return false;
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
    if (::WaitForSingleObject(sendEvent_.get(), limitMs) != WAIT_OBJECT_0) {
      ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), &overlapped);
    }
    return ::WSAGetOverlappedResult(socket_.get(), &overlapped, &count, TRUE, &flags) &&
           count == bytes.size();
  }

  // Answers the read path owes the server may wait this long to go out.
  static constexpr uint32_t kSendLimitMs = 2000;

  const Scheme scheme_;
  WinsockUse winsock_;  // first: ends after the socket
  UniqueSocket socket_;
  UniqueHandle abortEvent_;
  UniqueHandle sendEvent_;
  UniqueHandle wake_;  // the command waiting: an acknowledgement came, or the end

  std::mutex commandLock_;  // one command at a time
  std::mutex sendLock_;     // one send issued at a time, in order
  std::mutex lock_;         // everything below
  std::unique_lock<std::mutex>* held_ = nullptr;  // lock_, held by the open or command under way
  std::unique_ptr<network::NetworkSession> session_;
  std::array<Slot, 2> slots_{};
  int outstanding_ = -1;         // the slot whose receive is in flight
  HANDLE readerWait_ = nullptr;  // what the worker's pending read waits on
  std::string data_;             // received, not yet read
  End end_ = End::kOpen;
  DWORD endError_ = 0;
  std::vector<Win32IoOperation*> pendingSends_;
  std::atomic<bool> aborted_{false};
  bool leakSlots_ = false;
};

}  // namespace

std::unique_ptr<SerialPort> OpenNetworkPort(const network::NetworkAddress& address) {
  try {
    auto port = std::make_unique<WinsockPort>(address.scheme);
    if (!port->Prepare() || !port->Open(address)) return nullptr;
    return port;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace zorvane::platform::win32
