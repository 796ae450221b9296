// SPDX-License-Identifier: MIT
// The receive side of one port object, as bytes: what the port's receive
// worker read and no read has taken yet, in order, every byte value kept
// (NUL too). A full stream gives up its oldest bytes to new ones and counts
// them. It knows nothing of threads, events or the system: the caller holds
// the port's receive lock around every call and passes the time in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace zorvane {

class ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kDefaultCapacity = 64 * 1024;
  // The smallest capacity: the longest terminator must fit, or a read until
  // it could never end.
  static constexpr std::size_t kMinCapacity = 16;
  // Indices within the ring are added before they wrap, so they must not
  // overflow.
  static constexpr std::size_t kMaxCapacity = std::numeric_limits<std::size_t>::max() / 2;
  static constexpr std::size_t kMaxSequenceLength = 16;

  // A stream holding up to `capacity` bytes; none when the capacity is out
  // of [kMinCapacity, kMaxCapacity] or its memory cannot be had. Never throws.
  static std::optional<ByteStream> Create(std::size_t capacity = kDefaultCapacity);

  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;

  std::size_t Capacity() const { return capacity_; }
  std::size_t Available() const { return size_; }

  // Appends `count` bytes that arrived by `now`. What does not fit pushes
  // out the oldest bytes, counted as dropped; of a chunk longer than the
  // capacity only its newest bytes stay. A chunk of 0 bytes changes nothing,
  // not even LastArrival().
  void Deliver(const void* data, std::size_t count, Clock::time_point now);

  // Copies up to `max` of the oldest bytes to `dest` and removes them; the
  // rest stays for the next take. Returns how many were copied.
  std::size_t Take(void* dest, std::size_t max);

  // The bytes up to and including the first occurrence of the `length`
  // bytes at `sequence` (1 to kMaxSequenceLength; others are never found),
  // so that Take() of that many ends a read exactly at its terminator.
  // Repeated calls for the same sequence scan only what arrived since the
  // last call and the few bytes before it that a match could start in, so
  // a caller may ask after every Deliver() of a long reply.
  std::optional<std::size_t> FindSequence(const void* sequence, std::size_t length);

  // When the latest byte arrived: the `now` of the last Deliver() of at
  // least one byte; the clock's epoch before any.
  Clock::time_point LastArrival() const { return lastArrival_; }

  // The rule of a read that ends once the line has been quiet for `gap`:
  // there is something to take and nothing arrived for `gap` before `now`.
  bool QuietFor(Clock::duration gap, Clock::time_point now) const {
    return size_ > 0 && now - lastArrival_ >= gap;
  }

  // Discards everything held and returns how many bytes that was. These are
  // not counted as dropped: the caller asked for it.
  std::size_t Clear();

  // Bytes pushed out by newer ones, in all, since creation or the last
  // TakeDroppedCount(). 64 bits: it does not wrap in any real run.
  std::uint64_t DroppedCount() const { return dropped_; }
  // The dropped count, which then starts again at 0. One call, so no drop
  // can fall between reading and resetting, and none is reported twice.
  std::uint64_t TakeDroppedCount();

 private:
  ByteStream() = default;

  // Removes the `count` oldest bytes (count <= size_).
  void RemoveOldest(std::size_t count);
  // Whether the bytes from offset `start` (from the oldest) on are the
  // `length` bytes at `sequence`; start + length <= size_.
  bool MatchesAt(std::size_t start, const unsigned char* sequence, std::size_t length) const;

  std::unique_ptr<unsigned char[]> ring_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
  Clock::time_point lastArrival_{};

  // The last FindSequence(): its sequence, and how many of the oldest bytes
  // are known to start no occurrence of it.
  std::array<unsigned char, kMaxSequenceLength> searched_{};
  std::size_t searchedLength_ = 0;
  std::size_t noMatchBefore_ = 0;
};

}  // namespace zorvane
