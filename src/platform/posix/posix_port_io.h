// SPDX-License-Identifier: MIT
// Ports of the POSIX backend and their reads and writes.
//
// - a port is a tty descriptor opened non-blocking, held exclusively with
//   flock() (which also binds root, unlike TIOCEXCL);
// - an asynchronous read or write is a non-blocking read()/write() that, when
//   it cannot finish at once, is carried on inside the waits: WaitAny polls
//   the port and does the remaining work when the descriptor is ready;
// - a network port ("rfc2217://..." or "socket://...") is a socket in the
//   place of the tty descriptor: the same reads, writes and waits, with the
//   telnet stream, the line format and the modem lines handled by its
//   NetworkLink (network_link.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/network_link.h"
#include "platform/posix/posix_events.h"
#include "platform/posix/posix_fd.h"

namespace zorvane::platform::posix {

class PosixIoOperation;

// The descriptor and the state that the port's operations share. Operations
// keep it alive, so one that outlives its port fails instead of touching a
// reused descriptor number.
struct PortCore {
  std::mutex mutex;  // guards everything below and the operations' state
  UniqueFd fd;
  // A network port's connection, whose socket `fd` is; null for a tty. Set
  // before the port is handed out and never changed.
  std::unique_ptr<NetworkLink> net;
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
  std::shared_ptr<Epoch> AbortWatch();

  // Fails the queued writes and ends the waits on them and the flushes.
  void AbortWrites(uint32_t error);

  // What the descriptor takes of `data` at once, with no write queued; 0 on
  // any failure, left for a queued write to report.
  uint32_t WriteNow(const unsigned char* data, uint32_t count);
  // Bytes went out since the last drain: a flush with none skips the drain.
  bool sentSinceDrain = false;

  void Close();
};

class PosixPort final : public SerialPort {
 public:
  explicit PosixPort(std::shared_ptr<PortCore> core) : core_(std::move(core)) {}
  ~PosixPort() override { core_->Close(); }

  const std::shared_ptr<PortCore>& Core() const { return core_; }

 private:
  std::shared_ptr<PortCore> core_;
};

inline PosixPort* AsPosixPort(SerialPort& port) { return ExactCast<PosixPort>(&port); }

// One read or write. Its owner thread alone sets `core`; while `core` is set,
// every other member is guarded by core->mutex, because a write may be
// completed by whichever thread pumps the port's queue.
class PosixIoOperation final : public IoOperation, public PosixWaitable {
 public:
  enum class State { kIdle, kReadPending, kReadReady, kWritePending, kFinished };

  ~PosixIoOperation() override { Detach(); }

  // Forgets the port and whatever was in progress (no kernel work exists).
  void Detach();

  std::unique_lock<std::mutex> Lock() {
    return core ? std::unique_lock<std::mutex>(core->mutex) : std::unique_lock<std::mutex>();
  }

  void Finish(IoResult outcome) {
    result = outcome;
    state = State::kFinished;
  }

  // The read itself; requires the core's lock.
  IoResult ReadNow();

  // A network port's read: only data completes it, and the end of the
  // connection completes it with 0 bytes, as a tty that hung up.
  IoResult NetworkReadNow();

  // A wait on a write also watches for an abort, which finishes the write
  // from another thread without the port becoming writable.
  WaitMark Mark() override;
  Prepared Prepare(Entries entries, const WaitMark& mark) override;
  bool TryAcquire(short revents, WaitMark&) override;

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
  // A read took less than it asked for, so the queue was empty: the next
  // read waits for the descriptor instead of trying a read that would fail.
  // Kept across the operation's reuse.
  bool drained = false;
};

// The platform's port calls, for this backend's ports and operations; each
// fails as the Platform interface says for an object that is not one.
std::unique_ptr<SerialPort> OpenPort(const char* name);
std::unique_ptr<IoOperation> CreateIoOperation();
IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size);
IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data, uint32_t count);
IoResult FetchResult(IoOperation& op);
void CancelIo(IoOperation& op);
uint32_t WriteNow(SerialPort& port, const void* data, uint32_t count);
FlushResult Flush(SerialPort& port);
void AbortTransmit(SerialPort& port);
void PurgeInput(SerialPort& port, IoOperation* read);
uint32_t OutputQueued(SerialPort& port);

}  // namespace zorvane::platform::posix
