// SPDX-License-Identifier: MIT
// The benchmark's device: the master end of a pseudo-terminal pair, serving
// one contender after another on the slave end (protocol.h).
//
// It prints the slave's path on standard output, then serves until standard
// input ends. A line "reset" on standard input ends any stream, drops every
// byte still queued in either direction and is answered "ok", so each
// contender starts on a clean line. The device keeps a slave descriptor of
// its own open, so the master never reports hang-up between contenders.
//
// `zorvane_bench_device N` serves N pseudo-terminals, each on a thread of its
// own, so one busy port never holds another up; it prints their paths on one
// line, separated by commas, and a reset resets them all.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  bool active = false;
  bool random = false;  // RandomBlock's bytes, not StreamLine's
  uint64_t seed = 0;
  uint64_t total = 0;
  uint64_t queued = 0;  // bytes of the stream handed to the output queue
  uint64_t rate = 0;    // bytes per second; 0: unpaced
  Clock::time_point start;
  double lineTime = 0;  // when the line has sent what was queued, from start
};

class Device {
 public:
  bool Create() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    char name[128] = {};
    if (ptsname_r(master_, name, sizeof name) != 0) return false;
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return false;
    termios raw{};
    if (tcgetattr(slave_, &raw) != 0) return false;
    cfmakeraw(&raw);
    if (tcsetattr(slave_, TCSANOW, &raw) != 0) return false;
    return fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) == 0;
  }

  const std::string& SlavePath() const { return slavePath_; }

  // Serves until `control` ends; answers each reset read there with "ok"
  // on `answer`.
  int Run(int control = STDIN_FILENO, int answer = STDOUT_FILENO) {
    answer_ = answer;
    std::string controlText;
    for (;;) {
      RefillFromStream();
      pollfd fds[2] = {{control, POLLIN, 0},
                       {master_, static_cast<short>(POLLIN | (Pending() ? POLLOUT : 0)), 0}};
      timespec timeout{};
      const timespec* limit = NextDue(timeout);
      if (ppoll(fds, 2, limit, nullptr) < 0) {
        if (errno == EINTR) continue;
        std::perror("device: ppoll");
        return 1;
      }
      if (fds[0].revents != 0) {
        char buffer[256];
        const ssize_t n = ::read(control, buffer, sizeof buffer);
        if (n <= 0) return 0;
        controlText.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = controlText.find('\n')) != std::string::npos;) {
          const std::string line = controlText.substr(0, end);
          controlText.erase(0, end + 1);
          if (line == "reset") Reset();
        }
      }
      if ((fds[1].revents & POLLIN) != 0) ReadCommands();
      if ((fds[1].revents & POLLOUT) != 0 || Pending()) Flush();
    }
  }

 private:
  bool Pending() const { return sent_ < out_.size(); }

  void Reset() {
    stream_ = Stream{};
    out_.clear();
    sent_ = 0;
    input_.clear();
    tcflush(slave_, TCIOFLUSH);
    tcflush(master_, TCIOFLUSH);
    const char ok[] = "ok\n";
    for (size_t done = 0; done < sizeof ok - 1;) {
      const ssize_t n = ::write(answer_, ok + done, sizeof ok - 1 - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  void ReadCommands() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      input_.append(buffer, static_cast<size_t>(n));
    }
    for (size_t end; (end = input_.find('\n')) != std::string::npos;) {
      const std::string line = input_.substr(0, end + 1);
      input_.erase(0, end + 1);
      Answer(line);
    }
    // A line never ends: keep the tail bounded.
    if (input_.size() > 65536) input_.clear();
  }

  void Answer(const std::string& line) {
    if (line.empty()) return;
    switch (line[0]) {
      case 'E':
        out_ += line;
        break;
      case 'L':
        out_ += zbench::LongReply(static_cast<uint32_t>(std::strtoul(line.c_str() + 1, nullptr, 10)));
        break;
      case 'S': {
        char* rest = nullptr;
        stream_ = Stream{};
        stream_.total = std::strtoull(line.c_str() + 1, &rest, 10);
        stream_.rate = (rest != nullptr && *rest == ',') ? std::strtoull(rest + 1, nullptr, 10) : 0;
        stream_.start = Clock::now();
        stream_.active = stream_.total > 0;
        break;
      }
      case 'R': {
        char* rest = nullptr;
        stream_ = Stream{};
        stream_.random = true;
        stream_.total = std::strtoull(line.c_str() + 1, &rest, 10);
        stream_.seed = (rest != nullptr && *rest == ',') ? std::strtoull(rest + 1, nullptr, 10) : 0;
        stream_.start = Clock::now();
        stream_.active = stream_.total > 0;
        break;
      }
      default:
        break;
    }
  }

  // Bytes of the stream that are due by now. A paced stream behaves like a
  // serial line: it never sends faster than its rate, so time the device
  // lost (not scheduled) is lost to the line too, except for a few lines of
  // slack; a burst above the line's rate would measure the device, not the
  // reader.
  uint64_t Due() {
    if (stream_.rate == 0) return stream_.total;
    const double now = Seconds();
    const double slack = 4.0 * static_cast<double>(zbench::kStreamLineSize) / static_cast<double>(stream_.rate);
    if (stream_.lineTime < now - slack) stream_.lineTime = now - slack;
    const double ahead = (now - stream_.lineTime) * static_cast<double>(stream_.rate);
    return std::min<uint64_t>(stream_.total, stream_.queued + static_cast<uint64_t>(ahead));
  }

  double Seconds() const { return std::chrono::duration<double>(Clock::now() - stream_.start).count(); }

  void RefillFromStream() {
    if (!stream_.active) return;
    if (sent_ == out_.size()) {
      out_.clear();
      sent_ = 0;
    }
    // Whole lines, at most 64 KiB queued at a time.
    const uint64_t due = Due();
    char line[zbench::kStreamLineSize];
    while (stream_.queued < due && out_.size() - sent_ < 65536) {
      const uint64_t seq = stream_.queued / zbench::kStreamLineSize;
      if (stream_.random) {
        zbench::RandomBlock(stream_.seed, seq, line);
      } else {
        zbench::StreamLine(seq, line);
      }
      const uint64_t take = std::min<uint64_t>(zbench::kStreamLineSize, stream_.total - stream_.queued);
      out_.append(line, take);
      stream_.queued += take;
      if (stream_.rate != 0) stream_.lineTime += static_cast<double>(take) / static_cast<double>(stream_.rate);
    }
    if (stream_.queued >= stream_.total) stream_.active = false;
  }

  // With a paced stream that has sent all that is due, the time until the
  // next line is: a wait of at least 50 us, so bursts stay a few lines long.
  const timespec* NextDue(timespec& timeout) const {
    if (!stream_.active || stream_.rate == 0 || Pending()) return nullptr;
    const double next = stream_.lineTime + static_cast<double>(zbench::kStreamLineSize) /
                                               static_cast<double>(stream_.rate);
    const double wait = std::max(next - Seconds(), 50e-6);
    timeout.tv_sec = static_cast<time_t>(wait);
    timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
    return &timeout;
  }

  void Flush() {
    while (sent_ < out_.size()) {
      const ssize_t n = ::write(master_, out_.data() + sent_, out_.size() - sent_);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
      } else {
        break;  // full (EAGAIN) or failing: poll says when to go on
      }
    }
    if (sent_ == out_.size()) {
      out_.clear();
      sent_ = 0;
    }
  }

  int answer_ = STDOUT_FILENO;
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string input_;
  std::string out_;
  size_t sent_ = 0;
  Stream stream_;
};

// One device of several: its own thread, its control and answer pipes.
// Destroyed, it closes the control pipe's writing end, which ends the
// device's thread, and joins that thread: no return from ServeMany leaves a
// thread joinable (std::terminate) or running.
struct Served {
  Served() = default;
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    if (control[1] >= 0) ::close(control[1]);
    if (thread.joinable()) thread.join();
  }

  Device device;
  int control[2] = {-1, -1};  // the main thread writes, the device reads
  int answer[2] = {-1, -1};   // the device writes, the main thread reads
  std::thread thread;
};

bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

int ServeMany(int count) {
  std::vector<Served> devices(static_cast<size_t>(count));
  std::string paths;
  for (Served& served : devices) {
    if (!served.device.Create() || pipe2(served.control, O_CLOEXEC) != 0 || pipe2(served.answer, O_CLOEXEC) != 0) {
      std::perror("device: cannot create the pseudo-terminals");
      return 1;
    }
    paths += (paths.empty() ? "" : ",") + served.device.SlavePath();
  }
  for (Served& served : devices) {
    // A device that ends early closes its answer pipe, so the wait for its
    // answer ends too.
    served.thread = std::thread([&served] {
      served.device.Run(served.control[0], served.answer[1]);
      ::close(std::exchange(served.answer[1], -1));
    });
  }
  std::printf("%s\n", paths.c_str());
  std::fflush(stdout);
  std::string line;
  while (ReadLine(STDIN_FILENO, line)) {
    if (line != "reset") continue;
    for (Served& served : devices) {
      if (::write(served.control[1], "reset\n", 6) != 6) return 1;
    }
    for (Served& served : devices) {
      std::string ok;
      if (!ReadLine(served.answer[0], ok) || ok != "ok") return 1;
    }
    std::fputs("ok\n", stdout);
    std::fflush(stdout);
  }
  return 0;  // each Served, destroyed, ends its device's thread
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const int count = std::atoi(argv[1]);
    if (count < 1 || count > 256) {
      std::fputs("usage: zorvane_bench_device [COUNT]\n", stderr);
      return 2;
    }
    return ServeMany(count);
  }
  Device device;
  if (!device.Create()) {
    std::perror("device: cannot create the pseudo-terminal");
    return 1;
  }
  std::printf("%s\n", device.SlavePath().c_str());
  std::fflush(stdout);
  return device.Run();
}
