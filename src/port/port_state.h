// The one process-wide record of the library: the open port, its workers,
// the events they signal one another with, the receive state and the
// transmit slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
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

  // Receive side, shared by the read calls, `WriteRS232` and the receive
  // worker. While the worker holds part of a port read back for want of
  // room, or holds a reply for the read about to arm, emptying the text or
  // arming a read signals `roomEvent` (made with the worker, released as it
  // ends), so it looks again at once.
  std::mutex rxLock;
  ReceiveState receive;
  EventHandle roomEvent;
  // Counts the receive worker's deliveries (bumped under `rxLock`), so a
  // read that spins for its reply looks at the state only when it changed.
  std::atomic<uint32_t> deliveries{0};
  // Counts the arming reads' offers of room to a worker that holds back
  // (bumped under `rxLock`), for a worker that spins for room.
  std::atomic<uint32_t> roomOffers{0};
  // What the port sends next is judged by the read that follows, as when the
  // transmit worker sends a command and the reader reads in a loop: a reply
  // to a command that left on the caller's thread can come before the
  // caller's read arms its conditions, and so can the next part of a stream
  // a reader takes in a loop. The receive worker then leaves the port's data
  // in the system's queue for up to kReplyHoldTime, until a read call arms.
  // One hold for each cause: the time it began (steady clock ticks), 0 when
  // none, and kReplyHoldSpent when one ran out with no read: no hold for that
  // cause again until a read call comes, so a host that only writes, or that
  // reads once, never slows the receive side.
  std::atomic<int64_t> replyHeldSince{0};
  std::atomic<int64_t> nextPartHeldSince{0};
  // Set at open: spinning for a reply pays only with processors to spare.
  std::atomic<bool> spinForReplies{false};
  // The receive worker has made its first read of the port since the open,
  // and, at its last read, had taken all the port's queue held. A write
  // leaves from the caller's thread only then: what was queued before it is
  // text received before the command, cleared by the write, never taken for
  // the reply (a previous program's unread answer, say).
  std::atomic<bool> receiverStarted{false};
  std::atomic<bool> receiverCaughtUp{false};

  // Transmit slot: the bytes accepted by `WriteRS232` and not yet taken by
  // the transmit worker, in order. It grows past 4096 bytes rather than
  // truncate or drop an accepted text.
  std::mutex txLock;
  std::string txBuffer;
  // The transmit worker has taken a block and is sending it; a text then
  // queues behind it instead of going out on the caller's thread.
  bool transmitBusy = false;
};

inline constexpr std::chrono::milliseconds kReplyHoldTime{2};
inline constexpr int64_t kReplyHoldSpent = -1;

// Holds what the port sends until the next read call arms (or kReplyHoldTime
// passes): `since` is replyHeldSince (a write on the caller's thread) or
// nextPartHeldSince (a waiting read that completed). The caller holds
// `rxLock`.
void HoldForNextRead(std::atomic<int64_t>& since);
// A read call arms: what was held for it may be taken now. The caller holds
// `rxLock`.
void ReleaseReplyHold(PortState& state);
// The receive worker: how long it still leaves port data in the system's
// queue (zero when it may read); ends a hold that ran out.
std::chrono::steady_clock::duration ReplyHoldLeft(PortState& state);

// Wakes a receive worker that holds a port read back for want of room. The
// caller holds `rxLock`. A worker that spins for room goes on at once only
// for a read that armed: text it appends then counts for that read, while
// text appended after a mere clear, before the next read arms, would not.
enum class RoomOffer { kTextTaken, kReadArmed };
void WakeHeldBackReceiver(PortState& state, RoomOffer offer);

// The record. It is never destroyed, so a worker still ending while the
// process exits never touches a destroyed record.
PortState& State();

// Handle snapshots, taken under `handleLock`.
EventHandle Snapshot(EventHandle PortState::*field);
PortHandle SnapshotPort();

}  // namespace zorvane
