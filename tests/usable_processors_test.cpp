// The processors a control group's CPU quota grants, from the texts the
// kernel gives for cgroup v2 and v1.
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/posix/posix_threads.h"

namespace ztest {
namespace {

using zorvane::platform::posix::QuotaProcessors;
using zorvane::platform::posix::UsableProcessors;

struct QuotaCase {
  std::string_view quota;
  std::string_view period;
  uint32_t processors;
};

TEST(UsableProcessors, QuotaTexts) {
  const QuotaCase cases[] = {
      {"max", "100000\n", 0},       // v2, no limit
      {"-1\n", "100000\n", 0},      // v1, no limit
      {"200000", "100000\n", 2},    // two processors' worth
      {"150000", "100000", 1},      // one and a half: one whole
      {"50000", "100000", 1},       // half a processor still counts as one
      {"400000\n", "100000\n", 4},
      {"", "100000", 0},
      {"100000", "0", 0},
      {"12ab", "100000", 0},
  };
  for (const QuotaCase& c : cases) {
    EXPECT_EQ(QuotaProcessors(c.quota, c.period), c.processors) << '"' << c.quota << "\" / \"" << c.period << '"';
  }
}

TEST(UsableProcessors, AtLeastOneAndNoMoreThanTheMachineHas) {
  const uint32_t usable = UsableProcessors();
  EXPECT_GE(usable, 1u);
  EXPECT_LE(usable, 1024u);
}

}  // namespace
}  // namespace ztest
