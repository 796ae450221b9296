// SPDX-License-Identifier: MIT
// Events, their epochs, and WaitAny over any of the backend's waitables.
#include "platform/posix/posix_events.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <utility>

namespace zorvane::platform::posix {

// Running out of descriptors and running out of memory both come back as null, so callers have one
// failure to test for.
std::shared_ptr<Epoch> MakeEpoch() {
  try {
    UniqueFd fd = MakeEventFd();
    if (!fd.Valid()) return nullptr;
    auto epoch = std::make_shared<Epoch>();
    epoch->fd = std::move(fd);
    return epoch;
  } catch (...) {
    return nullptr;
  }
}

// A whole wait without poll(): TryAcquire gets no events, so it succeeds only if the object can
// tell by itself. A failed take stays kUnknown, not kClear, and the mark is given back in either
// case.
PosixWaitable::Known PosixWaitable::TakeNow() {
  WaitMark mark = Mark();
  std::array<pollfd, 2> entries{};
  Known known = Known::kUnknown;
  if (Prepare(entries, mark) == Prepared::kInvalid) {
    known = Known::kInvalid;
  } else if (TryAcquire(0, mark)) {
    known = Known::kTaken;
  }
  Unmark(mark);
  return known;
}

// ---------------------------------------------------------------- events

void PosixEvent::Set() {
  std::lock_guard lock(mutex_);
  SetLocked();
}

bool PosixEvent::Reset() {
  std::lock_guard lock(mutex_);
  if (!signalled_) return true;
  // Waits marked on the current epoch must still see the set that came before this reset. They
  // keep the raised epoch while the event moves to a fresh one; if none can be had, the event
  // stays signalled and the reset fails.
  if (manualReset_ && current_.use_count() > 1) {
    std::shared_ptr<Epoch> next = NextEpoch();
    if (!next) return false;
    current_ = std::move(next);
  } else {
    current_->Lower();
  }
  signalled_ = false;
  return true;
}

WaitMark PosixEvent::Mark() {
  std::lock_guard lock(mutex_);
  // A set that came while nobody watched left the epoch lowered.
  if (signalled_) current_->Raise();
  return {current_};
}

void PosixEvent::Unmark(WaitMark& mark) {
  std::lock_guard lock(mutex_);
  Leave(std::move(mark.epoch));
}

PosixWaitable::Prepared PosixEvent::Prepare(Entries entries, const WaitMark& mark) {
  entries[0] = {mark.epoch->fd.Get(), POLLIN, 0};
  // poll() skips a negative descriptor, whereas a zeroed entry would name descriptor 0.
  entries[1] = {-1, 0, 0};
  return Prepared::kWatch;
}

bool PosixEvent::TryAcquire(short, WaitMark& mark) {
  // A manual-reset epoch, once raised, stays raised while waits are on it.
  if (manualReset_) return mark.epoch->raised.load();
  std::lock_guard lock(mutex_);
  // A set reserved for this epoch's waits goes to the first of them to get here; clearing the flag
  // sends the others on to the checks below.
  if (mark.epoch->reserved) {
    mark.epoch->reserved = false;
    return true;
  }
  if (signalled_) {
    signalled_ = false;
    current_->Lower();
    return true;
  }
  // The old epoch stays raised until its last wait leaves, so polling it again would return at
  // once each time. The mark moves to the current epoch, whose descriptor the next Prepare puts in
  // the poll set.
  if (mark.epoch != current_) {
    Leave(std::exchange(mark.epoch, current_));
  }
  return false;
}

PosixWaitable::Known PosixEvent::TakeNow() {
  std::lock_guard lock(mutex_);
  if (!signalled_) return Known::kClear;
  if (!manualReset_) {
    signalled_ = false;
    current_->Lower();
  }
  return Known::kTaken;
}

void PosixEvent::SetLocked() {
  if (signalled_) return;
  // With waits marked, an auto-reset set belongs to them: the epoch is retired with the set
  // reserved, and neither a later wait nor a Reset can take it. Two sets with two waits release
  // both: the first is reserved on the old epoch, the second is recorded in signalled_, and each
  // wait takes one.
  if (!manualReset_ && current_.use_count() > 1) {
    // Without a fresh epoch the set stays on the event instead.
    if (std::shared_ptr<Epoch> next = NextEpoch()) {
      current_->reserved = true;
      current_->Raise();
      current_ = std::move(next);
      return;
    }
  }
  signalled_ = true;
  // Unwatched, the signal is only recorded: see Mark.
  if (current_.use_count() > 1) current_->Raise();
}

void PosixEvent::Leave(std::shared_ptr<Epoch> epoch) {
  if (epoch == current_ || epoch.use_count() > 1) return;
  // The last wait to leave a retired epoch may have timed out or taken another object. Its untaken
  // set then goes back to the event, so that it is not lost.
  const bool untaken = std::exchange(epoch->reserved, false);
  epoch->Lower();
  if (!spare_) spare_ = std::move(epoch);
  if (untaken) SetLocked();
}

std::unique_ptr<Event> CreatePosixEvent(bool manualReset) {
  try {
    std::shared_ptr<Epoch> epoch = MakeEpoch();
    if (!epoch) return nullptr;
    return std::make_unique<PosixEvent>(std::move(epoch), manualReset);
  } catch (...) {
    return nullptr;
  }
}

// ---------------------------------------------------------------- waits

uint32_t WaitAnyOf(std::span<PosixWaitable* const> items, uint32_t milliseconds) {
  const std::size_t count = items.size();
  // First what is known without poll(), in index order so that the lowest
  // signalled index still wins: the walk ends at the first object that only
  // poll() can tell about.
  std::size_t known = 0;
  for (; known < count; ++known) {
    const PosixWaitable::Known now = items[known]->TakeNow();
    if (now == PosixWaitable::Known::kTaken) return kWaitObject0 + static_cast<uint32_t>(known);
    if (now == PosixWaitable::Known::kInvalid) return kWaitFailed;
    if (now == PosixWaitable::Known::kUnknown) break;
  }
  if (known == count && milliseconds == 0) return kWaitTimeout;

  std::array<pollfd, 2 * kMaxWaitObjects> entries{};
  // Each item owns two neighbouring slots: item 3 has entries 6 and 7.
  const auto entriesOf = [&entries](std::size_t i) { return PosixWaitable::Entries(&entries[2 * i], 2); };

  std::array<WaitMark, kMaxWaitObjects> marks{};
  struct Unmarker {
    std::span<PosixWaitable* const> items;
    std::array<WaitMark, kMaxWaitObjects>& marks;
    std::size_t marked = 0;
    ~Unmarker() {
      for (std::size_t i = 0; i < marked; ++i) items[i]->Unmark(marks[i]);
    }
  } unmarker{items, marks};
  // `marked` grows only after Mark has returned, so the destructor unmarks exactly the items that
  // were marked, on every way out.
  for (; unmarker.marked < count; ++unmarker.marked) {
    marks[unmarker.marked] = items[unmarker.marked]->Mark();
  }

  const Deadline deadline(milliseconds);
  for (;;) {
    bool readyNow = false;
    for (std::size_t i = 0; i < count; ++i) {
      // Prepared anew on each round, since a failed TryAcquire may have moved a mark to another
      // epoch with another descriptor.
      switch (items[i]->Prepare(entriesOf(i), marks[i])) {
        case PosixWaitable::Prepared::kInvalid: return kWaitFailed;
        case PosixWaitable::Prepared::kReadyNow: readyNow = true; break;
        case PosixWaitable::Prepared::kWatch: break;
      }
    }
    if (::poll(entries.data(), 2 * count, readyNow ? 0 : deadline.PollTimeout()) < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    // Another waiter may have taken what woke this one: then wait again.
    for (std::size_t i = 0; i < count; ++i) {
      if (items[i]->TryAcquire(entries[2 * i].revents, marks[i])) return kWaitObject0 + static_cast<uint32_t>(i);
    }
    // Checked only after the attempts to acquire, so an object signalled right at the deadline is
    // still taken.
    if (deadline.Expired()) return kWaitTimeout;
  }
}

}  // namespace zorvane::platform::posix
