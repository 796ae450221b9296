// SPDX-License-Identifier: MIT
// Events and the waits of the POSIX backend.
//
// An event keeps its state under a mutex; waits watch an eventfd of the
// event's current epoch (see PosixEvent), which is readable exactly when a
// wait on it has something to take. An event that nobody waits on costs no
// system call to set, reset or take. WaitAny waits on events, threads and
// I/O operations alike through the PosixWaitable interface: each names the
// descriptors poll() must watch and says, after the poll, whether it is
// signalled; before it polls, WaitAny takes what is known signalled already.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <typeinfo>

#include "platform/platform.h"
#include "platform/posix/posix_fd.h"

namespace zorvane::platform::posix {

// The core hands back only objects this platform made (a test's forwarding
// platform passes them through), so an exact type check is all a downcast
// needs; it costs far less than dynamic_cast on every call.
template <typename Concrete, typename Base>
Concrete* ExactCast(Base* object) {
  return object != nullptr && typeid(*object) == typeid(Concrete) ? static_cast<Concrete*>(object) : nullptr;
}

// Limits of one wait, on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(uint32_t milliseconds)
      : infinite_(milliseconds == kInfinite),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : milliseconds)) {}

  // For poll(): -1 without limit, else the time left rounded up, so that a
  // wait never reports its time-out early.
  int PollTimeout() const { return infinite_ ? -1 : PollMs(end_); }

  bool Expired() const { return !infinite_ && std::chrono::steady_clock::now() >= end_; }

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point end_;
};

// A descriptor that wakes the waits watching it: an eventfd that is readable
// exactly while raised. Raised and lowered under its owner's mutex; `raised`
// may be read without it.
struct Epoch {
  UniqueFd fd;
  std::atomic<bool> raised{false};
  // Auto-reset events: a set handed to the waits of this epoch, which one of
  // them takes. Under the event's mutex.
  bool reserved = false;

  void Raise() {
    if (!raised.exchange(true)) RaiseEventFd(fd.Get());
  }
  void Lower() {
    if (raised.exchange(false)) DrainEventFd(fd.Get());
  }
};

// Null when no descriptor (or no memory) could be had.
std::shared_ptr<Epoch> MakeEpoch();

// What one wait holds of one object from its start to its end.
struct WaitMark {
  std::shared_ptr<Epoch> epoch;  // the epoch it watches, when the object has one
};

// What WaitAny needs of every object it can wait on.
class PosixWaitable {
 public:
  enum class Prepared { kWatch, kReadyNow, kInvalid };
  // What a wait that begins now can tell of the object without poll().
  enum class Known {
    kTaken,    // signalled, and taken as the wait it ends takes it
    kClear,    // not signalled
    kUnknown,  // only poll() can tell
    kInvalid,  // the wait fails
  };
  // An object watches up to two descriptors; an unused entry has fd -1.
  using Entries = std::span<pollfd, 2>;

  // Taken when a wait begins; every Mark is matched by an Unmark when the
  // wait ends.
  virtual WaitMark Mark() { return {}; }
  virtual void Unmark(WaitMark&) {}
  // Fills `entries` with what poll() must watch for this object.
  virtual Prepared Prepare(Entries entries, const WaitMark& mark) = 0;
  // Takes the object if it is signalled now (consuming an auto-reset event);
  // `revents` is what the last poll() reported for its first entry. It may
  // move `mark` on to what the object watches from now on.
  virtual bool TryAcquire(short revents, WaitMark& mark) = 0;
  // Asked as a wait begins, before it marks anything. This default marks,
  // asks Prepare and TryAcquire as if poll() had reported nothing yet, and
  // unmarks: it takes what has finished (an ended thread, a completed
  // operation) and leaves everything else to poll().
  virtual Known TakeNow();

 protected:
  PosixWaitable() = default;
  ~PosixWaitable() = default;
};

// An event's waits watch the eventfd of the epoch current when they began.
// When the event's state changes in a way that must not reach later waits,
// the event moves on to a fresh epoch and leaves the old one raised for the
// waits still on it:
// - a manual-reset event reset while waits are on its raised epoch: those
//   waits are released (Windows releases every waiter at the set; a stop
//   raised and lowered again must still end the waits it was meant for),
//   while waits that begin after the reset wait for the next set;
// - an auto-reset event set while waits are under way: the set is handed to
//   them (reserved), so a reset that follows does not withdraw it, as on
//   Windows, where the set releases a waiter at once; one of them takes it,
//   the others move on to the current epoch. A set with no wait under way
//   stays on the event until a wait takes it or a reset clears it.
// The epoch in use is readable exactly when its waits have something to
// take, so no wait polls in a loop. An epoch left behind is recycled once its
// last wait has ended. The mutex is held only for a few instructions.
//
// While no wait is on the current epoch, a set only records the signal: no
// wait watches the eventfd, so nothing is written to it, and a reset or a
// take of that signal has nothing to read back. A wait that begins finds
// the signal before it polls (TakeNow); should it have to poll all the same
// (a lower index needs poll() to tell), its Mark raises the epoch then. The
// set and the Mark are ordered by the mutex: a set before the Mark is seen
// by it, a set after it sees the wait and raises the epoch, so no wake-up is
// lost. While a wait is on the current epoch, the epoch is raised exactly
// when the event is signalled; unwatched, raised still implies signalled.
class PosixEvent final : public Event, public PosixWaitable {
 public:
  PosixEvent(std::shared_ptr<Epoch> epoch, bool manualReset)
      : manualReset_(manualReset), current_(std::move(epoch)) {}

  void Set();
  // False when a manual-reset event cannot get the fresh epoch it needs (no
  // descriptor left); it then stays signalled.
  bool Reset();

  WaitMark Mark() override;
  void Unmark(WaitMark& mark) override;
  Prepared Prepare(Entries entries, const WaitMark& mark) override;
  bool TryAcquire(short, WaitMark& mark) override;
  // Never kUnknown: the state is all under the mutex.
  Known TakeNow() override;

 private:
  // Under the mutex.
  void SetLocked();

  std::shared_ptr<Epoch> NextEpoch() { return spare_ ? std::move(spare_) : MakeEpoch(); }

  // Under the mutex: a wait lets go of `epoch`. The last wait on an epoch the
  // event has left behind keeps its descriptor for a later epoch, and passes
  // on a set handed to its waits that none of them took.
  void Leave(std::shared_ptr<Epoch> epoch);

  const bool manualReset_;
  std::mutex mutex_;
  bool signalled_ = false;
  // Marks copy it under the mutex, so a use count of 1 there means no wait
  // is on it. Its `raised` may lag behind `signalled_` only while so.
  std::shared_ptr<Epoch> current_;
  std::shared_ptr<Epoch> spare_;  // lowered, for the next epoch
};

// Null when no descriptor (or no memory) could be had.
std::unique_ptr<Event> CreatePosixEvent(bool manualReset);

// As many objects as the Win32 wait takes.
inline constexpr std::size_t kMaxWaitObjects = 64;

// Waits until one of `items` is signalled, the lowest index winning and only
// it being consumed, or until `milliseconds` pass. Every item is non-null;
// the caller has checked the count (1..kMaxWaitObjects). Makes no system
// call when its result is known without poll(): a wait of 0 ms on events
// that are all clear, or a wait that an object ahead of the first one
// needing poll() ends.
uint32_t WaitAnyOf(std::span<PosixWaitable* const> items, uint32_t milliseconds);

}  // namespace zorvane::platform::posix
