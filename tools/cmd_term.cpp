// SPDX-License-Identifier: MIT
// zorvane term PORT: a line terminal on the port.
//
// A reader thread waits on the port object and shows what arrives; the main thread
// waits for keys (or input lines) and the stop signals together, so every
// way out — the exit key, end of input, a signal, an error — returns through
// the same path that joins the reader, restores the terminal and closes the
// port.

#include <zorvane_port.h>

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
#include <utility>
#include <vector>

#include "commands.h"
#include "escapes.h"
#include "port_session.h"
#include "stop_signals.h"
#include "term_keys.h"
#include "term_log.h"
#include "term_screen.h"

namespace zorvane::tool {

namespace {

// Connects standard input and a serial port through two threads that share one Session. RunTerm
// builds the log, signals, port, screen and raw terminal in that order, starts ReceiveLoop on the
// reader thread and runs either RunInteractive or RunLineMode on the main one. The reader alone
// reads the port and feeds Screen and TermLog; the main thread writes to it. A lost device may be
// noticed by either side and travels through GoneEvent, which wakes the wait for input.
constexpr const char* kHelp =
    "usage: zorvane term PORT [BAUD] [options]\n"
    "\n"
    "A line terminal on PORT: each line you type is sent with the chosen line\n"
    "end, and what the device sends is shown as it arrives (line ends as line\n"
    "breaks; other control bytes, and bytes from 0x7F up, as \\xNN).\n"
    "PORT is a device or rfc2217://HOST:PORT or socket://HOST:PORT; BAUD, a\n"
    "number after PORT, is the baud rate (as --baud).\n"
    "\n"
    "Keys:  Enter send the line, Up/Down the lines sent before, Ctrl-] exit\n"
    "       (also Ctrl-C, or Ctrl-D on an empty line), Ctrl-T then:\n"
    "         d/D raise/lower DTR, r/R raise/lower RTS, s show the modem lines,\n"
    "         k send a break (250 ms), x NN send the byte 0xNN (x 00: NUL),\n"
    "         a Ctrl key: send it (Ctrl-T Ctrl-C sends 0x03; Ctrl-T Ctrl-] exits),\n"
    "         b set the baud rate, h show the keys.\n"
    "       DTR, RTS, break and baud-rate changes are written to the --log too.\n"
    "\n"
    "When standard input is not a terminal, each input line is sent in turn, the\n"
    "device's bytes are written unchanged, and the terminal ends after the reply\n"
    "to the last line: a reply counts as ended after --quiet ms without a byte.\n"
    "A line that got no reply within --wait ms is reported on standard error;\n"
    "when standard error is a terminal and standard output is not, it shows\n"
    "which line is being sent.\n"
    "\n"
    "A device that goes away (unplugged, or its network connection lost) is\n"
    "reported at once; the exit status is then 4.\n"
    "\n"
    "Options:\n"
    "%s"
    "  --eol cr|lf|crlf       the line end sent after each line (default lf)\n"
    "  --hex                  show every byte from the device in hex (41 42 00 0A)\n"
    "  --timestamps           start each line from the device with the local time\n"
    "                         of its first byte: [17:20:01.123]\n"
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

// The command as parsed. eol holds the bytes that are sent and eolName their name in the banner,
// so the two must be changed together.
struct TermOptions {
  std::string port;
  LineFormat format;
  std::string eol = "\n";
  std::string eolName = "LF";
  std::chrono::milliseconds wait{2000};
  std::chrono::milliseconds quiet{200};
  bool hex = false;
  bool timestamps = false;
  std::string logPath;
};

// The first positional argument is the port and one more may be the baud rate. A third, or a
// second that is not a rate, falls through the option tests to Unexpected.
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
      // A limit of 0 is allowed here, while --quiet needs at least 1 ms.
      options.wait = std::chrono::milliseconds(ParseNumber(args.Value(), "--wait", 0, 3600000));
    } else if (args.Is("--quiet")) {
      options.quiet = std::chrono::milliseconds(ParseNumber(args.Value(), "--quiet", 1, 60000));
    } else if (args.Is("--hex")) {
      args.NoValue();
      options.hex = true;
    } else if (args.Is("--timestamps")) {
      args.NoValue();
      options.timestamps = true;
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
    // When this fails, for instance because fd is no terminal, active_ stays false and the
    // destructor changes nothing.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    // With ISIG off, Ctrl-C arrives as the byte 0x03 for TermKeys to judge; with IEXTEN off, keys
    // such as Ctrl-V lose their special meaning.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // IXON off lets Ctrl-S and Ctrl-Q through as keys, and ICRNL off keeps Enter a CR instead of
    // turning it into LF.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    // A read returns as soon as one byte is there and has no timer of its own; the waiting is done
    // in poll.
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

// The loss of the device (unplugged, hung up, its network connection
// closed), as the library reports it to a read or a write: set once from
// any thread, and readable on Fd() so that the wait for keys sees it at once.
class GoneEvent {
 public:
  GoneEvent() = default;
  ~GoneEvent() {
    if (event_ >= 0) ::close(event_);
  }
  GoneEvent(const GoneEvent&) = delete;
  GoneEvent& operator=(const GoneEvent&) = delete;

  // True for the call that found it first.
  bool Set() {
    // The exchange lets a single caller through, however many threads find the loss, so the event
    // is written once.
    if (gone_.exchange(true)) return false;
    // An eventfd takes exactly eight bytes, hence the 64-bit type.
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
  int Fd() const { return event_; }

 private:
  // Non-blocking, so that Acknowledge returns even when there is no event to take.
  const int event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> gone_{false};
};

// How an input wait or a send ended: go on, leave normally after a signal, leave with a failure,
// or deal with the lost device.
enum class Step { kGoOn, kStop, kFail, kGone };

// kGoOn with empty bytes is the end of input; with the other steps the bytes are empty and carry
// no meaning.
struct InputEvent {
  Step step;
  std::string bytes;  // read from standard input; empty at its end
};

// What the session's parts share.
struct Session {
  const TermOptions& options;
  Screen& screen;
  const StopSignals& signals;
  GoneEvent& gone;
  TermLog& log;
  zorvane_handle port;
};

// Waits for input, a stop signal or the device's loss.
InputEvent WaitForInput(const Session& session) {
  for (;;) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                     {session.signals.Fd(), POLLIN, 0},
                     {session.gone.Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      // A signal handler may interrupt poll without any descriptor being ready; that is no
      // failure.
      if (errno == EINTR) continue;
      return {Step::kFail, {}};
    }
    // A readable descriptor alone is not enough: if Wait(0) takes no stop signal, the other
    // descriptors are still looked at.
    if (fds[1].revents != 0 && session.signals.Wait(0) != 0) return {Step::kStop, {}};
    if (fds[2].revents != 0) {
      // The interactive terminal keeps waiting for keys after a loss. Without taking the event,
      // each later poll would return at once and the loop would never get to the keyboard.
      session.gone.Acknowledge();
      return {Step::kGone, {}};
    }
    // Any event bit leads to the read, not just POLLIN, because a hang-up shows its meaning only
    // in what read returns.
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

// A port that cannot take the bytes within this long (flow control holding
// it off) fails the send.
constexpr uint32_t kWriteLimitMs = 5000;

// Writes the bytes unchanged. kGone when the device went away (reported by
// the caller), kFail with the reason on standard error otherwise.
Step SendBytes(const std::string& bytes, const Session& session) {
  uint32_t written = 0;
  const int32_t result =
      zorvane_write(session.port, bytes.data(), static_cast<uint32_t>(bytes.size()), kWriteLimitMs,
                    &written);
  // The bytes that did go out are logged even when the write then failed, so the log shows what
  // the device was given.
  if (written > 0) session.log.Sent(std::string_view(bytes).substr(0, written));
  if (result == ZORVANE_OK) return Step::kGoOn;
  if (result == ZORVANE_E_DEVICE_GONE) {
    // Setting the event here lets the other parts learn of the loss even if the reader has not met
    // it yet.
    session.gone.Set();
    return Step::kGone;
  }
  // Finishes the screen's output before the message is written to standard error.
  session.screen.Finish();
  // The pointer from c_str() belongs to a temporary string that lives until the whole fprintf call
  // ends, so it must not be moved into a variable before the call.
  std::fprintf(stderr, "zorvane term: cannot send: %s\n",
               result == ZORVANE_E_TIMEOUT
                   ? ("the port took " + std::to_string(written) + " of " +
                      std::to_string(bytes.size()) + " bytes within " +
                      std::to_string(kWriteLimitMs) + " ms").c_str()
                   : zorvane_last_error());
  return Step::kFail;
}

// Line and line end go out in one write: "MEAS?" with CR LF is a single call of 7 bytes. An empty
// line sends the line end alone.
Step Send(const std::string& line, const Session& session) {
  return SendBytes(line + session.options.eol, session);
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
    // The escape sequence erases to the end of the row, so a shorter text leaves nothing of a
    // longer one behind.
    text += "]\x1b[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  // Before any other line on standard error.
  void Clear() {
    // Without something drawn no control bytes are written, which keeps a redirected standard
    // error free of them.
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
  // Starts where input stands now, as an earlier program may already have read part of the file.
  off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return std::nullopt;
  std::size_t lines = 0;
  // Starting as a line end makes an empty file count 0 lines.
  char last = '\n';
  std::array<char, 65536> buffer;
  for (;;) {
    // pread leaves the file position alone, so WaitForInput later reads the same bytes from the
    // start of the count.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    lines += static_cast<std::size_t>(
        std::count(buffer.begin(), buffer.begin() + n, '\n'));
    last = buffer[static_cast<std::size_t>(n) - 1];
    offset += n;
  }
  // "a\nb" has one line end and a last byte 'b', so it counts 2; "a\nb\n" also counts 2.
  return lines + (last != '\n' ? 1 : 0);
}

struct LineResult {
  Step step;
  bool replied = false;
};

// Sends a line and waits until its reply has ended: options.quiet after its
// last byte, or options.wait without any.
LineResult SendAndWait(const std::string& line, const Session& session) {
  // Taken before the send: a fast device can answer while the write is still under way, and a
  // count taken afterwards would miss that.
  const uint64_t before = session.screen.Received().bytes;
  if (const Step sent = Send(line, session); sent != Step::kGoOn) return {sent};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // One call does two jobs: it notices a stop signal and paces the loop, which checks the reply
    // about every 20 ms.
    if (session.signals.Wait(20) != 0) return {Step::kStop};
    const Screen::Activity activity = session.screen.Received();
    const bool replied = activity.bytes > before;
    if (session.gone.Gone()) return {Step::kGone, replied};
    const auto now = std::chrono::steady_clock::now();
    // With the defaults, a reply whose last byte comes 120 ms after the send ends at about 320 ms,
    // and a silent device is given up after 2000 ms. Each new byte starts the quiet time again, so
    // a long reply is not cut by --wait.
    if (replied ? now - activity.last >= session.options.quiet
                : now - start >= session.options.wait) {
      session.screen.EndHexLine();
      return {Step::kGoOn, replied};
    }
  }
}

// Clears the progress text first so that the message does not land behind it.
int ReportGone(const Session& session, Progress& progress) {
  progress.Clear();
  std::fprintf(stderr, "zorvane term: %s\n", GoneMessage(session.options.port).c_str());
  return kExitFailure;
}

// Sends the next line only after the reply to the one before has ended. A line without a reply is
// reported and the run goes on with its exit status unchanged, while a failed send or a lost
// device ends it.
int RunLineMode(const Session& session) {
  // With standard output on a terminal too, the replies themselves show the progress, and drawing
  // over them would garble both.
  const bool watched = ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) != 1;
  Progress progress(watched, watched ? LinesInFile(STDIN_FILENO) : std::nullopt);
  // Holds a line whose end has not been read yet; a read returns at most 512 bytes and may stop in
  // the middle of a line.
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
    // Gives a last line without a line end the same path as the others. Nothing pending means
    // nothing is added, so the end of input sends no extra empty line.
    if (atEnd && !pending.empty() && pending.back() != '\n') pending.push_back('\n');
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Input with CR LF line ends would otherwise send its CR in front of the chosen --eol.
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
    // Checked only after the loop above, so the lines completed at the end of input are sent and
    // answered first.
    if (atEnd) return session.screen.Failed() ? kExitFailure : kExitOk;
  }
}

// The output lines as this session set them (both start raised).
struct OutputLines {
  bool dtr = true;
  bool rts = true;
};

// The result of a control command on the port, as a status line; logged.
std::string ControlResult(int32_t result, const std::string& done, const std::string& what,
                          const Session& session) {
  if (result == ZORVANE_OK) {
    session.log.Note(done);
    return "[" + done + "]";
  }
  // The status line returned here tells of the failed command; the event then makes the next wait
  // for input announce the loss.
  if (result == ZORVANE_E_DEVICE_GONE) session.gone.Set();
  const std::string why = result == ZORVANE_E_NOT_SUPPORTED
                              ? "the device has no modem lines (a pseudo-terminal has none)"
                              : std::string(zorvane_last_error());
  session.log.Note("could not " + what + ": " + why);
  return "[could not " + what + ": " + why + "]";
}

std::string SetLine(bool dtr, bool level, OutputLines& lines, const Session& session) {
  const char* name = dtr ? "DTR" : "RTS";
  const int32_t result =
      dtr ? zorvane_set_dtr(session.port, level ? 1 : 0)
          : zorvane_set_rts(session.port, level ? 1 : 0);
  // Changed only on success, so the status shows the level the port last accepted.
  if (result == ZORVANE_OK) (dtr ? lines.dtr : lines.rts) = level;
  return ControlResult(result, std::string(name) + (level ? " raised" : " lowered"),
                       std::string(level ? "raise " : "lower ") + name, session);
}

// "[in: CTS on, DSR off, RI off, DCD on | out: DTR on, RTS on | 9600 baud, 8N1]"
std::string LineStatus(const OutputLines& lines, const Session& session) {
  uint32_t in = 0;
  const int32_t result = zorvane_modem_lines(session.port, &in);
  std::string text = "[in: ";
  if (result == ZORVANE_OK) {
    // DCD has to stay last, because the loop below leaves out the comma after it.
    const std::pair<uint32_t, const char*> names[] = {{ZORVANE_LINE_CTS, "CTS"},
                                                      {ZORVANE_LINE_DSR, "DSR"},
                                                      {ZORVANE_LINE_RI, "RI"},
                                                      {ZORVANE_LINE_DCD, "DCD"}};
    for (const auto& [bit, name] : names) {
      text += std::string(name) + ((in & bit) != 0 ? " on" : " off") +
              (bit != ZORVANE_LINE_DCD ? ", " : "");
    }
  } else {
    // The text is still completed after an error: the output levels are known from this session
    // without asking the port.
    if (result == ZORVANE_E_DEVICE_GONE) session.gone.Set();
    text += result == ZORVANE_E_NOT_SUPPORTED ? "none (the device has no modem lines)"
                                              : std::string("unknown: ") + zorvane_last_error();
  }
  text += std::string(" | out: DTR ") + (lines.dtr ? "on" : "off") + ", RTS " +
          (lines.rts ? "on" : "off");
  zorvane_format format{};
  // If the format cannot be read, its part is left out instead of showing the values given at the
  // start.
  if (zorvane_get_format(session.port, &format) == ZORVANE_OK) {
    LineFormat shown;
    shown.baudRate = format.baud_rate;
    shown.dataBits = format.data_bits;
    shown.parity = format.parity;
    shown.stopBits = format.stop_bits;
    text += " | " + Describe(shown);
  }
  return text + "]";
}

constexpr uint32_t kBreakMs = 250;

// Handles each key of a read in turn, then redraws the input area once for the whole batch. Losing
// the device does not end the loop; leaving afterwards returns a failure.
int RunInteractive(const Session& session) {
  Screen& screen = session.screen;
  TermKeys keys(session.options.format.baudRate);
  // The rate last known to be in force, named when a change is refused.
  uint32_t baudRate = session.options.format.baudRate;
  OutputLines lines;
  // The loss can show up through the wait or through a failed send; this keeps the second of them
  // from repeating the line.
  bool goneShown = false;
  const std::string goneLine = "[" + GoneMessage(session.options.port) + "; Ctrl-] exits]";
  for (;;) {
    const InputEvent input = WaitForInput(session);
    if (input.step == Step::kFail) {
      screen.Finish();
      std::fprintf(stderr, "zorvane term: cannot read the keyboard\n");
      return kExitFailure;
    }
    // Asked for whatever woke the wait, since the reader may have set it while a key or signal was
    // taken first.
    const bool gone = session.gone.Gone();
    if (gone && !goneShown) {
      // Shown at once; the terminal stays until the user leaves it.
      screen.Line(goneLine);
      goneShown = true;
    }
    const int exitCode = gone ? kExitFailure : kExitOk;
    if (input.step == Step::kGone) continue;
    // An empty read is the end of the keyboard input, for example after the terminal was hung up,
    // and counts as leaving.
    if (input.step == Step::kStop || input.bytes.empty()) return exitCode;
    for (const char key : input.bytes) {
      KeyAction action = keys.Feed(key);
      // After the loss only leaving, help and plain editing still work; the other actions need the
      // port and get the reminder instead.
      if (session.gone.Gone() && action.kind != KeyAction::kNone &&
          action.kind != KeyAction::kExit && action.kind != KeyAction::kHelp) {
        screen.Line(goneLine);
        continue;
      }
      Step step = Step::kGoOn;
      switch (action.kind) {
        case KeyAction::kNone:
          break;
        case KeyAction::kExit:
          return session.gone.Gone() ? kExitFailure : kExitOk;
        case KeyAction::kSendLine:
          // Shown before it is sent, because the reader thread may print the answer while Send is
          // still running.
          screen.CommitLine(action.text);
          step = Send(action.text, session);
          break;
        case KeyAction::kSendByte:
          // Sends the byte without a line end, unlike a typed line.
          step = SendBytes(action.text, session);
          if (step == Step::kGoOn) screen.Line("[sent " + ShowEscaped(action.text) + "]");
          break;
        case KeyAction::kRaiseDtr:
        case KeyAction::kLowerDtr:
          screen.Line(SetLine(true, action.kind == KeyAction::kRaiseDtr, lines, session));
          break;
        case KeyAction::kRaiseRts:
        case KeyAction::kLowerRts:
          screen.Line(SetLine(false, action.kind == KeyAction::kRaiseRts, lines, session));
          break;
        case KeyAction::kStatus:
          screen.Line(LineStatus(lines, session));
          break;
        case KeyAction::kBreak:
          screen.Line(ControlResult(zorvane_send_break(session.port, kBreakMs),
                                    "break sent (" + std::to_string(kBreakMs) + " ms)",
                                    "send a break", session));
          break;
        case KeyAction::kSetBaudRate: {
          zorvane_format format{};
          // Reads the current format and changes only the rate, so data bits, parity and stop bits
          // stay as they are.
          int32_t result = zorvane_get_format(session.port, &format);
          if (result == ZORVANE_OK) {
            format.baud_rate = action.baudRate;
            result = zorvane_set_format(session.port, &format);
          }
          if (result == ZORVANE_OK) {
            baudRate = action.baudRate;
            // TermKeys keeps its own copy of the rate, which must follow the port's.
            keys.SetBaudRate(baudRate);
          }
          const std::string text = ControlResult(
              result, "baud rate now " + std::to_string(action.baudRate),
              "set " + std::to_string(action.baudRate) + " baud", session);
          // On failure the closing bracket is cut off and put back after the addition: from 9600,
          // a refused change ends in "; still 9600]".
          screen.Line(result == ZORVANE_OK
                          ? text
                          : text.substr(0, text.size() - 1) + "; still " +
                                std::to_string(baudRate) + "]");
          break;
        }
        case KeyAction::kBadBaudRate:
          screen.Line("[not a baud rate: '" + action.text + "']");
          break;
        case KeyAction::kHelp:
          screen.Line(std::string("[") + TermKeys::kHelpText + "]");
          break;
      }
      if (step == Step::kFail) return kExitFailure;
      // The event set by SendBytes still wakes the next wait, where goneShown keeps the line from
      // appearing twice.
      if (step == Step::kGone && !goneShown) {
        screen.Line(goneLine);
        goneShown = true;
      }
    }
    screen.SetInputArea(keys.InputArea());
    if (screen.Failed()) return kExitFailure;
  }
}

// Moves what arrives into the screen and the log until stopped or the device
// is gone.
void ReceiveLoop(std::stop_token stop, const Session& session) {
  std::vector<char> buffer(65536);
  const zorvane_handle ports[] = {session.port};
  while (!stop.stop_requested()) {
    uint8_t ready = 0;
    // The limit of 100 ms bounds how long a stop request can go unnoticed. An error other than the
    // time-out is not judged here: the read below meets it and gives the result that counts.
    const int32_t waited = zorvane_wait_any(ports, 1, 100, &ready);
    if (waited == ZORVANE_E_TIMEOUT) continue;
    uint32_t count = 0;
    // A time limit of 0 takes what is there without waiting, so a short answer is shown without a
    // full buffer.
    const int32_t result = zorvane_read(session.port, buffer.data(),
                                        static_cast<uint32_t>(buffer.size()), 0, 0, &count);
    // Handled before the result, so that the last bytes of a device that then went away still
    // reach the log and the screen.
    if (count > 0) {
      const std::string_view bytes(buffer.data(), count);
      session.log.Received(bytes);
      session.screen.DeviceText(bytes);
    }
    if (result == ZORVANE_OK || result == ZORVANE_E_TIMEOUT) continue;
    if (result == ZORVANE_E_DEVICE_GONE) {
      // Fetched first, before other calls could replace the library's error text.
      const std::string reason = zorvane_last_error();
      session.log.Note(GoneMessage(session.options.port) + (reason.empty() ? "" : ": " + reason));
      // Set after the note, so the log already holds the reason when the main thread wakes.
      session.gone.Set();
    }
    return;  // gone, or closed
  }
}

}  // namespace

// The order of the locals matters, as they go in reverse: the port, screen and raw terminal are
// declared before the reader thread that uses them or runs beside them.
int RunTerm(ArgReader& args) {
  const std::optional<TermOptions> parsed = ParseTerm(args);
  if (!parsed) return kExitOk;
  const TermOptions& options = *parsed;

  // Opened before the port, so a log path that does not work is reported without touching the
  // device.
  TermLog log(options.logPath);
  if (!log.Valid()) {
    std::fprintf(stderr, "zorvane term: cannot open the log %s: %s\n", options.logPath.c_str(),
                 std::strerror(errno));
    return kExitFailure;
  }

  // Set up before the reader thread starts, so that the thread inherits the blocked signals and
  // they reach the main thread's wait.
  const StopSignals signals;
  const PortSession port("term", options.port, options.format);
  if (!port.IsOpen()) return kExitCannotOpen;
  log.Note("opened " + options.port + ", " + Describe(options.format));
  GoneEvent gone;

  const bool keysFromTerminal = ::isatty(STDIN_FILENO) == 1;
  const bool toTerminal = ::isatty(STDOUT_FILENO) == 1;
  Screen screen(STDOUT_FILENO, toTerminal, keysFromTerminal && toTerminal, options.hex,
                options.timestamps);
  // Stays empty when input is a file or pipe. Otherwise it lives to the end of the function, so
  // each return below restores the terminal.
  std::optional<RawTerminal> raw;
  if (keysFromTerminal) {
    raw.emplace(STDIN_FILENO);
    if (!raw->Active()) {
      std::fprintf(stderr, "zorvane term: cannot set up the terminal\n");
      return kExitFailure;
    }
    screen.Line("zorvane term: " + options.port + ", " + Describe(options.format) +
                ", lines end in " + options.eolName + (options.hex ? ", bytes in hex" : "") +
                " | Ctrl-] exit | Ctrl-T h the keys");
  }

  const Session session{options, screen, signals, gone, log, port.Handle()};
  std::jthread reader([&session](std::stop_token stop) { ReceiveLoop(stop, session); });

  const int code = keysFromTerminal ? RunInteractive(session) : RunLineMode(session);
  // Stopped and joined by hand, not left to the destructor, so that no more device bytes arrive
  // behind the screen's end or the note "closed".
  reader.request_stop();
  reader.join();
  screen.Finish();
  log.Note("closed");
  // Asked after the last note, so a failure to write that one counts too. It turns success into a
  // failure but leaves another exit code as it is.
  if (log.Failed()) {
    std::fprintf(stderr, "zorvane term: cannot write the log %s; it is not complete\n",
                 options.logPath.c_str());
    return code == kExitOk ? kExitFailure : code;
  }
  return code;
}

}  // namespace zorvane::tool
