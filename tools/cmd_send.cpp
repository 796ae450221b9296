// SPDX-License-Identifier: MIT
// zorvane send PORT TEXT: one command, one reply.

#include <zorvane_port.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "escapes.h"
#include "interrupt.h"
#include "port_session.h"

namespace zorvane::tool {

namespace {

// Opens a port, writes one decoded TEXT and prints what comes back before one shared deadline.
// ParseSend turns the arguments into SendOptions, and RunSend opens the session, drops stale
// input, writes, and lets ReadReply collect bytes until Complete accepts them or the time is up.
// The chosen Ending decides what is read, when the reply is whole and how a time-out is worded.
// CloseOnInterrupt guards the handle during the transfer, so each failure path asks it first
// whether the user interrupted.
constexpr const char* kHelp =
    "usage: zorvane send PORT [BAUD] TEXT [options]\n"
    "\n"
    "Sends TEXT to the device on PORT and prints the reply.\n"
    "PORT is a device (/dev/ttyUSB0, COM3) or a network port: rfc2217://HOST:PORT\n"
    "(a telnet server with serial-port control, such as ser2net) or\n"
    "socket://HOST:PORT (raw TCP). BAUD, a number between PORT and TEXT, is the\n"
    "baud rate: with three arguments the middle one is BAUD, with two the second\n"
    "is always TEXT (zorvane send /dev/ttyUSB0 9600 '*IDN?\\n').\n"
    "TEXT is sent as given, with these escapes: \\r \\n \\t \\\\ \\0 \\xNN. Most devices\n"
    "answer only after a line end:  zorvane send /dev/ttyUSB0 '*IDN?\\n'\n"
    "\n"
    "Line format:\n"
    "%s"
    "\n"
    "The reply (by default it ends with \\n; CHAR takes the same escapes as TEXT):\n"
    "  --until CHAR           the reply ends with CHAR\n"
    "  --both CHAR            ... and holds CHAR too: waits for both\n"
    "  --either CHAR          ... or holds CHAR instead; returns early only once\n"
    "                         both came, otherwise at the end of the time-out\n"
    "  --count N              the reply is N bytes (1 to 16777216), whatever they are\n"
    "  --timeout MS           wait at most MS milliseconds (default 2000, up to 65535)\n"
    "  --hex                  print every byte of the reply in hex (41 42 00 0A);\n"
    "                         otherwise the reply's bytes are printed unchanged,\n"
    "                         without its final line end\n"
    "\n"
    "Exit status: 0 reply printed, 1 no reply before the time-out, 2 wrong usage,\n"
    "3 the port did not open, 4 the device went away (unplugged, connection lost),\n"
    "the read failed or was interrupted.\n";

// What makes a reply whole. Each value needs its own case in Complete and NoReplyMessage, and
// ReadReply picks its library call by it.
enum class Ending { kTerminator, kBoth, kEither, kCount };

// The command as parsed. The strings are owned copies, so nothing here depends on the argument
// reader afterwards.
struct SendOptions {
  std::string port;
  std::string text;
  LineFormat format;
  Ending ending = Ending::kTerminator;
  char until = '\n';
  // Has a meaning only with kBoth and kEither.
  char second = '\0';
  // At least 1 with kCount; otherwise it stays 0 and is not used for the ending.
  uint32_t count = 0;
  // Sixteen bits hold exactly the range 0 to 65535 that --timeout accepts, so the cast after
  // parsing loses nothing.
  uint16_t timeoutMs = 2000;
  bool hex = false;
};

// Returns nullopt after printing the help.
std::optional<SendOptions> ParseSend(ArgReader& args) {
  SendOptions options;
  bool untilGiven = false;
  bool endingGiven = false;
  std::vector<std::string_view> positional;
  // Refuses a second ending, even the same option twice, so a later one cannot silently replace
  // the first.
  auto setEnding = [&](Ending ending) {
    if (endingGiven) throw UsageError("--both, --either and --count exclude each other");
    endingGiven = true;
    options.ending = ending;
  };
  while (args.Next()) {
    if (args.IsHelp()) {
      // The help text is itself the printf format, with one %s for the line format options; a
      // literal percent sign in it would have to be doubled.
      std::printf(kHelp, kLineFormatHelp);
      return std::nullopt;
    }
    // The order matters: positional arguments first, then the shared line format options, whose
    // branch is empty because the call itself stores them in options.format.
    if (args.IsPositional()) {
      positional.push_back(args.Arg());
    } else if (TakeLineFormatOption(args, options.format)) {
    } else if (args.Is("--until")) {
      options.until = DecodeByte(args.Value(), "--until");
      untilGiven = true;
    } else if (args.Is("--both")) {
      setEnding(Ending::kBoth);
      options.second = DecodeByte(args.Value(), "--both");
    } else if (args.Is("--either")) {
      setEnding(Ending::kEither);
      options.second = DecodeByte(args.Value(), "--either");
    } else if (args.Is("--count")) {
      setEnding(Ending::kCount);
      options.count = static_cast<uint32_t>(ParseNumber(args.Value(), "--count", 1, 16777216));
    } else if (args.Is("--timeout")) {
      options.timeoutMs = static_cast<uint16_t>(ParseNumber(args.Value(), "--timeout", 0, 65535));
    } else if (args.Is("--hex")) {
      args.NoValue();
      options.hex = true;
    } else {
      args.Unexpected();
    }
  }
  // A baud rate only between PORT and TEXT: with two arguments the second is
  // TEXT even when it is a number, so a TEXT of digits is never taken away.
  if (positional.size() == 3) {
    // For PORT 9600 TEXT this stores 9600, and the erase below leaves PORT and TEXT for the count
    // check. Four arguments skip this block and fail that check.
    if (!TakePositionalBaud(positional[1], options.format)) {
      throw UsageError("needs PORT and TEXT, with at most a baud rate between them, not '" +
                       std::string(positional[1]) + "'");
    }
    positional.erase(positional.begin() + 1);
  }
  if (positional.size() != 2) throw UsageError("needs PORT and TEXT");
  // Checked after the loop because the two options may come in either order.
  if (untilGiven && options.ending == Ending::kCount) {
    throw UsageError("--count and --until exclude each other");
  }
  options.port = std::string(positional[0]);
  options.text = DecodeEscapes(positional[1], "TEXT");
  return options;
}

std::string Quoted(char c) { return "\"" + ShowEscaped(std::string(1, c)) + "\""; }

// Words the time-out by the ending asked for, then adds what did arrive, so a wrong end character
// can be told from a silent device.
std::string NoReplyMessage(const SendOptions& options, std::string_view came) {
  std::string what;
  switch (options.ending) {
    case Ending::kTerminator: what = "no reply ending in " + Quoted(options.until); break;
    case Ending::kBoth:
      what = "no reply holding both " + Quoted(options.until) + " and " + Quoted(options.second);
      break;
    case Ending::kEither:
      what = "no reply holding " + Quoted(options.until) + " or " + Quoted(options.second);
      break;
    case Ending::kCount: what = "no reply of " + std::to_string(options.count) + " bytes"; break;
  }
  what += " within " + std::to_string(options.timeoutMs) + " ms";
  if (!came.empty()) {
    constexpr std::size_t kShown = 64;
    // Gives the full count but at most the first 64 bytes: of 100 bytes, 64 are shown, followed by
    // "...".
    what += " (" + std::to_string(came.size()) + " bytes came: \"" +
            ShowEscaped(came.substr(0, kShown)) + (came.size() > kShown ? "\"...)" : "\")");
  }
  // Looks at the decoded text, so an escaped \n counts as a line end. The empty test comes first
  // because back() needs at least one character.
  const bool endsLine =
      !options.text.empty() && (options.text.back() == '\n' || options.text.back() == '\r');
  if (!endsLine) {
    what += "\n(TEXT has no line end; most devices answer only after one, as in '*IDN?\\n')";
  }
  return what;
}

// Whether the bytes read so far make the whole reply, so the wait can end.
bool Complete(std::string_view bytes, const SendOptions& options) {
  const bool hasSecond = bytes.find(options.second) != std::string_view::npos;
  switch (options.ending) {
    // Looks at the last byte only, which relies on the read stopping at the terminator instead of
    // running past it.
    case Ending::kTerminator: return !bytes.empty() && bytes.back() == options.until;
    // --either waits for both too; the time-out then accepts either (below).
    case Ending::kBoth:
    case Ending::kEither:
      return bytes.find(options.until) != std::string_view::npos && hasSecond;
    case Ending::kCount: return bytes.size() >= options.count;
  }
  return false;
}

// What an --either reply that timed out may still be.
bool AcceptedAtTimeout(std::string_view bytes, const SendOptions& options) {
  return options.ending == Ending::kEither &&
         (bytes.find(options.until) != std::string_view::npos ||
          bytes.find(options.second) != std::string_view::npos);
}

// The bytes are kept with an error too, since the time-out message shows what came.
struct Reply {
  int32_t result = ZORVANE_OK;
  std::string bytes;
  std::string reason;  // the library's, when the result is an error
};

using Clock = std::chrono::steady_clock;

// The milliseconds left until `deadline`, 0 once it passed.
uint32_t MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The clamp comes before the cast: 5 ms past the deadline would otherwise become an unsigned
  // wait of 4294967291 ms. Parts of a millisecond are cut off, so 0.9 ms left counts as 0.
  return static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
}

// Reads until the reply is complete or `deadline` passes, in as many reads
// as it takes: a reply is not cut at any length.
Reply ReadReply(zorvane_handle port, const SendOptions& options, Clock::time_point deadline) {
  std::vector<char> buffer(65536);
  Reply reply;
  for (;;) {
    // Taken once per round, so that the test for a used-up limit below judges the same value the
    // read was given.
    const uint32_t leftMs = MsLeft(deadline);
    uint32_t count = 0;
    int32_t result = ZORVANE_OK;
    if (options.ending == Ending::kCount) {
      // Asks for no more than is missing. For --count 100000 the first read asks for 65536 bytes
      // and, if it fills, the next for 34464. The subtraction cannot wrap, because Complete ends
      // the loop once the count is reached.
      const auto wanted = static_cast<uint32_t>(
          std::min<std::size_t>(options.count - reply.bytes.size(), buffer.size()));
      result = zorvane_read(port, buffer.data(), wanted, leftMs, 0, &count);
    } else {
      // --both and --either wait for both bytes: the one still missing.
      const bool haveUntil = reply.bytes.find(options.until) != std::string::npos;
      // Waits for the until character first, and for the second one once the first is in. If both
      // are already there, Complete has returned before this line is reached again.
      const char* end = options.ending != Ending::kTerminator && haveUntil ? &options.second
                                                                           : &options.until;
      result = zorvane_read_until(port, end, 1, buffer.data(),
                                  static_cast<uint32_t>(buffer.size()), leftMs, &count);
    }
    // Added before the result is judged: a read that timed out or failed may still have delivered
    // bytes, and they may complete the reply.
    reply.bytes.append(buffer.data(), count);
    if (Complete(reply.bytes, options)) return reply;
    // A read can succeed without completing the reply, for example when the buffer filled. With no
    // time left that must end the wait, or a device that keeps sending would hold the loop past
    // the deadline. With --timeout 0 the loop makes a single read.
    if (result == ZORVANE_OK && leftMs == 0) result = ZORVANE_E_TIMEOUT;
    if (result != ZORVANE_OK) {
      reply.result = result == ZORVANE_E_TIMEOUT && AcceptedAtTimeout(reply.bytes, options)
                         ? ZORVANE_OK
                         : result;
      // Copied now because the caller reports it only after the port was closed.
      if (reply.result != ZORVANE_OK) reply.reason = zorvane_last_error();
      return reply;
    }
  }
}

// A failed write or read: the message and the exit code.
int ReportFailure(int32_t result, const std::string& reason, const std::string& port,
                  const CloseOnInterrupt& interrupt, const char* during) {
  if (interrupt.Interrupted()) {
    std::fprintf(stderr, "zorvane send: interrupted while %s\n", during);
  } else if (result == ZORVANE_E_DEVICE_GONE) {
    std::fprintf(stderr, "zorvane send: %s\n", GoneMessage(port).c_str());
  } else {
    // Falls back to the result's name when no text was passed.
    std::fprintf(stderr, "zorvane send: failed while %s: %s\n", during,
                 reason.empty() ? zorvane_result_name(result) : reason.c_str());
  }
  return kExitFailure;
}

}  // namespace

int RunSend(ArgReader& args) {
  const std::optional<SendOptions> parsed = ParseSend(args);
  if (!parsed) return kExitOk;
  const SendOptions& options = *parsed;

  // Declared outside the block so that it outlives the session and can still say, after the port
  // is closed, whether the wait was interrupted.
  CloseOnInterrupt interrupt;
  Reply reply;
  {
    // A counted reply longer than the default buffer gets one that holds it
    // whole: a device faster than this reader then loses nothing of it.
    constexpr std::size_t kDefaultBuffer = 64 * 1024;
    // A count of 65536 keeps the default, 65537 asks for 131073 bytes. The largest count,
    // 16777216, gives 16842752, well within 32 bits.
    const auto receiveBuffer = static_cast<uint32_t>(
        options.ending == Ending::kCount && options.count > kDefaultBuffer ? options.count + kDefaultBuffer : 0);
    const PortSession session("send", options.port, options.format, receiveBuffer);
    if (!session.IsOpen()) return kExitCannotOpen;
    interrupt.Guard(session.Handle());
    // An interrupt while the port was opening had no handle to close, so it has to be asked for
    // here before anything is sent.
    if (interrupt.Interrupted()) {  // before the port was guarded
      return ReportFailure(ZORVANE_E_CLOSED, "", options.port, interrupt, "opening");
    }
    // What the device sent before this command (a late answer to an earlier
    // one, kept in the system's queue) is not this command's reply.
    zorvane_discard(session.Handle(), ZORVANE_DISCARD_INPUT);
    // One time limit for the command and its reply, as --timeout says.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    uint32_t written = 0;
    // The write uses up part of the limit: if it takes 300 of 2000 ms, about 1700 ms remain for
    // the reply.
    const int32_t sent = zorvane_write(session.Handle(), options.text.data(),
                                       static_cast<uint32_t>(options.text.size()),
                                       MsLeft(deadline), &written);
    if (sent != ZORVANE_OK) {
      // A time-out gets a text with the bytes taken so far. It ends as a failure, not as a missing
      // reply, since the command did not go out whole.
      const std::string reason =
          sent == ZORVANE_E_TIMEOUT
              ? "the port took " + std::to_string(written) + " of " +
                    std::to_string(options.text.size()) + " bytes within " +
                    std::to_string(options.timeoutMs) + " ms"
              : std::string(zorvane_last_error());
      return ReportFailure(sent, reason, options.port, interrupt, "sending");
    }
    reply = ReadReply(session.Handle(), options, deadline);
    // Withdraws the handle before the block's end closes the session, so a later interrupt no
    // longer refers to it.
    interrupt.Guard(0);
  }

  // The time-out has its own exit status, which lets a script tell a silent device from a lost
  // one.
  if (reply.result == ZORVANE_E_TIMEOUT && !interrupt.Interrupted()) {
    std::fprintf(stderr, "zorvane send: %s\n", NoReplyMessage(options, reply.bytes).c_str());
    return kExitNoReply;
  }
  if (reply.result != ZORVANE_OK || interrupt.Interrupted()) {
    return ReportFailure(reply.result, reply.reason, options.port, interrupt,
                         "waiting for the reply");
  }

  // A view into reply.bytes; trimming it moves only the view's end. "12\r\n" becomes "12", and a
  // reply of line ends alone becomes empty.
  std::string_view text = reply.bytes;
  std::string out;
  if (options.hex) {
    out = ShowHex(text);
  } else {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    out = std::string(text);
  }
  // One line end is put back, so the output is a whole line whatever the device ended with.
  out.push_back('\n');
  // Written by length because a reply may hold zero bytes, which would end a C string early. The
  // flush is part of the test, as buffered output may fail only there.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "zorvane send: cannot write the reply to standard output\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace zorvane::tool
