// The connection behind a network serial port: a TCP socket to a serial
// port server, either a telnet server with the COM-PORT-OPTION
// ("rfc2217://HOST:PORT") or a raw TCP port ("socket://HOST:PORT").
//
// The platform's port keeps the socket as its descriptor and hands the
// network work to this object: the reads take data out of the telnet
// stream (and answer the server), the writes go out with IAC doubled and
// with the commands and answers slotted in between whole bytes, the line
// format and the modem lines become commands that wait for the server's
// acknowledgement. Everything but Open and the construction runs under the
// port's mutex.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "network/network_address.h"
#include "network/rfc2217_session.h"
#include "platform/platform.h"
#include "platform/posix/posix_fd.h"

namespace zorvane::platform::posix {

class NetworkLink {
 public:
  // Connects to `address` (within about 3 s) and makes sure a session came
  // up: a raw port that did not close at once, or a telnet server that
  // agreed to the COM-PORT-OPTION and answers it. A server that turns the
  // connection away just after a Close of ours to the same address (its
  // previous session is still ending) is tried again for about a second.
  // On success `socket` holds the connected socket; on failure it is left
  // empty and LastNetworkFailure() says why.
  static std::unique_ptr<NetworkLink> Open(const network::NetworkAddress& address, UniqueFd& socket);

  NetworkLink(network::NetworkAddress address, int socket, network::Rfc2217Session session,
              std::string held, UniqueFd heldDataFd, UniqueFd ackFd);
  NetworkLink(const NetworkLink&) = delete;
  NetworkLink& operator=(const NetworkLink&) = delete;

  // ------------------------------------------------------------ receiving

  enum class ReadStatus { kData, kPending, kEnded };

  // Takes up to `size` data bytes into `buffer` without waiting: first what
  // a command's wait kept, then what the socket has. Telnet bytes are taken
  // and answered on the way; when only they came, the read is kPending.
  // kEnded: the server closed or reset the connection (or it timed out) and
  // no data is left.
  ReadStatus Read(char* buffer, uint32_t size, uint32_t& count);
  // Drops the data received and not yet read: what a command's wait kept and
  // what the socket holds now (its telnet commands are still taken).
  void DiscardReceived();
  // A read would complete at once (data kept, or the connection ended).
  bool ReadyToRead() const { return !held_.empty() || ended_; }
  // Readable while data is kept: a waiting read watches it besides the
  // socket, for data that a command's wait took off the socket.
  int HeldDataFd() const { return heldDataFd_.Get(); }

  // ------------------------------------------------------------ sending

  // Whether data must be encoded (IAC doubled) before it is sent.
  bool EncodesData() const { return rfc2217_; }
  // Whether `bytes` go on the wire as they are: nothing in them to double.
  bool SendsUnchanged(const unsigned char* bytes, std::size_t size) const;
  // Sends bytes of a write as they go on the wire (encoded when
  // EncodesData()), after the commands and answers queued before them. As
  // send(): the count taken, or -1 with errno (EAGAIN: nothing can go now).
  ssize_t SendData(const unsigned char* bytes, std::size_t size);
  // The write being sent is given up with part of it sent: a doubled IAC it
  // split is completed, so the server does not take the next bytes for a
  // command.
  void AbandonData();
  // The server has gone (closed, reset) or a send failed: writes fail.
  bool RefusesWrites();

  // ------------------------------------------------------------ commands

  // Held around a whole command (before the port's mutex), so that only one
  // command waits for its acknowledgement at a time.
  std::mutex& CommandLock() { return commandLock_; }
  // What the server acknowledged (rfc2217) or what was recorded (raw).
  void GetState(CommState& state) const { state = current_; }
  // The line format. rfc2217: the first call sends the whole format and
  // waits for every acknowledgement; later ones send only what changed.
  // False for a value refused or not acknowledged in time. Raw: the first
  // call records the format, a later one succeeds only if it is the same.
  // `portLock` holds the port's mutex; it is released while waiting.
  bool SetState(std::unique_lock<std::mutex>& portLock, const CommState& state);
  // DTR and RTS: rfc2217 only, and only when the server acknowledges.
  bool SetLine(std::unique_lock<std::mutex>& portLock, LineFunction function);

  // Ends the connection; the port closes the descriptor afterwards.
  void Shutdown();

 private:
  struct Acks {
    std::optional<uint32_t> baudRate;
    std::optional<uint8_t> dataSize;
    std::optional<uint8_t> parity;
    std::optional<uint8_t> stopSize;
    std::optional<uint8_t> control;
    bool operator==(const Acks&) const = default;
  };
  Acks CurrentAcks() const;

  // Runs received telnet bytes through the session: data is appended to
  // `data`, answers are sent, and a command waiting is woken when an
  // acknowledgement came.
  void TakeTelnet(std::string_view bytes, std::string& data);
  // A command's wait reads the socket itself; the data it finds is kept for
  // the next read, in order.
  void ReceiveHeld();
  void Keep(std::string_view data);
  // Sends the queued commands and answers, unless a doubled IAC is half sent.
  void FlushControl();
  void NoteSent(const unsigned char* bytes, std::size_t count);
  // Sends `commands` and waits, with the port's mutex released, until
  // `done` holds, the connection ends or `limit` passes.
  template <typename Done>
  bool Await(std::unique_lock<std::mutex>& portLock, std::string commands, uint32_t limitMs, Done done);

  const network::NetworkAddress address_;
  const bool rfc2217_;
  int socket_;  // owned by the port
  network::Rfc2217Session session_;

  std::string held_;  // data taken off the socket by a command's wait
  UniqueFd heldDataFd_;
  std::string decoded_;  // scratch for a read

  std::string control_;     // commands and answers not yet sent
  bool halfIac_ = false;    // the data sent so far ends inside a doubled IAC
  bool ended_ = false;      // EOF or a receive error: nothing more comes
  int sendError_ = 0;       // the errno of a failed send

  std::mutex commandLock_;
  bool commandWaiting_ = false;
  UniqueFd ackFd_;  // raised for the command waiting when an acknowledgement came

  bool configured_ = false;
  CommState current_{};
  // The format last asked for: a later change is compared with it.
  CommState requested_{};
};

// Why the last network port of this process did not open (empty before
// any failed), for a diagnosis: the server's own words when it sent some,
// such as "Port already in use".
std::string LastNetworkFailure();

}  // namespace zorvane::platform::posix
