// SPDX-License-Identifier: MIT
// Fuzz target for the receive path: arbitrary sequences of port chunks (with
// NULs, terminators, bursts beyond 4096 bytes) interleaved with armings of
// every read call, each read also with a stop raised. A small model of the
// receive conditions runs beside the library: after every step the signalled
// events, the record's fields and received text, and every delivered text
// and length must be what the model says.
//
// The library runs as the receive worker would drive it, on this thread:
// chunks go into the record's receive state as a worker whose readers stay
// away past the grace time delivers them (the oldest text giving way), with
// the signals it asks for raised on real events installed in the record,
// and the exported reads run with time limit 0 (a stop raised, or a signal
// pending, ends them the same way). No port is opened and no worker runs.
//
// Input format, one step after another until the input ends:
//   op % 11 = 0..2  chunk of 1..64 bytes taken from the input
//             3     chunk of 1..4096 bytes: a pattern from the input, repeated
//             4     burst: 2..9 chunks of 4096 such bytes
//             5     ReadRS232(length selector, terminator)
//             6     ReadRS2322c(first, second)
//             7     ReadRS2322cor(first, second)
//             8     ReadSerial(expected selector)
//             9     WriteRS232Buffer of a few bytes (clears the receive state)
//             10    one of the four reads while a stop is raised
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "port/port_state.h"
#include "zorvane.h"

namespace {

using zorvane::EventHandle;
using zorvane::PortState;
using zorvane::State;
namespace platform = zorvane::platform;

constexpr uint32_t kMaxText = zorvane::kMaxText;
constexpr char kIdle = zorvane::IdleTerminator;
constexpr char kFill = 0x7f;

// ---------------------------------------------------------------- the model

// The receive state and the three conditions as the calls describe them:
// text is the received text since the last clear (at most the latest 4095
// characters, each chunk's text ending at its first NUL), counted bytes
// include a chunk's bytes from the NUL on, every text contains the
// character 0, and an auto-reset event holds one signal until a wait takes it
// (or a completed read clears it).
struct Model {
  std::string text;
  uint32_t receivedCount = 0;
  uint32_t expectedLength = 0;
  char terminator1 = kIdle;
  char terminator2 = kIdle;
  bool lengthSignal = false;
  bool matchSignal = false;
  bool anyDataSignal = false;

  bool Contains(char c) const { return c == 0 || text.find(c) != std::string::npos; }

  void Append(std::string_view chunk) {
    text.append(chunk.substr(0, chunk.find('\0')));
    if (text.size() > kMaxText) text.erase(0, text.size() - kMaxText);
    const uint64_t sum = uint64_t{receivedCount} + chunk.size();
    receivedCount = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
    if (expectedLength > 0) {
      if (receivedCount >= expectedLength || text.size() == kMaxText) lengthSignal = true;
    } else if (terminator2 == 0) {
      if (Contains(terminator1)) matchSignal = true;
    } else if (Contains(terminator1) && Contains(terminator2)) {
      matchSignal = true;
    }
    if (receivedCount > 0) anyDataSignal = true;
  }

  enum class Kind { kCount, kBoth, kEither };

  // A waiting read with time limit 0; `stopRaised`: the stop is signalled.
  std::string WaitingRead(Kind kind, uint32_t length, char first, char second, bool stopRaised) {
    expectedLength = kind == Kind::kCount ? length : 0;
    terminator1 = first;
    terminator2 = kind == Kind::kCount ? 0 : second;
    receivedCount = 0;
    // {lengthEvent, matchEvent, stopEvent}: the first signalled one counts,
    // and only it is taken; with none, the time-out completes the read.
    bool complete = true;
    if (lengthSignal) {
      lengthSignal = false;
    } else if (matchSignal) {
      matchSignal = false;
    } else if (stopRaised) {
      complete = false;
    }
    std::string result;
    if (!complete) {
      result = "error";
    } else {
      expectedLength = 0;
      // The library's own rule: a completed read also clears the length and
      // match signals still pending, raised by the text it takes.
      lengthSignal = false;
      matchSignal = false;
      terminator1 = kIdle;
      terminator2 = kind == Kind::kCount ? 0 : kIdle;
      bool passed = false;
      switch (kind) {
        case Kind::kCount:
          passed = length == 0 ? Contains(first) : text.size() >= std::min(length, kMaxText);
          break;
        case Kind::kBoth: passed = Contains(first) && Contains(second); break;
        case Kind::kEither: passed = Contains(first) || Contains(second); break;
      }
      if (passed) result = text;
    }
    text.clear();
    return result;
  }

  // ReadSerial: true and the text when it delivers.
  bool Poll(uint32_t expected, std::string& delivered) {
    expectedLength = expected;
    receivedCount = 0;
    const bool delivers = anyDataSignal;
    anyDataSignal = false;
    if (delivers) delivered = text;
    text.clear();
    return delivers;
  }

  void Write() {
    text.clear();
    receivedCount = 0;
    expectedLength = 0;
  }
};

// ---------------------------------------------------------------- the run

[[noreturn]] void Fail(std::size_t step, const std::string& what) {
  std::fprintf(stderr, "receive fuzz: step %zu: %s\n", step, what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  if (text.size() > 200) out += "...";
  return "\"" + out + "\" (" + std::to_string(text.size()) + " bytes)";
}

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Take(std::size_t n) {
    const std::size_t k = n < size_ - at_ ? n : size_ - at_;
    std::string out(reinterpret_cast<const char*>(data_ + at_), k);
    at_ += k;
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Real events installed in the record, as a successful open attempt leaves
// it, minus the port and the workers. Uninstalled again at the end.
class Record {
 public:
  Record() {
    platform::Platform& system = platform::SystemPlatform();
    length_ = system.CreateEvent(false);
    match_ = system.CreateEvent(false);
    anyData_ = system.CreateEvent(false);
    stop_ = system.CreateEvent(true);
    if (!length_ || !match_ || !anyData_ || !stop_) Fail(0, "cannot create the events");
    PortState& state = State();
    {
      std::lock_guard lock(state.handleLock);
      state.lengthEvent = length_;
      state.matchEvent = match_;
      state.anyDataEvent = anyData_;
      state.stopEvent = stop_;
      state.writeRequestEvent.reset();  // writes clear the receive state and return 0
      state.portHandle.reset();
    }
    std::lock_guard lock(state.rxLock);
    state.receive.Reset();
  }
  ~Record() {
    PortState& state = State();
    std::lock_guard lock(state.handleLock);
    state.lengthEvent.reset();
    state.matchEvent.reset();
    state.anyDataEvent.reset();
    state.stopEvent.reset();
    std::lock_guard tx(state.txLock);
    state.txBuffer.clear();
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // One completed port read. Where part of it does not fit, the readers stay
  // away past the grace time, so the oldest text gives way; the signals are
  // those of the state the whole read leaves.
  void Deliver(const std::string& chunk) {
    PortState& state = State();
    std::lock_guard lock(state.rxLock);
    now_ += zorvane::ReceiveState::kFullBufferGrace;
    zorvane::ReceiveSignals signals =
        state.receive.Deliver(chunk.data(), static_cast<uint32_t>(chunk.size()), now_);
    if (state.receive.HasOverflow()) {
      signals = state.receive.RetryOverflow(now_ + zorvane::ReceiveState::kFullBufferGrace);
    }
    platform::Platform& system = platform::SystemPlatform();
    if (signals.length) system.SetEvent(*length_);
    if (signals.match) system.SetEvent(*match_);
    if (signals.anyData) system.SetEvent(*anyData_);
  }

  // Whether `event` holds a signal, leaving it as it was.
  static bool Pending(platform::Event& event) {
    platform::Platform& system = platform::SystemPlatform();
    platform::Waitable* const objects[] = {&event};
    if (system.WaitAny(objects, 0) != platform::kWaitObject0) return false;
    system.SetEvent(event);
    return true;
  }

  void Check(std::size_t step, const Model& model) const {
    if (Pending(*length_) != model.lengthSignal) Fail(step, "lengthEvent differs from the model");
    if (Pending(*match_) != model.matchSignal) Fail(step, "matchEvent differs from the model");
    if (Pending(*anyData_) != model.anyDataSignal) Fail(step, "anyDataEvent differs from the model");
    PortState& state = State();
    std::lock_guard lock(state.rxLock);
    const zorvane::ReceiveState& receive = state.receive;
    const std::string_view text = receive.Text();
    if (text.size() > kMaxText || receive.CString()[text.size()] != 0) {
      Fail(step, "the received text is not NUL-terminated within the buffer");
    }
    if (text != model.text) {
      Fail(step, "received text " + Printable(text) + ", model " + Printable(model.text));
    }
    if (receive.ReceivedCount() != model.receivedCount) {
      Fail(step, "receivedCount " + std::to_string(receive.ReceivedCount()) + ", model " +
                     std::to_string(model.receivedCount));
    }
    if (receive.ExpectedLength() != model.expectedLength) {
      Fail(step, "expectedLength " + std::to_string(receive.ExpectedLength()) + ", model " +
                     std::to_string(model.expectedLength));
    }
    if (receive.Terminator1() != model.terminator1 || receive.Terminator2() != model.terminator2) {
      Fail(step, "terminators differ from the model");
    }
  }

  void RaiseStop() { platform::SystemPlatform().SetEvent(*stop_); }
  void LowerStop() { platform::SystemPlatform().ResetEvent(*stop_); }

 private:
  EventHandle length_;
  EventHandle match_;
  EventHandle anyData_;
  EventHandle stop_;
  zorvane::ReceiveState::Clock::time_point now_{};
};

// A destination of exactly 4096 bytes, so that the address sanitizer sees
// a write past it.
class Destination {
 public:
  Destination() : data_(std::make_unique<char[]>(4096)) {}
  char* Fill(std::string_view previous = {}) {
    std::memset(data_.get(), kFill, 4096);
    if (!previous.empty()) {
      std::memcpy(data_.get(), previous.data(), previous.size());
      data_[previous.size()] = 0;
    }
    return data_.get();
  }
  std::string Text(std::size_t step) const {
    const void* nul = std::memchr(data_.get(), 0, 4096);
    if (nul == nullptr) Fail(step, "delivered text has no NUL within 4096 bytes");
    return std::string(data_.get(), static_cast<const char*>(nul) - data_.get());
  }

 private:
  std::unique_ptr<char[]> data_;
};

uint32_t LengthFor(uint8_t selector, Input& in) {
  if (selector < 128) return 0;
  if (selector < 200) return selector - 127u;            // 1..72
  if (selector < 230) return 4094u + selector % 4u;      // 4094..4097
  if (selector < 250) return uint32_t{in.Next()} * 16u;  // up to 4080
  return UINT32_MAX;
}

std::string Pattern(Input& in, std::size_t size) {
  std::string seed = in.Take(1 + in.Next() % 16);
  if (seed.empty()) seed = "x";
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += seed;
  out.resize(size);
  return out;
}

void Run(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  Record record;
  Model model;
  Destination dest;
  auto append = [&](const std::string& chunk) {
    if (chunk.empty()) return;  // the worker drops a read that moved no bytes
    record.Deliver(chunk);
    model.Append(chunk);
  };

  auto waitingRead = [&](std::size_t step, Model::Kind kind, uint32_t length, char first,
                         char second, bool stopRaised) {
    if (stopRaised) record.RaiseStop();
    char* out = dest.Fill();
    int32_t result = 0;
    switch (kind) {
      case Model::Kind::kCount: result = ReadRS232(out, length, first, 0); break;
      case Model::Kind::kBoth: result = ReadRS2322c(out, first, second, 0); break;
      case Model::Kind::kEither: result = ReadRS2322cor(out, first, second, 0); break;
    }
    if (stopRaised) record.LowerStop();
    if (result != 1) Fail(step, "a waiting read returned " + std::to_string(result));
    const std::string expected = model.WaitingRead(kind, length, first, second, stopRaised);
    const std::string got = dest.Text(step);
    if (got != expected) Fail(step, "read delivered " + Printable(got) + ", model " + Printable(expected));
  };

  auto poll = [&](std::size_t step, uint32_t expected, bool stopRaised) {
    // With nothing to deliver the poll would wait out its 20 ms; a raised
    // stop ends it at once with the same result (nothing written).
    if (!model.anyDataSignal) stopRaised = true;
    if (stopRaised) record.RaiseStop();
    uint32_t length = 0xDEADBEEF;
    if (ReadSerial(dest.Fill("prev"), expected, &length) != 1) Fail(step, "ReadSerial did not return 1");
    if (stopRaised) record.LowerStop();
    std::string delivered;
    const bool delivers = model.Poll(expected, delivered);
    const std::string got = dest.Text(step);
    if (delivers) {
      if (got != delivered) Fail(step, "ReadSerial delivered " + Printable(got) + ", model " + Printable(delivered));
      if (length != got.size()) Fail(step, "ReadSerial length " + std::to_string(length));
    } else if (got != "prev" || length != 0xDEADBEEF) {
      Fail(step, "ReadSerial wrote " + Printable(got) + " with nothing to deliver");
    }
  };

  for (std::size_t step = 1; !in.Empty() && step <= 4096; ++step) {
    const uint8_t op = in.Next();
    switch (op % 11) {
      case 0:
      case 1:
      case 2:
        append(in.Take(1 + in.Next() % 64));
        break;
      case 3: {
        const std::size_t n = 1 + ((std::size_t{in.Next()} << 8) | in.Next()) % 4096;
        append(Pattern(in, n));
        break;
      }
      case 4: {
        const int chunks = 2 + in.Next() % 8;
        const std::string chunk = Pattern(in, 4096);
        for (int i = 0; i < chunks; ++i) append(chunk);
        break;
      }
      case 5: {
        const uint32_t length = LengthFor(in.Next(), in);
        waitingRead(step, Model::Kind::kCount, length, static_cast<char>(in.Next()), 0, false);
        break;
      }
      case 6:
      case 7: {
        const char first = static_cast<char>(in.Next());
        const char second = static_cast<char>(in.Next());
        waitingRead(step, op % 11 == 6 ? Model::Kind::kBoth : Model::Kind::kEither, 0, first, second,
                    false);
        break;
      }
      case 8: {
        const uint8_t selector = in.Next();
        poll(step, selector < 128 ? 0 : selector < 250 ? selector - 127u : UINT32_MAX, false);
        break;
      }
      case 9: {
        const std::string text = in.Take(in.Next() % 8);
        if (WriteRS232Buffer(text.data(), static_cast<uint32_t>(text.size())) != 0) {
          Fail(step, "a write with no transmit worker was reported queued");
        }
        model.Write();
        break;
      }
      case 10: {
        const uint8_t which = in.Next();
        const char first = static_cast<char>(in.Next());
        const char second = static_cast<char>(in.Next());
        switch (which % 4) {
          case 0: waitingRead(step, Model::Kind::kCount, LengthFor(in.Next(), in), first, 0, true); break;
          case 1: waitingRead(step, Model::Kind::kBoth, 0, first, second, true); break;
          case 2: waitingRead(step, Model::Kind::kEither, 0, first, second, true); break;
          case 3: poll(step, static_cast<uint8_t>(first), true); break;
        }
        break;
      }
    }
    record.Check(step, model);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
