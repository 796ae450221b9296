// SPDX-License-Identifier: MIT
// Bad and extreme input, as tables: every call with no open port (before the
// first open, after a failed open, after Close), null pointers, names that
// are no serial device, every baud-rate class, every byte size, parity and
// stop-bit code, all 256 terminators in every read, the shortest and the
// longest time limits, and writes from 0 to 100,000 bytes with NULs. Each
// case gets its documented result or a plain 0, and the library works
// afterwards.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using zorvane::State;

bool IsOpen() { return State().openFlag.load() == 1; }

// The library opens a device, and exchanges both ways, then closes.
void ExpectLibraryWorks() {
  PtyDevice device;
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  EXPECT_EQ(SendAndRead(device, "still works\n"), "still works\n");
  EXPECT_EQ(WriteRS232("and sends\n"), 1);
  EXPECT_EQ(device.Receive(10, 3000ms), "and sends\n");
  EXPECT_EQ(::Close(), 1);
}

// ---- every call with no open port ----

// ReadSerial's result: "untouched", or the length and text it wrote.
std::string PollResult(char* destination, uint32_t expected) {
  std::strcpy(destination, "previous");
  uint32_t length = 77;
  EXPECT_EQ(ReadSerial(destination, expected, &length), 1);
  if (length == 77 && std::strcmp(destination, "previous") == 0) return "untouched";
  return std::to_string(length) + " \"" + destination + "\"";
}

// A waiting read's text; text left in the receive buffer must be gone after.
std::string ClearingRead(const std::function<std::string()>& read) {
  InjectRxText("left over");
  std::string text = read();
  if (!RxText().empty()) text += " (and the buffer kept its text)";
  return text;
}

struct Call {
  const char* name;
  std::function<std::string()> run;
  std::string expected;
};

std::vector<Call> CallsWithNoPort() {
  static char buffer[4096];
  return {
      {"Close", [] { return std::to_string(::Close()); }, "1"},
      {"UpdateBaudrate", [] { return std::to_string(UpdateBaudrate(9600)); }, "0"},
      {"SetDtr", [] { return std::to_string(SetDtr()); }, "0"},
      {"ClearDtr", [] { return std::to_string(ClearDtr()); }, "0"},
      {"SetRts", [] { return std::to_string(SetRts()); }, "0"},
      {"ClearRts", [] { return std::to_string(ClearRts()); }, "0"},
      {"WriteRS232", [] { return std::to_string(WriteRS232("text")); }, "0"},
      {"WriteRS232 empty", [] { return std::to_string(WriteRS232("")); }, "0"},
      {"WriteRS232Buffer", [] { return std::to_string(WriteRS232Buffer("ab", 2)); }, "0"},
      {"WriteRS232Buffer null, 0", [] { return std::to_string(WriteRS232Buffer(nullptr, 0)); }, "0"},
      {"WriteRS232Buffer null, 5", [] { return std::to_string(WriteRS232Buffer(nullptr, 5)); }, "0"},
      {"ReadRS232 by terminator", [] { return ClearingRead([] { return ReadCount(0, '\n', 5000); }); }, "error"},
      {"ReadRS232 by count", [] { return ClearingRead([] { return ReadCount(5, 'x', 5000); }); }, "error"},
      {"ReadRS2322c", [] { return ClearingRead([] { return ReadBoth('\r', '\n', 5000); }); }, "error"},
      {"ReadRS2322cor", [] { return ClearingRead([] { return ReadEither('\r', '\n', 5000); }); }, "error"},
      {"ReadSerial", [] { return PollResult(buffer, 0); }, "untouched"},
      {"ReadSerial counted", [] { return PollResult(buffer, 5); }, "untouched"},
      {"ReadRS232 null", [] { return std::to_string(ReadRS232(nullptr, 0, '\n', 5000)); }, "1"},
      {"ReadSerial null destination", [] {
         uint32_t length = 77;
         return std::to_string(ReadSerial(nullptr, 0, &length)) + " " + std::to_string(length);
       }, "1 77"},
  };
}

enum class NoPort { kBeforeFirstOpen, kAfterFailedOpen, kAfterClose };

class CallsWithNoOpenPort : public ::testing::TestWithParam<NoPort> {
 protected:
  void TearDown() override { ::Close(); }
};

// "Before the first open" holds when the test runs in a process of its own,
// as ctest runs every test.
TEST_P(CallsWithNoOpenPort, EveryCallGivesItsNoPortResultAtOnce) {
  if (GetParam() == NoPort::kAfterFailedOpen) {
    ASSERT_EQ(OpenRS232("/no/such/port", 9600, 0, 8, 0), 0);
  } else if (GetParam() == NoPort::kAfterClose) {
    ExpectLibraryWorks();
  }
  ASSERT_FALSE(IsOpen());
  for (const Call& call : CallsWithNoPort()) {
    const auto start = Clock::now();
    EXPECT_EQ(call.run(), call.expected) << call.name;
    EXPECT_LT(MsSince(start), 1000) << call.name << " waited";
  }
  EXPECT_FALSE(IsOpen());
  ExpectLibraryWorks();
}

INSTANTIATE_TEST_SUITE_P(States, CallsWithNoOpenPort,
                         ::testing::Values(NoPort::kBeforeFirstOpen, NoPort::kAfterFailedOpen,
                                           NoPort::kAfterClose),
                         [](const auto& info) {
                           switch (info.param) {
                             case NoPort::kBeforeFirstOpen: return std::string("BeforeFirstOpen");
                             case NoPort::kAfterFailedOpen: return std::string("AfterFailedOpen");
                             case NoPort::kAfterClose: return std::string("AfterClose");
                           }
                           return std::string();
                         });

// ---- null pointers while open ----

TEST(NullPointersWhileOpen, AreRefusedAtOnceAndChangeNothing) {
  PtyDevice device;
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  device.Send("pending\n");
  ASSERT_TRUE(WaitForReceived(8));

  const auto start = Clock::now();
  EXPECT_EQ(ReadRS232(nullptr, 0, '\n', 65535), 1);
  EXPECT_EQ(ReadRS2322c(nullptr, '\r', '\n', 65535), 1);
  EXPECT_EQ(ReadRS2322cor(nullptr, '\r', '\n', 65535), 1);
  uint32_t length = 77;
  EXPECT_EQ(ReadSerial(nullptr, 0, &length), 1);
  EXPECT_EQ(length, 77u);
  char buffer[4096] = "previous";
  EXPECT_EQ(ReadSerial(buffer, 0, nullptr), 1);
  EXPECT_STREQ(buffer, "previous");
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(RxText(), "pending\n") << "a refused call took the received text";
  // Already open: answered before the name is looked at.
  EXPECT_EQ(OpenRS232(nullptr, 9600, 0, 8, 0), 1);
  EXPECT_EQ(ReadCount(0, '\n', 0), "pending\n");

  // Refused, so it clears nothing; an empty write is a write.
  InjectRxText("kept");
  EXPECT_EQ(WriteRS232Buffer(nullptr, 5), 0);
  EXPECT_EQ(RxText(), "kept");
  EXPECT_EQ(WriteRS232Buffer(nullptr, 0), 1);
  EXPECT_EQ(RxText(), "");
  EXPECT_EQ(device.ReceiveFor(200ms), "");
  EXPECT_EQ(WriteRS232("ok"), 1);
  EXPECT_EQ(device.Receive(2, 3000ms), "ok");
  EXPECT_EQ(::Close(), 1);
}

// ---- names of things that are no serial device ----
// A missing path, a directory, a regular file and /dev/null are in
// open_close_test; these are the remaining odd names.

struct NameCase {
  const char* label;
  std::string (*make)(const std::string& devicePath);
};

class OddNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(OddNames, OpenFailsLeavingNothingAndLibraryWorksAfter) {
  PtyDevice device;
  const std::string name = GetParam().make(device.SlavePath());
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  EXPECT_EQ(OpenRS232(name.c_str(), 9600, 0, 8, 0), 0);
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";
  EXPECT_EQ(ReadCount(0, '\n', 0), "error");
  ExpectLibraryWorks();
}

INSTANTIATE_TEST_SUITE_P(
    Names, OddNames,
    ::testing::Values(
        NameCase{"Empty", [](const std::string&) { return std::string(); }},
        NameCase{"TenThousandCharacters", [](const std::string&) { return std::string(10000, 'a'); }},
        NameCase{"TenThousandCharacterPath",
                 [](const std::string&) { return "/dev/" + std::string(9995, 'x'); }},
        NameCase{"DeviceWithTrailingSlash", [](const std::string& path) { return path + "/"; }},
        NameCase{"DeviceAlreadyPrefixed", [](const std::string& path) { return "\\\\.\\" + path; }},
        NameCase{"HighBytes", [](const std::string&) { return std::string("/dev/\xff\xfe\x80"); }},
        NameCase{"DevZero", [](const std::string&) { return std::string("/dev/zero"); }},
        NameCase{"ProcDirectory", [](const std::string&) { return std::string("/proc/self"); }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- line formats ----

struct FormatCase {
  uint32_t baud;
  uint8_t parity;
  uint8_t byteSize;
  uint8_t stopBits;
};

// Opens with `format`: 1 and a working port at that rate, or 0 and nothing
// open. Returns the result.
int32_t OpenWithFormat(PtyDevice& device, const FormatCase& f) {
  const int32_t result = OpenRS232(device.SlavePath().c_str(), f.baud, f.parity, f.byteSize, f.stopBits);
  EXPECT_TRUE(result == 0 || result == 1) << result;
  EXPECT_EQ(IsOpen(), result == 1);
  if (result == 1) {
    EXPECT_EQ(TerminalOutputSpeed(device.SlaveFd()), f.baud);
    EXPECT_EQ(WriteRS232("f"), 1);
    EXPECT_EQ(device.Receive(1, 3000ms), "f");
    EXPECT_EQ(::Close(), 1);
  } else {
    EXPECT_EQ(WriteRS232("f"), 0);
  }
  return result;
}

TEST(LineFormat, EveryByteSizeParityAndStopBitCode) {
  PtyDevice device;
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<uint8_t>(code);
    SCOPED_TRACE("code " + std::to_string(code));
    EXPECT_EQ(OpenWithFormat(device, {9600, 0, c, 0}), code >= 5 && code <= 8 ? 1 : 0) << "byte size";
    EXPECT_EQ(OpenWithFormat(device, {9600, c, 8, 0}), code <= 4 ? 1 : 0) << "parity";
    // One and a half stop bits (1) do not exist on Linux.
    EXPECT_EQ(OpenWithFormat(device, {9600, 0, 8, c}), code == 0 || code == 2 ? 1 : 0) << "stop bits";
  }
  ExpectLibraryWorks();
}

// Rates of every class: 0 (which would hang a line up) is refused; the
// others are taken at exactly that rate, or refused with a plain 0.
constexpr uint32_t kRates[] = {0, 1, 50, 9600, 115200, 4000000, 31250, 250000, 12345, 1000001,
                               UINT32_MAX - 1, UINT32_MAX};

TEST(LineFormat, EveryBaudRateClassAtOpen) {
  PtyDevice device;
  for (uint32_t rate : kRates) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const int32_t result = OpenWithFormat(device, {rate, 0, 8, 0});
    if (rate == 0) {
      EXPECT_EQ(result, 0);
    } else if (rate == 9600 || rate == 115200 || rate == 31250) {
      EXPECT_EQ(result, 1);
    }
  }
  ExpectLibraryWorks();
}

TEST(LineFormat, EveryBaudRateClassInUpdateBaudrate) {
  PtyDevice device;
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  for (uint32_t rate : kRates) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    ASSERT_EQ(UpdateBaudrate(115200), 1);
    const int32_t result = UpdateBaudrate(rate);
    EXPECT_TRUE(result == 0 || result == 1) << result;
    if (rate == 0) {
      EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(TerminalOutputSpeed(device.SlaveFd()), result == 1 ? rate : 115200u);
    EXPECT_TRUE(IsOpen());
    EXPECT_EQ(SendAndRead(device, "r\n"), "r\n");
  }
  EXPECT_EQ(::Close(), 1);
}

// ---- all 256 terminators in every read ----

enum class Read { kCount, kBoth, kEither };

struct TerminatorCase {
  Read kind;
  char t1;
  char t2;
  std::string payload;
};

// What the receive worker and the read's test make of `c`, as their calls
// describe them: the text is the payload up to its first NUL, and every
// text contains the character 0.
struct Outcome {
  bool early;
  std::string text;
};

Outcome Expect(const TerminatorCase& c) {
  const std::string text = c.payload.substr(0, c.payload.find('\0'));
  auto contains = [&text](char t) { return t == 0 || text.find(t) != std::string::npos; };
  const bool single = c.kind == Read::kCount || c.t2 == 0;
  const bool early = single ? contains(c.t1) : contains(c.t1) && contains(c.t2);
  bool passed = false;
  switch (c.kind) {
    case Read::kCount: passed = contains(c.t1); break;
    case Read::kBoth: passed = contains(c.t1) && contains(c.t2); break;
    case Read::kEither: passed = contains(c.t1) || contains(c.t2); break;
  }
  return {early, passed ? text : ""};
}

std::string RunRead(const TerminatorCase& c, uint16_t timeoutMs) {
  switch (c.kind) {
    case Read::kCount: return ReadCount(0, c.t1, timeoutMs);
    case Read::kBoth: return ReadBoth(c.t1, c.t2, timeoutMs);
    case Read::kEither: return ReadEither(c.t1, c.t2, timeoutMs);
  }
  return {};
}

// Each case on a freshly opened port, so no signal is left from the one
// before; the payload arrives once the read has armed its terminators.
void RunTerminatorCases(const std::vector<TerminatorCase>& cases) {
  PtyDevice device;
  for (const TerminatorCase& c : cases) {
    SCOPED_TRACE("terminators " + std::to_string(static_cast<unsigned char>(c.t1)) + ", " +
                 std::to_string(static_cast<unsigned char>(c.t2)));
    const Outcome expected = Expect(c);
    const uint16_t timeoutMs = expected.early ? 5000 : 300;
    ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
    std::thread sender([&] {
      if (WaitUntilArmed(0, c.t1, c.kind == Read::kCount ? '\0' : c.t2)) device.Send(c.payload);
    });
    const auto start = Clock::now();
    const std::string text = RunRead(c, timeoutMs);
    const int64_t took = MsSince(start);
    sender.join();
    EXPECT_EQ(text, expected.text);
    if (expected.early) {
      EXPECT_LT(took, 2500) << "did not end when its terminators arrived";
    } else {
      EXPECT_GE(took, timeoutMs - 20) << "ended before its limit";
    }
    ASSERT_EQ(::Close(), 1);
  }
}

TEST(AllTerminators, ReadRS232) {
  std::vector<TerminatorCase> cases;
  for (int t = 0; t < 256; ++t) {
    const char c = static_cast<char>(t);
    cases.push_back({Read::kCount, c, 0, "v"s + c});
  }
  RunTerminatorCases(cases);
}

// Every value as the first terminator and as the second, the other one
// fixed; the payload holds both.
std::vector<TerminatorCase> TwoTerminatorCases(Read kind) {
  std::vector<TerminatorCase> cases;
  for (int t = 0; t < 256; ++t) {
    const char c = static_cast<char>(t);
    cases.push_back({kind, c, '\n', "v"s + c + '\n'});
    cases.push_back({kind, '\r', c, "v\r"s + c});
  }
  return cases;
}

TEST(AllTerminators, ReadRS2322c) { RunTerminatorCases(TwoTerminatorCases(Read::kBoth)); }
TEST(AllTerminators, ReadRS2322cor) { RunTerminatorCases(TwoTerminatorCases(Read::kEither)); }

// ---- time limits 0 and 65535 ----

struct LimitCase {
  const char* label;
  std::string (*read)(uint16_t timeoutMs);
};

class TimeLimits : public ::testing::TestWithParam<LimitCase> {
 protected:
  void TearDown() override { ::Close(); }
};

TEST_P(TimeLimits, ZeroTestsOnceAndLongestIsEndedByClose) {
  PtyDevice device;
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);

  auto start = Clock::now();
  EXPECT_EQ(GetParam().read(0), "");
  EXPECT_LT(MsSince(start), 1000);
  device.Send("a\rb\n");
  ASSERT_TRUE(WaitForReceived(4));
  EXPECT_EQ(GetParam().read(0), "a\rb\n");

  std::string text = "not ended";
  std::thread reader([&] { text = GetParam().read(65535); });
  ASSERT_TRUE(WaitUntil([] { return Terminator1() != 'G'; }));
  std::this_thread::sleep_for(200ms);
  start = Clock::now();
  EXPECT_EQ(::Close(), 1);
  reader.join();
  EXPECT_EQ(text, "error");
  EXPECT_LT(MsSince(start), 2500);
  EXPECT_FALSE(IsOpen());
  ExpectLibraryWorks();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, TimeLimits,
    ::testing::Values(LimitCase{"ReadRS232", [](uint16_t t) { return ReadCount(0, '\n', t); }},
                      LimitCase{"ReadRS232ByCount", [](uint16_t t) { return ReadCount(4, 'x', t); }},
                      LimitCase{"ReadRS2322c", [](uint16_t t) { return ReadBoth('\r', '\n', t); }},
                      LimitCase{"ReadRS2322cor", [](uint16_t t) { return ReadEither('\r', '\n', t); }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- byte counts at the edges of the buffers ----

// A count above what the buffer holds is met by a full buffer: the read
// delivers the first 4095 characters, and what follows stays for the next.
class CountBeyondTheBuffer : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CountBeyondTheBuffer, IsMetByAFullBuffer) {
  PtyDevice device;
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  std::string burst;
  for (int i = 0; i < 6000; ++i) burst += static_cast<char>('a' + i % 26);
  const uint32_t length = GetParam();
  std::jthread sender([&] {
    if (WaitUntilArmed(length, 'x', 0)) device.Send(burst);
  });
  const auto start = Clock::now();
  EXPECT_EQ(ReadCount(length, 'x', 5000), burst.substr(0, 4095));
  EXPECT_LT(MsSince(start), 2500) << "the full buffer did not end the read";
  sender.join();
  std::string rest;
  const auto draining = Clock::now();
  while (rest.size() < burst.size() - 4095 && MsSince(draining) < 3000) rest += ReadCount(0, '\0', 100);
  EXPECT_EQ(rest, burst.substr(4095));
  EXPECT_EQ(::Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, CountBeyondTheBuffer, ::testing::Values(4096u, 5000u, UINT32_MAX));

TEST(Counts, ReadRS232LengthsAtAndBelowTheBuffer) {
  PtyDevice device;
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  std::string burst;
  for (int i = 0; i < 5000; ++i) burst += static_cast<char>('a' + i % 26);

  // 4095 fits: the first 4095 characters, as the count is reached.
  std::thread sender([&] {
    if (WaitUntilArmed(4095, 'x', 0)) device.Send(burst);
  });
  const std::string text = ReadCount(4095, 'x', 5000);
  sender.join();
  EXPECT_EQ(text, burst.substr(0, 4095));
  std::this_thread::sleep_for(100ms);
  ReadCount(0, '\0', 0);

  // Never reached.
  device.Send("short");
  ASSERT_TRUE(WaitForReceived(5));
  const auto start = Clock::now();
  EXPECT_EQ(ReadCount(UINT32_MAX, 'x', 300), "");
  EXPECT_GE(MsSince(start), 280);
  EXPECT_EQ(::Close(), 1);
}

// ---- writes of every size, with NUL bytes ----

TEST(Writes, EverySizeWithNulsArrivesWhole) {
  PtyDevice device;
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                           std::size_t{4097}, std::size_t{100000}}) {
    for (int nulAt : {-1, 0, 1, 2}) {  // none, first, middle, last byte
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += static_cast<char>(' ' + (i * 7) % 95);
      if (size > 0 && nulAt == 0) text.front() = '\0';
      if (size > 0 && nulAt == 1) text[size / 2] = '\0';
      if (size > 0 && nulAt == 2) text.back() = '\0';
      for (bool buffer : {false, true}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, NUL at " + std::to_string(nulAt) +
                     (buffer ? ", WriteRS232Buffer" : ", WriteRS232"));
        const int32_t result = buffer ? WriteRS232Buffer(text.data(), static_cast<uint32_t>(text.size()))
                                      : WriteRS232(text);
        EXPECT_EQ(result, 1);
        // A marker after it shows where the text ended.
        ASSERT_EQ(WriteRS232("|end"), 1);
        const std::string got = device.Receive(text.size() + 4, 20000ms);
        EXPECT_EQ(got.size(), text.size() + 4);
        EXPECT_TRUE(got == text + "|end") << "the bytes differ from what was written";
      }
    }
  }
  EXPECT_EQ(device.ReceiveFor(200ms), "");
  EXPECT_EQ(::Close(), 1);
}

}  // namespace
}  // namespace ztest
