// The POSIX (Linux) backend of the platform interface.
//
// Stand-ins for the Windows services the core was designed on:
// - a port is a tty descriptor opened non-blocking, held exclusively with
//   flock() (which also binds root, unlike TIOCEXCL);
// - an asynchronous read or write is a non-blocking read()/write() that, when
//   it cannot finish at once, is carried on inside the waits: WaitAny polls
//   the port and does the remaining work when the descriptor is ready;
// - an event keeps its state under a mutex; waits watch an eventfd of the
//   event's current epoch (see PosixEvent), which is readable exactly when a
//   wait on it has something to take;
// - a thread is a std::thread whose end is announced through an eventfd;
// - a network port ("rfc2217://..." or "socket://...") is a socket in the
//   place of the tty descriptor: the same reads, writes and waits, with the
//   telnet stream, the line format and the modem lines handled by its
//   NetworkLink (network_link.cpp).
//
// Line settings go through TCGETS2/TCSETS2 (struct termios2), which takes
// any baud rate; termios_settings.cpp translates them. This file therefore
// uses the kernel's <asm/termbits.h> and must not include <termios.h>, whose
// definitions clash with it.

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "network/network_address.h"
#include "platform/platform.h"
#include "platform/posix/network_link.h"
#include "platform/posix/posix_fd.h"
#include "platform/posix/termios_settings.h"

namespace zorvane::platform {
namespace {

// Win32 error codes that this backend reports besides those in platform.h.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBrokenPipe = 109;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoIncomplete = 996;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

// Never 0 and never kErrorIoPending, so callers can tell a failure apart.
uint32_t SystemError(int error) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case EBUSY: return kErrorBusy;
    case EAGAIN: return kErrorIoIncomplete;
    case EIO: return kErrorIoDevice;
    case ENXIO:
    case ENODEV: return kErrorDeviceNotConnected;
    default: return kErrorGenFailure;
  }
}

using posix::DrainEventFd;
using posix::MakeEventFd;
using posix::RaiseEventFd;
using posix::UniqueFd;

// Limits of one wait, on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(uint32_t milliseconds)
      : infinite_(milliseconds == kInfinite),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : milliseconds)) {}

  // For poll(): -1 without limit, else the time left rounded up, so that a
  // wait never reports its time-out early.
  int PollTimeout() const {
    if (infinite_) return -1;
    const auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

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

// What one wait holds of one object from its start to its end.
struct WaitMark {
  std::shared_ptr<Epoch> epoch;  // the epoch it watches, when the object has one
};

// What WaitAny needs of every object it can wait on.
class PosixWaitable {
 public:
  enum class Prepared { kWatch, kReadyNow, kInvalid };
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

 protected:
  PosixWaitable() = default;
  ~PosixWaitable() = default;
};

// ---------------------------------------------------------------- events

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
class PosixEvent final : public Event, public PosixWaitable {
 public:
  PosixEvent(std::shared_ptr<Epoch> epoch, bool manualReset)
      : manualReset_(manualReset), current_(std::move(epoch)) {}

  void Set() {
    std::lock_guard lock(mutex_);
    SetLocked();
  }

  // False when a manual-reset event cannot get the fresh epoch it needs (no
  // descriptor left); it then stays signalled.
  bool Reset() {
    std::lock_guard lock(mutex_);
    if (!signalled_) return true;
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

  WaitMark Mark() override {
    std::lock_guard lock(mutex_);
    return {current_};
  }

  void Unmark(WaitMark& mark) override {
    std::lock_guard lock(mutex_);
    Leave(std::move(mark.epoch));
  }

  Prepared Prepare(Entries entries, const WaitMark& mark) override {
    entries[0] = {mark.epoch->fd.Get(), POLLIN, 0};
    entries[1] = {-1, 0, 0};
    return Prepared::kWatch;
  }

  bool TryAcquire(short, WaitMark& mark) override {
    // A manual-reset epoch, once raised, stays raised while waits are on it.
    if (manualReset_) return mark.epoch->raised.load();
    std::lock_guard lock(mutex_);
    if (mark.epoch->reserved) {
      mark.epoch->reserved = false;
      return true;
    }
    if (signalled_) {
      signalled_ = false;
      current_->Lower();
      return true;
    }
    if (mark.epoch != current_) {
      Leave(std::exchange(mark.epoch, current_));
    }
    return false;
  }

 private:
  // Under the mutex.
  void SetLocked() {
    if (signalled_) return;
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
    current_->Raise();
  }

  std::shared_ptr<Epoch> NextEpoch() { return spare_ ? std::move(spare_) : MakeEpoch(); }

  // Under the mutex: a wait lets go of `epoch`. The last wait on an epoch the
  // event has left behind keeps its descriptor for a later epoch, and passes
  // on a set handed to its waits that none of them took.
  void Leave(std::shared_ptr<Epoch> epoch) {
    if (epoch == current_ || epoch.use_count() > 1) return;
    const bool untaken = std::exchange(epoch->reserved, false);
    epoch->Lower();
    if (!spare_) spare_ = std::move(epoch);
    if (untaken) SetLocked();
  }

  const bool manualReset_;
  std::mutex mutex_;
  bool signalled_ = false;
  // Marks copy it under the mutex, so a use count of 1 there means no wait
  // is on it.
  std::shared_ptr<Epoch> current_;
  std::shared_ptr<Epoch> spare_;  // lowered, for the next epoch
};

// ---------------------------------------------------------------- threads

// Shared by the Thread object and the running thread, so either may go first.
struct ThreadRecord {
  UniqueFd endFd;
  std::atomic<bool> ended{false};
};

class PosixThread final : public Thread, public PosixWaitable {
 public:
  explicit PosixThread(std::shared_ptr<ThreadRecord> record) : record_(std::move(record)) {}

  ~PosixThread() override {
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

  void Start(ThreadBody body) {
    thread_ = std::thread([record = record_, body] {
      try {
        body();
      } catch (...) {
      }
      record->ended.store(true, std::memory_order_release);
      RaiseEventFd(record->endFd.Get());
    });
  }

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

// ---------------------------------------------------------------- ports

class PosixIoOperation;

// The descriptor and the state that the port's operations share. Operations
// keep it alive, so one that outlives its port fails instead of touching a
// reused descriptor number.
struct PortCore {
  std::mutex mutex;  // guards everything below and the operations' state
  UniqueFd fd;
  // A network port's connection, whose socket `fd` is; null for a tty. Set
  // before the port is handed out and never changed.
  std::unique_ptr<posix::NetworkLink> net;
  // Writes not yet complete, in the order they were started; only the first
  // one writes, so bytes go out in order.
  std::vector<PosixIoOperation*> writeQueue;
  CommTimeouts timeouts;
  // Raised by AbortTransmit, for the flushes and write waits under way then;
  // null while no descriptor could be had for it.
  std::shared_ptr<Epoch> abortEpoch;

  // Writes what the descriptor takes now, completing queued writes in order.
  // `lineBroken`: poll() reported hang-up or error, so a write that cannot
  // go on fails instead of waiting. Returns the first error it produced.
  uint32_t PumpWrites(bool lineBroken);
  void FailWrites(uint32_t error);
  void RemoveWrite(PosixIoOperation* op);

  // The abort epoch for a flush or write wait that begins now: one that an
  // earlier abort raised is not for it. Null when there is none.
  std::shared_ptr<Epoch> AbortWatch() {
    if (abortEpoch && abortEpoch->raised.load()) {
      if (abortEpoch.use_count() == 1) {
        abortEpoch->Lower();
      } else {
        abortEpoch = MakeEpoch();  // the old one stays raised for its watchers
      }
    } else if (!abortEpoch) {
      abortEpoch = MakeEpoch();
    }
    return abortEpoch;
  }

  // Fails the queued writes and ends the waits on them and the flushes.
  void AbortWrites(uint32_t error) {
    FailWrites(error);
    if (abortEpoch) abortEpoch->Raise();
  }

  void Close() {
    std::lock_guard lock(mutex);
    AbortWrites(kErrorInvalidHandle);
    if (fd.Valid()) {
      if (net) {
        net->Shutdown();
      } else {
        ::ioctl(fd.Get(), TIOCNXCL);
      }
      fd.Reset();  // also releases the flock
    }
  }
};

class PosixPort final : public SerialPort {
 public:
  explicit PosixPort(std::shared_ptr<PortCore> core) : core_(std::move(core)) {}
  ~PosixPort() override { core_->Close(); }

  const std::shared_ptr<PortCore>& Core() const { return core_; }

 private:
  std::shared_ptr<PortCore> core_;
};

// The core hands back only objects this platform made (a test's forwarding
// platform passes them through), so an exact type check is all a downcast
// needs; it costs far less than dynamic_cast on every call.
template <typename Concrete, typename Base>
Concrete* ExactCast(Base* object) {
  return object != nullptr && typeid(*object) == typeid(Concrete) ? static_cast<Concrete*>(object) : nullptr;
}

PosixPort* AsPosixPort(SerialPort& port) { return ExactCast<PosixPort>(&port); }

// One read or write. Its owner thread alone sets `core`; while `core` is set,
// every other member is guarded by core->mutex, because a write may be
// completed by whichever thread pumps the port's queue.
class PosixIoOperation final : public IoOperation, public PosixWaitable {
 public:
  enum class State { kIdle, kReadPending, kReadReady, kWritePending, kFinished };

  ~PosixIoOperation() override { Detach(); }

  // Forgets the port and whatever was in progress (no kernel work exists).
  void Detach() {
    if (core) {
      std::lock_guard lock(core->mutex);
      core->RemoveWrite(this);
    }
    core.reset();
    state = State::kIdle;
  }

  std::unique_lock<std::mutex> Lock() {
    return core ? std::unique_lock<std::mutex>(core->mutex) : std::unique_lock<std::mutex>();
  }

  void Finish(IoResult outcome) {
    result = outcome;
    state = State::kFinished;
  }

  // The read itself; requires the core's lock.
  IoResult ReadNow() {
    const int fd = core->fd.Get();
    if (fd < 0) {
      Finish({IoStatus::kFailed, 0, kErrorInvalidHandle});
      return result;
    }
    if (core->net) return NetworkReadNow();
    ssize_t n;
    do {
      n = ::read(fd, readBuffer, readSize);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      Finish({IoStatus::kDone, static_cast<uint32_t>(n), 0});  // 0: the line hung up
    } else if (errno == EAGAIN) {
      state = State::kReadPending;
      return {IoStatus::kPending, 0, kErrorIoIncomplete};
    } else {
      Finish({IoStatus::kFailed, 0, SystemError(errno)});
    }
    return result;
  }

  // A network port's read: only data completes it, and the end of the
  // connection completes it with 0 bytes, as a tty that hung up.
  IoResult NetworkReadNow() {
    uint32_t count = 0;
    switch (core->net->Read(static_cast<char*>(readBuffer), readSize, count)) {
      case posix::NetworkLink::ReadStatus::kData:
      case posix::NetworkLink::ReadStatus::kEnded:
        Finish({IoStatus::kDone, count, 0});
        return result;
      case posix::NetworkLink::ReadStatus::kPending:
        break;
    }
    state = State::kReadPending;
    return {IoStatus::kPending, 0, kErrorIoIncomplete};
  }

  // A wait on a write also watches for an abort, which finishes the write
  // from another thread without the port becoming writable.
  WaitMark Mark() override {
    auto lock = Lock();
    if (state != State::kWritePending) return {};
    return {core->AbortWatch()};
  }

  Prepared Prepare(Entries entries, const WaitMark& mark) override {
    auto lock = Lock();
    entries[0] = {-1, 0, 0};
    entries[1] = {mark.epoch ? mark.epoch->fd.Get() : -1, POLLIN, 0};
    switch (state) {
      case State::kIdle: return Prepared::kInvalid;
      case State::kReadReady:
      case State::kFinished: return Prepared::kReadyNow;
      case State::kReadPending:
      case State::kWritePending:
        if (!core->fd.Valid()) return Prepared::kReadyNow;
        entries[0] = {core->fd.Get(), static_cast<short>(state == State::kReadPending ? POLLIN : POLLOUT), 0};
        if (state == State::kReadPending && core->net) {
          // Data that a command's wait took off the socket is read from here.
          if (core->net->ReadyToRead()) return Prepared::kReadyNow;
          entries[1] = {core->net->HeldDataFd(), POLLIN, 0};
        }
        return Prepared::kWatch;
    }
    return Prepared::kInvalid;
  }

  bool TryAcquire(short revents, WaitMark&) override {
    auto lock = Lock();
    const bool broken = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    switch (state) {
      case State::kIdle: return false;
      case State::kReadReady:
      case State::kFinished: return true;
      case State::kReadPending:
        if (core->net && core->fd.Valid()) {
          // Read here, so that telnet bytes alone keep the read waiting.
          if (revents != 0 || core->net->ReadyToRead()) NetworkReadNow();
          return state == State::kFinished;
        }
        if (revents == 0 && core->fd.Valid()) return false;
        state = State::kReadReady;
        return true;
      case State::kWritePending:
        if (revents != 0 || !core->fd.Valid()) core->PumpWrites(broken || !core->fd.Valid());
        return state == State::kFinished;
    }
    return false;
  }

  std::shared_ptr<PortCore> core;
  State state = State::kIdle;
  IoResult result;
  void* readBuffer = nullptr;
  uint32_t readSize = 0;
  const unsigned char* writeNext = nullptr;
  uint32_t writeLeft = 0;
  uint32_t writeDone = 0;
  uint32_t writeCount = 0;  // what the caller asked to write
  std::string encoded;      // a network write as it goes on the wire
};

PosixIoOperation* AsPosixOperation(IoOperation& op) { return ExactCast<PosixIoOperation>(&op); }

// Ends whatever `op` carried and binds it to `port` for a new operation;
// null when either is not this platform's.
PosixIoOperation* BeginOperation(SerialPort& port, IoOperation& op) {
  PosixPort* posixPort = AsPosixPort(port);
  PosixIoOperation* operation = AsPosixOperation(op);
  if (posixPort == nullptr || operation == nullptr) return nullptr;
  operation->Detach();
  operation->core = posixPort->Core();
  return operation;
}

PosixWaitable* AsPosixWaitable(Waitable* object) {
  if (object == nullptr) return nullptr;
  const std::type_info& type = typeid(*object);
  if (type == typeid(PosixEvent)) return static_cast<PosixEvent*>(object);
  if (type == typeid(PosixIoOperation)) return static_cast<PosixIoOperation*>(object);
  if (type == typeid(PosixThread)) return static_cast<PosixThread*>(object);
  return nullptr;
}

uint32_t PortCore::PumpWrites(bool lineBroken) {
  uint32_t firstError = 0;
  while (!writeQueue.empty()) {
    PosixIoOperation* op = writeQueue.front();
    if (!fd.Valid()) {
      op->Finish({IoStatus::kFailed, 0, kErrorInvalidHandle});
    }
    while (op->state != PosixIoOperation::State::kFinished && op->writeLeft > 0) {
      const ssize_t n =
          net ? net->SendData(op->writeNext, op->writeLeft) : ::write(fd.Get(), op->writeNext, op->writeLeft);
      if (n > 0) {
        op->writeNext += n;
        op->writeLeft -= static_cast<uint32_t>(n);
        op->writeDone += static_cast<uint32_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN) {
        op->Finish({IoStatus::kFailed, 0, SystemError(errno)});
      } else if (lineBroken) {
        op->Finish({IoStatus::kFailed, 0, kErrorIoDevice});
      } else {
        return firstError;  // the descriptor takes no more now
      }
    }
    if (op->state != PosixIoOperation::State::kFinished) {
      op->Finish({IoStatus::kDone, op->writeCount, 0});
    } else if (net && op->writeDone > 0) {
      net->AbandonData();
    }
    if (firstError == 0 && op->result.status == IoStatus::kFailed) firstError = op->result.error;
    writeQueue.erase(writeQueue.begin());
  }
  return firstError;
}

void PortCore::FailWrites(uint32_t error) {
  if (net && !writeQueue.empty()) net->AbandonData();
  for (PosixIoOperation* op : writeQueue) op->Finish({IoStatus::kFailed, 0, error});
  writeQueue.clear();
}

void PortCore::RemoveWrite(PosixIoOperation* op) {
  if (net && !writeQueue.empty() && writeQueue.front() == op) net->AbandonData();
  std::erase(writeQueue, op);
}

// ---------------------------------------------------------------- line settings

// Sets or clears modem lines; a device without them (a pseudo-terminal)
// is not an error here.
bool ApplyLineLevels(int fd, int raise, int lower) {
  for (auto [request, bits] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, lower}}) {
    if (bits == 0) continue;
    if (::ioctl(fd, request, &bits) != 0 && errno != ENOTTY && errno != EINVAL) return false;
  }
  return true;
}

// ---------------------------------------------------------------- the platform

class PosixPlatform final : public Platform {
 public:
  std::unique_ptr<SerialPort> OpenPort(const char* name) override {
    if (name == nullptr) return nullptr;
    try {
      if (network::IsNetworkPortName(name)) return OpenNetworkPort(name);
      UniqueFd fd(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      if (!fd.Valid() || ::isatty(fd.Get()) != 1) return nullptr;
      if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
      auto core = std::make_shared<PortCore>();
      core->abortEpoch = MakeEpoch();
      if (!core->abortEpoch) return nullptr;
      auto port = std::make_unique<PosixPort>(core);
      // Set last, so that no failure above leaves the tty marked exclusive;
      // from here the port's destructor clears it again.
      if (::ioctl(fd.Get(), TIOCEXCL) != 0) return nullptr;
      core->fd = std::move(fd);
      return port;
    } catch (...) {
      return nullptr;
    }
  }

  bool GetCommState(SerialPort& port, CommState& state) override {
    PosixPort* posixPort = AsPosixPort(port);
    if (posixPort == nullptr) return false;
    PortCore& core = *posixPort->Core();
    std::lock_guard lock(core.mutex);
    if (core.net) {
      if (!core.fd.Valid()) return false;
      core.net->GetState(state);
      return true;
    }
    termios2 settings{};
    if (!core.fd.Valid() || ::ioctl(core.fd.Get(), TCGETS2, &settings) != 0) return false;
    posix::FromTermios(settings, state);
    return true;
  }

  bool SetCommState(SerialPort& port, const CommState& state) override {
    PosixPort* posixPort = AsPosixPort(port);
    if (posixPort == nullptr) return false;
    PortCore& core = *posixPort->Core();
    if (core.net) {
      try {
        std::lock_guard command(core.net->CommandLock());
        std::unique_lock lock(core.mutex);
        return core.fd.Valid() && core.net->SetState(lock, state);
      } catch (...) {
        return false;
      }
    }
    std::lock_guard lock(core.mutex);
    const int fd = core.fd.Get();
    termios2 settings{};
    if (fd < 0 || ::ioctl(fd, TCGETS2, &settings) != 0) return false;
    if (!posix::ToTermios(state, settings)) return false;

    // Not read back: a pseudo-terminal rewrites byte size and parity itself.
    if (::ioctl(fd, TCSETS2, &settings) != 0) return false;

    int raise = 0;
    int lower = 0;
    (state.dtrControl == 1 || state.dtrControl == 2 ? raise : lower) |= TIOCM_DTR;
    if (state.rtsControl == 1) {
      raise |= TIOCM_RTS;
    } else if (state.rtsControl != 2) {  // with handshake the driver moves RTS
      lower |= TIOCM_RTS;
    }
    return ApplyLineLevels(fd, raise, lower);
  }

  bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) override {
    // Reads here always return what is queued, or wait for the first byte,
    // so the values are only kept.
    PosixPort* posixPort = AsPosixPort(port);
    if (posixPort == nullptr) return false;
    std::lock_guard lock(posixPort->Core()->mutex);
    posixPort->Core()->timeouts = timeouts;
    return true;
  }

  void SetupComm(SerialPort&, uint32_t, uint32_t) override {}

  bool EscapeCommFunction(SerialPort& port, LineFunction function) override {
    PosixPort* posixPort = AsPosixPort(port);
    if (posixPort == nullptr) return false;
    if (PortCore& core = *posixPort->Core(); core.net) {
      try {
        std::lock_guard command(core.net->CommandLock());
        std::unique_lock lock(core.mutex);
        return core.fd.Valid() && core.net->SetLine(lock, function);
      } catch (...) {
        return false;
      }
    }
    unsigned long request;
    int bits;
    switch (function) {
      case LineFunction::kSetRts: request = TIOCMBIS; bits = TIOCM_RTS; break;
      case LineFunction::kClearRts: request = TIOCMBIC; bits = TIOCM_RTS; break;
      case LineFunction::kSetDtr: request = TIOCMBIS; bits = TIOCM_DTR; break;
      case LineFunction::kClearDtr: request = TIOCMBIC; bits = TIOCM_DTR; break;
      default: return false;
    }
    PortCore& core = *posixPort->Core();
    std::lock_guard lock(core.mutex);
    return core.fd.Valid() && ::ioctl(core.fd.Get(), request, &bits) == 0;
  }

  std::unique_ptr<IoOperation> CreateIoOperation() override {
    try {
      return std::make_unique<PosixIoOperation>();
    } catch (...) {
      return nullptr;
    }
  }

  IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) override {
    PosixIoOperation* operation = BeginOperation(port, op);
    if (operation == nullptr) return {IoStatus::kFailed, 0, kErrorInvalidHandle};
    auto lock = operation->Lock();
    operation->readBuffer = buffer;
    operation->readSize = size;
    const IoResult result = operation->ReadNow();
    if (operation->state == PosixIoOperation::State::kReadPending) {
      return {IoStatus::kPending, 0, kErrorIoPending};
    }
    return result;
  }

  IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data, uint32_t count) override {
    PosixIoOperation* operation = BeginOperation(port, op);
    if (operation == nullptr) return {IoStatus::kFailed, 0, kErrorInvalidHandle};
    auto lock = operation->Lock();
    PortCore& core = *operation->core;
    if (!core.fd.Valid()) {
      operation->Finish({IoStatus::kFailed, 0, kErrorInvalidHandle});
      return operation->result;
    }
    if (count == 0) {
      operation->Finish({IoStatus::kDone, 0, 0});
      return operation->result;
    }
    operation->writeNext = static_cast<const unsigned char*>(data);
    operation->writeLeft = count;
    operation->writeDone = 0;
    operation->writeCount = count;
    if (core.net) {
      // A server that has gone takes no more: the send after its close
      // would still succeed and vanish.
      if (core.net->RefusesWrites()) {
        operation->Finish({IoStatus::kFailed, 0, kErrorBrokenPipe});
        return operation->result;
      }
      if (core.net->EncodesData()) {
        try {
          operation->encoded =
              network::Rfc2217Session::EncodeData({static_cast<const char*>(data), count});
        } catch (...) {
          operation->Finish({IoStatus::kFailed, 0, kErrorNotEnoughMemory});
          return operation->result;
        }
        operation->writeNext = reinterpret_cast<const unsigned char*>(operation->encoded.data());
        operation->writeLeft = static_cast<uint32_t>(operation->encoded.size());
      }
    }
    operation->state = PosixIoOperation::State::kWritePending;
    try {
      core.writeQueue.push_back(operation);
    } catch (...) {
      operation->Finish({IoStatus::kFailed, 0, kErrorNotEnoughMemory});
      return operation->result;
    }
    core.PumpWrites(false);
    if (operation->state == PosixIoOperation::State::kFinished) return operation->result;
    return {IoStatus::kPending, 0, kErrorIoPending};
  }

  IoResult FetchResult(SerialPort&, IoOperation& op) override {
    PosixIoOperation* operation = AsPosixOperation(op);
    if (operation == nullptr) return {IoStatus::kFailed, 0, kErrorInvalidHandle};
    auto lock = operation->Lock();
    switch (operation->state) {
      case PosixIoOperation::State::kIdle: return {IoStatus::kFailed, 0, kErrorInvalidParameter};
      case PosixIoOperation::State::kFinished: return operation->result;
      case PosixIoOperation::State::kReadPending:
      case PosixIoOperation::State::kReadReady: return operation->ReadNow();
      case PosixIoOperation::State::kWritePending:
        operation->core->PumpWrites(false);
        if (operation->state == PosixIoOperation::State::kFinished) return operation->result;
        return {IoStatus::kPending, 0, kErrorIoIncomplete};
    }
    return {IoStatus::kFailed, 0, kErrorGenFailure};
  }

  void CancelIo(SerialPort&, IoOperation& op) override {
    PosixIoOperation* operation = AsPosixOperation(op);
    if (operation == nullptr) return;
    bool pending;
    {
      auto lock = operation->Lock();
      pending = operation->state == PosixIoOperation::State::kReadPending ||
                operation->state == PosixIoOperation::State::kReadReady ||
                operation->state == PosixIoOperation::State::kWritePending;
    }
    if (!pending) return;
    operation->Detach();
    operation->Finish({IoStatus::kFailed, 0, kErrorOperationAborted});
  }

  FlushResult Flush(SerialPort& port) override {
    PosixPort* posixPort = AsPosixPort(port);
    if (posixPort == nullptr) return {false, kErrorInvalidHandle};
    PortCore& core = *posixPort->Core();
    uint32_t error = 0;
    std::unique_lock lock(core.mutex);
    // An AbortTransmit from here on ends the flush as one with nothing left
    // to send: the abort is reported by the writes it failed.
    const std::shared_ptr<Epoch> abort = core.AbortWatch();
    const auto aborted = [&abort] { return abort && abort->raised.load(); };
    bool broken = false;
    for (;;) {
      const uint32_t writeError = core.PumpWrites(broken);
      if (error == 0) error = writeError;
      if (core.writeQueue.empty() || aborted()) break;
      // The lock is not held while waiting: the receive side and the line
      // calls use the port meanwhile.
      std::array<pollfd, 2> entries{{{core.fd.Get(), POLLOUT, 0}, {abort ? abort->fd.Get() : -1, POLLIN, 0}}};
      lock.unlock();
      const int ready = ::poll(entries.data(), entries.size(), -1);
      const int pollError = errno;
      lock.lock();
      if (ready < 0 && pollError != EINTR) {
        if (error == 0) error = SystemError(pollError);
        break;
      }
      broken = (entries[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    const int fd = core.fd.Get();
    lock.unlock();
    if (fd < 0) return {false, kErrorInvalidHandle};
    // A network port's writes are done once the socket has them.
    if (core.net) return {error == 0, error};
    // TCSBRK with a non-zero argument is tcdrain(): wait until sent. The
    // abort discards the output, which ends this wait too.
    while (!aborted() && ::ioctl(fd, TCSBRK, 1) != 0) {
      if (errno == EINTR) continue;
      if (error == 0 && !aborted()) error = SystemError(errno);
      break;
    }
    return {error == 0, error};
  }

  std::unique_ptr<Event> CreateEvent(bool manualReset) override {
    try {
      std::shared_ptr<Epoch> epoch = MakeEpoch();
      if (!epoch) return nullptr;
      return std::make_unique<PosixEvent>(std::move(epoch), manualReset);
    } catch (...) {
      return nullptr;
    }
  }

  bool SetEvent(Event& event) override {
    auto* posixEvent = ExactCast<PosixEvent>(&event);
    if (posixEvent == nullptr) return false;
    try {
      posixEvent->Set();
      return true;
    } catch (...) {
      return false;
    }
  }

  bool ResetEvent(Event& event) override {
    auto* posixEvent = ExactCast<PosixEvent>(&event);
    if (posixEvent == nullptr) return false;
    try {
      return posixEvent->Reset();
    } catch (...) {
      return false;
    }
  }

  uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) override {
    try {
      return WaitAnyOf(objects, milliseconds);
    } catch (...) {
      return kWaitFailed;
    }
  }

  uint32_t WaitAll(std::span<Thread* const> threads, uint32_t milliseconds) override {
    try {
      return WaitAllOf(threads, milliseconds);
    } catch (...) {
      return kWaitFailed;
    }
  }

  std::unique_ptr<Thread> StartThread(ThreadBody body) override {
    if (body == nullptr) return nullptr;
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

  std::unique_ptr<Thread> ShowMessage(const char* text, const char* caption) override {
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    return nullptr;
  }

  void AbortTransmit(SerialPort& port) override {
    PosixPort* posixPort = AsPosixPort(port);
    if (posixPort == nullptr) return;
    PortCore& core = *posixPort->Core();
    std::lock_guard lock(core.mutex);
    core.AbortWrites(kErrorOperationAborted);
    if (core.fd.Valid() && !core.net) ::ioctl(core.fd.Get(), TCFLSH, TCOFLUSH);
  }

  // Linux has no debugger channel.
  void DebugOutput(const char*) override {}

 private:
  // A network port: the socket is the descriptor, the link does the rest.
  static std::unique_ptr<SerialPort> OpenNetworkPort(const char* name) {
    const std::optional<network::NetworkAddress> address = network::ParseNetworkAddress(name);
    if (!address) return nullptr;
    auto core = std::make_shared<PortCore>();
    core->abortEpoch = MakeEpoch();
    if (!core->abortEpoch) return nullptr;
    UniqueFd socket;
    core->net = posix::NetworkLink::Open(*address, socket);
    if (!core->net) return nullptr;
    core->fd = std::move(socket);
    return std::make_unique<PosixPort>(core);
  }

  // As many objects as the Win32 wait takes.
  static constexpr std::size_t kMaxWaitObjects = 64;

  static uint32_t WaitAnyOf(std::span<Waitable* const> objects, uint32_t milliseconds) {
    const std::size_t count = objects.size();
    if (count == 0 || count > kMaxWaitObjects) return kWaitFailed;
    std::array<PosixWaitable*, kMaxWaitObjects> items{};
    std::array<pollfd, 2 * kMaxWaitObjects> entries{};
    for (std::size_t i = 0; i < count; ++i) {
      items[i] = objects[i] != nullptr ? AsPosixWaitable(objects[i]) : nullptr;
      if (items[i] == nullptr) return kWaitFailed;
    }
    const auto entriesOf = [&entries](std::size_t i) { return PosixWaitable::Entries(&entries[2 * i], 2); };

    std::array<WaitMark, kMaxWaitObjects> marks{};
    struct Unmarker {
      std::array<PosixWaitable*, kMaxWaitObjects>& items;
      std::array<WaitMark, kMaxWaitObjects>& marks;
      std::size_t marked = 0;
      ~Unmarker() {
        for (std::size_t i = 0; i < marked; ++i) items[i]->Unmark(marks[i]);
      }
    } unmarker{items, marks};
    for (; unmarker.marked < count; ++unmarker.marked) {
      marks[unmarker.marked] = items[unmarker.marked]->Mark();
    }

    const Deadline deadline(milliseconds);
    for (;;) {
      bool readyNow = false;
      for (std::size_t i = 0; i < count; ++i) {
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
      if (deadline.Expired()) return kWaitTimeout;
    }
  }

  static uint32_t WaitAllOf(std::span<Thread* const> threads, uint32_t milliseconds) {
    const std::size_t count = threads.size();
    if (count == 0 || count > kMaxWaitObjects) return kWaitFailed;
    std::array<PosixThread*, kMaxWaitObjects> items{};
    for (std::size_t i = 0; i < count; ++i) {
      items[i] = ExactCast<PosixThread>(threads[i]);
      if (items[i] == nullptr) return kWaitFailed;
    }

    const Deadline deadline(milliseconds);
    std::array<pollfd, kMaxWaitObjects> entries{};
    for (;;) {
      std::size_t running = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (!items[i]->Ended()) entries[running++] = items[i]->EndEntry();
      }
      if (running == 0) return kWaitObject0;
      if (deadline.Expired()) return kWaitTimeout;
      if (::poll(entries.data(), running, deadline.PollTimeout()) < 0 && errno != EINTR) return kWaitFailed;
    }
  }
};

}  // namespace

bool ProcessIsExiting() { return false; }

Platform& SystemPlatform() {
  // Constructed once and never destroyed: worker threads may still use it
  // while static objects are torn down at exit.
  alignas(PosixPlatform) static std::byte storage[sizeof(PosixPlatform)];
  static PosixPlatform* const instance = std::construct_at(reinterpret_cast<PosixPlatform*>(storage));
  return *instance;
}

}  // namespace zorvane::platform
