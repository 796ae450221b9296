// zorvane term PORT: a line terminal on the port.
//
// A reader thread polls ReadSerial and shows what arrives; the main thread
// waits for keys (or input lines) and the stop signals together, so every
// way out — the exit key, end of input, a signal, an error — returns through
// the same path that joins the reader, restores the terminal and closes the
// port.

#include <zorvane.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "commands.h"
#include "port_session.h"
#include "stop_signals.h"
#include "term_keys.h"
#include "term_screen.h"

namespace zorvane::tool {

namespace {

constexpr const char* kHelp =
    "usage: zorvane term PORT [BAUD] [options]\n"
    "\n"
    "A line terminal on PORT: each line you type is sent with the chosen line\n"
    "end, and what the device sends is shown as it arrives (line ends as line\n"
    "breaks, other control bytes as \\xNN).\n"
    "PORT is a device or rfc2217://HOST:PORT or socket://HOST:PORT; BAUD, a\n"
    "number after PORT, is the baud rate (as --baud).\n"
    "\n"
    "Keys:  Enter send the line, Ctrl-] exit (also Ctrl-C, or Ctrl-D on an empty\n"
    "       line), Ctrl-T then: d/D raise/lower DTR, r/R raise/lower RTS,\n"
    "       b set the baud rate, h show the keys.\n"
    "\n"
    "When standard input is not a terminal, each input line is sent in turn, the\n"
    "device's bytes are written unchanged, and the terminal ends after the reply\n"
    "to the last line: a reply counts as ended 200 ms after its last byte.\n"
    "\n"
    "Options:\n"
    "%s"
    "  --eol cr|lf|crlf       the line end sent after each line (default lf)\n"
    "  --wait MS              without a terminal: how long to wait for a reply\n"
    "                         that does not start (default 2000)\n"
    "\n"
    "Exit status: 0 ended by the exit key, end of input or a signal (SIGINT,\n"
    "SIGTERM, SIGHUP), 2 wrong usage, 3 the port did not open, 4 other failure.\n";

constexpr auto kReplyQuiet = std::chrono::milliseconds(200);

struct TermOptions {
  std::string port;
  LineFormat format;
  std::string eol = "\n";
  std::string eolName = "LF";
  std::chrono::milliseconds wait{2000};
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

enum class Step { kGoOn, kStop, kFail };

struct InputEvent {
  Step step;
  std::string bytes;  // read from standard input; empty at its end
};

// Waits for input or a stop signal.
InputEvent WaitForInput(const StopSignals& signals) {
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
    if (::poll(fds, signals.Valid() ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return {Step::kFail, {}};
    }
    if (fds[1].revents != 0 && signals.Wait(0) != 0) return {Step::kStop, {}};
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

bool Send(const std::string& line, const TermOptions& options) {
  const std::string bytes = line + options.eol;
  if (WriteRS232Buffer(bytes.data(), static_cast<uint32_t>(bytes.size())) == 1) return true;
  std::fprintf(stderr, "zorvane term: the port closed; cannot send\n");
  return false;
}

// Sends a line and waits until its reply has ended: 200 ms of quiet after
// some text, or options.wait without any.
Step SendAndWait(const std::string& line, const TermOptions& options, const Screen& screen,
                 const StopSignals& signals) {
  const uint64_t before = screen.Received().bytes;
  if (!Send(line, options)) return Step::kFail;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (signals.Wait(20) != 0) return Step::kStop;
    const Screen::Activity activity = screen.Received();
    const auto now = std::chrono::steady_clock::now();
    if (activity.bytes > before ? now - activity.last >= kReplyQuiet
                                : now - start >= options.wait) {
      return Step::kGoOn;
    }
  }
}

int RunLineMode(const TermOptions& options, const Screen& screen, const StopSignals& signals) {
  std::string pending;
  for (;;) {
    const InputEvent input = WaitForInput(signals);
    if (input.step == Step::kStop) return kExitOk;
    if (input.step == Step::kFail) {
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
      const Step step = SendAndWait(line, options, screen, signals);
      if (step == Step::kStop) return kExitOk;
      if (step == Step::kFail) return kExitFailure;
    }
    if (atEnd) return screen.Failed() ? kExitFailure : kExitOk;
  }
}

std::string LineResult(bool ok, const char* done, const char* what) {
  if (ok) return std::string("[") + done + "]";
  return std::string("[could not ") + what +
         ": the device has no modem lines (a pseudo-terminal has none)]";
}

int RunInteractive(const TermOptions& options, Screen& screen, const StopSignals& signals) {
  TermKeys keys(options.format.baudRate);
  uint32_t baudRate = options.format.baudRate;
  for (;;) {
    const InputEvent input = WaitForInput(signals);
    if (input.step == Step::kFail) {
      std::fprintf(stderr, "zorvane term: cannot read the keyboard\n");
      return kExitFailure;
    }
    if (input.step == Step::kStop || input.bytes.empty()) return kExitOk;
    for (const char key : input.bytes) {
      KeyAction action = keys.Feed(key);
      switch (action.kind) {
        case KeyAction::kNone:
          break;
        case KeyAction::kExit:
          return kExitOk;
        case KeyAction::kSendLine:
          screen.CommitLine(action.text);
          if (!Send(action.text, options)) return kExitFailure;
          break;
        case KeyAction::kRaiseDtr:
          screen.Line(LineResult(SetDtr() == 1, "DTR raised", "raise DTR"));
          break;
        case KeyAction::kLowerDtr:
          screen.Line(LineResult(ClearDtr() == 1, "DTR lowered", "lower DTR"));
          break;
        case KeyAction::kRaiseRts:
          screen.Line(LineResult(SetRts() == 1, "RTS raised", "raise RTS"));
          break;
        case KeyAction::kLowerRts:
          screen.Line(LineResult(ClearRts() == 1, "RTS lowered", "lower RTS"));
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

  const StopSignals signals;
  const PortSession session("term", options.port, options.format);
  if (!session.IsOpen()) return kExitCannotOpen;

  const bool keysFromTerminal = ::isatty(STDIN_FILENO) == 1;
  const bool toTerminal = ::isatty(STDOUT_FILENO) == 1;
  Screen screen(STDOUT_FILENO, toTerminal, keysFromTerminal && toTerminal);
  std::optional<RawTerminal> raw;
  if (keysFromTerminal) {
    raw.emplace(STDIN_FILENO);
    if (!raw->Active()) {
      std::fprintf(stderr, "zorvane term: cannot set up the terminal\n");
      return kExitFailure;
    }
    screen.Line("zorvane term: " + options.port + ", " + Describe(options.format) +
                ", lines end in " + options.eolName + " | " + TermKeys::kHelpText);
  }

  std::jthread reader([&screen](std::stop_token stop) {
    std::array<char, 4096> buffer;
    while (!stop.stop_requested()) {
      uint32_t length = 0;
      ReadSerial(buffer.data(), 0, &length);
      if (length > 0) {
        screen.DeviceText({buffer.data(), std::min<std::size_t>(length, buffer.size() - 1)});
      }
    }
  });

  const int code = keysFromTerminal ? RunInteractive(options, screen, signals)
                                    : RunLineMode(options, screen, signals);
  reader.request_stop();
  reader.join();
  screen.Finish();
  return code;
}

}  // namespace zorvane::tool
