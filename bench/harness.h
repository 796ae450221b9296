// SPDX-License-Identifier: MIT
// The measuring side shared by the C++ contenders: each contender supplies a
// Link (its way of opening, writing and reading the port) and hands it to
// RunContender, which runs one mode and prints its figures as one JSON line.
//
//   CONTENDER latency PORT SHORT LONG CYCLES
//       CYCLES times: open, wait 30 ms, close (open time, idle close time);
//       then open, SHORT 9-byte and LONG 256-byte round trips after a
//       warm-up, close at once (close time after traffic). For each loop
//       also the CPU time (user + system, all threads) and context switches
//       per trip, and the slowest 9-byte trip. Every read has 1 s; a wrong
//       or missing reply, or one that took the whole second, is an error.
//   CONTENDER idle PORT MS
//       CPU time and context switches of a read that waits MS ms on a quiet
//       port (the port opened beforehand).
//   CONTENDER rx PORT BYTES RATE CHUNK
//       asks for a stream of BYTES bytes at RATE bytes/s (0: unpaced) and
//       takes it with counted reads of CHUNK bytes; checks every byte.
//   CONTENDER rxbin PORT BYTES SEED CHUNK
//       the same with the random stream of SEED: every byte value, unpaced.
//   CONTENDER cycle PORT COUNT
//       COUNT pairs of open and close, back to back: the time of each pair.
//   CONTENDER multi PORT,PORT,... SHORT
//       one thread per port, each with a link of its own: open, then, all
//       at once after a warm-up, SHORT 9-byte round trips; the trips of all
//       threads pooled, CPU and context switches of the process per trip.
//   CONTENDER idlemany PORT,PORT,... MS
//       opens every port, then sleeps MS ms: the context switches of the
//       whole process and of its threads but the main one, and its CPU.
// The last two need a contender that makes more links (RunContender's
// `make`).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zbench {

class Link {
 public:
  virtual ~Link() = default;
  virtual bool Open(const std::string& path) = 0;
  virtual void Close() = 0;
  virtual bool Send(const std::string& data) = 0;
  // Reads one reply up to and including '\n' into `reply` (replacing it).
  virtual bool ReadLine(std::string& reply, int timeoutMs) = 0;
  // Reads the 256-byte reply. Contenders that read it by count say so here.
  virtual bool ReadLongReply(std::string& reply, int timeoutMs) { return ReadLine(reply, timeoutMs); }
  // A counted read of `count` bytes, appended to `out`; false when nothing
  // came within the time limit. May append more than `count` where the
  // contender's call delivers all it has.
  virtual bool ReadCount(std::string& out, std::size_t count, int timeoutMs) = 0;
  // A read that waits `timeoutMs` on a quiet port.
  virtual void IdleRead(int timeoutMs) = 0;
};

// Makes another link, for the modes that open several ports at once.
using LinkFactory = std::function<std::unique_ptr<Link>()>;

int RunContender(int argc, char** argv, Link& link, const LinkFactory& make = {});

}  // namespace zbench
