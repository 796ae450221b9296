// SPDX-License-Identifier: MIT
// The processors a control group's CPU quota grants, from the texts the
// kernel gives for cgroup v2 and v1, and the smallest quota up a group's
// hierarchy.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "platform/posix/posix_threads.h"

namespace ztest {
namespace {

using zorvane::platform::posix::HierarchyQuotaProcessors;
using zorvane::platform::posix::QuotaFiles;
using zorvane::platform::posix::QuotaProcessors;
using zorvane::platform::posix::UsableProcessors;

// The two texts as the kernel's files give them, and the whole processors expected from them; 0
// stands for no usable limit.
struct QuotaCase {
  std::string_view quota;
  std::string_view period;
  uint32_t processors;
};

TEST(UsableProcessors, QuotaTexts) {
  // The result is quota divided by period, rounded down but at least one for a valid quota. The
  // last three rows show that an empty quota, a zero period and digits followed by letters give 0,
  // as if no limit were set.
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
    // The texts are quoted in the message so that an empty one or a trailing newline can be seen.
    EXPECT_EQ(QuotaProcessors(c.quota, c.period), c.processors) << '"' << c.quota << "\" / \"" << c.period << '"';
  }
}

// A made-up cgroup mount: `mount` under a fresh temporary directory, with
// the files each case writes (paths relative to `mount`).
class ControlGroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated as unset; otherwise the directory would be created directly under
    // the root.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorvane-cgroup-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the pattern is a modifiable string;
    // afterwards it holds the name of the new directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
    base_ = pattern;
    // The mount lies one level below the temporary directory, so the case that writes to "../x"
    // still stays inside what TearDown removes.
    mount_ = base_ / "mount";
  }
  void TearDown() override {
    std::error_code ignored;
    // TearDown also runs when SetUp has failed, and `base_` is then still empty. The error code
    // overload keeps a failed removal from throwing.
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
  }

  void Make(std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
    // Each case starts from an empty mount, or quotas left by the case before would count. Files
    // written outside it through ".." stay until TearDown.
    std::filesystem::remove_all(mount_);
    std::filesystem::create_directories(mount_);
    for (const auto& [path, text] : files) {
      // Paths must be relative: joining an absolute one would discard `mount_` and write
      // elsewhere.
      const std::filesystem::path file = mount_ / path;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream is closed at the end of the statement, so the text is on file before
      // the quota is looked up.
      std::ofstream(file) << text;
    }
  }

  std::filesystem::path base_;
  std::filesystem::path mount_;
};

struct TreeCase {
  const char* what;
  QuotaFiles files;
  // Only refers to its pairs and does not own them. They live as long as the braced row in the
  // case table, so a copy of a case must not outlive that table.
  std::initializer_list<std::pair<std::string_view, std::string_view>> tree;
  std::string_view group;
  uint32_t processors;
};

TEST_F(ControlGroupTree, SmallestQuotaFromTheGroupUpToTheMount) {
  constexpr QuotaFiles v2 = QuotaFiles::kCpuMax;
  constexpr QuotaFiles v1 = QuotaFiles::kCfsQuotaAndPeriod;
  // Each level from the group up to the mount is turned into processors, and the smallest result
  // wins: with 400000 on the leaf and 200000 on "a", both per 100000, 4 and 2 give 2. Levels that
  // are missing, unlimited, malformed or without a period are passed over rather than ending the
  // search. The sibling case guards against matching by prefix, since "a/bc" begins with "a/b" but
  // is no parent of it.
  const TreeCase cases[] = {
      {"v2, only the leaf", v2, {{"a/b/cpu.max", "200000 100000\n"}, {"a/cpu.max", "max 100000\n"}}, "/a/b", 2},
      {"v2, only a parent", v2, {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "300000 100000\n"}}, "/a/b", 3},
      {"v2, parent tighter", v2, {{"a/b/c/cpu.max", "400000 100000\n"}, {"a/cpu.max", "200000 100000\n"}},
       "/a/b/c", 2},
      {"v2, leaf tighter", v2, {{"a/b/cpu.max", "100000 100000\n"}, {"a/cpu.max", "300000 100000\n"}}, "/a/b", 1},
      {"v2, none", v2, {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "max 100000\n"}}, "/a/b", 0},
      {"v2, malformed leaf", v2, {{"a/b/cpu.max", "lots\n"}, {"a/cpu.max", "300000 100000\n"}}, "/a/b", 3},
      {"v2, malformed parent", v2, {{"a/b/cpu.max", "200000 100000\n"}, {"a/cpu.max", "2x0000 100000\n"}},
       "/a/b", 2},
      {"v2, quota on the mount's root, groups missing", v2, {{"cpu.max", "100000 100000\n"}}, "/docker/x", 1},
      {"v2, trailing slash", v2, {{"a/cpu.max", "200000 100000\n"}}, "/a/b/", 2},
      {"v2, a sibling's quota", v2, {{"a/bc/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
       "/a/b", 0},
      {"v2, group outside the mount", v2, {{"../x/cpu.max", "100000 100000\n"}}, "/../x", 0},
      {"v1, only the leaf", v1,
       {{"a/b/cpu.cfs_quota_us", "200000\n"}, {"a/b/cpu.cfs_period_us", "100000\n"},
        {"a/cpu.cfs_quota_us", "-1\n"}, {"a/cpu.cfs_period_us", "100000\n"}},
       "/a/b", 2},
      {"v1, parent tighter", v1,
       {{"a/b/cpu.cfs_quota_us", "400000\n"}, {"a/b/cpu.cfs_period_us", "100000\n"},
        {"a/cpu.cfs_quota_us", "150000\n"}, {"a/cpu.cfs_period_us", "100000\n"}},
       "/a/b", 1},
      {"v1, none", v1,
       {{"a/cpu.cfs_quota_us", "-1\n"}, {"a/cpu.cfs_period_us", "100000\n"},
        {"cpu.cfs_quota_us", "-1\n"}, {"cpu.cfs_period_us", "100000\n"}},
       "/a", 0},
      {"v1, no period beside a parent's quota", v1,
       {{"a/b/cpu.cfs_quota_us", "300000\n"}, {"a/b/cpu.cfs_period_us", "100000\n"},
        {"a/cpu.cfs_quota_us", "100000\n"}},
       "/a/b", 3},
      {"v1 files read as v2", v2, {{"a/cpu.cfs_quota_us", "100000\n"}, {"a/cpu.cfs_period_us", "100000\n"}},
       "/a", 0},
  };
  for (const TreeCase& c : cases) {
    Make(c.tree);
    EXPECT_EQ(HierarchyQuotaProcessors(mount_.string(), c.group, c.files), c.processors) << c.what;
  }
}

// The result depends on the machine and the control group the test runs in, so only a range can be
// checked. Zero, which means no limit in the functions above, must not come out here.
TEST(UsableProcessors, AtLeastOneAndNoMoreThanTheMachineHas) {
  const uint32_t usable = UsableProcessors();
  EXPECT_GE(usable, 1u);
  EXPECT_LE(usable, 1024u);
}

}  // namespace
}  // namespace ztest
