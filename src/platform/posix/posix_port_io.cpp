// SPDX-License-Identifier: MIT
// Opening ports, their reads and writes, the flush and the abort of the
// transmit side.
//
// Uses the kernel's <asm/termbits.h>, as the line settings do, and must not
// include <termios.h>, whose definitions clash with it.
#include "platform/posix/posix_port_io.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "network/network_address.h"
#include "network/rfc2217_session.h"

namespace zorvane::platform::posix {
namespace {

// Win32 error codes that this backend reports besides those in platform.h.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBrokenPipe = 109;
constexpr uint32_t kErrorBusy = 170;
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

PosixIoOperation* AsPosixOperation(IoOperation& op) { return ExactCast<PosixIoOperation>(&op); }

// Ends whatever `op` carried and binds it to `port` for a new operation;
// null when either is not this platform's.
PosixIoOperation* BeginOperation(SerialPort& port, IoOperation& op) {
  PosixPort* posixPort = AsPosixPort(port);
  PosixIoOperation* operation = AsPosixOperation(op);
  if (posixPort == nullptr || operation == nullptr) return nullptr;
  // Reused on its port, the operation keeps `core` and its state until the
  // caller sets the new one under the lock: another thread may be waiting
  // on it (its previous run), and never finds it idle in between.
  if (operation->core == posixPort->Core()) {
    std::lock_guard lock(operation->core->mutex);
    operation->core->RemoveWrite(operation);
    return operation;
  }
  operation->Detach();
  operation->core = posixPort->Core();
  return operation;
}

// A network port: the socket is the descriptor, the link does the rest.
std::unique_ptr<SerialPort> OpenNetworkPort(const char* name) {
  const std::optional<network::NetworkAddress> address = network::ParseNetworkAddress(name);
  if (!address) return nullptr;
  auto core = std::make_shared<PortCore>();
  core->abortEpoch = MakeEpoch();
  if (!core->abortEpoch) return nullptr;
  UniqueFd socket;
  core->net = NetworkLink::Open(*address, socket);
  if (!core->net) return nullptr;
  core->fd = std::move(socket);
  return std::make_unique<PosixPort>(core);
}

}  // namespace

// ---------------------------------------------------------------- the port

std::shared_ptr<Epoch> PortCore::AbortWatch() {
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

void PortCore::AbortWrites(uint32_t error) {
  FailWrites(error);
  if (abortEpoch) abortEpoch->Raise();
}

void PortCore::Close() {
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

uint32_t PortCore::PumpWrites(bool lineBroken) {
  uint32_t firstError = 0;
  while (!writeQueue.empty()) {
    PosixIoOperation* op = writeQueue.front();
    if (!fd.Valid()) {
      op->Finish({IoStatus::kFailed, op->writeDone, kErrorInvalidHandle});
    }
    while (op->state != PosixIoOperation::State::kFinished && op->writeLeft > 0) {
      const ssize_t n =
          net ? net->SendData(op->writeNext, op->writeLeft) : ::write(fd.Get(), op->writeNext, op->writeLeft);
      if (n > 0) {
        sentSinceDrain = true;
        op->writeNext += n;
        op->writeLeft -= static_cast<uint32_t>(n);
        op->writeDone += static_cast<uint32_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN) {
        op->Finish({IoStatus::kFailed, op->writeDone, SystemError(errno)});
      } else if (lineBroken) {
        op->Finish({IoStatus::kFailed, op->writeDone, kErrorIoDevice});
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
  // A failed write still says how much of it the port took.
  for (PosixIoOperation* op : writeQueue) op->Finish({IoStatus::kFailed, op->writeDone, error});
  writeQueue.clear();
}

void PortCore::RemoveWrite(PosixIoOperation* op) {
  if (net && !writeQueue.empty() && writeQueue.front() == op) net->AbandonData();
  std::erase(writeQueue, op);
}

// ---------------------------------------------------------------- operations

void PosixIoOperation::Detach() {
  if (core) {
    std::lock_guard lock(core->mutex);
    core->RemoveWrite(this);
  }
  core.reset();
  state = State::kIdle;
}

IoResult PosixIoOperation::ReadNow() {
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
  drained = n > 0 && static_cast<uint32_t>(n) < readSize;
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

IoResult PosixIoOperation::NetworkReadNow() {
  uint32_t count = 0;
  switch (core->net->Read(static_cast<char*>(readBuffer), readSize, count)) {
    case NetworkLink::ReadStatus::kData:
      drained = count < readSize;
      Finish({IoStatus::kDone, count, 0});
      return result;
    case NetworkLink::ReadStatus::kEnded:
      Finish({IoStatus::kDone, count, 0});
      return result;
    case NetworkLink::ReadStatus::kPending:
      break;
  }
  state = State::kReadPending;
  return {IoStatus::kPending, 0, kErrorIoIncomplete};
}

WaitMark PosixIoOperation::Mark() {
  auto lock = Lock();
  if (state != State::kWritePending) return {};
  return {core->AbortWatch()};
}

PosixWaitable::Prepared PosixIoOperation::Prepare(Entries entries, const WaitMark& mark) {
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

bool PosixIoOperation::TryAcquire(short revents, WaitMark&) {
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

// ---------------------------------------------------------------- the platform's calls

std::unique_ptr<SerialPort> OpenPort(const char* name) {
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

std::unique_ptr<IoOperation> CreateIoOperation() {
  try {
    return std::make_unique<PosixIoOperation>();
  } catch (...) {
    return nullptr;
  }
}

IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) {
  PosixIoOperation* operation = BeginOperation(port, op);
  if (operation == nullptr) return {IoStatus::kFailed, 0, kErrorInvalidHandle};
  auto lock = operation->Lock();
  operation->readBuffer = buffer;
  operation->readSize = size;
  // Data a command's wait kept for a network port is there at once.
  const bool nothingKept = !operation->core->net || !operation->core->net->ReadyToRead();
  if (operation->drained && nothingKept && operation->core->fd.Valid()) {
    operation->state = PosixIoOperation::State::kReadPending;
    return {IoStatus::kPending, 0, kErrorIoPending};
  }
  const IoResult result = operation->ReadNow();
  if (operation->state == PosixIoOperation::State::kReadPending) {
    return {IoStatus::kPending, 0, kErrorIoPending};
  }
  return result;
}

IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data, uint32_t count) {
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

IoResult FetchResult(IoOperation& op) {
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

void CancelIo(IoOperation& op) {
  PosixIoOperation* operation = AsPosixOperation(op);
  if (operation == nullptr) return;
  // The operation keeps its port (see BeginOperation); no kernel work is
  // left to end.
  auto lock = operation->Lock();
  const bool pending = operation->state == PosixIoOperation::State::kReadPending ||
                       operation->state == PosixIoOperation::State::kReadReady ||
                       operation->state == PosixIoOperation::State::kWritePending;
  if (!pending) return;
  uint32_t moved = 0;
  if (operation->state == PosixIoOperation::State::kWritePending) {
    // Out of the queue under the lock, so no other thread's pump moves more
    // of it after it was counted. (An encoded network write counts its wire
    // bytes, capped at the data's.)
    operation->core->RemoveWrite(operation);
    moved = std::min(operation->writeDone, operation->writeCount);
  }
  operation->Finish({IoStatus::kFailed, moved, kErrorOperationAborted});
}

FlushResult Flush(SerialPort& port) {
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
  lock.lock();
  const bool drain = std::exchange(core.sentSinceDrain, false);
  lock.unlock();
  while (drain && !aborted() && ::ioctl(fd, TCSBRK, 1) != 0) {
    if (errno == EINTR) continue;
    if (error == 0 && !aborted()) error = SystemError(errno);
    break;
  }
  return {error == 0, error};
}

uint32_t PortCore::WriteNow(const unsigned char* data, uint32_t count) {
  if (!fd.Valid() || !writeQueue.empty() || count == 0) return 0;
  ssize_t n;
  if (net) {
    // A byte that must be doubled on the wire, and a server that has gone,
    // are left to the queued write, which handles both.
    if (!net->SendsUnchanged(data, count) || net->RefusesWrites()) return 0;
    n = net->SendData(data, count);
  } else {
    do {
      n = ::write(fd.Get(), data, count);
    } while (n < 0 && errno == EINTR);
  }
  if (n <= 0) return 0;
  sentSinceDrain = true;
  return static_cast<uint32_t>(n);
}

uint32_t WriteNow(SerialPort& port, const void* data, uint32_t count) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr || data == nullptr) return 0;
  PortCore& core = *posixPort->Core();
  std::lock_guard lock(core.mutex);
  return core.WriteNow(static_cast<const unsigned char*>(data), count);
}

void AbortTransmit(SerialPort& port) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return;
  PortCore& core = *posixPort->Core();
  std::lock_guard lock(core.mutex);
  core.AbortWrites(kErrorOperationAborted);
  if (core.fd.Valid() && !core.net) ::ioctl(core.fd.Get(), TCFLSH, TCOFLUSH);
}

void PurgeInput(SerialPort& port, IoOperation* read) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return;
  PortCore& core = *posixPort->Core();
  std::lock_guard lock(core.mutex);
  if (!core.fd.Valid()) return;
  if (core.net) {
    core.net->DiscardReceived();
  } else {
    ::ioctl(core.fd.Get(), TCFLSH, TCIFLUSH);
  }
  // A tty read takes its data only when its result is fetched; a network
  // read may have finished inside a wait with data from before.
  PosixIoOperation* reader = read != nullptr ? AsPosixOperation(*read) : nullptr;
  if (reader != nullptr && reader->core.get() == &core && reader->state == PosixIoOperation::State::kFinished &&
      reader->result.status == IoStatus::kDone && reader->result.count > 0) {
    reader->Finish({IoStatus::kFailed, 0, kErrorOperationAborted});
  }
}

uint32_t OutputQueued(SerialPort& port) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return 0;
  PortCore& core = *posixPort->Core();
  std::lock_guard lock(core.mutex);
  int queued = 0;
  if (!core.fd.Valid() || core.net || ::ioctl(core.fd.Get(), TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint32_t>(queued);
}

}  // namespace zorvane::platform::posix
