// Starting threads, their end, and WaitAll on them.
#include "platform/posix/posix_threads.h"

#include <sched.h>

#include <poll.h>

#include <array>
#include <cerrno>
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

void PosixThread::Start(ThreadBody body) {
  thread_ = std::thread([record = record_, body] {
    try {
      body();
    } catch (...) {
    }
    record->ended.store(true, std::memory_order_release);
    RaiseEventFd(record->endFd.Get());
  });
}

std::unique_ptr<Thread> StartPosixThread(ThreadBody body) {
  try {
    auto record = std::make_shared<ThreadRecord>();
    record->endFd = MakeEventFd();
    if (!record->endFd.Valid()) return nullptr;
    auto thread = std::make_unique<PosixThread>(std::move(record));
    thread->Start(body);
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

uint32_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

}  // namespace zorvane::platform::posix
