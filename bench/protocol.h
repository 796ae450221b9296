// What the benchmark device and its contenders say to each other over the
// pseudo-terminal. Every command is one line of 9 bytes, '\n' included.
//
//   E1234567\n          echoed unchanged (the short round trip)
//   L1234567\n          answered with LongReply(1234567): 256 bytes
//   S<bytes>,<rate>\n   answered with StreamBytes(bytes) at <rate> bytes/s
//                       (0: as fast as the reader takes them); this one is
//                       longer than 9 bytes
//
// No reply holds the byte 'G': the library under test treats it as the
// terminator of a read that armed none.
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

}  // namespace zbench
