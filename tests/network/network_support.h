// SPDX-License-Identifier: MIT
// The far ends of network serial ports for the tests: a real ser2net on
// 127.0.0.1 serving pseudo-terminals, a test server on pyserial's
// PortManager whose loop port acknowledges DTR and RTS, a listener that
// accepts and says nothing, and a plain client that keeps a port busy.
// Every server runs as a child process on ports picked free for it (picked
// again when another program takes one first), and is killed when its
// object goes, or when the test process dies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/forwarding_platform.h"
#include "support/test_support.h"

namespace ztest {

// Ports on 127.0.0.1 that nobody listens on at the moment, all different.
std::vector<uint16_t> FreeLocalPorts(std::size_t count);

// Whether process `pid` listens on TCP port `port`.
bool ListensOn(pid_t pid, uint16_t port);

// A scratch folder of its own, removed with its files at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process, its output in `logPath`. Killed with its object; killed
// by the system too when the test process dies first.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& logPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Exited();
  void Kill();
  void Stop();
  void Continue();

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

struct Ser2netConnection {
  bool telnet = true;             // a telnet(rfc2217) accepter, else raw TCP
  std::string device;             // the serial device it opens for each session
  std::string host = "127.0.0.1";  // where it listens: 127.0.0.1 or ::1
};

// ser2net with one accepter per connection, chardelay off, at most one
// session per port (a second client is turned away), modem lines ignored.
class Ser2net {
 public:
  explicit Ser2net(std::vector<Ser2netConnection> connections);
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // Whether it runs and listens on all its ports (false only when it could
  // not be started at all; the test then fails with Log()).
  bool Running() const { return process_ != nullptr; }
  // The port's name, with `host` in place of the address it listens on.
  std::string Url(std::size_t i = 0, const std::string& host = "") const;
  uint16_t Port(std::size_t i = 0) const { return ports_.at(i); }
  std::string Log() const;
  // Whether it has the device at `path` open (a session is up on it).
  bool HoldsDevice(const std::string& path) const;

  // The server dies (SIGKILL), as a crashed or rebooted terminal server.
  void Kill();
  // The server stops answering (SIGSTOP), as a hung host; Continue ends it.
  void Stop();
  void Continue();
  // Starts it again on its ports (new ones if another program took them),
  // with other devices when given.
  bool Restart(std::vector<Ser2netConnection> connections = {});

 private:
  bool Start();

  TempDir dir_;
  std::vector<Ser2netConnection> connections_;
  std::vector<uint16_t> ports_;
  std::unique_ptr<ChildProcess> process_;
};

// The RFC 2217 test server of pyserial on a loop:// port: what is written
// comes back, and DTR/RTS are acknowledged.
class LoopServer {
 public:
  LoopServer();
  bool Running() const { return process_ != nullptr; }
  std::string Url() const;
  uint16_t Port() const { return port_; }
  std::string Log() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A socket that listens and never accepts: the system completes the
// connection, and nothing ever comes from it.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A plain TCP client that holds a session of a server.
class PlainClient {
 public:
  explicit PlainClient(uint16_t port);
  ~PlainClient();
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;
  bool Connected() const { return connected_; }
  // What the server sends until it closes the connection or `limit` passes.
  std::string ReceiveUntilClosed(Millis limit);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Shrinks the send buffer of this process's connection to 127.0.0.1:`port`
// (the library's socket), as over a path with a small window: a write then
// goes out in many pieces. False when there is no such connection.
bool ShrinkSendBuffer(uint16_t port, int bytes);

// Counts the messages the library shows instead of printing them.
class MessageCounter : public ForwardingPlatform {
 public:
  std::unique_ptr<Thread> ShowMessage(const char*, const char*) override {
    ++messages_;
    return nullptr;
  }
  int Messages() const { return messages_.load(); }

 private:
  std::atomic<int> messages_{0};
};

// The process's CPU time over `window` of wall time, as a share of a core.
double CpuShareOver(Millis window);

// Every byte value once, in order.
std::string AllByteValues();

}  // namespace ztest
