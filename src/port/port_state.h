// SPDX-License-Identifier: MIT
// The record of one port: the open port, its workers, the events they
// signal one another with, the receive state and the transmit slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "workers/receive_handoff.h"
#include "workers/receive_state.h"

namespace zorvane {

inline constexpr uint32_t kEvRxFlag = 0x0002;
inline constexpr uint32_t kFixedEventMask = 0x01F8;

// Reads return at once with what is queued, or with the first byte to arrive;
// writes have no time limit.
inline constexpr platform::CommTimeouts DefaultTimeouts{
    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 0, 0};

// The modem-line modes of the settings: a line held low or held high.
inline constexpr uint32_t kLineControlDisable = 0;
inline constexpr uint32_t kLineControlEnable = 1;

struct PortSettings {
  uint32_t baudRate = 0;
  uint8_t byteSize = 0;
  uint8_t parity = 0;
  uint8_t stopBits = 0;
  uint32_t eventMask = 0;
  char eventChar = 0;
  char xonChar = 0;
  char xoffChar = 0;
  uint16_t xonLimit = 0;
  uint16_t xoffLimit = 0;
  uint32_t dtrControl = 0;
  uint32_t rtsControl = 0;
  uint8_t outxCtsFlow = 0;
  uint8_t outxDsrFlow = 0;
  uint8_t dsrSensitivity = 0;
  uint8_t outX = 0;
  uint8_t inX = 0;
  uint8_t txContinueOnXoff = 0;
  platform::CommTimeouts timeouts{};
};

using EventHandle = std::shared_ptr<platform::Event>;
using ThreadHandle = std::shared_ptr<platform::Thread>;
using PortHandle = std::shared_ptr<platform::SerialPort>;

struct PortState {
  // Handles. Replaced only by an open attempt, `Close` and the transmit
  // worker's end; every other user takes a copy under the lock, so a handle
  // released by `Close` stays valid for a wait that is still using it.
  std::mutex handleLock;
  PortHandle portHandle;
  ThreadHandle receiveWorker;
  ThreadHandle transmitWorker;
  EventHandle stopEvent;
  EventHandle matchEvent;
  EventHandle lengthEvent;
  EventHandle anyDataEvent;
  EventHandle writeRequestEvent;
  // The receive worker's read control block, made before the worker starts
  // (so an open never succeeds with a worker that cannot read) and taken by
  // the worker as it starts.
  std::unique_ptr<platform::IoOperation> receiveOperation;

  std::atomic<uint8_t> openFlag{0};
  std::atomic<uint8_t> stopFlag{0};
  // Set when a stop discarded the output still going out; the transmit
  // worker then drops what is queued behind it. Cleared with `stopFlag`.
  std::atomic<bool> transmitAborted{false};

  // Serialises the calls that open, close or reconfigure the port, and
  // guards `settings`.
  std::mutex lifecycleLock;
  PortSettings settings;
  // The rate the port last took: a refused change goes back to it.
  uint32_t appliedBaudRate = 0;

  // The receive worker starts and fetches its port reads, and puts the data
  // in its hands or the text, under `portReadLock` (then `rxLock`); a write
  // purges the port's input under both. So the write knows every byte from
  // before its command: in the system's queue, in the worker's read, in its
  // hands, in the text. A read call never waits on a read of the port.
  std::mutex portReadLock;
  // Receive side, shared by the read calls, `WriteRS232` and the receive
  // worker: the text and the hand-off of the port's data to it. While the
  // worker waits on the hand-off (a deferral, a chunk in hand, an overflow),
  // a change that ends that wait signals `handoffEvent` (made with the
  // worker, released as it ends), so it looks again at once.
  std::mutex rxLock;
  ReceiveState receive;
  ReceiveHandoff handoff;
  EventHandle handoffEvent;
  // The receive worker's read of the port, for a write's purge; null while
  // no worker reads. Guarded by `portReadLock`.
  platform::IoOperation* receiveRead = nullptr;
  // Counts the receive worker's deliveries (bumped after it lets go of
  // `rxLock`), so a read that spins for its reply looks at the state only
  // when it changed.
  std::atomic<uint32_t> deliveries{0};
  // Set at open: spinning for a reply pays only with processors to spare.
  std::atomic<bool> spinForReplies{false};

  // Transmit slot: the bytes accepted by `WriteRS232` and not yet taken by
  // the transmit worker, in order. It grows past 4096 bytes rather than
  // truncate or drop an accepted text.
  std::mutex txLock;
  std::string txBuffer;
  // The transmit worker has taken a block and is sending it; a text then
  // queues behind it instead of going out on the caller's thread.
  bool transmitBusy = false;
};

// Signals the receive worker when `wake`: a read or a write changed what it
// waits on. The caller holds `rxLock`.
void WakeReceiver(PortState& state, bool wake);

// The events the receive side signals, as the receive worker or a read call
// took them from the record (null before an open).
struct ReceiveEvents {
  EventHandle length;
  EventHandle match;
  EventHandle anyData;

  static ReceiveEvents Of(PortState& state);
  // Raised under `rxLock`, so a read that completes and resets them never
  // races with the signal of an append it has already taken.
  void Raise(const ReceiveSignals& signals) const;
};

// Delivers what the hand-off holds and is due now (see
// ReceiveHandoff::DeliverDue), raising its events. The caller holds `rxLock`
// and, once it has let go, counts the delivery when this returns true.
bool DeliverDue(PortState& state, const ReceiveEvents& events);

// The built-in port that the twelve calls act on. Its record is never
// destroyed, so a worker still ending while the process exits never touches
// a destroyed record. Every other record must likewise outlive its workers.
PortState& State();

// Handle snapshots, taken under `handleLock`.
EventHandle Snapshot(PortState& state, EventHandle PortState::*field);
PortHandle SnapshotPort(PortState& state);

}  // namespace zorvane
