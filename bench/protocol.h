// SPDX-License-Identifier: MIT
// What the benchmark device and its contenders say to each other over the
// pseudo-terminal. Every command is one line of 9 bytes, '\n' included.
//
//   E1234567\n          echoed unchanged (the short round trip)
//   L1234567\n          answered with LongReply(1234567): 256 bytes
//   S<bytes>,<rate>\n   answered with StreamBytes(bytes) at <rate> bytes/s
//                       (0: as fast as the reader takes them); this one is
//                       longer than 9 bytes
//   R<bytes>,<seed>\n   answered with RandomBytes(bytes, seed), unpaced:
//                       every byte value, for readers that keep them all
//
// No reply but the random stream holds the byte 'G': the twelve calls treat
// it as the terminator of a read that armed none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zbench {

inline constexpr std::size_t kCommandSize = 9;
inline constexpr std::size_t kLongReplySize = 256;
inline constexpr std::size_t kStreamLineSize = 64;

inline std::string ShortCommand(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "E%07u\n", n % 10000000u);
  return text;
}

inline std::string LongCommand(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "L%07u\n", n % 10000000u);
  return text;
}

inline std::string RandomCommand(uint64_t bytes, uint64_t seed) {
  char text[64];
  std::snprintf(text, sizeof text, "R%llu,%llu\n", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(seed));
  return text;
}

inline std::string StreamCommand(uint64_t bytes, uint64_t rate) {
  char text[64];
  std::snprintf(text, sizeof text, "S%llu,%llu\n", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(rate));
  return text;
}

// "L1234567 " followed by lowercase filler and '\n'. The filler depends on
// the number, so a reply mixed up with another one shows.
inline std::string LongReply(uint32_t n) {
  std::string reply = LongCommand(n);
  reply.back() = ' ';
  while (reply.size() < kLongReplySize - 1) {
    reply.push_back(static_cast<char>('a' + (n + reply.size()) % 26));
  }
  reply.push_back('\n');
  return reply;
}

// Line `seq` of a stream: ten digits, a space, filler, '\n' (64 bytes).
inline void StreamLine(uint64_t seq, char* line) {
  std::snprintf(line, 12, "%010llu ", static_cast<unsigned long long>(seq % 10000000000ull));
  for (std::size_t i = 11; i < kStreamLineSize - 1; ++i) {
    line[i] = static_cast<char>('a' + (seq + i) % 26);
  }
  line[kStreamLineSize - 1] = '\n';
}

// The first `bytes` bytes of a stream, as the device sends them.
inline std::string StreamBytes(uint64_t bytes) {
  std::string all(bytes + kStreamLineSize, '\0');
  for (uint64_t seq = 0; seq * kStreamLineSize < bytes; ++seq) {
    StreamLine(seq, all.data() + seq * kStreamLineSize);
  }
  all.resize(bytes);
  return all;
}

// Block `block` of the random stream of `seed`: kStreamLineSize bytes of
// splitmix64 output, so any position can be checked on its own.
inline void RandomBlock(uint64_t seed, uint64_t block, char* out) {
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + block * kStreamLineSize;
  for (std::size_t i = 0; i < kStreamLineSize; i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8; ++b) out[i + b] = static_cast<char>((z >> (8 * b)) & 0xFF);
  }
}

// The first `bytes` bytes of the random stream of `seed`.
inline std::string RandomBytes(uint64_t bytes, uint64_t seed) {
  std::string all(bytes + kStreamLineSize, '\0');
  for (uint64_t block = 0; block * kStreamLineSize < bytes; ++block) {
    RandomBlock(seed, block, all.data() + block * kStreamLineSize);
  }
  all.resize(bytes);
  return all;
}

}  // namespace zbench
