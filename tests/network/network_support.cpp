// SPDX-License-Identifier: MIT
#include "network/network_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ztest {
namespace {

// Close-on-exec keeps these descriptors out of the server processes that ChildProcess starts.
int LocalSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Port 0 leaves the choice to the kernel at bind time; BoundPort then tells which port it chose.
sockaddr_in LocalAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A file that cannot be opened gives an empty string, so Log() works even before a server has
// written anything.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The inodes of the sockets listening on `port`, from the kernel's tables.
std::set<unsigned long> ListeningInodes(uint16_t port) {
  std::set<unsigned long> inodes;
  // Both tables are read because an IPv6 listener appears only in tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // The inode is the tenth field: the two queue sizes are joined by a colon into one word, and
      // so are the timer's two values. A row that does not parse is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      // The port is hexadecimal after the last colon: "0100007F:0FA1" gives 0FA1, which is 4001.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

const char* const kSer2net = ZORVANE_SER2NET;
const char* const kPython = ZORVANE_TEST_PYTHON;
const char* const kLoopServerScript = ZORVANE_LOOP_SERVER_SCRIPT;

// Waits until `process` listens on every port, or has exited.
bool WaitListening(ChildProcess& process, const std::vector<uint16_t>& ports) {
  // An exit also ends the wait, so a server that fails at startup does not cost the full 10 s. The
  // Exited() check after the wait turns that case into false.
  return WaitUntil(
      [&] {
        if (process.Exited()) return true;
        for (const uint16_t port : ports) {
          if (!ListensOn(process.Pid(), port)) return false;
        }
        return true;
      },
      Millis(10000)) &&
         !process.Exited();
}

}  // namespace

// The list is shorter than `count` when a socket or bind fails, so callers compare sizes. The
// ports are not reserved after the return, which is why the server classes try again with others.
std::vector<uint16_t> FreeLocalPorts(std::size_t count) {
  // All bound at once, so they differ; closed before anyone uses them.
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = LocalSocket();
    const sockaddr_in address = LocalAddress(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
    ports.push_back(BoundPort(fd));
  }
  for (const int fd : fds) ::close(fd);
  return ports;
}

// Matches the inodes listening on the port against the process's own descriptors, so a port that
// another process listens on does not count.
bool ListensOn(pid_t pid, uint16_t port) {
  const std::set<unsigned long> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // With the error code, a process that is already gone gives an empty iteration and the result
  // false, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    // A target such as "socket:[12345]" leaves "12345]" after the eight-character prefix, and
    // stoul stops at the bracket.
    if (inodes.count(std::stoul(target.substr(8))) != 0) return true;
  }
  return false;
}

// Finds this process's own sockets by their remote port, so a test can reach a connection whose
// descriptor it was never given. True means that at least one IPv4 connection took the new size.
bool ShrinkSendBuffer(uint16_t port, int bytes) {
  std::error_code error;
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails for a socket that is not connected, which leaves listeners out.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    // The call stands before `|| found` so that it still runs for further matches after the first
    // success.
    found = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 || found;
  }
  return found;
}

TempDir::TempDir() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zorvane-net-XXXXXX";
  // mkdtemp replaces the X's in place, so path_ is taken from the pattern only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

// The argument array is built before the fork because allocating is not allowed in the child. A
// failed exec does not throw here: the child ends with 127 and Exited() reports it. Linux ties the
// parent-death signal to the thread that forked, so create the object on a thread that lives as
// long as the child is needed.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Appending keeps the output of earlier attempts when a server is started again with the same
  // log. The originals close at exec, while the dup2 copies on 0, 1 and 2 stay open.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || input < 0) throw std::runtime_error("cannot open the child's files");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls here. The child dies with the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died between the fork and prctl, the death signal would never come; the changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(input, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(input);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() { Kill(); }

// Reaps the child without blocking. Clearing pid_ afterwards matters, since the kernel may give a
// reaped pid to another process and Kill must not signal that one.
bool ChildProcess::Exited() {
  if (pid_ < 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

// Does nothing once the child is reaped, so the destructor may follow an explicit call. SIGKILL
// also ends a stopped child, with no Continue() first.
void ChildProcess::Kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waiting for the end means the child's ports and descriptors are released on return; an
  // interrupted wait is resumed.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ChildProcess::Stop() {
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) {
    // Stopped once the kernel says so, not merely once the signal is sent.
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
    stopped_ = true;
  }
}

void ChildProcess::Continue() {
  if (pid_ > 0 && stopped_) ::kill(pid_, SIGCONT);
  stopped_ = false;
}

// ---------------------------------------------------------------- ser2net

Ser2net::Ser2net(std::vector<Ser2netConnection> connections) : connections_(std::move(connections)) {
  // A failed start does not throw: process_ stays empty, and the tests assert Running() and print
  // Log().
  Start();
}

// The child ends before the members are destroyed, so it is gone when dir_ goes.
Ser2net::~Ser2net() { process_.reset(); }

std::string Ser2net::Url(std::size_t i, const std::string& host) const {
  const std::string& listening = connections_.at(i).host;
  const std::string shown =
      !host.empty() ? host : listening.find(':') != std::string::npos ? "[" + listening + "]" : listening;
  return std::string(connections_.at(i).telnet ? "rfc2217://" : "socket://") + shown + ":" +
         std::to_string(ports_.at(i));
}

std::string Ser2net::Log() const { return "ser2net's output: " + ReadFile(dir_.File("ser2net.log")); }

bool Ser2net::Start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first attempt keeps the ports of an earlier start, so Url() stays the same across
    // Restart(). New ones are picked when the number of connections changed or an attempt failed.
    if (ports_.size() != connections_.size() || attempt > 0) ports_ = FreeLocalPorts(connections_.size());
    if (ports_.size() != connections_.size()) continue;
    std::ofstream yaml(dir_.File("ser2net.yaml"), std::ios::trunc);
    yaml << "%YAML 1.1\n---\n";
    // Each connection gets its own anchor, port0, port1 and so on. One connection at most and no
    // kicking of the old user make ser2net turn a second client away, which the busy-server tests
    // depend on.
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      yaml << "connection: &port" << i << "\n"
           << "  accepter: " << (connections_[i].telnet ? "telnet(rfc2217)," : "") << "tcp,"
           << connections_[i].host << "," << ports_[i] << "\n"
           << "  connector: serialdev," << connections_[i].device << ",9600n81,local\n"
           << "  options:\n"
           << "    chardelay: false\n"
           << "    max-connections: 1\n"
           << "    kickolduser: false\n";
    }
    // Closing flushes the configuration to disk before the child reads it.
    yaml.close();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kSer2net, "-n", "-d", "-u", "-c", dir_.File("ser2net.yaml"), "-P",
                                 dir_.File("ser2net.pid")},
        dir_.File("ser2net.log"));
    if (WaitListening(*process_, ports_)) return true;
    process_.reset();  // a port taken meanwhile: others are picked
  }
  return false;
}

// Tells whether a client's session has got as far as opening the device. The link target is
// compared as text, so `path` must be the device's real path and not a symlink to it.
bool Ser2net::HoldsDevice(const std::string& path) const {
  if (!process_) return false;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(process_->Pid()) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    if (std::filesystem::read_symlink(entry.path(), error).string() == path) return true;
  }
  return false;
}

// Unlike Stop(), this drops the process, so only Restart() brings the server back.
void Ser2net::Kill() { process_.reset(); }

void Ser2net::Stop() {
  if (process_) process_->Stop();
}

void Ser2net::Continue() {
  if (process_) process_->Continue();
}

bool Ser2net::Restart(std::vector<Ser2netConnection> connections) {
  // The old process must be gone first, or its listeners would still occupy the ports that Start()
  // tries to reuse. An empty list keeps the present connections.
  process_.reset();
  if (!connections.empty()) connections_ = std::move(connections);
  return Start();
}

// ---------------------------------------------------------------- the loop server

LoopServer::LoopServer() {
  // Ends at the first server that listens; after five failures process_ stays empty.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    const std::vector<uint16_t> ports = FreeLocalPorts(1);
    if (ports.empty()) continue;
    port_ = ports[0];
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, kLoopServerScript, std::to_string(port_)}, dir_.File("loop.log"));
    if (!WaitListening(*process_, {port_})) process_.reset();
  }
}

std::string LoopServer::Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

std::string LoopServer::Log() const { return "loop server's output: " + ReadFile(dir_.File("loop.log")); }

// ---------------------------------------------------------------- plain sockets

SilentListener::SilentListener() {
  // Nothing here accepts: the kernel completes the handshake from the backlog, so a client
  // connects and then never receives a byte.
  fd_ = LocalSocket();
  const sockaddr_in address = LocalAddress(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 8) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = BoundPort(fd_);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

PlainClient::PlainClient(uint16_t port) {
  fd_ = LocalSocket();
  const sockaddr_in address = LocalAddress(port);
  // A refused connection is only recorded; the tests check Connected().
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Returns whatever has arrived when the peer closes, an error occurs or the limit passes, so a
// caller cannot tell these endings apart.
std::string PlainClient::ReceiveUntilClosed(Millis limit) {
  std::string text;
  const auto end = Clock::now() + limit;
  while (fd_ >= 0) {
    // The limit covers the whole call: with 3000 ms and a first chunk after 1000 ms, the next poll
    // waits at most 2000 ms.
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
    pollfd entry{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

PlainClient::~PlainClient() {
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------- measures

double CpuShareOver(Millis window) {
  const double cpuStart = ProcessCpuSeconds();
  const auto wallStart = Clock::now();
  std::this_thread::sleep_for(window);
  const double cpu = ProcessCpuSeconds() - cpuStart;
  // Divides by the time measured, since a sleep may overrun its window. 0.05 s of processor time
  // in 1 s gives 0.05, the bound in the session-loss test; several busy threads can push the share
  // above 1.
  return cpu / (static_cast<double>(MsSince(wallStart)) / 1000.0);
}

std::string AllByteValues() {
  std::string out;
  // The counter is an int because a single byte could never reach 256 and end the loop. The first
  // character is NUL, so the result must be passed on with its length.
  for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
  return out;
}

}  // namespace ztest
