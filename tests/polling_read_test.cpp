// ReadSerial: what it delivers, what it leaves alone, and what it sends to
// the debugger output.
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;

class PollingRead : public PortTest {
 protected:
  // The caller's buffer holds text from an earlier call.
  char buffer_[4096] = "previous";
  uint32_t length_ = 77;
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
  EXPECT_GE(MsSince(start), 18) << "did not wait for data";
  EXPECT_STREQ(buffer_, "previous");
  EXPECT_EQ(length_, 77u);
  EXPECT_EQ(RxText(), "");
  EXPECT_THAT(debug_.Lines(), ElementsAre("previous"));
}

TEST_F(PollingRead, NulDropsRestOfItsReadOnly) {
  ASSERT_TRUE(Open());
  device_.Send("AB\0CD"s);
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
  EXPECT_EQ(length_, 77u);
  EXPECT_EQ(ReadSerial(buffer_, 0, nullptr), 1);
  EXPECT_STREQ(buffer_, "previous");
  EXPECT_LT(MsSince(start), 1000);
}

}  // namespace
}  // namespace ztest
