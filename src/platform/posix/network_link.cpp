// The network serial port: connecting, the session's first exchange, and
// the port's reads, writes and commands over the socket.
#include "platform/posix/network_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace zorvane::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using network::NetworkAddress;
using network::Rfc2217Session;
using network::Scheme;

// Resolving and connecting together.
constexpr Millis kConnectLimit{3000};
// A raw port that turns a connection away (busy, no device) says so and
// closes at once: this long without a close is an open port.
constexpr Millis kEarlyCloseWait{100};
// A telnet server sends its negotiation unasked (ser2net within a
// millisecond); after this long without, the client speaks first, for the
// servers that wait for it.
constexpr Millis kFirstBytesWait{250};
// From connecting to the server's agreement and its answer to a query.
constexpr Millis kNegotiationLimit{2000};
// The whole format at the open, and a later change or a modem line.
constexpr uint32_t kFirstFormatLimitMs = 2500;
constexpr uint32_t kChangeLimitMs = 1000;
constexpr uint32_t kLineLimitMs = 1000;
// A server still ending our previous session turns the next one away for a
// moment: retried this long after a Close of ours within kRecentClose.
constexpr Millis kReconnectWindow{1000};
constexpr Millis kReconnectGap{20};
constexpr Millis kRecentClose{2000};
// A dead peer shows within tens of seconds: keepalive probes after 10 s of
// silence, every 5 s, and unacknowledged data gives up after 30 s.
constexpr int kKeepIdleSeconds = 10;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 30000;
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

int PollMs(Clock::time_point end) {
  const auto left = end - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<Millis>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Objects used by a Close while the process exits, after static objects
// may have been destroyed: never destroyed.
template <typename T>
class NeverDestroyed {
 public:
  NeverDestroyed() { std::construct_at(reinterpret_cast<T*>(storage_)); }
  T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

struct ClosedAddress {
  NetworkAddress address;
  Clock::time_point when;
};

struct Registry {
  std::mutex lock;
  std::string lastFailure;
  std::vector<ClosedAddress> closed;  // the latest few
};

Registry& TheRegistry() {
  static NeverDestroyed<Registry> registry;
  return registry.Get();
}

bool SameAddress(const NetworkAddress& a, const NetworkAddress& b) {
  return a.scheme == b.scheme && a.port == b.port && a.host == b.host;
}

void NoteClosed(const NetworkAddress& address) {
  Registry& registry = TheRegistry();
  try {
    std::lock_guard lock(registry.lock);
    std::erase_if(registry.closed, [&](const ClosedAddress& c) { return SameAddress(c.address, address); });
    if (registry.closed.size() >= 8) registry.closed.erase(registry.closed.begin());
    registry.closed.push_back({address, Clock::now()});
  } catch (...) {
  }
}

bool ClosedRecently(const NetworkAddress& address) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  const auto now = Clock::now();
  return std::any_of(registry.closed.begin(), registry.closed.end(), [&](const ClosedAddress& c) {
    return SameAddress(c.address, address) && now - c.when < kRecentClose;
  });
}

void RecordFailure(std::string text) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  registry.lastFailure = std::move(text);
}

std::string Describe(const NetworkAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return std::string(address.scheme == Scheme::kRfc2217 ? "rfc2217://" : "socket://") +
         (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

std::string ErrorText(int error) {
  char buffer[128] = {};
  // The GNU strerror_r returns its text, which may not be `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// The server's words, without the line end, for the diagnosis.
std::string ServerText(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 200)) {
    if (c == '\r' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ---------------------------------------------------------------- connecting

struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

AddrList Lookup(const std::string& host, const std::string& service, int flags, int& result) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* list = nullptr;
  result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  return AddrList(result == 0 ? list : nullptr);
}

// An address literal directly; a name on a thread of its own, since the
// resolver may wait on a name server for longer than the open may take: at
// the time limit it is left to finish by itself.
AddrList Resolve(const NetworkAddress& address, Clock::time_point end, std::string& why) {
  const std::string service = std::to_string(address.port);
  int result = 0;
  AddrList list = Lookup(address.host, service, AI_NUMERICHOST, result);
  if (list) return list;
  if (result != EAI_NONAME) {
    why = std::string("cannot use the address: ") + ::gai_strerror(result);
    return nullptr;
  }
  struct Pending {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int result = 0;
    AddrList list;
  };
  auto pending = std::make_shared<Pending>();
  std::thread resolver([pending, host = address.host, service] {
    int lookupResult = 0;
    AddrList found = Lookup(host, service, 0, lookupResult);
    std::lock_guard lock(pending->lock);
    pending->result = lookupResult;
    pending->list = std::move(found);
    pending->finished = true;
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->lock);
  if (!pending->done.wait_until(lock, end, [&] { return pending->finished; })) {
    lock.unlock();
    resolver.detach();
    why = "no answer from the name resolver for " + address.host;
    return nullptr;
  }
  lock.unlock();
  resolver.join();
  if (!pending->list) {
    why = "unknown host " + address.host + " (" + ::gai_strerror(pending->result) + ")";
  }
  return std::move(pending->list);
}

void SetSocketOptions(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// Each address in turn, until one connects or the time is up.
UniqueFd Connect(const addrinfo* list, Clock::time_point end, std::string& why) {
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
      if (ready <= 0) {
        why = "no answer within the time limit";
        return {};
      }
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

// ---------------------------------------------------------------- the first exchange

enum class Outcome { kOpen, kEndedEarly, kFailed };

// One attempt's socket and what its first exchange left.
struct Attempt {
  UniqueFd fd;
  Rfc2217Session session;
  std::string data;  // data that came before the port was open
  std::string why;
};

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
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    why = n == 0 ? "the server closed the connection" : "the connection failed: " + ErrorText(errno);
    return Received::kEnded;
  }
}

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

std::string EndedWhy(std::string why, const std::string& data) {
  const std::string text = ServerText(data);
  return text.empty() ? why : why + ": " + text;
}

// A raw port is open once it did not turn the connection away at once; what
// it sent meanwhile is data.
Outcome StartRaw(Attempt& attempt) {
  const auto end = Clock::now() + kEarlyCloseWait;
  for (;;) {
    std::string why;
    switch (ReceiveUntil(attempt.fd.Get(), end, attempt.data, why)) {
      case Received::kTimeout: return Outcome::kOpen;
      case Received::kBytes: break;
      case Received::kEnded:
        attempt.why = EndedWhy(why, attempt.data);
        return Outcome::kEndedEarly;
    }
  }
}

// The telnet server's negotiation, our requests, its agreement to the
// COM-PORT-OPTION, then a query it answers: a server that turns the session
// away (busy, no device) agrees first and closes only after, so the answer
// is what shows the session is up.
Outcome StartTelnet(Attempt& attempt) {
  const int fd = attempt.fd.Get();
  const auto start = Clock::now();
  const auto end = start + kNegotiationLimit;
  std::string why;
  std::string first;
  switch (ReceiveUntil(fd, start + kFirstBytesWait, first, why)) {
    case Received::kEnded:
      attempt.why = why;
      return Outcome::kEndedEarly;
    case Received::kBytes:
      // A raw port would take our telnet bytes for data and pass them to the
      // instrument: nothing is sent to a server that speaks no telnet.
      if (first.find(static_cast<char>(kIac)) == std::string::npos) {
        attempt.why = "no telnet from the server (a raw TCP port? use socket://)";
        const std::string text = ServerText(first);
        if (!text.empty()) attempt.why += ": " + text;
        return Outcome::kFailed;
      }
      break;
    case Received::kTimeout:
      break;
  }
  std::string out = attempt.session.Start();
  attempt.session.Receive(first, attempt.data, out);
  bool queried = false;
  for (;;) {
    if (!queried && attempt.session.ComPortOptionAgreed()) {
      out += attempt.session.SetBaudRate(0);
      queried = true;
    }
    if (!SendAll(fd, out, end, why)) {
      attempt.why = why;
      return Outcome::kFailed;
    }
    out.clear();
    if (queried && attempt.session.AckedBaudRate()) return Outcome::kOpen;
    std::string bytes;
    switch (ReceiveUntil(fd, end, bytes, why)) {
      case Received::kEnded:
        attempt.why = EndedWhy(why, attempt.data);
        return Outcome::kEndedEarly;
      case Received::kTimeout:
        // Agreed, but no answer to a query: the format's commands will tell.
        if (queried) return Outcome::kOpen;
        attempt.why = attempt.session.TelnetSeen()
                          ? "the server did not agree to the COM-PORT-OPTION (not an RFC 2217 port?)"
                          : "the server says nothing";
        return Outcome::kFailed;
      case Received::kBytes:
        attempt.session.Receive(bytes, attempt.data, out);
        break;
    }
  }
}

Outcome TryOpen(const NetworkAddress& address, Attempt& attempt) {
  const auto end = Clock::now() + kConnectLimit;
  AddrList list = Resolve(address, end, attempt.why);
  if (!list) return Outcome::kFailed;
  attempt.fd = Connect(list.get(), end, attempt.why);
  if (!attempt.fd.Valid()) return Outcome::kFailed;
  return address.scheme == Scheme::kRfc2217 ? StartTelnet(attempt) : StartRaw(attempt);
}

}  // namespace

std::unique_ptr<NetworkLink> NetworkLink::Open(const NetworkAddress& address, UniqueFd& socket) {
  const auto firstTry = Clock::now();
  const bool mayRetry = ClosedRecently(address);
  for (;;) {
    Attempt attempt;
    const Outcome outcome = TryOpen(address, attempt);
    if (outcome == Outcome::kOpen) {
      UniqueFd heldDataFd = MakeEventFd();
      UniqueFd ackFd = MakeEventFd();
      if (!heldDataFd.Valid() || !ackFd.Valid()) {
        RecordFailure(Describe(address) + ": no descriptor left");
        return nullptr;
      }
      auto link = std::make_unique<NetworkLink>(address, attempt.fd.Get(), std::move(attempt.session),
                                                std::move(attempt.data), std::move(heldDataFd),
                                                std::move(ackFd));
      socket = std::move(attempt.fd);
      return link;
    }
    attempt.fd.Reset();
    if (outcome == Outcome::kEndedEarly && mayRetry && Clock::now() + kReconnectGap < firstTry + kReconnectWindow) {
      std::this_thread::sleep_for(kReconnectGap);
      continue;
    }
    RecordFailure(Describe(address) + ": " + attempt.why);
    return nullptr;
  }
}

NetworkLink::NetworkLink(NetworkAddress address, int socket, Rfc2217Session session, std::string held,
                         UniqueFd heldDataFd, UniqueFd ackFd)
    : address_(std::move(address)),
      rfc2217_(address_.scheme == Scheme::kRfc2217),
      socket_(socket),
      session_(std::move(session)),
      held_(std::move(held)),
      heldDataFd_(std::move(heldDataFd)),
      ackFd_(std::move(ackFd)) {
  if (!held_.empty()) RaiseEventFd(heldDataFd_.Get());
  if (rfc2217_) {
    // The answer to the open's query: the rate in use before the format.
    current_.baudRate = session_.AckedBaudRate().value_or(0);
  }
}

// ---------------------------------------------------------------- receiving

NetworkLink::ReadStatus NetworkLink::Read(char* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (!held_.empty()) {
    const std::size_t n = std::min<std::size_t>(size, held_.size());
    std::memcpy(buffer, held_.data(), n);
    held_.erase(0, n);
    if (held_.empty()) DrainEventFd(heldDataFd_.Get());
    count = static_cast<uint32_t>(n);
    return ReadStatus::kData;
  }
  if (ended_ || socket_ < 0) return ReadStatus::kEnded;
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
  return ReadStatus::kPending;
}

void NetworkLink::DiscardReceived() {
  ReceiveHeld();
  if (held_.empty()) return;
  held_.clear();
  DrainEventFd(heldDataFd_.Get());
}

NetworkLink::Acks NetworkLink::CurrentAcks() const {
  return {session_.AckedBaudRate(), session_.AckedDataSize(), session_.AckedParity(),
          session_.AckedStopSize(), session_.AckedControl()};
}

void NetworkLink::TakeTelnet(std::string_view bytes, std::string& data) {
  const Acks before = commandWaiting_ ? CurrentAcks() : Acks{};
  std::string reply;
  session_.Receive(bytes, data, reply);
  if (!reply.empty()) {
    control_ += reply;
    FlushControl();
  }
  if (commandWaiting_ && CurrentAcks() != before) RaiseEventFd(ackFd_.Get());
}

void NetworkLink::Keep(std::string_view data) {
  if (data.empty()) return;
  if (held_.empty()) RaiseEventFd(heldDataFd_.Get());
  held_.append(data);
}

void NetworkLink::ReceiveHeld() {
  std::array<char, 4096> chunk;
  std::string data;
  for (int i = 0; i < kMaxReceivesAtOnce && !ended_ && socket_ >= 0; ++i) {
    const ssize_t n = ::recv(socket_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      AcknowledgeAtOnce(socket_);
      const std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
      data.clear();
      if (rfc2217_) {
        TakeTelnet(bytes, data);
        Keep(data);
      } else {
        Keep(bytes);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ended_ = true;
  }
}

// ---------------------------------------------------------------- sending

void NetworkLink::FlushControl() {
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
  halfIac_ = run == count ? (halfIac_ != ((count & 1) != 0)) : (run & 1) != 0;
}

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
      if (!control_.empty()) {
        errno = sendError_ != 0 ? sendError_ : EAGAIN;
        return -1;
      }
    }
  }
  const ssize_t n = ::send(socket_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    NoteSent(bytes, static_cast<std::size_t>(n));
    FlushControl();
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    sendError_ = errno;
  }
  return n;
}

bool NetworkLink::SendsUnchanged(const unsigned char* bytes, std::size_t size) const {
  return !rfc2217_ || std::memchr(bytes, kIac, size) == nullptr;
}

void NetworkLink::AbandonData() {
  if (!halfIac_) return;
  // Nothing of the commands has gone while the pair was open.
  try {
    control_.insert(control_.begin(), static_cast<char>(kIac));
  } catch (...) {
    sendError_ = ENOMEM;
    return;
  }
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

template <typename Done>
bool NetworkLink::Await(std::unique_lock<std::mutex>& portLock, std::string commands, uint32_t limitMs,
                        Done done) {
  const auto end = Clock::now() + Millis(limitMs);
  control_ += commands;
  commandWaiting_ = true;
  bool result = false;
  for (;;) {
    FlushControl();
    ReceiveHeld();
    if (done()) {
      result = true;
      break;
    }
    if (ended_ || sendError_ != 0 || socket_ < 0 || Clock::now() >= end) break;
    // Raised only while the mutex is released, so no acknowledgement taken
    // by a read meanwhile is missed.
    DrainEventFd(ackFd_.Get());
    short events = POLLIN;
    if (!control_.empty() && !halfIac_) events |= POLLOUT;
    std::array<pollfd, 2> entries{{{socket_, events, 0}, {ackFd_.Get(), POLLIN, 0}}};
    portLock.unlock();
    ::poll(entries.data(), entries.size(), PollMs(end));
    portLock.lock();
  }
  commandWaiting_ = false;
  return result;
}

namespace {

bool FormatInRange(const CommState& state) {
  return state.byteSize >= 5 && state.byteSize <= 8 && state.parity <= 4 && state.stopBits <= 2;
}

bool SameFormat(const CommState& a, const CommState& b) {
  return a.baudRate == b.baudRate && a.byteSize == b.byteSize && a.parity == b.parity &&
         a.stopBits == b.stopBits;
}

}  // namespace

bool NetworkLink::SetState(std::unique_lock<std::mutex>& portLock, const CommState& state) {
  if (!FormatInRange(state)) return false;
  if (!rfc2217_) {
    // Nothing carries a format over a raw port: it can only stay as it is.
    if (configured_ && !SameFormat(state, current_)) return false;
    configured_ = true;
    current_ = state;
    return true;
  }
  if (ended_ || sendError_ != 0) return false;

  // Only what changed is sent again: a parity resent on a live session is
  // taken wrongly by some servers.
  const bool all = !configured_;
  const bool baud = all || state.baudRate != requested_.baudRate;
  const bool size = all || state.byteSize != requested_.byteSize;
  const bool parity = all || state.parity != requested_.parity;
  const bool stop = all || state.stopBits != requested_.stopBits;
  std::string commands;
  if (baud) commands += session_.SetBaudRate(state.baudRate);
  if (size) commands += session_.SetDataSize(state.byteSize);
  if (parity) commands += session_.SetParity(state.parity);
  if (stop) commands += session_.SetStopSize(state.stopBits);
  if (all) commands += session_.SetControl(network::ControlCode::kNoFlowControl);
  requested_ = state;

  bool ok = true;
  if (!commands.empty()) {
    // Each must come back with the value asked for; an answer with another
    // (or a late one to an earlier command) is waited past until the limit.
    const auto matched = [&] {
      return (!baud || session_.AckedBaudRate() == state.baudRate) &&
             (!size || session_.AckedDataSize() == state.byteSize) &&
             (!parity || session_.AckedParity() == state.parity) &&
             (!stop || session_.AckedStopSize() == state.stopBits) &&
             (!all || session_.AckedControl() == static_cast<uint8_t>(network::ControlCode::kNoFlowControl));
    };
    ok = Await(portLock, std::move(commands), all ? kFirstFormatLimitMs : kChangeLimitMs, matched);
  }
  // The state reports what the server acknowledged.
  CommState taken = state;
  taken.baudRate = baud ? session_.AckedBaudRate().value_or(current_.baudRate) : current_.baudRate;
  taken.byteSize = size ? session_.AckedDataSize().value_or(current_.byteSize) : current_.byteSize;
  taken.parity = parity ? session_.AckedParity().value_or(current_.parity) : current_.parity;
  taken.stopBits = stop ? session_.AckedStopSize().value_or(current_.stopBits) : current_.stopBits;
  current_ = taken;
  if (ok) configured_ = true;
  return ok;
}

bool NetworkLink::SetLine(std::unique_lock<std::mutex>& portLock, LineFunction function) {
  if (!rfc2217_ || ended_ || sendError_ != 0) return false;
  network::ControlCode code;
  switch (function) {
    case LineFunction::kSetDtr: code = network::ControlCode::kDtrOn; break;
    case LineFunction::kClearDtr: code = network::ControlCode::kDtrOff; break;
    case LineFunction::kSetRts: code = network::ControlCode::kRtsOn; break;
    case LineFunction::kClearRts: code = network::ControlCode::kRtsOff; break;
    default: return false;
  }
  std::string command = session_.SetControl(code);
  // A server on a device without modem lines never answers: then false.
  return Await(portLock, std::move(command), kLineLimitMs,
               [&] { return session_.AckedControl() == static_cast<uint8_t>(code); });
}

void NetworkLink::Shutdown() {
  if (socket_ < 0) return;
  ::shutdown(socket_, SHUT_RDWR);
  socket_ = -1;
  NoteClosed(address_);
}

std::string LastNetworkFailure() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  return registry.lastFailure;
}

}  // namespace zorvane::platform::posix
