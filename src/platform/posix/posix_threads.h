// SPDX-License-Identifier: MIT
// Threads of the POSIX backend: a std::thread whose end is announced through
// an eventfd, so that WaitAny and WaitAll can poll for it.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/posix_events.h"
#include "platform/posix/posix_fd.h"

namespace zorvane::platform::posix {

// Shared by the Thread object and the running thread, so either may go first.
struct ThreadRecord {
  UniqueFd endFd;
  std::atomic<bool> ended{false};
};

class PosixThread final : public Thread, public PosixWaitable {
 public:
  explicit PosixThread(std::shared_ptr<ThreadRecord> record) : record_(std::move(record)) {}

  ~PosixThread() override;

  void Start(ThreadBody body, void* context);

  bool Ended() const { return record_->ended.load(std::memory_order_acquire); }

  pollfd EndEntry() const { return {record_->endFd.Get(), POLLIN, 0}; }

  Prepared Prepare(Entries entries, const WaitMark&) override {
    entries[0] = EndEntry();
    entries[1] = {-1, 0, 0};
    return Prepared::kWatch;
  }

  bool TryAcquire(short, WaitMark&) override { return Ended(); }

 private:
  std::shared_ptr<ThreadRecord> record_;
  std::thread thread_;
};

// Starts running `body`; null when no thread or descriptor could be had.
std::unique_ptr<Thread> StartPosixThread(ThreadBody body, void* context);

// The processors this process may use: those of its affinity mask (taskset
// and cpusets narrow it below what the machine has), fewer when the CPU quota
// of its control group, or of a group above it, grants less time than that (a
// container started with --cpus); 1 if unknown.
uint32_t UsableProcessors();

// The whole processors a control group's CPU quota grants, from the text of
// its cgroup v2 `cpu.max` ("max 100000", "150000 100000") or its v1
// `cpu.cfs_quota_us` and `cpu.cfs_period_us` ("-1", "100000"); 0 for no
// limit or text that does not parse. At least 1 for a limit.
uint32_t QuotaProcessors(std::string_view quota, std::string_view period);

// Which files hold a control group's quota: cgroup v2 `cpu.max`, or v1
// `cpu.cfs_quota_us` and `cpu.cfs_period_us`.
enum class QuotaFiles { kCpuMax, kCfsQuotaAndPeriod };

// The smallest quota, in whole processors, of the control group `group` (a
// path as /proc/self/cgroup gives it, "/a/b") and of every group above it up
// to `root`, the directory the hierarchy is mounted on: a parent's quota (a
// container's, a slice's) limits its children too. Groups without a quota,
// missing or unreadable files count as no limit; 0 when no level has one, or
// when `group` climbs out of `root` ("/../x", a group outside this cgroup
// namespace).
uint32_t HierarchyQuotaProcessors(std::string_view root, std::string_view group, QuotaFiles files);

// Waits until every one of `threads` (1..kMaxWaitObjects, none null) has
// ended, or until `milliseconds` pass.
uint32_t WaitAllOf(std::span<PosixThread* const> threads, uint32_t milliseconds);

}  // namespace zorvane::platform::posix
