// SPDX-License-Identifier: MIT
#include "guest_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace zdrivers {
namespace {

// Rates outside the list, not just 9600 itself, silently become B9600, so supporting a new rate
// needs a case here.
speed_t SpeedCode(uint32_t rate) {
  switch (rate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
  }
}

}  // namespace

std::string AdapterPeerPath() {
  // The ISA ports sit on the platform device serial8250 or on PNP; the
  // adapter's far end is the one on a PCI function.
  for (int i = 0; i < 32; ++i) {
    // The first match wins, so with several PCI serial ports the lowest ttyS number is returned.
    const std::string name = "ttyS" + std::to_string(i);
    char resolved[PATH_MAX];
    const std::string link = "/sys/class/tty/" + name + "/device";
    // realpath fails when the port has no device link, and such names are skipped rather than
    // ending the search, since numbering may have gaps.
    if (::realpath(link.c_str(), resolved) == nullptr) continue;
    if (std::string_view(resolved).find("/pci") != std::string_view::npos &&
        std::string_view(resolved).find("serial8250") == std::string_view::npos) {
      return "/dev/" + name;
    }
  }
  // An empty path means no such adapter was found; callers have to check for it before opening.
  return "";
}

// --- trace -------------------------------------------------------------------

RegisterTrace& RegisterTrace::Get() {
  // One instance for the whole process, built on first use, so marks and sequence numbers are
  // shared by all callers.
  static RegisterTrace trace;
  return trace;
}

RegisterTrace::RegisterTrace() {
  // An unset variable gives an empty path, which makes Refresh return false without asking the
  // host.
  const char* answer = std::getenv("ZORVANE_DRIVERS_TRACE_ANSWER");
  answerPath_ = answer ? answer : "";
}

// The host reads QEMU's trace, which grows by hundreds of kilobytes a second
// under TCG; reading it here over 9p would make it grow faster than it can
// be read. The guest asks, the host answers with the registers in a small
// file, replaced whole.
bool RegisterTrace::Refresh() {
  // The number ties an answer to its request. If request 3 times out and its answer turns up while
  // request 4 waits, "seq 3" does not match and polling goes on.
  const int sequence = ++sequence_;
  if (answerPath_.empty() || !AskHost("trace " + std::to_string(sequence))) return false;
  const auto deadline = Clock::now() + Millis(20000);
  while (Clock::now() < deadline) {
    // The file is opened afresh on each pass because the host replaces it; a stream kept open
    // would go on reading the old one.
    std::ifstream in(answerPath_);
    std::string word;
    int answered = 0;
    if (in >> word >> answered && word == "seq" && answered == sequence) {
      std::string kind;
      while (in >> kind) {
        if (kind == "uart") {
          unsigned base = 0;
          // Base is hexadecimal and the rest decimal: "3f8" is read as 1016. The order of
          // extraction is the format of the record, so the host's writer must change together with
          // it.
          UartState state;
          in >> std::hex >> base >> std::dec >> state.registers.lcr >> state.registers.divisor >>
              state.registers.mcr >> state.writes.lcr >> state.writes.divisor >> state.writes.mcr >>
              state.writes.breaks;
          for (UartState& uart : uarts_) {
            // Only ports already in uarts_ are updated; a record for another base is dropped.
            // writesAtMark is left alone, so a mark outlives later refreshes.
            if (uart.base == base) {
              uart.registers = state.registers;
              uart.writes = state.writes;
            }
          }
        } else if (kind == "adapter") {
          // The adapter record mixes settings and counters in one fixed order, so a new value must
          // go at the same place here and on the host.
          int breakOn = 0;
          in >> adapter_.baud >> adapter_.parity >> adapter_.dataBits >> adapter_.stopBits >>
              adapter_.modemControl >> adapterCounts_.baud >> adapterCounts_.data >>
              adapterCounts_.modemControl >> adapterCounts_.unsupported >> adapter_.flowControl >>
              adapterCounts_.flowControl >> adapter_.xon >> adapter_.xoff >> breakOn >>
              adapterCounts_.breaks;
          adapter_.breakOn = breakOn != 0;
        }
      }
      return true;
    }
    std::this_thread::sleep_for(Millis(10));
  }
  return false;
}

// A missing answer fails the test but does not stop it; the getters then return the values of the
// last successful refresh.
void RegisterTrace::Catch() { EXPECT_TRUE(Refresh()) << "the host did not answer for the trace"; }

// Refreshes first, so that writes made before the mark land in the baseline. The host sends
// running totals: with lcr at 7 here and 9 after a later Catch, UartWritesSinceMark gives 2.
void RegisterTrace::Mark() {
  Catch();
  for (UartState& uart : uarts_) uart.writesAtMark = uart.writes;
  adapterAtMark_ = adapterCounts_;
}

// Reads the stored copy only; call Catch first for current values. An unknown base gives default
// values, not a failure.
UartRegisters RegisterTrace::Uart(uint32_t base) const {
  for (const auto& uart : uarts_) {
    if (uart.base == base) return uart.registers;
  }
  return {};
}

UartWrites RegisterTrace::UartWritesSinceMark(uint32_t base) const {
  for (const auto& uart : uarts_) {
    if (uart.base == base) {
      return {uart.writes.lcr - uart.writesAtMark.lcr, uart.writes.divisor - uart.writesAtMark.divisor,
              uart.writes.mcr - uart.writesAtMark.mcr, uart.writes.breaks - uart.writesAtMark.breaks};
    }
  }
  return {};
}

AdapterRequests RegisterTrace::Adapter() const { return adapter_; }

AdapterCounts RegisterTrace::AdapterSinceMark() const {
  return {adapterCounts_.baud - adapterAtMark_.baud, adapterCounts_.data - adapterAtMark_.data,
          adapterCounts_.modemControl - adapterAtMark_.modemControl,
          adapterCounts_.unsupported - adapterAtMark_.unsupported,
          adapterCounts_.flowControl - adapterAtMark_.flowControl, adapterCounts_.breaks - adapterAtMark_.breaks};
}

// --- the far end ----------------------------------------------------------------

Peer::Peer(const std::string& path, uint32_t rate) {
  // O_NONBLOCK keeps open from waiting for carrier and lets the read loops below end when no data
  // is left. O_NOCTTY keeps the port from becoming the controlling terminal.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // cfmakeraw sets eight data bits without parity but does not touch CSTOPB or CRTSCTS, so an
  // earlier user's settings would otherwise remain.
  tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  cfsetspeed(&tio, SpeedCode(rate));
  tcsetattr(fd_, TCSANOW, &tio);
  // Drops bytes queued before the new settings applied, so that they are not taken for test data.
  tcflush(fd_, TCIOFLUSH);
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

// Success means the kernel accepted every byte, not that the last one has left the line.
void Peer::Send(std::string_view bytes) {
  size_t done = 0;
  const auto deadline = Clock::now() + Millis(10000);
  while (done < bytes.size() && Clock::now() < deadline) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else {
      // The output queue is full or the call was interrupted. The wait is capped at 100 ms so that
      // the overall deadline is checked again.
      pollfd entry{fd_, POLLOUT, 0};
      ::poll(&entry, 1, 100);
    }
  }
  EXPECT_EQ(done, bytes.size()) << "the far end could not send everything";
}

// Returns early once count bytes are in, or with fewer when the limit runs out; a short result is
// the only sign of a timeout.
std::string Peer::Receive(std::size_t count, Millis limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    // Never asks for more than is still missing, so surplus bytes stay queued for the next call.
    // For a count of 5000, a first read of 4096 leaves 904 to ask for.
    const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// The terminator is part of the result; without it, the limit ran out.
std::string Peer::ReceiveUntil(char terminator, Millis limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (got.find(terminator) == std::string::npos) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    // Single-byte reads leave whatever follows the terminator in the queue for the next call.
    if (::read(fd_, &c, 1) == 1) got.push_back(c);
  }
  return got;
}

// Lasts the whole window even when data arrives early, so an empty result shows that the line was
// silent throughout.
std::string Peer::ReceiveFor(Millis window) {
  std::string got;
  const auto deadline = Clock::now() + window;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void Peer::Discard() {
  tcflush(fd_, TCIOFLUSH);
  char buffer[4096];
  // Takes bytes that became readable after the flush, and ends when the non-blocking read finds
  // none.
  while (::read(fd_, buffer, sizeof buffer) > 0) {
  }
}

// Each pass listens for a full quiet period, and the limit is checked only between passes: with
// 200 ms and 1000 ms the call can take almost 1200 ms. Reaching the limit is not reported.
void Peer::DiscardUntilQuiet(Millis quiet, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !ReceiveFor(quiet).empty()) {
  }
}

// --- the driver's own view ----------------------------------------------------

int OpenForQuery(const std::string& path) {
  // The caller owns the descriptor. A failed open gives -1, which the destructor of QueryFd skips.
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

QueryFd::~QueryFd() {
  if (fd >= 0) ::close(fd);
}

int DriverModemBits(int fd) {
  int bits = 0;
  // Compare with -1 before testing single bits, since -1 has all of them set.
  return ::ioctl(fd, TIOCMGET, &bits) == 0 ? bits : -1;
}

// --- host, waits, process -------------------------------------------------------

bool AskHost(std::string_view request) {
  // The file offset in /dev/port is the port number, hence the pwrite below with a fixed offset.
  const int fd = ::open("/dev/port", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // After the first failed byte nothing more is sent, so the host may be left with part of a line.
  // True means only that the bytes went out; Refresh waits for the answer separately.
  bool ok = true;
  std::string line(request);
  line.push_back('\n');
  // One byte at a time: /dev/port writes consecutive bytes to consecutive ports.
  for (char c : line) ok = ok && ::pwrite(fd, &c, 1, 0xe9) == 1;
  ::close(fd);
  return ok;
}

bool WaitUntil(const std::function<bool()>& condition, Millis limit) {
  const auto deadline = Clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the last sleep.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {
int CountEntries(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which readdir also lists.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}
}  // namespace

// Less the descriptor that opendir holds while counting.
int CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }
int CountThreads() { return CountEntries("/proc/self/task"); }

namespace {
// utime + stime of a stat file (fields 14 and 15, after the command's ")"),
// and the command.
double StatCpuSeconds(const std::string& path, std::string* name = nullptr) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t open = text.find('(');
  // The command may itself contain spaces and parentheses, so the last ")" ends it: "12 (a) b) S"
  // yields the name "a) b".
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return -1;
  if (name) *name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text after ") " starts at field 3, the state, hence the first index.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The fields count clock ticks: 150 + 50 at 100 ticks a second make 2.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
}  // namespace


std::map<int, ThreadCpu> ThreadCpuSeconds() {
  std::map<int, ThreadCpu> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ThreadCpu cpu;
    cpu.seconds = StatCpuSeconds(std::string("/proc/self/task/") + entry->d_name + "/stat", &cpu.name);
    threads[std::atoi(entry->d_name)] = cpu;
  }
  ::closedir(dir);
  return threads;
}

// Takes a new snapshot and sums the differences. With thread 10 going from 1.0 to 1.5 s and a new
// thread 11 at 0.2 s, the result is 0.7. Threads that ended meanwhile add nothing.
double CpuSecondsSince(const std::map<int, ThreadCpu>& before, int excluded) {
  double used = 0;
  for (const auto& [tid, now] : ThreadCpuSeconds()) {
    if (tid == excluded) continue;
    const auto was = before.find(tid);
    used += now.seconds - (was == before.end() ? 0 : was->second.seconds);
  }
  return used;
}

std::map<int, uint64_t> ContextSwitches() {
  std::map<int, uint64_t> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    uint64_t switches = 0;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      // Matches both the voluntary and the nonvoluntary line, and the two are added up.
      if (line.find("ctxt_switches:") != std::string::npos) {
        switches += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      }
    }
    threads[std::atoi(entry->d_name)] = switches;
  }
  ::closedir(dir);
  return threads;
}

uint64_t ContextSwitchesSince(const std::map<int, uint64_t>& before, int excluded) {
  uint64_t switches = 0;
  for (const auto& [tid, now] : ContextSwitches()) {
    if (tid == excluded) continue;
    const auto was = before.find(tid);
    const uint64_t then = was == before.end() ? 0 : was->second;
    // The values are unsigned: going from 8 to 5 would otherwise add a number near 2^64. A lower
    // count can occur when a thread ended before its status was read.
    if (now > then) switches += now - then;
  }
  return switches;
}

std::string BusyThreadsSince(const std::map<int, ThreadCpu>& before, double threshold) {
  std::string busy;
  for (const auto& [tid, now] : ThreadCpuSeconds()) {
    const auto was = before.find(tid);
    const double used = now.seconds - (was == before.end() ? 0 : was->second.seconds);
    if (used > threshold) {
      // Where it is: the system call it is in, its number and arguments
      // (poll: 7, the entries, their count, the time limit), or "running".
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
      // Read at the time of this call, so it shows where the thread is now, not where it spent the
      // time. For "running" the arguments stay empty; the first argument is read only to reach the
      // others.
      std::string number, first, second, third;
      in >> number >> first >> second >> third;
      busy += " thread " + std::to_string(tid) + " (" + now.name + "): " + std::to_string(used) +
              " s, in " + number + " " + second + " " + third + ";";
    }
  }
  return busy.empty() ? " no single thread" : busy;
}

uint64_t BytesWritten() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    // wchar counts bytes handed to write calls by the whole process, whether or not they reached a
    // disk, so callers compare two readings.
    if (key == "wchar:") return value;
  }
  return 0;
}

}  // namespace zdrivers
