// SPDX-License-Identifier: MIT
// The network serial port over BSD sockets: connecting, and the port's
// reads, writes and the session's waits over the socket.
#include "platform/posix/network_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/posix/error_text.h"
#include "platform/posix/name_lookup.h"

namespace zorvane::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using network::NetworkAddress;
using network::Scheme;
using network::SocketStatus;

// Reads of one call before it lets others have the port's mutex.
constexpr int kMaxReceivesAtOnce = 16;
constexpr uint8_t kIac = 0xFF;

// Acknowledges what came at once rather than after the delayed-ACK wait
// (about 40 ms): a server that does not turn off Nagle's algorithm holds
// its next small segment (an answer, the rest of a reply) until then. The
// system leaves quick acknowledgement by itself, so it is asked after every
// receive.
void AcknowledgeAtOnce(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// ---------------------------------------------------------------- connecting

void SetSocketOptions(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(network::kKeepalive.idleSeconds);
  const int interval = static_cast<int>(network::kKeepalive.intervalSeconds);
  const int probes = static_cast<int>(network::kKeepalive.probes);
  const unsigned userTimeout = network::kKeepalive.userTimeoutMs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Each address in turn, until one connects or the time is up.
UniqueFd ConnectAny(const addrinfo* list, Clock::time_point end, std::string& why) {
  // Stands as the reason if the list has no entries; each failed entry overwrites it, so the
  // caller gets the last failure.
  why = "no address to connect to";
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         entry->ai_protocol));
    if (!fd.Valid()) {
      why = "no socket: " + ErrorText(errno);
      continue;
    }
    if (::connect(fd.Get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        why = ErrorText(errno);
        continue;
      }
      pollfd entryPoll{fd.Get(), POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&entryPoll, 1, PollMs(end));
      } while (ready < 0 && errno == EINTR);
      // All entries share the one deadline, so running out of time here ends the whole attempt
      // instead of moving on to the next address.
      if (ready <= 0) {
        why = "no answer within the time limit";
        return {};
      }
      // A connect that failed makes the socket writable too; SO_ERROR tells the two outcomes apart
      // and gives the reason.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        why = ErrorText(error);
        continue;
      }
    }
    SetSocketOptions(fd.Get());
    return fd;
  }
  return {};
}

enum class Received { kBytes, kTimeout, kEnded };

// Waits until `end` for bytes, appending them to `bytes`.
Received ReceiveUntil(int fd, Clock::time_point end, std::string& bytes, std::string& why) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, PollMs(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Received::kTimeout;
    std::array<char, 4096> chunk;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      AcknowledgeAtOnce(fd);
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
      return Received::kBytes;
    }
    // Readiness can be gone by the time of the recv. The loop then polls again against the same
    // `end`, so retries do not extend the limit.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    why = n == 0 ? "the server closed the connection" : "the connection failed: " + ErrorText(errno);
    return Received::kEnded;
  }
}

// Sends first and polls only when the socket takes no more. A partial send shortens the view: if 6
// of 10 bytes go, the next round starts at the seventh. Used only until the port is open, since it
// may block up to `end`.
bool SendAll(int fd, std::string_view bytes, Clock::time_point end, std::string& why) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      why = "sending failed: " + ErrorText(errno);
      return false;
    }
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, PollMs(end)) == 0) {
      why = "the server takes nothing";
      return false;
    }
  }
  return true;
}


}  // namespace

std::unique_ptr<NetworkLink> NetworkLink::Open(const NetworkAddress& address, UniqueFd& socket) {
  UniqueFd heldDataFd = MakeEventFd();
  UniqueFd ackFd = MakeEventFd();
  if (!heldDataFd.Valid() || !ackFd.Valid()) return nullptr;
  // The link has to exist before its session, which opens over the link's own socket methods.
  // While `open_` is false those methods use the waiting helpers above and leave the port's mutex
  // alone.
  auto link =
      std::make_unique<NetworkLink>(address.scheme == Scheme::kRfc2217, std::move(heldDataFd), std::move(ackFd));
  link->session_ = network::NetworkSession::Open(address, *link);
  if (!link->session_) return nullptr;
  link->open_ = true;
  // Ownership of the descriptor passes to the caller, while the link goes on using its number
  // through `socket_`. The caller must therefore keep it open until the link has been shut down or
  // is gone.
  socket = std::move(link->opening_);
  return link;
}

NetworkLink::NetworkLink(bool rfc2217, UniqueFd heldDataFd, UniqueFd ackFd)
    : rfc2217_(rfc2217), heldDataFd_(std::move(heldDataFd)), ackFd_(std::move(ackFd)) {}

// ---------------------------------------------------------------- the session's socket

SocketStatus NetworkLink::Connect(const NetworkAddress& address, uint32_t limitMs, std::string& why) {
  Close();
  // One deadline for both steps: of 3000 ms, a lookup that takes 1200 leaves 1800 for connecting.
  const auto end = Clock::now() + Millis(limitMs);
  Lookup lookup = LookUp(address, end);
  if (!lookup.list) {
    why = std::move(lookup.why);
    return SocketStatus::kEnded;
  }
  opening_ = ConnectAny(lookup.list.get(), end, why);
  if (!opening_.Valid()) return SocketStatus::kEnded;
  socket_ = opening_.Get();
  ended_ = false;
  sendError_ = 0;
  return SocketStatus::kOk;
}

// Works in two ways. Before the port is open it waits until all bytes are handed over or the limit
// passes. Afterwards it only queues them behind earlier commands and sends what the socket takes
// at once, so `limitMs` plays no part and kOk can mean queued; later FlushControl calls send the
// rest.
SocketStatus NetworkLink::Send(std::string_view bytes, uint32_t limitMs, std::string& why) {
  if (!open_) {
    return SendAll(socket_, bytes, Clock::now() + Millis(limitMs), why) ? SocketStatus::kOk : SocketStatus::kEnded;
  }
  if (!Usable()) return SocketStatus::kEnded;
  control_.append(bytes);
  FlushControl();
  return sendError_ == 0 ? SocketStatus::kOk : SocketStatus::kEnded;
}

SocketStatus NetworkLink::Receive(std::string& bytes, uint32_t limitMs, std::string& why) {
  const auto end = Clock::now() + Millis(limitMs);
  if (!open_) {
    switch (ReceiveUntil(socket_, end, bytes, why)) {
      case Received::kBytes: return SocketStatus::kOk;
      case Received::kTimeout: return SocketStatus::kTimeout;
      case Received::kEnded: return SocketStatus::kEnded;
    }
  }
  // With the port open, this sends what is queued, takes what has already arrived, and only then
  // waits. Everything is looked at again after the wait, because the port's reads and writes may
  // have run meanwhile.
  FlushControl();
  const std::size_t before = bytes.size();
  ReceiveNow(bytes);
  if (bytes.size() != before) return SocketStatus::kOk;
  if (!Usable()) return SocketStatus::kEnded;
  // Raised only while the mutex is released, so no acknowledgement taken by
  // a read meanwhile is missed.
  DrainEventFd(ackFd_.Get());
  short events = POLLIN;
  // While an IAC pair is half sent the commands may not go, so asking for POLLOUT would end the
  // poll at once on a writable socket and make the caller spin.
  if (!control_.empty() && !halfIac_) events |= POLLOUT;
  std::array<pollfd, 2> entries{{{socket_, events, 0}, {ackFd_.Get(), POLLIN, 0}}};
  // Released for the wait, so that other threads can use the port and a read can take the
  // acknowledgement and raise `ackFd_`. It is taken again before any member is touched.
  if (portLock_ != nullptr) portLock_->unlock();
  const int ready = ::poll(entries.data(), entries.size(), PollMs(end));
  if (portLock_ != nullptr) portLock_->lock();
  FlushControl();
  ReceiveNow(bytes);
  if (bytes.size() != before) return SocketStatus::kOk;
  if (!Usable()) return SocketStatus::kEnded;
  // A wake without bytes is still kOk: the acknowledgement event, room for queued commands, or
  // bytes that a read took first.
  return ready == 0 ? SocketStatus::kTimeout : SocketStatus::kOk;
}

void NetworkLink::ReceiveNow(std::string& bytes) {
  std::array<char, 4096> chunk;
  // Takes at most 16 chunks of 4096 bytes, 65536 in all, per call. End of stream or a hard error
  // sets `ended_`, but bytes already appended stay with the caller.
  for (int i = 0; i < kMaxReceivesAtOnce && !ended_ && socket_ >= 0; ++i) {
    const ssize_t n = ::recv(socket_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      AcknowledgeAtOnce(socket_);
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ended_ = true;
  }
}

void NetworkLink::Keep(std::string_view data) {
  if (data.empty()) return;
  // `heldDataFd_` is signalled exactly while `held_` has bytes: raised here on the first ones, and
  // drained where Read or DiscardReceived empties it.
  if (held_.empty()) RaiseEventFd(heldDataFd_.Get());
  held_.append(data);
}

uint64_t NetworkLink::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<Millis>(Clock::now().time_since_epoch()).count());
}

void NetworkLink::Pause(uint32_t ms) { std::this_thread::sleep_for(Millis(ms)); }

void NetworkLink::Close() {
  opening_.Reset();
  // Forgotten along with the descriptor, since the system may give the same number to another
  // file.
  socket_ = -1;
}

// ---------------------------------------------------------------- receiving

NetworkLink::ReadStatus NetworkLink::Read(char* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  // Comes before the `ended_` check, so data kept before the server closed is still delivered.
  // With 10 bytes held and room for 4, the first 4 go out, 6 stay and the event remains raised.
  if (!held_.empty()) {
    const std::size_t n = std::min<std::size_t>(size, held_.size());
    std::memcpy(buffer, held_.data(), n);
    held_.erase(0, n);
    if (held_.empty()) DrainEventFd(heldDataFd_.Get());
    count = static_cast<uint32_t>(n);
    return ReadStatus::kData;
  }
  if (ended_ || socket_ < 0) return ReadStatus::kEnded;
  // A recv of size 0 would return 0, which the code below takes for the end of the stream.
  if (size == 0) return ReadStatus::kData;
  for (int i = 0; i < kMaxReceivesAtOnce; ++i) {
    const ssize_t n = ::recv(socket_, buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      AcknowledgeAtOnce(socket_);
      if (!rfc2217_) {
        count = static_cast<uint32_t>(n);
        return ReadStatus::kData;
      }
      // Data never grows in decoding, so it fits where the bytes came.
      decoded_.clear();
      TakeTelnet(std::string_view(buffer, static_cast<std::size_t>(n)), decoded_);
      // The bytes were all Telnet commands. Reporting data with a count of 0 would be misleading,
      // so the next bytes are tried.
      if (decoded_.empty()) continue;
      std::memcpy(buffer, decoded_.data(), decoded_.size());
      count = static_cast<uint32_t>(decoded_.size());
      return ReadStatus::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStatus::kPending;
    // EOF, a reset, or the keepalive's time-out: as a tty that hung up.
    ended_ = true;
    return ReadStatus::kEnded;
  }
  // Reached after 16 rounds without data for the caller; bytes still waiting keep the socket
  // readable.
  return ReadStatus::kPending;
}

void NetworkLink::DiscardReceived() {
  std::string dropped;
  answers_.clear();
  // Input is discarded through the session rather than dropped unread: its answers are still sent,
  // and an acknowledgement still wakes a command waiting in Receive. Only the data ends in
  // `dropped`.
  if (session_->TakeWaiting(*this, dropped, answers_)) RaiseEventFd(ackFd_.Get());
  if (!answers_.empty()) {
    control_ += answers_;
    FlushControl();
  }
  if (held_.empty()) return;
  held_.clear();
  DrainEventFd(heldDataFd_.Get());
}

void NetworkLink::TakeTelnet(std::string_view bytes, std::string& data) {
  answers_.clear();
  // Splits the bytes into port data and answers for the server. The answers join the command
  // queue, and an acknowledgement raises `ackFd_`, which Receive polls while the mutex is free.
  const bool acknowledged = session_->Take(bytes, data, answers_);
  if (!answers_.empty()) {
    control_ += answers_;
    FlushControl();
  }
  if (acknowledged) RaiseEventFd(ackFd_.Get());
}

// ---------------------------------------------------------------- sending

void NetworkLink::FlushControl() {
  // Commands may go only between IAC pairs. After the first 0xFF of a doubled pair, the server
  // would read a command's first byte as the pair's second half. What a partial send leaves stays
  // at the front of the queue.
  while (!control_.empty() && !halfIac_ && socket_ >= 0 && sendError_ == 0) {
    const ssize_t n = ::send(socket_, control_.data(), control_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      control_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      sendError_ = n < 0 ? errno : EPIPE;
    }
  }
}

void NetworkLink::NoteSent(const unsigned char* bytes, std::size_t count) {
  if (!rfc2217_ || count == 0) return;
  // Doubled IACs come in pairs, so a run of them ends inside a pair when its
  // length so far is odd.
  std::size_t run = 0;
  while (run < count && bytes[count - 1 - run] == kIac) ++run;
  // Sending 41 FF ends in a run of 1, so a pair is open. If all bytes sent are FF, the earlier
  // state counts too: a single FF after an open pair closes it, and FF FF leaves the state as it
  // was.
  halfIac_ = run == count ? (halfIac_ != ((count & 1) != 0)) : (run & 1) != 0;
}

// Follows send(): a count, or -1 with errno. A hard error is kept in `sendError_` and returned by
// every later call while the socket is set, because bytes of the stream may be missing from then
// on.
ssize_t NetworkLink::SendData(const unsigned char* bytes, std::size_t size) {
  if (socket_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (sendError_ != 0) {
    errno = sendError_;
    return -1;
  }
  if (!control_.empty()) {
    if (halfIac_) {
      size = std::min<std::size_t>(size, 1);  // the pair's second half, then the commands
    } else {
      FlushControl();
      // A command may be partly sent, and data now would land in the middle of it. EAGAIN makes
      // the data wait until the queue is empty.
      if (!control_.empty()) {
        errno = sendError_ != 0 ? sendError_ : EAGAIN;
        return -1;
      }
    }
  }
  const ssize_t n = ::send(socket_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    // Has to precede FlushControl: this send may have closed the open pair, which is what lets the
    // queued commands go.
    NoteSent(bytes, static_cast<std::size_t>(n));
    FlushControl();
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    sendError_ = errno;
  }
  return n;
}

// Tells whether the bytes can go out without doubling: on an RFC 2217 connection 41 42 can, 41 FF
// cannot.
bool NetworkLink::SendsUnchanged(const unsigned char* bytes, std::size_t size) const {
  return !rfc2217_ || std::memchr(bytes, kIac, size) == nullptr;
}

void NetworkLink::AbandonData() {
  if (!halfIac_) return;
  // Nothing of the commands has gone while the pair was open.
  try {
    // The abandoned write still owes the second 0xFF, so it goes ahead of the queued commands. If
    // it cannot be stored, the stream cannot be continued correctly, and `sendError_` stops all
    // further sending.
    control_.insert(control_.begin(), static_cast<char>(kIac));
  } catch (...) {
    sendError_ = ENOMEM;
    return;
  }
  // Cleared first, as FlushControl sends nothing while it is set.
  halfIac_ = false;
  FlushControl();
}

bool NetworkLink::RefusesWrites() {
  if (socket_ < 0 || ended_ || sendError_ != 0) return true;
  // The server's close may not have been read yet (the receive side holding
  // back): the first send after it would still succeed and vanish.
  pollfd entry{socket_, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// ---------------------------------------------------------------- commands

bool NetworkLink::SetState(std::unique_lock<std::mutex>& portLock, const CommState& state) {
  // Only an RFC 2217 connection has to be usable here; otherwise the session is asked even after
  // the connection has ended.
  if (rfc2217_ && !Usable()) return false;
  return RunCommand(portLock, [&] { return session_->SetState(*this, state); });
}

bool NetworkLink::SetLine(std::unique_lock<std::mutex>& portLock, LineFunction function) {
  if (!Usable()) return false;
  return RunCommand(portLock, [&] { return session_->SetLine(*this, function); });
}

bool NetworkLink::SetBreak(std::unique_lock<std::mutex>& portLock, bool on) {
  if (!Usable()) return false;
  return RunCommand(portLock, [&] { return session_->SetBreak(*this, on); });
}

bool NetworkLink::GetModemLines(std::unique_lock<std::mutex>& portLock, uint32_t& lines) {
  if (!Usable()) return false;
  return RunCommand(portLock, [&] { return session_->GetModemLines(*this, lines); });
}

void NetworkLink::Shutdown() {
  if (socket_ < 0) return;
  ::shutdown(socket_, SHUT_RDWR);
  // The descriptor is shut down but not closed, since the link does not own it. The number is
  // cleared before the session is told, so calls back into the link find no socket.
  socket_ = -1;
  session_->NoteClosed(*this);
}

}  // namespace zorvane::platform::posix
