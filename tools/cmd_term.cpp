// zorvane term PORT: a line terminal on the port.
//
// A reader thread polls ReadSerial and shows what arrives; the main thread
// waits for keys (or input lines) and the stop signals together, so every
// way out — the exit key, end of input, a signal, an error — returns through
// the same path that joins the reader, restores the terminal and closes the
// port.

#include <zorvane.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "commands.h"
#include "escapes.h"
#include "port_session.h"
#include "stop_signals.h"
#include "term_keys.h"
#include "term_log.h"
#include "term_screen.h"

namespace zorvane::tool {

namespace {

constexpr const char* kHelp =
    "usage: zorvane term PORT [BAUD] [options]\n"
    "\n"
    "A line terminal on PORT: each line you type is sent with the chosen line\n"
    "end, and what the device sends is shown as it arrives (line ends as line\n"
    "breaks; other control bytes, and bytes from 0x7F up, as \\xNN).\n"
    "PORT is a device or rfc2217://HOST:PORT or socket://HOST:PORT; BAUD, a\n"
    "number after PORT, is the baud rate (as --baud).\n"
    "\n"
    "Keys:  Enter send the line, Ctrl-] exit (also Ctrl-C, or Ctrl-D on an empty\n"
    "       line), Ctrl-T then: d/D raise/lower DTR, r/R raise/lower RTS,\n"
    "       b set the baud rate, h show the keys.\n"
    "\n"
    "When standard input is not a terminal, each input line is sent in turn, the\n"
    "device's bytes are written unchanged, and the terminal ends after the reply\n"
    "to the last line: a reply counts as ended after --quiet ms without a byte.\n"
    "A line that got no reply within --wait ms is reported on standard error;\n"
    "when standard error is a terminal and standard output is not, it shows\n"
    "which line is being sent.\n"
    "\n"
    "A device that goes away (unplugged) is reported at once; the exit status is\n"
    "then 4.\n"
    "\n"
    "Options:\n"
    "%s"
    "  --eol cr|lf|crlf       the line end sent after each line (default lf)\n"
    "  --hex                  show every byte from the device in hex\n"
    "  --log FILE             append both directions to FILE, one timestamped line\n"
    "                         per chunk ('>' sent, '<' received), with escapes\n"
    "  --wait MS              without a terminal: how long to wait for a reply\n"
    "                         that does not start (default 2000)\n"
    "  --quiet MS             without a terminal: the quiet time after a reply's\n"
    "                         last byte that ends it (default 200)\n"
    "\n"
    "Exit status: 0 ended by the exit key, end of input or a signal (SIGINT,\n"
    "SIGTERM, SIGHUP), 2 wrong usage, 3 the port did not open, 4 other failure\n"
    "(the device went away, the log could not be written, input or output failed).\n";

struct TermOptions {
  std::string port;
  LineFormat format;
  std::string eol = "\n";
  std::string eolName = "LF";
  std::chrono::milliseconds wait{2000};
  std::chrono::milliseconds quiet{200};
  bool hex = false;
  std::string logPath;
};

std::optional<TermOptions> ParseTerm(ArgReader& args) {
  TermOptions options;
  bool havePort = false;
  bool positionalBaud = false;
  while (args.Next()) {
    if (args.IsHelp()) {
      std::printf(kHelp, kLineFormatHelp);
      return std::nullopt;
    }
    if (args.IsPositional() && !havePort) {
      options.port = std::string(args.Arg());
      havePort = true;
    } else if (args.IsPositional() && !positionalBaud &&
               TakePositionalBaud(args.Arg(), options.format)) {
      positionalBaud = true;
    } else if (TakeLineFormatOption(args, options.format)) {
    } else if (args.Is("--eol")) {
      const std::string_view name = args.Value();
      if (name == "cr") {
        options.eol = "\r";
        options.eolName = "CR";
      } else if (name == "lf") {
        options.eol = "\n";
        options.eolName = "LF";
      } else if (name == "crlf") {
        options.eol = "\r\n";
        options.eolName = "CR LF";
      } else {
        throw UsageError("--eol must be cr, lf or crlf, not '" + std::string(name) + "'");
      }
    } else if (args.Is("--wait")) {
      options.wait = std::chrono::milliseconds(ParseNumber(args.Value(), "--wait", 0, 3600000));
    } else if (args.Is("--quiet")) {
      options.quiet = std::chrono::milliseconds(ParseNumber(args.Value(), "--quiet", 1, 60000));
    } else if (args.Is("--hex")) {
      args.NoValue();
      options.hex = true;
    } else if (args.Is("--log")) {
      options.logPath = std::string(args.Value());
      if (options.logPath.empty()) throw UsageError("--log needs a file name");
    } else {
      args.Unexpected();
    }
  }
  if (!havePort) throw UsageError("needs PORT");
  return options;
}

// The controlling terminal in character mode for as long as this lives:
// keys arrive one by one without echo or signals; output processing stays
// on, so "\n" still starts a new line.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool Active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Notices a device that went away. The library gives no event for it, and
// its reads of a hung-up port simply come back empty, as on a quiet line;
// what does change is the device node: unplugging a USB adapter removes
// /dev/ttyUSBn, and a pseudo-terminal's /dev/pts/N goes with its other end.
// So the node is looked at with one stat every 250 ms (cheap, and it needs no
// access to the port the library holds): gone, or now another device, means
// the port this session opened is no more. Network ports have no node and
// are not watched.
class DeviceWatch {
 public:
  explicit DeviceWatch(const std::string& port) : port_(port) {
    struct stat info {};
    active_ = !port.starts_with("rfc2217://") && !port.starts_with("socket://") &&
              ::stat(port.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && event_ >= 0;
    device_ = info.st_rdev;
  }
  ~DeviceWatch() {
    if (event_ >= 0) ::close(event_);
  }
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Called often from one thread: true once, when it finds the device gone.
  bool Check() {
    if (!active_ || gone_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook_ < std::chrono::milliseconds(250)) return false;
    lastLook_ = now;
    struct stat info {};
    if (::stat(port_.c_str(), &info) == 0) {
      if (S_ISCHR(info.st_mode) && info.st_rdev == device_) return false;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return false;  // cannot look (a folder closed to this user): not a sign of loss
    }
    gone_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(event_, &one, sizeof one);
    return true;
  }

  bool Gone() const { return gone_; }
  // Takes the event, so that Fd() is not readable again.
  void Acknowledge() const {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(event_, &count, sizeof count);
  }
  // Readable once the device is gone; -1 when not watching.
  int Fd() const { return active_ ? event_ : -1; }

 private:
  const std::string port_;
  const int event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool active_ = false;
  dev_t device_ = 0;
  std::atomic<bool> gone_{false};
  std::chrono::steady_clock::time_point lastLook_{};
};

std::string GoneMessage(const std::string& port) {
  return "device gone: " + port + " is no longer there (unplugged?)";
}

enum class Step { kGoOn, kStop, kFail, kGone };

struct InputEvent {
  Step step;
  std::string bytes;  // read from standard input; empty at its end
};

// What the session's parts share.
struct Session {
  const TermOptions& options;
  Screen& screen;
  const StopSignals& signals;
  DeviceWatch& watch;
  TermLog& log;
};

// Waits for input, a stop signal or the device's loss.
InputEvent WaitForInput(const Session& session) {
  for (;;) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                     {session.signals.Fd(), POLLIN, 0},
                     {session.watch.Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return {Step::kFail, {}};
    }
    if (fds[1].revents != 0 && session.signals.Wait(0) != 0) return {Step::kStop, {}};
    if (fds[2].revents != 0) {
      session.watch.Acknowledge();
      return {Step::kGone, {}};
    }
    if (fds[0].revents == 0) continue;
    std::array<char, 512> buffer;
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n > 0) return {Step::kGoOn, std::string(buffer.data(), static_cast<std::size_t>(n))};
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input; on a terminal that was hung up, EIO says the same.
    if (n == 0 || errno == EIO) return {Step::kGoOn, {}};
    return {Step::kFail, {}};
  }
}

bool Send(const std::string& line, const Session& session) {
  const std::string bytes = line + session.options.eol;
  if (WriteRS232Buffer(bytes.data(), static_cast<uint32_t>(bytes.size())) == 1) {
    session.log.Sent(bytes);
    return true;
  }
  std::fprintf(stderr, "zorvane term: the port closed; cannot send\n");
  return false;
}

// The line being sent, on standard error when a person watches it there
// while the replies go elsewhere (a file, a pipe): a long input otherwise
// runs for minutes with nothing shown. Drawn over itself with CR.
class Progress {
 public:
  Progress(bool shown, std::optional<std::size_t> total) : shown_(shown), total_(total) {}
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Sending(std::size_t line, std::size_t withoutReply) {
    if (!shown_) return;
    std::string text = "\r[zorvane term: line " + std::to_string(line);
    if (total_) text += " of " + std::to_string(*total_);
    if (withoutReply > 0) text += ", " + std::to_string(withoutReply) + " without reply";
    text += "]\x1b[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  // Before any other line on standard error.
  void Clear() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  const bool shown_;
  const std::optional<std::size_t> total_;
  bool drawn_ = false;
};

// The number of lines left in standard input when it is a regular file
// (a last line without a line end counts), without consuming them.
std::optional<std::size_t> LinesInFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return std::nullopt;
  std::size_t lines = 0;
  char last = '\n';
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    lines += static_cast<std::size_t>(
        std::count(buffer.begin(), buffer.begin() + n, '\n'));
    last = buffer[static_cast<std::size_t>(n) - 1];
    offset += n;
  }
  return lines + (last != '\n' ? 1 : 0);
}

struct LineResult {
  Step step;
  bool replied = false;
};

// Sends a line and waits until its reply has ended: options.quiet after its
// last byte, or options.wait without any.
LineResult SendAndWait(const std::string& line, const Session& session) {
  const uint64_t before = session.screen.Received().bytes;
  if (!Send(line, session)) return {Step::kFail};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (session.signals.Wait(20) != 0) return {Step::kStop};
    const Screen::Activity activity = session.screen.Received();
    const bool replied = activity.bytes > before;
    if (session.watch.Gone()) return {Step::kGone, replied};
    const auto now = std::chrono::steady_clock::now();
    if (replied ? now - activity.last >= session.options.quiet
                : now - start >= session.options.wait) {
      session.screen.EndHexLine();
      return {Step::kGoOn, replied};
    }
  }
}

int ReportGone(const Session& session, Progress& progress) {
  progress.Clear();
  std::fprintf(stderr, "zorvane term: %s\n", GoneMessage(session.options.port).c_str());
  return kExitFailure;
}

int RunLineMode(const Session& session) {
  const bool watched = ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) != 1;
  Progress progress(watched, watched ? LinesInFile(STDIN_FILENO) : std::nullopt);
  std::string pending;
  std::size_t sent = 0;
  std::size_t withoutReply = 0;
  for (;;) {
    const InputEvent input = WaitForInput(session);
    if (input.step == Step::kStop) return kExitOk;
    if (input.step == Step::kGone) return ReportGone(session, progress);
    if (input.step == Step::kFail) {
      progress.Clear();
      std::fprintf(stderr, "zorvane term: cannot read standard input\n");
      return kExitFailure;
    }
    const bool atEnd = input.bytes.empty();
    pending += input.bytes;
    if (atEnd && !pending.empty() && pending.back() != '\n') pending.push_back('\n');
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      progress.Sending(++sent, withoutReply);
      const LineResult result = SendAndWait(line, session);
      if (result.step == Step::kStop) return kExitOk;
      if (result.step == Step::kFail) return kExitFailure;
      if (result.step == Step::kGone) return ReportGone(session, progress);
      if (!result.replied) {
        ++withoutReply;
        progress.Clear();
        std::fprintf(stderr, "zorvane term: no reply to line %zu (\"%s\") within %lld ms\n", sent,
                     ShowEscaped(line).c_str(),
                     static_cast<long long>(session.options.wait.count()));
      }
    }
    if (atEnd) return session.screen.Failed() ? kExitFailure : kExitOk;
  }
}

std::string LineResultText(bool ok, const char* done, const char* what) {
  if (ok) return std::string("[") + done + "]";
  return std::string("[could not ") + what +
         ": the device has no modem lines (a pseudo-terminal has none)]";
}

int RunInteractive(const Session& session) {
  Screen& screen = session.screen;
  TermKeys keys(session.options.format.baudRate);
  uint32_t baudRate = session.options.format.baudRate;
  bool gone = false;
  const std::string goneLine = "[" + GoneMessage(session.options.port) + "; Ctrl-] exits]";
  for (;;) {
    const InputEvent input = WaitForInput(session);
    if (input.step == Step::kFail) {
      std::fprintf(stderr, "zorvane term: cannot read the keyboard\n");
      return kExitFailure;
    }
    if (input.step == Step::kGone) {
      // Shown at once; the terminal stays until the user leaves it.
      if (!gone) screen.Line(goneLine);
      gone = true;
      continue;
    }
    const int exitCode = gone ? kExitFailure : kExitOk;
    if (input.step == Step::kStop || input.bytes.empty()) return exitCode;
    for (const char key : input.bytes) {
      KeyAction action = keys.Feed(key);
      if (gone && action.kind != KeyAction::kNone && action.kind != KeyAction::kExit &&
          action.kind != KeyAction::kHelp) {
        screen.Line(goneLine);
        continue;
      }
      switch (action.kind) {
        case KeyAction::kNone:
          break;
        case KeyAction::kExit:
          return exitCode;
        case KeyAction::kSendLine:
          screen.CommitLine(action.text);
          if (!Send(action.text, session)) return kExitFailure;
          break;
        case KeyAction::kRaiseDtr:
          screen.Line(LineResultText(SetDtr() == 1, "DTR raised", "raise DTR"));
          break;
        case KeyAction::kLowerDtr:
          screen.Line(LineResultText(ClearDtr() == 1, "DTR lowered", "lower DTR"));
          break;
        case KeyAction::kRaiseRts:
          screen.Line(LineResultText(SetRts() == 1, "RTS raised", "raise RTS"));
          break;
        case KeyAction::kLowerRts:
          screen.Line(LineResultText(ClearRts() == 1, "RTS lowered", "lower RTS"));
          break;
        case KeyAction::kSetBaudRate:
          if (UpdateBaudrate(action.baudRate) == 1) {
            baudRate = action.baudRate;
            keys.SetBaudRate(baudRate);
            screen.Line("[baud rate now " + std::to_string(baudRate) + "]");
          } else {
            screen.Line("[the device refused " + std::to_string(action.baudRate) +
                        " baud; still " + std::to_string(baudRate) + "]");
          }
          break;
        case KeyAction::kBadBaudRate:
          screen.Line("[not a baud rate: '" + action.text + "']");
          break;
        case KeyAction::kHelp:
          screen.Line(std::string("[") + TermKeys::kHelpText + "]");
          break;
      }
    }
    screen.SetInputArea(keys.InputArea());
    if (screen.Failed()) return kExitFailure;
  }
}

}  // namespace

int RunTerm(ArgReader& args) {
  const std::optional<TermOptions> parsed = ParseTerm(args);
  if (!parsed) return kExitOk;
  const TermOptions& options = *parsed;

  TermLog log(options.logPath);
  if (!log.Valid()) {
    std::fprintf(stderr, "zorvane term: cannot open the log %s: %s\n", options.logPath.c_str(),
                 std::strerror(errno));
    return kExitFailure;
  }

  const StopSignals signals;
  const PortSession port("term", options.port, options.format);
  if (!port.IsOpen()) return kExitCannotOpen;
  log.Note("opened " + options.port + ", " + Describe(options.format));
  DeviceWatch watch(options.port);

  const bool keysFromTerminal = ::isatty(STDIN_FILENO) == 1;
  const bool toTerminal = ::isatty(STDOUT_FILENO) == 1;
  Screen screen(STDOUT_FILENO, toTerminal, keysFromTerminal && toTerminal, options.hex);
  std::optional<RawTerminal> raw;
  if (keysFromTerminal) {
    raw.emplace(STDIN_FILENO);
    if (!raw->Active()) {
      std::fprintf(stderr, "zorvane term: cannot set up the terminal\n");
      return kExitFailure;
    }
    screen.Line("zorvane term: " + options.port + ", " + Describe(options.format) +
                ", lines end in " + options.eolName + (options.hex ? ", bytes in hex" : "") +
                " | " + TermKeys::kHelpText);
  }

  std::jthread reader([&screen, &watch, &log, &options](std::stop_token stop) {
    std::array<char, 4096> buffer;
    while (!stop.stop_requested()) {
      uint32_t length = 0;
      ReadSerial(buffer.data(), 0, &length);
      if (length > 0) {
        const std::string_view text(buffer.data(), std::min<std::size_t>(length, buffer.size() - 1));
        log.Received(text);
        screen.DeviceText(text);
      }
      if (watch.Check()) log.Note(GoneMessage(options.port));
    }
  });

  const Session session{options, screen, signals, watch, log};
  const int code = keysFromTerminal ? RunInteractive(session) : RunLineMode(session);
  reader.request_stop();
  reader.join();
  screen.Finish();
  log.Note("closed");
  if (log.Failed()) {
    std::fprintf(stderr, "zorvane term: cannot write the log %s; it is not complete\n",
                 options.logPath.c_str());
    return code == kExitOk ? kExitFailure : code;
  }
  return code;
}

}  // namespace zorvane::tool
