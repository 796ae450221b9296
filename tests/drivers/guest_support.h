// SPDX-License-Identifier: MIT
// Helpers for the test program that runs inside the QEMU guest: what reached
// the UART registers and the USB adapter (from QEMU's trace, read by the host
// on request), the far end of a line as a plain termios
// descriptor, requests to the host (unplug, re-plug), and process probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zdrivers {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The devices of the guest.
inline constexpr const char* kUartA = "/dev/ttyS1";  // the library's end of the null modem
inline constexpr const char* kUartB = "/dev/ttyS2";  // its far end
inline constexpr const char* kAdapter = "/dev/ttyUSB0";
inline constexpr uint32_t kUartABase = 0x2f8;
inline constexpr uint32_t kUartBBase = 0x3e8;

// The PCI 16550 wired to the adapter's far end (found in sysfs).
std::string AdapterPeerPath();

// The library's end of a line, its far end, and where the driver's requests
// show in the trace (the register trace of the UART, or the adapter's).
struct Line {
  const char* label;
  const char* device;
  bool adapter;
};

inline const Line kUartLine{"Uart", kUartA, false};
inline const Line kAdapterLine{"Adapter", kAdapter, true};

// The far end of `line`.
inline std::string FarEndOf(const Line& line) { return line.adapter ? AdapterPeerPath() : kUartB; }

// Register values as the driver last wrote them; -1 when not written since
// the trace was first read.
struct UartRegisters {
  int lcr = -1;      // without the divisor-latch bit
  int divisor = -1;  // from the last writes with the latch open
  int mcr = -1;
};

struct UartWrites {
  int lcr = 0;
  int divisor = 0;
  int mcr = 0;
  int breaks = 0;  // line control writes with the break bit (6) set
};

// What the adapter was last asked for.
struct AdapterRequests {
  int baud = -1;
  char parity = 0;  // 'N', 'O', 'E' as QEMU names them
  int dataBits = -1;
  int stopBits = -1;
  int modemControl = -1;  // value of the last modem-control request
  int flowControl = -1;   // the last handshake asked: 0 none, 1 RTS/CTS, 4 XON/XOFF
  int xon = -1, xoff = -1;
  bool breakOn = false;   // the last data-format request held a break
};

struct AdapterCounts {
  int baud = 0;
  int data = 0;
  int modemControl = 0;
  int unsupported = 0;  // requests QEMU's adapter refused (mark, space, 5 bits)
  int flowControl = 0;
  int breaks = 0;  // data-format requests with the break bit
};

// QEMU's trace of the guest's device writes, as the host reads it. QEMU
// writes each event when the write happens and flushes it, so once a call
// returned, its register writes are in the trace.
class RegisterTrace {
 public:
  static RegisterTrace& Get();

  // Brings the view up to now and starts counting writes afresh.
  void Mark();
  // Brings the view up to now.
  void Catch();

  UartRegisters Uart(uint32_t base) const;
  UartWrites UartWritesSinceMark(uint32_t base) const;
  AdapterRequests Adapter() const;
  AdapterCounts AdapterSinceMark() const;

 private:
  struct UartState {
    uint32_t base = 0;
    UartRegisters registers;
    UartWrites writes;
    UartWrites writesAtMark;
  };
  RegisterTrace();
  bool Refresh();

  std::string answerPath_;
  int sequence_ = 0;
  UartState uarts_[2] = {{kUartABase, {}, {}, {}}, {kUartBBase, {}, {}, {}}};
  AdapterRequests adapter_;
  AdapterCounts adapterCounts_;
  AdapterCounts adapterAtMark_;
};

// The other end of a line: a raw termios descriptor, no library.
class Peer {
 public:
  explicit Peer(const std::string& path, uint32_t rate = 9600);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Send(std::string_view bytes);
  // Reads until `count` bytes came or `limit` passed.
  std::string Receive(std::size_t count, Millis limit);
  // Reads until `terminator` came or `limit` passed.
  std::string ReceiveUntil(char terminator, Millis limit);
  // Reads what comes within `window`.
  std::string ReceiveFor(Millis window);
  void Discard();
  // Reads and drops until nothing came for `quiet` (at most `limit`).
  void DiscardUntilQuiet(Millis quiet, Millis limit);

 private:
  int fd_ = -1;
};

// Opens `path` a second time (root passes the library's TIOCEXCL) to ask the
// driver itself; -1 on failure.
int OpenForQuery(const std::string& path);
// A descriptor of the test's own on a device, opened before the library
// opens it: every open of a tty raises DTR and RTS, so one opened later would
// move the lines it is meant to watch.
struct QueryFd {
  explicit QueryFd(const std::string& device) : fd(OpenForQuery(device)) {}
  ~QueryFd();
  QueryFd(const QueryFd&) = delete;
  QueryFd& operator=(const QueryFd&) = delete;
  int fd;
};
// The rate the driver holds for the terminal (termios2 output speed).
uint32_t DriverSpeed(int fd);
// TIOCMGET; -1 on failure.
int DriverModemBits(int fd);
// The termios input and control flags of the terminal.
uint32_t DriverInputFlags(int fd);
uint32_t DriverControlFlags(int fd);

// Asks the host for `request` ("unplug", "plug") through I/O port 0xE9.
bool AskHost(std::string_view request);
bool WaitUntil(const std::function<bool()>& condition, Millis limit);
bool Exists(const std::string& path);

int CountOpenFds();
int CountThreads();
// CPU seconds of each thread of this process, by thread id.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<int, ThreadCpu> ThreadCpuSeconds();
// CPU seconds the threads of this process but `excluded` used since `before`
// (threads started since count whole).
double CpuSecondsSince(const std::map<int, ThreadCpu>& before, int excluded);
// Context switches (voluntary and not) of each thread of this process so
// far: every wake-up of a worker is one.
std::map<int, uint64_t> ContextSwitches();
// Those of the threads but `excluded` since `before` (threads started since
// count whole, threads ended since not at all).
uint64_t ContextSwitchesSince(const std::map<int, uint64_t>& before, int excluded);
// The threads that used more than `threshold` seconds since `before`.
std::string BusyThreadsSince(const std::map<int, ThreadCpu>& before, double threshold);
// Bytes this process has handed to write() so far (wchar of /proc/self/io).
uint64_t BytesWritten();

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace zdrivers
