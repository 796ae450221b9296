// The POSIX (Linux) backend of the platform interface.
//
// Stand-ins for the Windows services the core was designed on:
// - a port is a tty descriptor opened non-blocking, held exclusively with
//   flock() (which also binds root, unlike TIOCEXCL);
// - an asynchronous read or write is a non-blocking read()/write() that, when
//   it cannot finish at once, is carried on inside the waits: WaitAny polls
//   the port and does the remaining work when the descriptor is ready;
// - an event is an eventfd that is readable exactly while the event is
//   signalled, with the signalled flag itself under a mutex, so an auto-reset
//   event is consumed by exactly one waiter;
// - a thread is a std::thread whose end is announced through an eventfd.
//
// Line settings go through TCGETS2/TCSETS2 (struct termios2), which takes
// any baud rate. This file therefore uses the kernel's <asm/termbits.h> and
// must not include <termios.h>, whose definitions clash with it.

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
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_port_inspection.h"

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

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

UniqueFd MakeEventFd() { return UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void RaiseEventFd(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainEventFd(int fd) {
  uint64_t value = 0;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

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

// What WaitAny needs of every object it can wait on.
class PosixWaitable {
 public:
  enum class Prepared { kWatch, kReadyNow, kInvalid };

  // Fills `entry` with what poll() must watch for this object.
  virtual Prepared Prepare(pollfd& entry) = 0;
  // A mark taken when a wait begins, handed back to TryAcquire; every Mark is
  // matched by an Unmark when the wait ends.
  virtual uint64_t Mark() { return 0; }
  virtual void Unmark() {}
  // Takes the object if it is signalled now (consuming an auto-reset event);
  // `revents` is what the last poll() reported for its entry.
  virtual bool TryAcquire(short revents, uint64_t mark) = 0;

 protected:
  PosixWaitable() = default;
  ~PosixWaitable() = default;
};


// ---------------------------------------------------------------- events

class PosixEvent final : public Event, public PosixWaitable {
 public:
  PosixEvent(UniqueFd fd, bool manualReset) : fd_(std::move(fd)), manualReset_(manualReset) {}

  void Set() {
    if (!manualReset_) {
      // The flag is the truth and the eventfd only wakes pollers: the flag is
      // raised before the eventfd, and a waiter drains the eventfd before it
      // takes the flag, so no signal is ever left without a wake-up.
      if (!signalled_.exchange(true)) RaiseEventFd(fd_.Get());
      return;
    }
    std::lock_guard lock(mutex_);
    if (signalled_.load()) return;
    signalled_.store(true);
    ++transitions_;
    Raise();
  }

  // A manual-reset event stays readable while waits that began before the
  // reset are still under way, so that each of them wakes and sees the set.
  void Reset() {
    if (!manualReset_) {
      if (signalled_.exchange(false)) DrainEventFd(fd_.Get());
      return;
    }
    std::lock_guard lock(mutex_);
    if (signalled_.load()) {
      signalled_.store(false);
      ++transitions_;
    }
    if (waiters_.load() == 0) Drain();
  }

  Prepared Prepare(pollfd& entry) override {
    entry = {fd_.Get(), POLLIN, 0};
    return Prepared::kWatch;
  }

  // Waits mark and unmark without a lock: every wait of every thread has the
  // stop event in it, and a lock there would be taken in turn by all of them.
  uint64_t Mark() override {
    if (!manualReset_) return 0;
    waiters_.fetch_add(1);
    return transitions_.load();
  }

  void Unmark() override {
    if (!manualReset_) return;
    if (waiters_.fetch_sub(1) == 1 && raised_.load() && !signalled_.load()) {
      std::lock_guard lock(mutex_);
      if (waiters_.load() == 0 && !signalled_.load()) Drain();
    }
  }

  // An auto-reset event goes to exactly one waiter: the one whose exchange
  // takes the flag. A manual-reset event that was signalled at any time
  // during the wait releases it, even if it has been reset since, as Windows
  // releases every waiter at the set: a stop raised and lowered again must
  // still end the waits it was meant for. Any set or reset since the wait
  // began means it was signalled meanwhile.
  bool TryAcquire(short revents, uint64_t mark) override {
    if (!manualReset_) {
      if ((revents & POLLIN) != 0) DrainEventFd(fd_.Get());
      return signalled_.exchange(false);
    }
    return signalled_.load() || transitions_.load() != mark;
  }

 private:
  // The eventfd counter of a manual-reset event never exceeds 1. Under the
  // mutex.
  void Raise() {
    if (raised_.load()) return;
    raised_.store(true);
    RaiseEventFd(fd_.Get());
  }

  void Drain() {
    if (!raised_.load()) return;
    raised_.store(false);
    DrainEventFd(fd_.Get());
  }

  UniqueFd fd_;
  const bool manualReset_;
  std::atomic<bool> signalled_{false};
  // Manual reset only. The mutex orders Set, Reset and the drain after the
  // last waiter; the atomics are read without it.
  std::mutex mutex_;
  std::atomic<bool> raised_{false};
  std::atomic<uint64_t> transitions_{0};  // sets and resets that changed the state
  std::atomic<uint32_t> waiters_{0};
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

  Prepared Prepare(pollfd& entry) override {
    entry = {record_->endFd.Get(), POLLIN, 0};
    return Prepared::kWatch;
  }

  bool TryAcquire(short, uint64_t) override { return Ended(); }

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
  // Writes not yet complete, in the order they were started; only the first
  // one writes, so bytes go out in order.
  std::vector<PosixIoOperation*> writeQueue;
  CommTimeouts timeouts;
  bool hasApplied = false;
  CommState lastApplied;
  bool hasRequested = false;
  termios2 lastRequested{};

  // Writes what the descriptor takes now, completing queued writes in order.
  // `lineBroken`: poll() reported hang-up or error, so a write that cannot
  // go on fails instead of waiting. Returns the first error it produced.
  uint32_t PumpWrites(bool lineBroken);
  void FailWrites(uint32_t error);
  void RemoveWrite(PosixIoOperation* op) { std::erase(writeQueue, op); }

  void Close() {
    std::lock_guard lock(mutex);
    FailWrites(kErrorInvalidHandle);
    if (fd.Valid()) {
      ::ioctl(fd.Get(), TIOCNXCL);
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
    ssize_t n;
    do {
      n = ::read(fd, readBuffer, readSize);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      Finish({IoStatus::kDone, static_cast<uint32_t>(n), 0});  // 0: the line hung up
    } else if (errno == EAGAIN) {
      state = State::kReadPending;
      return {IoStatus::kFailed, 0, kErrorIoIncomplete};
    } else {
      Finish({IoStatus::kFailed, 0, SystemError(errno)});
    }
    return result;
  }

  Prepared Prepare(pollfd& entry) override {
    auto lock = Lock();
    entry = {-1, 0, 0};
    switch (state) {
      case State::kIdle: return Prepared::kInvalid;
      case State::kReadReady:
      case State::kFinished: return Prepared::kReadyNow;
      case State::kReadPending:
      case State::kWritePending:
        if (!core->fd.Valid()) return Prepared::kReadyNow;
        entry = {core->fd.Get(), static_cast<short>(state == State::kReadPending ? POLLIN : POLLOUT), 0};
        return Prepared::kWatch;
    }
    return Prepared::kInvalid;
  }

  bool TryAcquire(short revents, uint64_t) override {
    auto lock = Lock();
    const bool broken = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    switch (state) {
      case State::kIdle: return false;
      case State::kReadReady:
      case State::kFinished: return true;
      case State::kReadPending:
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
      const ssize_t n = ::write(fd.Get(), op->writeNext, op->writeLeft);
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
      op->Finish({IoStatus::kDone, op->writeDone, 0});
    }
    if (firstError == 0 && op->result.status == IoStatus::kFailed) firstError = op->result.error;
    writeQueue.erase(writeQueue.begin());
  }
  return firstError;
}

void PortCore::FailWrites(uint32_t error) {
  for (PosixIoOperation* op : writeQueue) op->Finish({IoStatus::kFailed, 0, error});
  writeQueue.clear();
}

// ---------------------------------------------------------------- line settings

struct SpeedCode {
  uint32_t rate;
  tcflag_t code;
};

constexpr std::array<SpeedCode, 31> kSpeedCodes{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}, {0, B0},
}};

tcflag_t SpeedCodeFor(uint32_t rate) {
  for (const SpeedCode& entry : kSpeedCodes) {
    if (entry.rate == rate && rate != 0) return entry.code;
  }
  return BOTHER;
}

uint32_t RateForSpeedCode(tcflag_t code) {
  for (const SpeedCode& entry : kSpeedCodes) {
    if (entry.code == code) return entry.rate;
  }
  return 0;
}

// Turns `settings` (the device's current ones) into what `state` asks for:
// raw bytes, receiver on, modem status ignored. False, leaving `settings`
// as it was, for a value Linux cannot do.
bool ToTermios(const CommState& state, termios2& settings) {
  if (state.baudRate == 0) return false;

  tcflag_t size;
  switch (state.byteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
  }

  tcflag_t parity;
  switch (state.parity) {
    case 0: parity = 0; break;
    case 1: parity = PARENB | PARODD; break;
    case 2: parity = PARENB; break;
    case 3: parity = PARENB | PARODD | CMSPAR; break;
    case 4: parity = PARENB | CMSPAR; break;
    default: return false;
  }

  tcflag_t stop;
  switch (state.stopBits) {
    case 0: stop = 0; break;
    case 2: stop = CSTOPB; break;
    default: return false;  // one and a half stop bits do not exist here
  }

  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                             IXON | IXOFF | IXANY | INPCK | IMAXBEL);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &=
      ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);

  // CIBAUD stays 0: the input speed follows the output speed.
  settings.c_cflag |= SpeedCodeFor(state.baudRate) | size | parity | stop | CLOCAL | CREAD;
  settings.c_ispeed = state.baudRate;
  settings.c_ospeed = state.baudRate;

  if (state.parity != 0 && state.parityCheck) settings.c_iflag |= INPCK;
  if (state.outxCtsFlow || state.rtsControl == 2) settings.c_cflag |= CRTSCTS;
  if (state.outX) settings.c_iflag |= IXON;
  if (state.inX) settings.c_iflag |= IXOFF;

  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  settings.c_cc[VSTART] = static_cast<cc_t>(state.xonChar);
  settings.c_cc[VSTOP] = static_cast<cc_t>(state.xoffChar);
  return true;
}

void FromTermios(const termios2& settings, CommState& state) {
  state = CommState{};
  state.baudRate = settings.c_ospeed;
  const tcflag_t code = settings.c_cflag & CBAUD;
  if (state.baudRate == 0 && code != BOTHER) state.baudRate = RateForSpeedCode(code);

  switch (settings.c_cflag & CSIZE) {
    case CS5: state.byteSize = 5; break;
    case CS6: state.byteSize = 6; break;
    case CS7: state.byteSize = 7; break;
    default: state.byteSize = 8; break;
  }

  if ((settings.c_cflag & PARENB) != 0) {
    const bool odd = (settings.c_cflag & PARODD) != 0;
    if ((settings.c_cflag & CMSPAR) != 0) {
      state.parity = odd ? 3 : 4;
    } else {
      state.parity = odd ? 1 : 2;
    }
  }
  state.stopBits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 0;
  state.parityCheck = (settings.c_iflag & INPCK) != 0;
  state.outxCtsFlow = (settings.c_cflag & CRTSCTS) != 0;
  state.outX = (settings.c_iflag & IXON) != 0;
  state.inX = (settings.c_iflag & IXOFF) != 0;
  state.xonChar = static_cast<char>(settings.c_cc[VSTART]);
  state.xoffChar = static_cast<char>(settings.c_cc[VSTOP]);
}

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
      UniqueFd fd(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      if (!fd.Valid() || ::isatty(fd.Get()) != 1) return nullptr;
      if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
      auto core = std::make_shared<PortCore>();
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
    termios2 settings{};
    if (!core.fd.Valid() || ::ioctl(core.fd.Get(), TCGETS2, &settings) != 0) return false;
    FromTermios(settings, state);
    return true;
  }

  bool SetCommState(SerialPort& port, const CommState& state) override {
    PosixPort* posixPort = AsPosixPort(port);
    if (posixPort == nullptr) return false;
    PortCore& core = *posixPort->Core();
    std::lock_guard lock(core.mutex);
    const int fd = core.fd.Get();
    termios2 settings{};
    if (fd < 0 || ::ioctl(fd, TCGETS2, &settings) != 0) return false;
    if (!ToTermios(state, settings)) return false;

    core.lastRequested = settings;
    core.hasRequested = true;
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
    if (!ApplyLineLevels(fd, raise, lower)) return false;

    core.lastApplied = state;
    core.hasApplied = true;
    return true;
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
        return {IoStatus::kFailed, 0, kErrorIoIncomplete};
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
    bool broken = false;
    for (;;) {
      const uint32_t writeError = core.PumpWrites(broken);
      if (error == 0) error = writeError;
      if (core.writeQueue.empty()) break;
      // The lock is not held while waiting: the receive side and the line
      // calls use the port meanwhile.
      pollfd entry{core.fd.Get(), POLLOUT, 0};
      lock.unlock();
      const int ready = ::poll(&entry, 1, -1);
      const int pollError = errno;
      lock.lock();
      if (ready < 0 && pollError != EINTR) {
        if (error == 0) error = SystemError(pollError);
        break;
      }
      broken = (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    const int fd = core.fd.Get();
    lock.unlock();
    if (fd < 0) return {false, kErrorInvalidHandle};
    // TCSBRK with a non-zero argument is tcdrain(): wait until sent.
    while (::ioctl(fd, TCSBRK, 1) != 0) {
      if (errno == EINTR) continue;
      if (error == 0) error = SystemError(errno);
      break;
    }
    return {error == 0, error};
  }

  std::unique_ptr<Event> CreateEvent(bool manualReset) override {
    try {
      UniqueFd fd = MakeEventFd();
      if (!fd.Valid()) return nullptr;
      return std::make_unique<PosixEvent>(std::move(fd), manualReset);
    } catch (...) {
      return nullptr;
    }
  }

  bool SetEvent(Event& event) override {
    auto* posixEvent = ExactCast<PosixEvent>(&event);
    if (posixEvent == nullptr) return false;
    posixEvent->Set();
    return true;
  }

  bool ResetEvent(Event& event) override {
    auto* posixEvent = ExactCast<PosixEvent>(&event);
    if (posixEvent == nullptr) return false;
    posixEvent->Reset();
    return true;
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
    core.FailWrites(kErrorOperationAborted);
    if (core.fd.Valid()) ::ioctl(core.fd.Get(), TCFLSH, TCOFLUSH);
  }

  void DebugOutput(const char* text) override {
    try {
      NotifyDebugOutputListener(text);
    } catch (...) {
    }
  }

 private:
  // As many objects as the Win32 wait takes.
  static constexpr std::size_t kMaxWaitObjects = 64;

  static uint32_t WaitAnyOf(std::span<Waitable* const> objects, uint32_t milliseconds) {
    const std::size_t count = objects.size();
    if (count == 0 || count > kMaxWaitObjects) return kWaitFailed;
    std::array<PosixWaitable*, kMaxWaitObjects> items{};
    std::array<pollfd, kMaxWaitObjects> entries{};
    for (std::size_t i = 0; i < count; ++i) {
      items[i] = objects[i] != nullptr ? AsPosixWaitable(objects[i]) : nullptr;
      if (items[i] == nullptr) return kWaitFailed;
    }

    std::array<uint64_t, kMaxWaitObjects> marks{};
    for (std::size_t i = 0; i < count; ++i) marks[i] = items[i]->Mark();
    struct Unmarker {
      std::span<PosixWaitable* const> marked;
      ~Unmarker() {
        for (PosixWaitable* item : marked) item->Unmark();
      }
    } const unmarker{std::span<PosixWaitable* const>(items.data(), count)};

    const Deadline deadline(milliseconds);
    for (;;) {
      bool readyNow = false;
      for (std::size_t i = 0; i < count; ++i) {
        switch (items[i]->Prepare(entries[i])) {
          case PosixWaitable::Prepared::kInvalid: return kWaitFailed;
          case PosixWaitable::Prepared::kReadyNow: readyNow = true; break;
          case PosixWaitable::Prepared::kWatch: break;
        }
      }
      if (::poll(entries.data(), count, readyNow ? 0 : deadline.PollTimeout()) < 0) {
        if (errno == EINTR) continue;
        return kWaitFailed;
      }
      // Another waiter may have taken what woke this one: then wait again.
      for (std::size_t i = 0; i < count; ++i) {
        if (items[i]->TryAcquire(entries[i].revents, marks[i])) return kWaitObject0 + static_cast<uint32_t>(i);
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
        if (!items[i]->Ended()) items[i]->Prepare(entries[running++]);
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

namespace posix {

bool LastAppliedCommState(SerialPort& port, CommState& state) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return false;
  std::lock_guard lock(posixPort->Core()->mutex);
  if (!posixPort->Core()->hasApplied) return false;
  state = posixPort->Core()->lastApplied;
  return true;
}

bool LastRequestedTermios(SerialPort& port, ::termios2& settings) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return false;
  std::lock_guard lock(posixPort->Core()->mutex);
  if (!posixPort->Core()->hasRequested) return false;
  settings = posixPort->Core()->lastRequested;
  return true;
}

}  // namespace posix
}  // namespace zorvane::platform
