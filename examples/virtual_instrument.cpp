// SPDX-License-Identifier: MIT
#include "virtual_instrument.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace zorvane::examples {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A command line keeps at most this many characters, so noise without line
// ends cannot grow memory without bound.
constexpr std::size_t kMaxCommandLength = 4096;

// Frame mode: appends `c` to `frame` (its length byte first); true once the
// frame is whole.
bool AddToFrame(std::string& frame, char c) {
  frame.push_back(c);
  return frame.size() == 1u + static_cast<unsigned char>(frame.front());
}

}  // namespace

VirtualInstrument::Fd& VirtualInstrument::Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Fd old(release());
    fd_ = other.release();
  }
  return *this;
}

VirtualInstrument::Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int VirtualInstrument::Fd::release() noexcept { return std::exchange(fd_, -1); }

VirtualInstrument::VirtualInstrument() : VirtualInstrument(Options{}) {}

VirtualInstrument::VirtualInstrument(Options options) : options_(options) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ThrowErrno("openpty");
  master_ = Fd(master);
  slave_ = Fd(slave);
  for (int fd : {master, slave}) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) ThrowErrno("tcgetattr");
    ::cfmakeraw(&mode);
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) ThrowErrno("tcsetattr");
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) ThrowErrno("fcntl(FD_CLOEXEC)");
  }
  // The master writes without blocking, so a host that stops reading cannot
  // hold the thread past a stop request.
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    ThrowErrno("fcntl(O_NONBLOCK)");
  }

  char path[256];
  if (const int error = ::ttyname_r(slave, path, sizeof path); error != 0) {
    throw std::system_error(error, std::generic_category(), "ttyname_r");
  }
  slavePath_ = path;

  stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_.get() < 0) ThrowErrno("eventfd");

  thread_ = std::thread(&VirtualInstrument::Run, this);
}

VirtualInstrument::~VirtualInstrument() {
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflow; the join below
  // relies on it.
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::string VirtualInstrument::Answer(std::string_view command) {
  if (command == "*IDN?") return std::string(kIdentification);
  if (command == "MEAS?") return std::string(kMeasurement);
  if (command == kFrameModeCommand) return std::string(kFrameModeAnswer);
  if (command.starts_with("ECHO ")) return std::string(command.substr(5));
  return std::string(kUnknownCommand);
}

bool VirtualInstrument::StopRequested(std::chrono::milliseconds timeout) const {
  pollfd stop{stop_.get(), POLLIN, 0};
  return ::poll(&stop, 1, static_cast<int>(timeout.count())) > 0;
}

bool VirtualInstrument::WriteAll(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
  }
  return true;
}

void VirtualInstrument::Run() {
  std::string line;
  std::string frame;  // in frame mode: the frame coming in
  bool frameMode = false;
  char chunk[512];
  for (;;) {
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      // Hang-up or error with nothing to read: should not happen while our
      // own slave is open, but must not turn into a busy loop.
      if (StopRequested(std::chrono::milliseconds(50))) return;
      continue;
    }
    const ssize_t n = ::read(master_.get(), chunk, sizeof chunk);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      if (StopRequested(std::chrono::milliseconds(50))) return;
    }
    if (n <= 0) continue;

    for (const char c : std::string_view(chunk, static_cast<std::size_t>(n))) {
      if (frameMode) {
        if (!AddToFrame(frame, c)) continue;
        if (options_.replyDelay.count() > 0 && StopRequested(options_.replyDelay)) return;
        if (!WriteAll(frame)) return;
        frameMode = frame.size() > 1;  // the empty frame ends frame mode
        frame.clear();
        continue;
      }
      if (c != '\n') {
        if (line.size() < kMaxCommandLength) line.push_back(c);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) {
        if (options_.replyDelay.count() > 0 && StopRequested(options_.replyDelay)) return;
        if (!WriteAll(Answer(line) + "\n")) return;
        frameMode = line == kFrameModeCommand;
      }
      line.clear();
    }
  }
}

}  // namespace zorvane::examples
