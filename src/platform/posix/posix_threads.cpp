// SPDX-License-Identifier: MIT
// Starting threads, their end, and WaitAll on them; the processors the
// process may use.
#include "platform/posix/posix_threads.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

namespace zorvane::platform::posix {

PosixThread::~PosixThread() {
  if (!thread_.joinable()) return;
  try {
    if (record_->ended.load(std::memory_order_acquire)) {
      thread_.join();  // the body has returned: this waits only for the exit
    } else {
      thread_.detach();
    }
  } catch (...) {
  }
}

void PosixThread::Start(ThreadBody body, void* context) {
  thread_ = std::thread([record = record_, body, context] {
    try {
      body(context);
    } catch (...) {
    }
    record->ended.store(true, std::memory_order_release);
    RaiseEventFd(record->endFd.Get());
  });
}

std::unique_ptr<Thread> StartPosixThread(ThreadBody body, void* context) {
  try {
    auto record = std::make_shared<ThreadRecord>();
    record->endFd = MakeEventFd();
    if (!record->endFd.Valid()) return nullptr;
    auto thread = std::make_unique<PosixThread>(std::move(record));
    thread->Start(body, context);
    return thread;
  } catch (...) {
    return nullptr;
  }
}

uint32_t WaitAllOf(std::span<PosixThread* const> threads, uint32_t milliseconds) {
  const std::size_t count = threads.size();
  const Deadline deadline(milliseconds);
  std::array<pollfd, kMaxWaitObjects> entries{};
  for (;;) {
    std::size_t running = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!threads[i]->Ended()) entries[running++] = threads[i]->EndEntry();
    }
    if (running == 0) return kWaitObject0;
    if (deadline.Expired()) return kWaitTimeout;
    if (::poll(entries.data(), running, deadline.PollTimeout()) < 0 && errno != EINTR) return kWaitFailed;
  }
}

uint32_t QuotaProcessors(std::string_view quota, std::string_view period) {
  const auto number = [](std::string_view text, uint64_t& value) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  uint64_t granted = 0;
  uint64_t every = 0;
  if (!number(quota, granted) || !number(period, every) || every == 0) return 0;
  return static_cast<uint32_t>(std::clamp<uint64_t>(granted / every, 1, UINT32_MAX));
}

namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text, '\0');
  return text;
}

// The quota set on the one group at `directory`; 0 for none.
uint32_t GroupQuotaProcessors(const std::string& directory, QuotaFiles files) {
  if (files == QuotaFiles::kCfsQuotaAndPeriod) {
    return QuotaProcessors(ReadSmallFile(directory + "/cpu.cfs_quota_us"),
                           ReadSmallFile(directory + "/cpu.cfs_period_us"));
  }
  const std::string max = ReadSmallFile(directory + "/cpu.max");  // "quota period"
  const std::size_t space = max.find(' ');
  if (space == std::string::npos) return 0;
  return QuotaProcessors(std::string_view(max).substr(0, space), std::string_view(max).substr(space + 1));
}

// The smaller of two quotas, 0 being no limit.
uint32_t Tighter(uint32_t a, uint32_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The quota of this process's control groups, in whole processors; 0 for
// none found.
uint32_t ControlGroupProcessors() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  uint32_t smallest = 0;
  while (std::getline(groups, line)) {
    // "0::/path" (v2), or "N:cpu,cpuacct:/path" (v1).
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (controllers.empty()) {
      smallest = Tighter(smallest, HierarchyQuotaProcessors("/sys/fs/cgroup", path, QuotaFiles::kCpuMax));
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      // A v1 mount inside a container often starts at the container's own
      // group, so its path is not found below it; the walk up still reaches
      // the mount's root and that group's quota.
      for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        smallest = Tighter(smallest, HierarchyQuotaProcessors(mount, path, QuotaFiles::kCfsQuotaAndPeriod));
      }
    }
  }
  return smallest;
}

}  // namespace

uint32_t HierarchyQuotaProcessors(std::string_view root, std::string_view group, QuotaFiles files) {
  std::string path(group);
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  if (("/" + path + "/").find("/../") != std::string::npos) return 0;
  uint32_t smallest = 0;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    smallest = Tighter(smallest, GroupQuotaProcessors(std::string(root) + path, files));
    if (path.empty()) return smallest;  // the root of the mount has been read
    path.erase(path.rfind('/'));
  }
}

uint32_t UsableProcessors() {
  try {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    uint32_t usable = count > 0 ? static_cast<uint32_t>(count) : 1;
    // Read once: a container's quota stays for the life of the process.
    static const uint32_t quota = ControlGroupProcessors();
    if (quota > 0) usable = std::min(usable, quota);
    return usable;
  } catch (...) {
    return 1;
  }
}

}  // namespace zorvane::platform::posix
