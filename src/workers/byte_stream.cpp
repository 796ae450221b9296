// SPDX-License-Identifier: MIT
#include "workers/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace zorvane {

// Keeps the newest received bytes in a ring of fixed capacity. Deliver appends at the tail and
// gives up the oldest bytes when room runs out, Take copies out from the head, and FindSequence
// searches what is held without removing it. Positions count from the oldest byte, so each removal
// shifts noMatchBefore_ too, and a repeated search resumes where the last one stopped. Nothing
// here locks: callers must serialize their calls.
std::optional<ByteStream> ByteStream::Create(std::size_t capacity) {
  if (capacity < kMinCapacity || capacity > kMaxCapacity) return std::nullopt;
  ByteStream stream;
  try {
    stream.ring_ = std::make_unique<unsigned char[]>(capacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  stream.capacity_ = capacity;
  return std::optional<ByteStream>(std::move(stream));
}

void ByteStream::Deliver(const void* data, std::size_t count, Clock::time_point now) {
  // An empty delivery must not renew lastArrival_, from which a gap-ended read measures the quiet
  // time.
  if (count == 0) return;
  lastArrival_ = now;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // In a ring of 8 holding 5, a delivery of 10 drops 5 + 2 = 7 and leaves its own last 8. Past
  // this branch count - room stays below size_, as RemoveOldest needs.
  if (count >= capacity_) {
    dropped_ += size_ + (count - capacity_);
    std::memcpy(ring_.get(), bytes + (count - capacity_), capacity_);
    head_ = 0;
    size_ = capacity_;
    noMatchBefore_ = 0;
    return;
  }
  const std::size_t room = capacity_ - size_;
  if (count > room) {
    dropped_ += count - room;
    RemoveOldest(count - room);
  }
  std::size_t tail = head_ + size_;
  if (tail >= capacity_) tail -= capacity_;
  const std::size_t first = std::min(count, capacity_ - tail);
  std::memcpy(ring_.get() + tail, bytes, first);
  std::memcpy(ring_.get(), bytes + first, count - first);
  size_ += count;
}

std::size_t ByteStream::Take(void* dest, std::size_t max) {
  const std::size_t count = std::min(max, size_);
  // Returns before `dest` is touched, so a null buffer with a zero `max` is fine.
  if (count == 0) return 0;
  auto* out = static_cast<unsigned char*>(dest);
  const std::size_t first = std::min(count, capacity_ - head_);
  std::memcpy(out, ring_.get() + head_, first);
  std::memcpy(out + first, ring_.get(), count - first);
  RemoveOldest(count);
  return count;
}

std::optional<std::size_t> ByteStream::FindSequence(const void* sequence, std::size_t length) {
  if (length == 0 || length > kMaxSequenceLength) return std::nullopt;
  const auto* wanted = static_cast<const unsigned char*>(sequence);
  // Progress holds for one sequence only; another one starts again from the oldest byte.
  if (length != searchedLength_ || std::memcmp(wanted, searched_.data(), length) != 0) {
    std::memcpy(searched_.data(), wanted, length);
    searchedLength_ = length;
    noMatchBefore_ = 0;
  }
  if (size_ < length) return std::nullopt;

  // Candidates are found by their first byte, one contiguous run of the ring
  // at a time; a candidate's whole match may run across the wrap point.
  const std::size_t end = size_ - length + 1;  // one past the last possible start
  std::size_t start = noMatchBefore_;
  while (start < end) {
    std::size_t index = head_ + start;
    if (index >= capacity_) index -= capacity_;
    const std::size_t run = std::min(end - start, capacity_ - index);
    const unsigned char* from = ring_.get() + index;
    const void* hit = std::memchr(from, wanted[0], run);
    if (hit == nullptr) {
      start += run;
      continue;
    }
    start += static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - from);
    if (MatchesAt(start, wanted, length)) {
      // Stays at the match, not past it, so the same search finds it again until its bytes are
      // taken.
      noMatchBefore_ = start;
      return start + length;
    }
    // Moves one byte only, since matches may overlap a failed start: "aab" in "aaab" fails at 0
    // and matches at 1.
    ++start;
  }
  // With 10 bytes held and a length of 3, starts 0 to 7 are ruled out; the last two bytes may
  // still begin a match.
  noMatchBefore_ = end;
  return std::nullopt;
}

std::size_t ByteStream::Clear() {
  const std::size_t discarded = size_;
  head_ = 0;
  size_ = 0;
  noMatchBefore_ = 0;
  return discarded;
}

std::uint64_t ByteStream::TakeDroppedCount() { return std::exchange(dropped_, 0); }

// `count` must not exceed size_, or the unsigned subtraction wraps.
void ByteStream::RemoveOldest(std::size_t count) {
  head_ += count;
  if (head_ >= capacity_) head_ -= capacity_;
  size_ -= count;
  // What is left moved down by `count`; the starts ruled out stay ruled out.
  noMatchBefore_ = noMatchBefore_ > count ? noMatchBefore_ - count : 0;
}

bool ByteStream::MatchesAt(std::size_t start, const unsigned char* sequence, std::size_t length) const {
  std::size_t index = head_ + start;
  if (index >= capacity_) index -= capacity_;
  const std::size_t first = std::min(length, capacity_ - index);
  return std::memcmp(ring_.get() + index, sequence, first) == 0 &&
         std::memcmp(ring_.get(), sequence + first, length - first) == 0;
}

}  // namespace zorvane
