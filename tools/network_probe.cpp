/*
 * Finds out why a network port did not open, by connecting to the server with plain sockets and
 * watching what it does. ExplainNetworkOpenFailure parses the name, looks up the host, connects
 * and listens, and turns the first stage that fails into a message. If all of them pass, what was
 * heard decides: a close, telnet commands or their absence. The probe only receives and sends no
 * data of its own. The platform block at the top gives Winsock and POSIX sockets the same names,
 * so that the code below it is nearly all shared.
 */
#include "network_probe.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace zorvane::tool {

namespace {

constexpr std::string_view kRfc2217 = "rfc2217://";
constexpr std::string_view kSocket = "socket://";
constexpr auto kConnectTime = std::chrono::seconds(3);
// ser2net sends its telnet negotiation unasked within a millisecond or so,
// and its refusal text right after it.
constexpr auto kNegotiationTime = std::chrono::seconds(2);
// After the first bytes (or, on a raw port, from the start): how long a
// server that will close at once may take to do it.
constexpr auto kCloseTime = std::chrono::milliseconds(500);

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
int LastError() { return ::WSAGetLastError(); }
void CloseSocket(Socket s) { ::closesocket(s); }
bool SetNonBlocking(Socket s) {
  u_long one = 1;
  return ::ioctlsocket(s, FIONBIO, &one) == 0;
}
bool ConnectPending(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
// An interrupted call counts as well: Listen answers true by simply waiting again.
bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kTimedOut = WSAETIMEDOUT;
constexpr int kHostUnreachable = WSAEHOSTUNREACH;
constexpr int kNetUnreachable = WSAENETUNREACH;
constexpr int kReset = WSAECONNRESET;

// Winsock for as long as the probe runs.
class SocketLibrary {
 public:
  SocketLibrary() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketLibrary() {
    // WSACleanup must pair with a WSAStartup that succeeded, hence the remembered result.
    if (ok_) ::WSACleanup();
  }
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
};

std::string ErrorText(int error) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here;
  // it is copied into message before LocalFree releases it.
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length)
                                                      : "error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  // System messages end in a period and a line break; callers put their own period after the text.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  return message;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
int LastError() { return errno; }
void CloseSocket(Socket s) { ::close(s); }
bool SetNonBlocking(Socket s) {
  // The present flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
bool ConnectPending(int error) { return error == EINPROGRESS; }
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
constexpr int kRefused = ECONNREFUSED;
constexpr int kTimedOut = ETIMEDOUT;
constexpr int kHostUnreachable = EHOSTUNREACH;
constexpr int kNetUnreachable = ENETUNREACH;
constexpr int kReset = ECONNRESET;

// Sockets need no start-up here; the class lets ExplainNetworkOpenFailure read the same on both
// platforms.
class SocketLibrary {
 public:
  bool Ok() const { return true; }
};

std::string ErrorText(int error) { return std::strerror(error); }
#endif

// Owns at most one socket, with kNoSocket for none. It can be moved but not copied, so a socket is
// closed once, by its last owner.
class OwnedSocket {
 public:
  explicit OwnedSocket(Socket s) : socket_(s) {}
  ~OwnedSocket() {
    if (socket_ != kNoSocket) CloseSocket(socket_);
  }
  OwnedSocket(OwnedSocket&& other) noexcept : socket_(other.socket_) {
    other.socket_ = kNoSocket;
  }
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    // Without this test, moving an object onto itself would close its socket and lose it.
    if (this != &other) {
      if (socket_ != kNoSocket) CloseSocket(socket_);
      socket_ = other.socket_;
      other.socket_ = kNoSocket;
    }
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  Socket Get() const { return socket_; }
  bool Valid() const { return socket_ != kNoSocket; }

 private:
  Socket socket_;
};

// Owns the result of a host lookup. The pointers from First() are good only while this object
// lives, and are worth following only if Result() is 0.
class AddressList {
 public:
  AddressList(const std::string& host, const std::string& port) {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 addresses alike; the stream type keeps an address from being listed
    // again for other socket types.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    result_ = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list_);
  }
  ~AddressList() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  int Result() const { return result_; }
  const addrinfo* First() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
  int result_ = 0;
};

struct Address {
  bool telnet = false;
  std::string host;
  std::string port;
  std::string shown;  // HOST:PORT as given
};

std::optional<Address> Parse(std::string_view name) {
  Address address;
  if (name.starts_with(kRfc2217)) {
    address.telnet = true;
    name.remove_prefix(kRfc2217.size());
  } else if (name.starts_with(kSocket)) {
    name.remove_prefix(kSocket.size());
  } else {
    return std::nullopt;
  }
  address.shown = std::string(name);
  std::size_t colon = 0;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    // A port must follow the bracket directly. In "[::1]:4000" close is 4, the host is the 3
    // characters from 1, and the colon is at 5.
    if (close == std::string_view::npos || close + 1 >= name.size() || name[close + 1] != ':') {
      return std::nullopt;
    }
    address.host = std::string(name.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = name.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address.host = std::string(name.substr(0, colon));
    // The split was at the last colon, so another one in the host means an IPv6 address without
    // brackets, where the port cannot be told from the address.
    if (address.host.find(':') != std::string::npos) return std::nullopt;
  }
  address.port = std::string(name.substr(colon + 1));
  // Five digits at most keep std::stoul below from throwing: the || there reaches it only when
  // digits holds. "99999" passes here and falls to the 65535 limit.
  const bool digits = !address.port.empty() && address.port.size() <= 5 &&
                      std::all_of(address.port.begin(), address.port.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  if (address.host.empty() || !digits || std::stoul(address.port) == 0 ||
      std::stoul(address.port) > 65535) {
    return std::nullopt;
  }
  return address;
}

// Waits until `s` is readable (read) or its connect ended (!read); false
// at the deadline.
bool WaitFor(Socket s, bool read, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so an interrupted select does not prolong the
    // wait. Less than a millisecond rounds down to 0 and counts as the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    fd_set readable, writable, failed;
    // select overwrites the sets, so they are filled again on each pass.
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, read ? &readable : &writable);
    FD_SET(s, &failed);  // Winsock reports a failed connect here
    timeval wait{};
    // 2500 ms left becomes 2 s and 500000 microseconds.
    wait.tv_sec = static_cast<long>(left.count() / 1000);
    wait.tv_usec = static_cast<long>(left.count() % 1000) * 1000;
    // POSIX wants the highest descriptor plus one here; Winsock ignores the argument.
    const int ready = ::select(static_cast<int>(s) + 1, &readable, &writable, &failed, &wait);
#ifndef _WIN32
    if (ready < 0 && errno == EINTR) continue;
#endif
    return ready > 0;
  }
}

// Holds an open socket on success. On failure, error and timedOut may both be set, by different
// addresses of the same host.
struct Connection {
  OwnedSocket socket{kNoSocket};
  int error = 0;  // the last connect error, when no address connected
  bool timedOut = false;
};

Connection Connect(const addrinfo* first) {
  Connection result;
  // One deadline serves the whole list: when the first address uses up the 3 s, a later one whose
  // connect is pending times out at once.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTime;
  for (const addrinfo* a = first; a != nullptr; a = a->ai_next) {
    OwnedSocket s(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!s.Valid() || !SetNonBlocking(s.Get())) {
      result.error = LastError();
      // Leaving the pass destroys s, which closes this socket before the next address is tried.
      continue;
    }
    int error = 0;
    if (::connect(s.Get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = LastError();
      if (ConnectPending(error)) {
        if (!WaitFor(s.Get(), false, deadline)) {
          result.timedOut = true;
          continue;
        }
        // The end of the wait does not tell success from failure; SO_ERROR does. It replaces the
        // "in progress" code in error, with 0 if the connection stands.
        socklen_t length = sizeof error;
        if (::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                         &length) != 0) {
          error = LastError();
        }
      }
    }
    if (error == 0) {
      // The move leaves s empty, so its destructor does not close the socket being returned.
      result.socket = std::move(s);
      return result;
    }
    result.error = error;
  }
  return result;
}

// What the server said before closing (or until the probe stopped
// listening): its data with the telnet commands taken out.
struct Heard {
  bool closed = false;   // end of stream or reset
  bool telnet = false;   // a telnet command came
  std::string text;      // everything else
};

// Collects what the server sends until it closes, the deadline passes or enough text is in. The
// first bytes may take 2 s where telnet is expected, but 500 ms on a raw port.
Heard Listen(Socket s, bool telnetExpected) {
  Heard heard;
  auto deadline = std::chrono::steady_clock::now() +
                  (telnetExpected ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                        kNegotiationTime)
                                  : kCloseTime);
  bool extended = false;
  // The state outlives a single recv, so a telnet command split between two reads is still taken
  // out whole.
  enum class State { kData, kIac, kOption, kSub, kSubIac } state = State::kData;
  // The limit is tested between reads, so text can pass 1024 by a little less than one buffer.
  while (heard.text.size() < 1024 && WaitFor(s, true, deadline)) {
    char buffer[512];
    const auto n = ::recv(s, buffer, sizeof buffer, 0);
    // A socket reported readable may still have nothing to give; wait again under the same
    // deadline.
    if (n < 0 && WouldBlock(LastError())) continue;
    if (n <= 0) {
      // 0 is an orderly end of stream. A reset counts as a close too; other errors stop the
      // listening but leave closed false.
      heard.closed = n == 0 || LastError() == kReset;
      break;
    }
    for (int i = 0; i < static_cast<int>(n); ++i) {
      const auto byte = static_cast<unsigned char>(buffer[i]);
      switch (state) {
        case State::kData:
          if (byte == 0xff) {
            state = State::kIac;
          } else {
            heard.text.push_back(static_cast<char>(byte));
          }
          break;
        case State::kIac:
          heard.telnet = true;
          // Telnet doubles a 0xff that is data, so the pair yields one byte of text.
          if (byte == 0xff) {
            heard.text.push_back(static_cast<char>(byte));
            state = State::kData;
          } else if (byte >= 251) {  // WILL, WONT, DO, DONT: an option follows
            state = State::kOption;
          } else if (byte == 250) {  // SB ... IAC SE
            state = State::kSub;
          } else {
            // Any other command is complete with this byte.
            state = State::kData;
          }
          break;
        case State::kOption:
          // Drops the option byte: ff fd 03 goes through kIac and kOption back to kData and adds
          // nothing to text.
          state = State::kData;
          break;
        case State::kSub:
          if (byte == 0xff) state = State::kSubIac;
          break;
        case State::kSubIac:
          // Only 240 (SE) after 0xff ends the subnegotiation; a doubled 0xff inside it is part of
          // its content.
          state = byte == 240 ? State::kData : State::kSub;
          break;
      }
    }
    // Done once only, so a device that sends without pause cannot keep the probe listening: it
    // stops about 500 ms after the first bytes.
    if (!extended) {
      // Something came: a server that refuses closes soon after it.
      deadline = std::chrono::steady_clock::now() + kCloseTime;
      extended = true;
    }
  }
  return heard;
}

// Makes one line of at most 200 characters for a message: runs of line breaks and tabs become one
// space, other unprintable bytes go. "\r\nPort busy\r\n" gives "Port busy".
std::string Trimmed(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!shown.empty() && shown.back() != ' ') shown.push_back(' ');
    } else if (byte >= 0x20 && byte < 0x7f) {
      shown.push_back(c);
    }
  }
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  return shown.substr(0, 200);
}

}  // namespace

// Looks at the prefix alone; a name that passes can still fail Parse over its host or port.
bool IsNetworkPortName(std::string_view name) {
  return name.starts_with(kRfc2217) || name.starts_with(kSocket);
}

// Each check relies on those above it having passed, so their order matters.
std::string ExplainNetworkOpenFailure(const std::string& port, const LineFormat& format) {
  const std::optional<Address> address = Parse(port);
  if (!address) {
    return "not a network port name: write rfc2217://HOST:PORT or socket://HOST:PORT (a host "
           "name or address, [ ] around an IPv6 address, a port from 1 to 65535).";
  }
  const std::string where = address->shown;
  // Declared before the address list and the socket, so it is destroyed after them: Winsock must
  // still be up when they are released.
  const SocketLibrary library;
  if (!library.Ok()) return "the system's network library did not start.";

  const AddressList addresses(address->host, address->port);
  if (addresses.Result() != 0) {
    // EAI_AGAIN is a passing failure of the lookup, so it gets its own wording; other results are
    // reported as a host without an address.
    if (addresses.Result() == EAI_AGAIN) {
      return "host not found: looking up " + address->host +
             " failed for now (no name server answered).\nCheck the name and the network.";
    }
    return "host not found: " + address->host + " has no address.\nCheck the name.";
  }

  Connection connection = Connect(addresses.First());
  if (!connection.socket.Valid()) {
    // Tested before the time-out: if one address timed out and a later one refused, the refusal
    // says more, as the host did answer.
    if (connection.error == kRefused) {
      return "connection refused: nothing listens on " + where +
             ".\nIs the server (such as ser2net) running, and is the port number right?";
    }
    if (connection.timedOut || connection.error == kTimedOut) {
      return "no answer from " + where + ": connecting timed out after " +
             std::to_string(kConnectTime.count()) +
             " s.\nIs the host up? A firewall may drop the connection.";
    }
    if (connection.error == kHostUnreachable || connection.error == kNetUnreachable) {
      return "no route to " + address->host + ": " + ErrorText(connection.error) + ".";
    }
    return "cannot connect to " + where + ": " + ErrorText(connection.error) + ".";
  }

  const Heard heard = Listen(connection.socket.Get(), address->telnet);
  const std::string said = Trimmed(heard.text);
  // Must come before the telnet checks: a server that refuses in plain text and closes would
  // otherwise be taken for a raw port.
  if (heard.closed) {
    // Also the case when only telnet commands or unprintable bytes came before the close.
    if (said.empty()) {
      return "the server at " + where + " took the connection and closed it at once, without "
             "a word.\nIts port may be busy or its device missing: see the server's log.";
    }
    std::string advice;
    // The server's own wording picks the advice; an unknown text is still quoted, without any.
    if (said.find("already in use") != std::string::npos) {
      advice = "\nAnother client holds that port of the server: close it, or try again in a "
               "moment.";
    } else if (said.find("open failure") != std::string::npos) {
      advice = "\nThe server cannot open its serial device: check that it is plugged in and "
               "what the server's configuration names.";
    }
    return "the server at " + where + " refused the connection: \"" + said + "\"." + advice;
  }
  // Here the connection was not seen to close. Data without a telnet command points to a raw port;
  // silence leaves both explanations open.
  if (address->telnet && !heard.telnet) {
    if (!heard.text.empty()) {
      return "no telnet negotiation came back from " + where +
             ", only data: it is a raw TCP port, not an RFC 2217 one.\nUse socket://" + where +
             " (the library's telnet bytes may have reached the device as data).";
    }
    return "no telnet negotiation came back from " + where + " within " +
           std::to_string(kNegotiationTime.count()) +
           " s: it is not an RFC 2217 server, or it does not answer.\nIf it is a raw TCP port, "
           "use socket://" + where + " (the library's telnet bytes may have reached the device "
           "as data).";
  }
  // The opposite mix-up: a raw name was given, but telnet commands arrived.
  if (!address->telnet && heard.telnet) {
    return where + " speaks telnet: it looks like an RFC 2217 port.\nUse rfc2217://" + where +
           ".";
  }
  if (address->telnet) {
    // stopBits is a code and not a count: 1 stands for 1.5 stop bits, as the message shows.
    if (format.stopBits == 1) {
      return "the server at " + where + " did not take 1.5 stop bits (ser2net has none); use "
             "--stop 1 or --stop 2.";
    }
    return "the server at " + where + " negotiates, but did not accept the line format " +
           Describe(format) + ".\nTry another --baud, --data, --parity or --stop.";
  }
  // Left for a raw port that connected, stayed open while listened to and sent no telnet command:
  // nothing is wrong at this moment.
  return where + " takes connections now and closed none: the open failed before (a busy "
         "port freed since?).\nTry again.";
}

}  // namespace zorvane::tool
