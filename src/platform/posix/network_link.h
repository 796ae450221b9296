// SPDX-License-Identifier: MIT
// The connection behind a network serial port: a TCP socket to a serial
// port server, either a telnet server with the COM-PORT-OPTION
// ("rfc2217://HOST:PORT") or a raw TCP port ("socket://HOST:PORT").
//
// The platform's port keeps the socket as its descriptor and hands the
// network work to this object: the reads take data out of the telnet
// stream (and answer the server), the writes go out with IAC doubled and
// with the commands and answers slotted in between whole bytes, the line
// format and the modem lines go to the session, which waits for the server's
// acknowledgements through this object's socket calls. Everything but Open
// and the construction runs under the port's mutex.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "network/network_address.h"
#include "network/network_session.h"
#include "network/session_socket.h"
#include "platform/platform.h"
#include "platform/posix/posix_fd.h"

namespace zorvane::platform::posix {

class NetworkLink final : public network::SessionSocket {
 public:
  // Connects to `address` and brings the session up (network::NetworkSession).
  // On success `socket` holds the connected socket; on failure it is left
  // empty and network::LastNetworkFailure() says why.
  static std::unique_ptr<NetworkLink> Open(const network::NetworkAddress& address, UniqueFd& socket);

  NetworkLink(bool rfc2217, UniqueFd heldDataFd, UniqueFd ackFd);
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
  void GetState(CommState& state) const { session_->GetState(state); }
  // The line format and the modem lines, as network::NetworkSession says.
  // `portLock` holds the port's mutex; it is released while waiting.
  bool SetState(std::unique_lock<std::mutex>& portLock, const CommState& state);
  bool SetLine(std::unique_lock<std::mutex>& portLock, LineFunction function);
  bool SetBreak(std::unique_lock<std::mutex>& portLock, bool on);
  bool GetModemLines(std::unique_lock<std::mutex>& portLock, uint32_t& lines);

  // Ends the connection; the port closes the descriptor afterwards.
  void Shutdown();

  // ------------------------------------------------------------ the session's socket

  network::SocketStatus Connect(const network::NetworkAddress& address, uint32_t limitMs,
                                std::string& why) override;
  // Once open, commands and answers are queued behind the data being sent
  // and go out between whole bytes of it.
  network::SocketStatus Send(std::string_view bytes, uint32_t limitMs, std::string& why) override;
  // Once open, called with the port's mutex held, which it releases while
  // it waits.
  network::SocketStatus Receive(std::string& bytes, uint32_t limitMs, std::string& why) override;
  void ReceiveNow(std::string& bytes) override;
  void Keep(std::string_view data) override;
  void Close() override;
  uint64_t NowMs() override;
  void Pause(uint32_t ms) override;

 private:
  // Runs received telnet bytes through the session; answers are queued and
  // sent, and a command waiting is woken when an acknowledgement came.
  void TakeTelnet(std::string_view bytes, std::string& data);
  // Sends the queued commands and answers, unless a doubled IAC is half sent.
  void FlushControl();
  void NoteSent(const unsigned char* bytes, std::size_t count);
  bool Usable() const { return socket_ >= 0 && !ended_ && sendError_ == 0; }
  // Runs one of the session's commands with `portLock` as the lock its waits
  // let go, for as long as it runs (however it ends).
  template <typename CommandFn>
  bool RunCommand(std::unique_lock<std::mutex>& portLock, CommandFn&& command) {
    struct Held {
      std::unique_lock<std::mutex>*& slot;
      ~Held() { slot = nullptr; }
    } held{portLock_};
    portLock_ = &portLock;
    return command();
  }

  const bool rfc2217_;
  UniqueFd opening_;  // the socket until the port owns it
  int socket_ = -1;   // then owned by the port
  std::unique_ptr<network::NetworkSession> session_;
  bool open_ = false;
  std::unique_lock<std::mutex>* portLock_ = nullptr;  // held by the command under way

  std::string held_;  // data taken off the socket by a command's wait
  UniqueFd heldDataFd_;
  std::string decoded_;  // scratch for a read
  std::string answers_;  // scratch for a read

  std::string control_;     // commands and answers not yet sent
  bool halfIac_ = false;    // the data sent so far ends inside a doubled IAC
  bool ended_ = false;      // EOF or a receive error: nothing more comes
  int sendError_ = 0;       // the errno of a failed send

  std::mutex commandLock_;
  UniqueFd ackFd_;  // raised when an acknowledgement came, for a command waiting
};

}  // namespace zorvane::platform::posix
