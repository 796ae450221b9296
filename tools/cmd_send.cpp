// zorvane send PORT TEXT: one command, one reply.

#include <zorvane.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "escapes.h"
#include "interrupt.h"
#include "port_session.h"

namespace zorvane::tool {

namespace {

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
    "  --count N              the reply is N bytes (1 to 4095), whatever they are\n"
    "  --timeout MS           wait at most MS milliseconds (default 2000, up to 65535)\n"
    "  --hex                  print every byte of the reply in hex; otherwise the\n"
    "                         reply is printed without its final line end\n"
    "\n"
    "Exit status: 0 reply printed, 1 no reply before the time-out, 2 wrong usage,\n"
    "3 the port did not open, 4 the read failed or was interrupted.\n";

enum class Ending { kTerminator, kBoth, kEither, kCount };

struct SendOptions {
  std::string port;
  std::string text;
  LineFormat format;
  Ending ending = Ending::kTerminator;
  char until = '\n';
  char second = '\0';
  uint32_t count = 0;
  uint16_t timeoutMs = 2000;
  bool hex = false;
};

// Returns nullopt after printing the help.
std::optional<SendOptions> ParseSend(ArgReader& args) {
  SendOptions options;
  bool untilGiven = false;
  bool endingGiven = false;
  std::vector<std::string_view> positional;
  auto setEnding = [&](Ending ending) {
    if (endingGiven) throw UsageError("--both, --either and --count exclude each other");
    endingGiven = true;
    options.ending = ending;
  };
  while (args.Next()) {
    if (args.IsHelp()) {
      std::printf(kHelp, kLineFormatHelp);
      return std::nullopt;
    }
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
      options.count = static_cast<uint32_t>(ParseNumber(args.Value(), "--count", 1, 4095));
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
    if (!TakePositionalBaud(positional[1], options.format)) {
      throw UsageError("needs PORT and TEXT, with at most a baud rate between them, not '" +
                       std::string(positional[1]) + "'");
    }
    positional.erase(positional.begin() + 1);
  }
  if (positional.size() != 2) throw UsageError("needs PORT and TEXT");
  if (untilGiven && options.ending == Ending::kCount) {
    throw UsageError("--count and --until exclude each other");
  }
  options.port = std::string(positional[0]);
  options.text = DecodeEscapes(positional[1], "TEXT");
  return options;
}

// Whether a text would pass the read's own test, and so may be a reply the
// device sent.
bool CouldBeTheReply(std::string_view text, const SendOptions& options) {
  const bool hasUntil = text.find(options.until) != std::string_view::npos;
  const bool hasSecond = text.find(options.second) != std::string_view::npos;
  switch (options.ending) {
    case Ending::kTerminator: return hasUntil;
    case Ending::kBoth: return hasUntil && hasSecond;
    case Ending::kEither: return hasUntil || hasSecond;
    case Ending::kCount: return text.size() >= options.count;
  }
  return false;
}

std::string Quoted(char c) { return "\"" + ShowEscaped(std::string(1, c)) + "\""; }

std::string NoReplyMessage(const SendOptions& options) {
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
  const bool endsLine =
      !options.text.empty() && (options.text.back() == '\n' || options.text.back() == '\r');
  if (!endsLine) {
    what += "\n(TEXT has no line end; most devices answer only after one, as in '*IDN?\\n')";
  }
  return what;
}

}  // namespace

int RunSend(ArgReader& args) {
  const std::optional<SendOptions> parsed = ParseSend(args);
  if (!parsed) return kExitOk;
  const SendOptions& options = *parsed;

  std::array<char, 4096> reply{};
  const CloseOnInterrupt interrupt;
  {
    const PortSession session("send", options.port, options.format);
    if (!session.IsOpen()) return kExitCannotOpen;
    if (WriteRS232Buffer(options.text.data(), static_cast<uint32_t>(options.text.size())) != 1) {
      std::fprintf(stderr, "zorvane send: %s\n",
                   interrupt.Interrupted() ? "interrupted" : "the port closed before sending");
      return kExitFailure;
    }
    switch (options.ending) {
      case Ending::kTerminator:
        ReadRS232(reply.data(), 0, options.until, options.timeoutMs);
        break;
      case Ending::kBoth:
        ReadRS2322c(reply.data(), options.until, options.second, options.timeoutMs);
        break;
      case Ending::kEither:
        ReadRS2322cor(reply.data(), options.until, options.second, options.timeoutMs);
        break;
      case Ending::kCount:
        ReadRS232(reply.data(), options.count, options.until, options.timeoutMs);
        break;
    }
  }
  reply.back() = '\0';
  std::string_view text(reply.data(), std::strlen(reply.data()));

  if (interrupt.Interrupted()) {
    std::fprintf(stderr, "zorvane send: interrupted while waiting for the reply\n");
    return kExitFailure;
  }
  if (text == "error" && !CouldBeTheReply(text, options)) {
    // No reply the read accepts can be this text (it lacks the terminator,
    // or has the wrong length), so it is the library's own "error".
    std::fprintf(stderr, "zorvane send: the read failed: the library answered \"error\" (its "
                         "wait for the reply failed)\n");
    return kExitFailure;
  }
  if (text == "error") {
    // The library's "error" comes from a Close on another thread (only the
    // interrupt closes, and it was not that), no open port (the tool holds
    // it), or a failed system wait. The last cannot be told from a device
    // that answered "error" itself: take it as the reply, and say so.
    std::fprintf(stderr, "zorvane send: the reply is \"error\": taken as the device's answer "
                         "(the library's failed wait would read the same)\n");
  }
  if (text.empty()) {
    std::fprintf(stderr, "zorvane send: %s\n", NoReplyMessage(options).c_str());
    return kExitNoReply;
  }

  std::string out;
  if (options.hex) {
    out = ShowHex(text);
  } else {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    out = std::string(text);
  }
  out.push_back('\n');
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "zorvane send: cannot write the reply to standard output\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace zorvane::tool
