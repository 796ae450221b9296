// SPDX-License-Identifier: MIT
// Command/reply exchanges against an echo device, every byte of every reply
// checked: none lost, none corrupted, none delivered to the wrong read. Each
// command carries its number, and both ends derive its payload and reply
// from that number, so the device checks the commands as closely as the
// host checks the replies.
//
// ZORVANE_SOAK_EXCHANGES sets the count (scripts/soak.sh runs 100,000);
// the ordinary test run makes 10,000 (5,000 under the sanitizers).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::chrono_literals;

// No 'G' (the idle terminator: arriving between reads it would end the next
// read before its reply is whole), no terminators, no NUL.
constexpr std::string_view kPayloadAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFHIJKLMNOPQRSTUVWXYZ0123456789 .,:-+*#/";

enum class ReadKind : uint32_t { kTerminator, kCount, kBoth, kEither };

// Everything about exchange `n`, the same on both ends.
struct Exchange {
  ReadKind kind;
  std::string command;
  std::string reply;
  // Sent in this many writes, with a short pause between them.
  uint32_t pieces;
};

Exchange MakeExchange(uint64_t seed, uint64_t n) {
  Rng rng(seed ^ (n * 0x100000001B3ull));
  Exchange e;
  e.kind = static_cast<ReadKind>(rng.Below(4));
  const uint32_t roll = rng.Below(100);
  const uint32_t size = roll < 70 ? rng.Below(40) : roll < 95 ? 40 + rng.Below(400) : 400 + rng.Below(3000);
  std::string payload;
  payload.reserve(size);
  for (uint32_t i = 0; i < size; ++i) {
    payload += kPayloadAlphabet[rng.Below(static_cast<uint32_t>(kPayloadAlphabet.size()))];
  }
  const std::string number = std::to_string(n);
  e.command = "C" + number + ";" + std::to_string(static_cast<uint32_t>(e.kind)) + ";" + payload + "\n";
  std::string body = "R" + number + ";" + std::string(payload.rbegin(), payload.rend());
  switch (e.kind) {
    case ReadKind::kTerminator: e.reply = body + "\n"; break;
    case ReadKind::kCount: e.reply = body + "."; break;
    case ReadKind::kBoth:
    case ReadKind::kEither:
      e.reply = body.substr(0, body.size() / 2) + "\r" + body.substr(body.size() / 2) + "\n";
      break;
  }
  e.pieces = rng.OneIn(8) ? 2 + rng.Below(2) : 1;
  return e;
}

constexpr int kThinkMicros = 50;

// The far end: reads each command, checks it against what exchange `n`
// must send, and answers with its reply.
class EchoDevice {
 public:
  explicit EchoDevice(uint64_t seed) : seed_(seed) { thread_ = std::thread([this] { Run(); }); }
  ~EchoDevice() {
    stop_ = true;
    thread_.join();
  }
  EchoDevice(const EchoDevice&) = delete;
  EchoDevice& operator=(const EchoDevice&) = delete;

  const std::string& Path() const { return pty_.SlavePath(); }
  uint64_t BadCommands() const { return badCommands_.load(); }
  uint64_t CommandBytes() const { return commandBytes_.load(); }

 private:
  void Run() {
    std::string input;
    uint64_t n = 0;
    char chunk[4096];
    while (!stop_) {
      pollfd entry{pty_.MasterFd(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t got = ::read(pty_.MasterFd(), chunk, sizeof chunk);
      if (got <= 0) continue;
      input.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        const std::string command = input.substr(0, end + 1);
        input.erase(0, end + 1);
        const Exchange e = MakeExchange(seed_, n++);
        commandBytes_ += command.size();
        if (command != e.command) ++badCommands_;
        Answer(e);
      }
    }
  }

  void Answer(const Exchange& e) {
    // An instrument takes a moment to answer; a reply that is whole before
    // the host's read has armed is delivered only at the read's time limit.
    std::this_thread::sleep_for(std::chrono::microseconds(kThinkMicros));
    const std::size_t step = (e.reply.size() + e.pieces - 1) / e.pieces;
    for (std::size_t at = 0; at < e.reply.size(); at += step) {
      if (at > 0) std::this_thread::sleep_for(200us);
      WriteAll(std::string_view(e.reply).substr(at, step));
    }
  }

  void WriteAll(std::string_view bytes) {
    while (!bytes.empty() && !stop_) {
      const ssize_t n = ::write(pty_.MasterFd(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd entry{pty_.MasterFd(), POLLOUT, 0};
        ::poll(&entry, 1, 20);
      }
    }
  }

  const uint64_t seed_;
  PtyDevice pty_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> badCommands_{0};
  std::atomic<uint64_t> commandBytes_{0};
  std::thread thread_;
};

// The read that exchange `e` uses, with its result.
std::string ReadReply(const Exchange& e, uint16_t timeoutMs) {
  switch (e.kind) {
    case ReadKind::kTerminator: return ReadCount(0, '\n', timeoutMs);
    case ReadKind::kCount: return ReadCount(static_cast<uint32_t>(e.reply.size()), '\0', timeoutMs);
    case ReadKind::kBoth: return ReadBoth('\r', '\n', timeoutMs);
    case ReadKind::kEither: return ReadEither('\r', '\n', timeoutMs);
  }
  return {};
}

TEST(Soak, EveryReplyArrivesWholeAtItsOwnRead) {
  const uint64_t exchanges = EnvCount("ZORVANE_SOAK_EXCHANGES", kSanitized ? 5000 : 10000);
  const uint64_t seed = EnvCount("ZORVANE_SOAK_SEED", 20240601);
  constexpr uint16_t kTimeoutMs = 1000;

  EchoDevice device(seed);
  ASSERT_EQ(OpenRS232(device.Path().c_str(), 115200, 0, 8, 0), 1);

  // Ends a run that makes no progress for a minute.
  std::atomic<uint64_t> done{0};
  std::atomic<bool> finished{false};
  std::thread monitor([&] {
    uint64_t last = 0;
    auto lastChange = Clock::now();
    while (!finished) {
      std::this_thread::sleep_for(100ms);
      if (done.load() != last) {
        last = done.load();
        lastChange = Clock::now();
      } else if (Clock::now() - lastChange > 60s) {
        std::fprintf(stderr, "soak: no exchange completed for 60 s (at %" PRIu64 ")\n", last);
        std::abort();
      }
    }
  });

  uint64_t wrong = 0;
  uint64_t bytesLost = 0;
  uint64_t bytesChecked = 0;
  uint64_t waitedOut = 0;
  std::string firstWrong;
  const auto start = Clock::now();
  for (uint64_t n = 0; n < exchanges; ++n) {
    const Exchange e = MakeExchange(seed, n);
    ASSERT_EQ(WriteRS232(e.command), 1) << "exchange " << n;
    const auto readStart = Clock::now();
    const std::string got = ReadReply(e, kTimeoutMs);
    // A reply that was whole before the read armed its condition is still
    // delivered, once the time limit has run out.
    if (MsSince(readStart) >= kTimeoutMs - 50) ++waitedOut;
    bytesChecked += e.reply.size();
    if (got != e.reply) {
      ++wrong;
      bytesLost += got.empty() ? e.reply.size() : 0;
      if (firstWrong.empty()) {
        firstWrong = "exchange " + std::to_string(n) + ": expected \"" + e.reply.substr(0, 80) +
                     "\" (" + std::to_string(e.reply.size()) + " bytes), got \"" +
                     got.substr(0, 80) + "\" (" + std::to_string(got.size()) + " bytes)";
      }
    }
    done = n + 1;
  }
  const double seconds = static_cast<double>(MsSince(start)) / 1000.0;
  finished = true;
  monitor.join();
  EXPECT_EQ(::Close(), 1);

  EXPECT_EQ(wrong, 0u) << firstWrong;
  EXPECT_EQ(device.BadCommands(), 0u) << "commands reached the device changed";
  std::printf("soak: %" PRIu64 " exchanges in %.1f s (%.0f per second), %" PRIu64
              " reply bytes checked, %" PRIu64 " command bytes checked, %" PRIu64
              " replies wrong, %" PRIu64 " bytes lost, %" PRIu64 " reads waited out their limit\n",
              exchanges, seconds, static_cast<double>(exchanges) / seconds, bytesChecked,
              device.CommandBytes(), wrong, bytesLost, waitedOut);
  ReportFigure("soak", "exchanges", static_cast<double>(exchanges));
  ReportFigure("soak", "bytes_checked", static_cast<double>(bytesChecked + device.CommandBytes()));
  ReportFigure("soak", "bytes_lost", static_cast<double>(bytesLost));
  ReportFigure("soak", "exchanges_per_second", static_cast<double>(exchanges) / seconds);
  ReportFigure("soak", "reads_waited_out", static_cast<double>(waitedOut));
}

// Bursts longer than the receive buffer, read by a host that polls with
// ReadSerial as fast as it can: the port's own queue holds what does not fit
// until the host has taken the text before it, so the stream arrives whole
// and in order.
TEST(Soak, BurstsBeyondTheBufferReachAPollingHostWhole) {
  const uint64_t bursts = EnvCount("ZORVANE_SOAK_BURSTS", kSanitized ? 200 : 1000);
  Rng rng(EnvCount("ZORVANE_SOAK_SEED", 20240601));
  PtyDevice device;
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);

  uint64_t bytes = 0;
  const auto start = Clock::now();
  for (uint64_t b = 0; b < bursts; ++b) {
    std::string burst;
    const uint32_t size = 3000 + rng.Below(17000);
    for (uint32_t i = 0; i < size; ++i) {
      burst += kPayloadAlphabet[rng.Below(static_cast<uint32_t>(kPayloadAlphabet.size()))];
    }
    std::thread sender([&device, &burst] { device.Send(burst); });
    std::string got;
    const auto deadline = Clock::now() + 10s;
    while (got.size() < burst.size() && Clock::now() < deadline) {
      std::vector<char> buffer(4096, 0);
      uint32_t length = 0;
      ReadSerial(buffer.data(), 0, &length);
      got.append(buffer.data(), length);
    }
    sender.join();
    ASSERT_EQ(got.size(), burst.size()) << "burst " << b << " of " << size << " bytes";
    ASSERT_TRUE(got == burst) << "burst " << b << " arrived changed";
    bytes += size;
  }
  const double seconds = static_cast<double>(MsSince(start)) / 1000.0;
  EXPECT_EQ(::Close(), 1);
  std::printf("soak: %" PRIu64 " bursts, %" PRIu64 " bytes in %.1f s, none lost\n", bursts, bytes,
              seconds);
  ReportFigure("soak", "burst_bytes_checked", static_cast<double>(bytes));
}

}  // namespace
}  // namespace ztest
