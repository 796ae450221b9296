// SPDX-License-Identifier: MIT
// ReadSerial: what it delivers, what it leaves alone, and what it sends to
// the debugger output.
#include <cstring>
#include <thread>
#include <span>
#include <atomic>
#include <string>

#include "support/forwarding_platform.h"
#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;

// Checks a zero-argument ReadSerial poll from the caller's side: text, length, leftover receive
// buffer and debugger output. The fixture plants known values in the caller's variables, so a test
// can tell "nothing written" from "empty text written". Tests send through the device end and wait
// for a received count before polling, which keeps arrival and poll in a fixed order. A forwarding
// platform replaces that order in the late-arrival test, where bytes must land just as the wait
// expires.
class PollingRead : public PortTest {
 protected:
  // The caller's buffer holds text from an earlier call.
  char buffer_[4096] = "previous";
  uint32_t length_ = 77;
  // Must stay declared before installed_, which is constructed from it and is destroyed first.
  DebugOutputRecorder debug_;
  ScopedPlatform installed_{debug_};
};

TEST_F(PollingRead, DeliversPendingTextAtOnce) {
  ASSERT_TRUE(Open());
  device_.Send("abc");
  ASSERT_TRUE(WaitForReceived(3));

  auto start = Clock::now();
  EXPECT_EQ(ReadSerial(buffer_, 0, &length_), 1);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_STREQ(buffer_, "abc");
  EXPECT_EQ(length_, 3u);
  EXPECT_EQ(RxText(), "");
  EXPECT_THAT(debug_.Lines(), ElementsAre("abc"));
}

TEST_F(PollingRead, NoDataLeavesCallerTextAndEchoesIt) {
  ASSERT_TRUE(Open());
  InjectRxText("undelivered");  // in the buffer, but no arrival signalled

  auto start = Clock::now();
  EXPECT_EQ(ReadSerial(buffer_, 0, &length_), 1);
  // The poll waits 20 ms; 18 leaves a little room for clock rounding.
  EXPECT_GE(MsSince(start), 18) << "did not wait for data";
  EXPECT_STREQ(buffer_, "previous");
  EXPECT_EQ(length_, 77u);
  // The poll empties the receive buffer even when no arrival was signalled.
  EXPECT_EQ(RxText(), "");
  EXPECT_THAT(debug_.Lines(), ElementsAre("previous"));
}

TEST_F(PollingRead, NulDropsRestOfItsReadOnly) {
  ASSERT_TRUE(Open());
  // The s suffix keeps the embedded NUL, so five bytes go out; a plain literal would end at "AB".
  device_.Send("AB\0CD"s);
  // Waiting here makes "EF" a separate arrival. The NUL then costs only "CD", leaving 2 + 2 = 4
  // characters.
  ASSERT_TRUE(WaitForReceived(5));
  device_.Send("EF");
  ASSERT_TRUE(WaitForReceived(7));

  EXPECT_EQ(ReadSerial(buffer_, 0, &length_), 1);
  EXPECT_STREQ(buffer_, "ABEF");
  EXPECT_EQ(length_, 4u);
}

struct ClearCase {
  const char* label;
  void (*clear)();
};

class PollingReadAfterClear : public PollingRead, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(PollingReadAfterClear, LeftoverArrivalSignalGivesEmptyText) {
  ASSERT_TRUE(Open());
  device_.Send("abc");
  ASSERT_TRUE(WaitForReceived(3));
  // Empties the buffer but leaves the arrival signal set, so the poll writes "" and 0 instead of
  // leaving 77.
  GetParam().clear();

  EXPECT_EQ(ReadSerial(buffer_, 0, &length_), 1);
  EXPECT_STREQ(buffer_, "");
  EXPECT_EQ(length_, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Clears, PollingReadAfterClear,
    ::testing::Values(ClearCase{"ByWrite", [] { ASSERT_EQ(WriteRS232("cmd"), 1); }},
                      ClearCase{"ByWaitingRead", [] { ASSERT_EQ(ReadCount(0, 'c', 0), "abc"); }}),
    [](const auto& info) { return std::string(info.param.label); });

// Bytes that arrive after the poll's wait ran out but before it clears the
// buffer are delivered, not dropped: a reader polling in a loop loses nothing.
class LateArrivalPlatform : public ForwardingPlatform {
 public:
  uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) override {
    const uint32_t result = ForwardingPlatform::WaitAny(objects, milliseconds);
    // The exchange comes last so that only an expired 20 ms wait uses up the single delay.
    if (milliseconds == 20 && result == zorvane::platform::kWaitTimeout && !delayed_.exchange(true)) {
      // Set before waiting, because the sender holds "abc" back until it sees this flag.
      timedOut_ = true;
      WaitForReceived(3);  // the bytes come in now
    }
    // Still reports the timeout, although the bytes are in by now.
    return result;
  }
  std::atomic<bool> delayed_{false};
  std::atomic<bool> timedOut_{false};
};

TEST(PollingReadLate, BytesArrivingAsTheWaitEndsAreDelivered) {
  PtyDevice device;
  LateArrivalPlatform late;
  ScopedPlatform installed(late);
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1);
  // Declared last of the objects it uses, so it joins before they are destroyed.
  std::jthread sender([&] {
    if (WaitUntil([&] { return late.timedOut_.load(); })) device.Send("abc");
  });
  char buffer[4096] = "previous";
  uint32_t length = 0;
  EXPECT_EQ(ReadSerial(buffer, 0, &length), 1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(length, 3u);

  // Its signal went with it: the next poll waits and finds nothing.
  std::strcpy(buffer, "kept");
  length = 77;
  EXPECT_EQ(ReadSerial(buffer, 0, &length), 1);
  EXPECT_STREQ(buffer, "kept");
  EXPECT_EQ(length, 77u);
}

TEST_F(PollingRead, BeforeFirstOpenWritesNothingAndEchoesCallerText) {
  auto start = Clock::now();
  EXPECT_EQ(ReadSerial(buffer_, 0, &length_), 1);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_STREQ(buffer_, "previous");
  EXPECT_EQ(length_, 77u);
  EXPECT_THAT(debug_.Lines(), ElementsAre("previous"));
}

TEST_F(PollingRead, NullArgumentsWriteNothing) {
  ASSERT_TRUE(Open());
  device_.Send("abc");
  ASSERT_TRUE(WaitForReceived(3));

  auto start = Clock::now();
  EXPECT_EQ(ReadSerial(nullptr, 0, &length_), 1);
  // Three bytes are pending, so an unchanged 77 comes from the null buffer, not from missing data.
  EXPECT_EQ(length_, 77u);
  EXPECT_EQ(ReadSerial(buffer_, 0, nullptr), 1);
  EXPECT_STREQ(buffer_, "previous");
  EXPECT_LT(MsSince(start), 1000);
}

}  // namespace
}  // namespace ztest
