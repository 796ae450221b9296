// SPDX-License-Identifier: MIT
#include "harness.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"

namespace zbench {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one benchmark mode chosen on the command line and prints its result as one JSON line on
// standard output. RunContender parses the arguments and calls the mode, which opens the link,
// makes traffic or stays idle, and closes it again. Elapsed time comes from a steady clock; CPU
// time and context switches are differences between two getrusage calls, so they cover the whole
// process. Replies and streams are checked against bytes built by the protocol functions. Modes
// with one port use the caller's link, while those with several make their own through the
// factory.
double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// 1 s and 500000 us give 1500.0.
double Millis(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// The peak resident size of this program. Not ru_maxrss: Linux carries that
// over from the process that exec'd it (here the Python driver), so it
// cannot fall below the driver's size.
long MaxRssKb() {
  // Stays -1 if the file cannot be opened or has no VmHWM line, which selects the getrusage
  // fallback below.
  long kb = -1;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(status);
  }
  if (kb < 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    kb = usage.ru_maxrss;
  }
  return kb;
}

// Builds a JSON array with two decimals: 1 and 2.5 give "[1.00,2.50]", and no values give "[]".
std::string Samples(const std::vector<double>& values) {
  std::string text = "[";
  char number[32];
  for (size_t i = 0; i < values.size(); ++i) {
    std::snprintf(number, sizeof number, "%s%.2f", i == 0 ? "" : ",", values[i]);
    text += number;
  }
  return text + "]";
}

// The time limit of every read in the round-trip loops.
constexpr int kReadLimitMs = 1000;

double CpuMicros(const rusage& u) { return (Millis(u.ru_utime) + Millis(u.ru_stime)) * 1e3; }

// One loop of round trips: a warm-up, then `count` measured trips.
struct Trips {
  std::vector<double> micros;  // the measured trips that brought the right reply
  double slowestMicros = 0;    // the longest measured trip, or failed one of the warm-up
  double cpuMicros = 0;        // user + system CPU of the whole process, per measured trip
  double switches = 0;         // voluntary + involuntary context switches, per measured trip
  // Failed trips, those of the warm-up included, so this can exceed the number of measured trips
  // missing from micros.
  int errors = 0;
};

// Trip i sends command(i) and reads with `read`; the right reply is
// expected(i). Only the send and the read are timed. A trip that lasted the
// read's whole limit counts as an error even when the reply came: it came
// only as the limit ran out.
template <typename Read>
Trips RunTrips(Link& link, int warmUp, int count, std::string (*command)(uint32_t),
               std::string (*expected)(uint32_t), Read read) {
  Trips trips;
  std::string reply;
  auto run = [&](int i, bool measured) {
    const uint32_t n = static_cast<uint32_t>(i);
    // Built before the clock starts, so making the command is not timed.
    const std::string sent = command(n);
    const Clock::time_point start = Clock::now();
    // A failed send skips the read. The reply then still holds the previous trip's text, which
    // does no harm because ok is already false.
    const bool ok = link.Send(sent) && read(reply);
    const double micros = MicrosSince(start);
    // The limit is in milliseconds and micros in microseconds: 1000 ms become 1000000 us. The
    // comparison with the expected reply happens after the time was taken.
    const bool failed = !ok || reply != expected(n) || micros >= kReadLimitMs * 1e3;
    if (failed) ++trips.errors;
    if (measured || failed) trips.slowestMicros = std::max(trips.slowestMicros, micros);
    if (measured && !failed) trips.micros.push_back(micros);
  };
  for (int i = 0; i < warmUp; ++i) run(i, false);
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_SELF, &before);
  // The numbering goes on from the warm-up: after 50 warm-up trips the first measured one is
  // number 50.
  for (int i = warmUp; i < warmUp + count; ++i) run(i, true);
  getrusage(RUSAGE_SELF, &after);
  // Multi calls this with count 0 for a warm-up alone; the test avoids dividing by zero and leaves
  // both averages at 0.
  if (count > 0) {
    trips.cpuMicros = (CpuMicros(after) - CpuMicros(before)) / count;
    const long switches = after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw;
    trips.switches = static_cast<double>(switches) / count;
  }
  return trips;
}

// Times the opens and closes first, then the round trips on one further open. With cycles 5 there
// are 6 open samples, 5 idle closes and 1 close after traffic. A failed open ends the run with 1
// and prints no JSON.
int Latency(Link& link, const std::string& port, int shortCount, int longCount, int cycles) {
  std::vector<double> open;
  std::vector<double> closeIdle;
  std::vector<double> closeTraffic;

  for (int i = 0; i < cycles; ++i) {
    Clock::time_point start = Clock::now();
    if (!link.Open(port)) {
      std::fprintf(stderr, "cannot open %s\n", port.c_str());
      return 1;
    }
    open.push_back(MicrosSince(start));
    // Falls between the two timings, so the pause is in neither sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    start = Clock::now();
    link.Close();
    closeIdle.push_back(MicrosSince(start));
  }

  Clock::time_point start = Clock::now();
  if (!link.Open(port)) {
    std::fprintf(stderr, "cannot open %s\n", port.c_str());
    return 1;
  }
  open.push_back(MicrosSince(start));

  // The first trips warm the caches, the allocator and the workers up.
  constexpr int kWarmUp = 50;
  // The same function gives command and expected reply, because the device echoes a short command
  // unchanged.
  const Trips shortTrips = RunTrips(link, kWarmUp, shortCount, ShortCommand, ShortCommand,
                                    [&](std::string& reply) { return link.ReadLine(reply, kReadLimitMs); });
  // Half the warm-up, 25 trips; the measured long commands therefore start at number 25.
  const Trips longTrips = RunTrips(link, kWarmUp / 2, longCount, LongCommand, LongReply,
                                   [&](std::string& reply) { return link.ReadLongReply(reply, kReadLimitMs); });
  start = Clock::now();
  link.Close();
  closeTraffic.push_back(MicrosSince(start));

  std::printf(
      "{\"mode\":\"latency\",\"open_us\":%s,\"close_idle_us\":%s,\"close_traffic_us\":%s,"
      "\"rt_short_us\":%s,\"rt_long_us\":%s,\"rt_short_max_us\":%.2f,\"cpu_short_us\":%.3f,"
      "\"cpu_long_us\":%.3f,\"csw_short\":%.4f,\"csw_long\":%.4f,\"errors\":%d,\"maxrss_kb\":%ld}\n",
      Samples(open).c_str(), Samples(closeIdle).c_str(), Samples(closeTraffic).c_str(),
      Samples(shortTrips.micros).c_str(), Samples(longTrips.micros).c_str(), shortTrips.slowestMicros,
      shortTrips.cpuMicros, longTrips.cpuMicros, shortTrips.switches, longTrips.switches,
      shortTrips.errors + longTrips.errors, MaxRssKb());
  return 0;
}

// Measures what one waiting read costs while no data is requested. The CPU time is user plus
// system time between the two usage readings.
int Idle(Link& link, const std::string& port, int millis) {
  if (!link.Open(port)) {
    std::fprintf(stderr, "cannot open %s\n", port.c_str());
    return 1;
  }
  // Lets work started by the open settle before the first usage reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_SELF, &before);
  const Clock::time_point start = Clock::now();
  link.IdleRead(millis);
  const double wall = MicrosSince(start) / 1e3;
  getrusage(RUSAGE_SELF, &after);
  // Comes after the second reading, so the cost of closing is not counted.
  link.Close();
  const double cpu = Millis(after.ru_utime) + Millis(after.ru_stime) - Millis(before.ru_utime) -
                     Millis(before.ru_stime);
  std::printf(
      "{\"mode\":\"idle\",\"wall_ms\":%.1f,\"cpu_ms\":%.3f,\"vcsw\":%ld,\"ivcsw\":%ld,"
      "\"maxrss_kb\":%ld}\n",
      wall, cpu, after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw, MaxRssKb());
  return 0;
}

// Where `got` departs from the stream, it resumes at the next whole line;
// each such place is one gap. A line that does not parse, or a number that
// goes back, makes the rest corrupt.
void CompareStream(const std::string& got, const std::string& expected, long& gaps, long& corrupt) {
  gaps = 0;
  corrupt = 0;
  // i walks through got and j through expected; they move together while the bytes match, and j
  // jumps ahead at a gap. A tail missing from got ends the loop without a gap and shows up only in
  // the caller's lost count.
  size_t i = 0;
  size_t j = 0;
  while (i < got.size()) {
    if (j < expected.size() && got[i] == expected[j]) {
      ++i;
      ++j;
      continue;
    }
    const size_t newline = got.find('\n', i);
    // A line start needs its ten digits, at newline + 1 to newline + 10; with fewer left, the
    // remainder counts as corrupt.
    if (newline == std::string::npos || newline + 11 > got.size()) {
      corrupt += static_cast<long>(got.size() - i);
      return;
    }
    const size_t line = newline + 1;
    char* end = nullptr;
    const std::string digits = got.substr(line, 10);
    const unsigned long long seq = std::strtoull(digits.c_str(), &end, 10);
    // Lines have a fixed size, so the line's number gives its offset in the expected stream.
    const size_t resume = static_cast<size_t>(seq) * kStreamLineSize;
    // Rejects a number with fewer than ten digits, a position not past j, and one beyond the end.
    // Since j strictly grows at each gap, the comparison cannot loop.
    if (end != digits.c_str() + 10 || resume <= j || resume >= expected.size()) {
      corrupt += static_cast<long>(got.size() - i);
      return;
    }
    ++gaps;
    i = line;
    j = resume;
  }
}

// Requests a numbered stream and collects it in pieces of at most chunk bytes, then compares it
// once the port is closed. Incomplete data is reported in the JSON and the result is still 0; only
// a failed open returns 1.
int Receive(Link& link, const std::string& port, long long bytes, long long rate, long long chunk) {
  const std::string expected = StreamBytes(static_cast<uint64_t>(bytes));
  std::string got;
  // Reserved up front so that growing the string does not reallocate and copy inside the timed
  // loop.
  got.reserve(expected.size() + 8192);
  if (!link.Open(port)) {
    std::fprintf(stderr, "cannot open %s\n", port.c_str());
    return 1;
  }
  const Clock::time_point start = Clock::now();
  // Time of the last delivery. The rate is computed up to here, so the silent wait that ends a
  // stream with losses does not lower it.
  Clock::time_point last = start;
  // Reads that came back early without text (a time-out does not count).
  long emptyReads = 0;
  // The longest time between two reads that delivered, after the first.
  Clock::duration longestWait{};
  // If the send fails the loop is skipped, and the result shows 0 bytes received and all of them
  // lost.
  if (link.Send(StreamCommand(static_cast<uint64_t>(bytes), static_cast<uint64_t>(rate)))) {
    // A read that delivers nothing is retried; a second without data means
    // the rest is lost.
    while (got.size() < expected.size() && Clock::now() - last < std::chrono::seconds(1)) {
      // Never asks for more than is missing: with 1000 expected, 900 received and chunk 256, it
      // asks for 100.
      const size_t want = std::min(static_cast<size_t>(chunk), expected.size() - got.size());
      const bool first = got.empty();
      const Clock::time_point asked = Clock::now();
      if (link.ReadCount(got, want, 1000)) {
        const Clock::time_point now = Clock::now();
        // The first delivery is left out because its wait includes the sending of the command.
        if (!first) longestWait = std::max(longestWait, now - last);
        last = now;
      } else if (Clock::now() - asked < std::chrono::milliseconds(900)) {
        ++emptyReads;  // ended early with nothing: not a time-out
      }
    }
  }
  link.Close();
  const double seconds = std::chrono::duration<double>(last - start).count();
  long gaps = 0;
  long corrupt = 0;
  CompareStream(got, expected, gaps, corrupt);
  // With this variable set, the received bytes are also written to the file it names, after the
  // timing is over.
  if (const char* dump = std::getenv("ZBENCH_DUMP_RX")) {
    if (FILE* file = std::fopen(dump, "wb")) {
      std::fwrite(got.data(), 1, got.size(), file);
      std::fclose(file);
    }
  }
  // Kept at 0 or above for the case that more bytes arrive than were requested.
  const long long lost = std::max<long long>(0, bytes - static_cast<long long>(got.size()));
  std::printf(
      "{\"mode\":\"rx\",\"bytes\":%lld,\"received\":%zu,\"lost\":%lld,\"gaps\":%ld,"
      "\"corrupt\":%ld,\"empty_reads\":%ld,\"longest_wait_ms\":%.3f,\"seconds\":%.4f,\"mbps\":%.4f,\"maxrss_kb\":%ld}\n",
      bytes, got.size(), lost, gaps, corrupt, emptyReads,
      std::chrono::duration<double, std::milli>(longestWait).count(), seconds,
      seconds > 0 ? static_cast<double>(got.size()) / seconds / 1e6 : 0.0, MaxRssKb());
  return 0;
}

// Like Receive, for the random stream: the bytes must match exactly; the
// first place they do not, and the count of bytes that differ.
int ReceiveRandom(Link& link, const std::string& port, long long bytes, long long seed, long long chunk) {
  // The same size and seed go into the command below, so both sides generate the same bytes.
  const std::string expected = RandomBytes(static_cast<uint64_t>(bytes), static_cast<uint64_t>(seed));
  std::string got;
  got.reserve(expected.size() + 8192);
  if (!link.Open(port)) {
    std::fprintf(stderr, "cannot open %s\n", port.c_str());
    return 1;
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  if (link.Send(RandomCommand(static_cast<uint64_t>(bytes), static_cast<uint64_t>(seed)))) {
    while (got.size() < expected.size() && Clock::now() - last < std::chrono::seconds(1)) {
      const size_t want = std::min(static_cast<size_t>(chunk), expected.size() - got.size());
      if (link.ReadCount(got, want, 1000)) last = Clock::now();
    }
  }
  link.Close();
  const double seconds = std::chrono::duration<double>(last - start).count();
  long differ = 0;
  // Stays -1 when no byte differs.
  long long firstDiffer = -1;
  // Compares position by position without realigning: one byte missing in the middle shifts the
  // rest, so most of what follows may count as different. Bytes past the expected end also differ,
  // and missing ones at the end appear only in lost.
  for (size_t i = 0; i < got.size(); ++i) {
    if (i >= expected.size() || got[i] != expected[i]) {
      if (firstDiffer < 0) firstDiffer = static_cast<long long>(i);
      ++differ;
    }
  }
  const long long lost = std::max<long long>(0, bytes - static_cast<long long>(got.size()));
  std::printf(
      "{\"mode\":\"rxbin\",\"bytes\":%lld,\"received\":%zu,\"lost\":%lld,\"differ\":%ld,"
      "\"first_differ\":%lld,\"seconds\":%.5f,\"mbps\":%.4f,\"maxrss_kb\":%ld}\n",
      bytes, got.size(), lost, differ, firstDiffer, seconds,
      seconds > 0 ? static_cast<double>(got.size()) / seconds / 1e6 : 0.0, MaxRssKb());
  return 0;
}

// Each sample covers one open together with its close, and no data is sent in between.
int Cycle(Link& link, const std::string& port, int count) {
  std::vector<double> pairs;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    if (!link.Open(port)) {
      std::fprintf(stderr, "cannot open %s\n", port.c_str());
      return 1;
    }
    link.Close();
    pairs.push_back(MicrosSince(start));
  }
  std::printf("{\"mode\":\"cycle\",\"pair_us\":%s,\"maxrss_kb\":%ld}\n", Samples(pairs).c_str(), MaxRssKb());
  return 0;
}

// Splits at commas: "a,b" gives "a" and "b", and a list without a comma gives one entry. Empty
// pieces are kept, so the result has at least one element.
std::vector<std::string> Ports(const std::string& list) {
  std::vector<std::string> ports;
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    ports.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return ports;
    from = comma + 1;
  }
}

// Runs short round trips on several ports at once, one thread and one link per port. The links are
// opened here before a thread exists, so a failed open can simply return and let the vector
// destroy those already made.
int Multi(const LinkFactory& make, const std::string& list, int count) {
  const std::vector<std::string> ports = Ports(list);
  const size_t n = ports.size();
  std::vector<std::unique_ptr<Link>> links;
  for (size_t i = 0; i < n; ++i) {
    links.push_back(make());
    if (!links.back()->Open(ports[i])) {
      std::fprintf(stderr, "cannot open %s\n", ports[i].c_str());
      return 1;
    }
  }
  constexpr int kWarmUp = 50;
  // The main thread joins the barriers to read the process's usage around
  // the measured trips of all threads.
  std::barrier ready(static_cast<std::ptrdiff_t>(n + 1));
  // Both barriers count n + 1: the n threads and the main one. With a smaller count a phase would
  // end before everyone had arrived.
  std::barrier done(static_cast<std::ptrdiff_t>(n + 1));
  std::vector<Trips> results(n);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n; ++t) {
    // t is captured by value because the loop changes it while threads start; the rest is by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      Link& link = *links[t];
      auto read = [&](std::string& reply) { return link.ReadLine(reply, kReadLimitMs); };
      // Warm-up only: count 0 measures nothing, but its errors are kept.
      results[t] = RunTrips(link, kWarmUp, 0, ShortCommand, ShortCommand, read);
      ready.arrive_and_wait();
      Trips measured = RunTrips(link, 0, count, ShortCommand, ShortCommand, read);
      // Carries the warm-up errors over before the assignment below replaces that result.
      measured.errors += results[t].errors;
      // Each thread writes only its own element and the vector is not resized, so no lock is
      // needed; the main thread reads the results after the joins.
      results[t] = std::move(measured);
      done.arrive_and_wait();
    });
  }
  rusage before{};
  rusage after{};
  // Releases the threads once their warm-ups are finished, which keeps the warm-up's CPU time out
  // of the first reading.
  ready.arrive_and_wait();
  getrusage(RUSAGE_SELF, &before);
  const Clock::time_point start = Clock::now();
  done.arrive_and_wait();
  const double wall = MicrosSince(start);
  getrusage(RUSAGE_SELF, &after);
  for (std::thread& thread : threads) thread.join();
  for (auto& link : links) link->Close();
  std::vector<double> all;
  int errors = 0;
  double slowest = 0;
  for (const Trips& trips : results) {
    all.insert(all.end(), trips.micros.begin(), trips.micros.end());
    errors += trips.errors;
    slowest = std::max(slowest, trips.slowestMicros);
  }
  // Usage is for the whole process, so it is divided by the trips of all ports: 4 ports with 1000
  // trips each give 4000.
  const double trips = static_cast<double>(n) * count;
  const long switches = after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw;
  std::printf(
      "{\"mode\":\"multi\",\"ports\":%zu,\"rt_multi_us\":%s,\"rt_multi_max_us\":%.2f,"
      "\"cpu_multi_us\":%.3f,\"csw_multi\":%.4f,\"wall_us\":%.1f,\"errors\":%d,\"maxrss_kb\":%ld}\n",
      n, Samples(all).c_str(), slowest, (CpuMicros(after) - CpuMicros(before)) / trips,
      static_cast<double>(switches) / trips, wall, errors, MaxRssKb());
  return 0;
}

// Voluntary + involuntary context switches of each thread of this process.
std::map<long, long> ThreadSwitches() {
  std::map<long, long> switches;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return switches;
  while (const dirent* entry = readdir(tasks)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/status";
    FILE* status = std::fopen(path.c_str(), "r");
    // A thread can end between the listing and this open, so a missing file is passed over.
    if (status == nullptr) continue;
    char line[256];
    long total = 0;
    long value = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &value) == 1) {
        // Both kinds have a line of their own and are added up. A scan pattern must match from the
        // start of the line, so the first one does not also take the nonvoluntary line.
        total += value;
      }
    }
    std::fclose(status);
    switches[std::atol(entry->d_name)] = total;
  }
  closedir(tasks);
  return switches;
}

// Measures what open ports cost with no read or write called on them: the main thread only sleeps,
// so activity in the other threads comes from the links' own workers.
int IdleMany(const LinkFactory& make, const std::string& list, int millis) {
  const std::vector<std::string> ports = Ports(list);
  std::vector<std::unique_ptr<Link>> links;
  for (const std::string& port : ports) {
    links.push_back(make());
    if (!links.back()->Open(port)) {
      std::fprintf(stderr, "cannot open %s\n", port.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rusage before{};
  rusage after{};
  // Taken before the first usage reading, and its counterpart after the second, so going through
  // /proc stays out of the process-wide figures.
  const std::map<long, long> threadsBefore = ThreadSwitches();
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  getrusage(RUSAGE_SELF, &after);
  const std::map<long, long> threadsAfter = ThreadSwitches();
  for (auto& link : links) link->Close();
  // The threads but the main one (whose sleep is one switch of its own),
  // reading the files included; a thread that came or went counts whole.
  const long self = static_cast<long>(getpid());
  long others = 0;
  for (const auto& [tid, count] : threadsAfter) {
    if (tid == self) continue;
    const auto was = threadsBefore.find(tid);
    // Adds the growth per thread: 12 before and 20 after add 8, and a thread absent before that
    // shows 5 adds 5.
    others += count - (was == threadsBefore.end() ? 0 : was->second);
  }
  const double cpu = Millis(after.ru_utime) + Millis(after.ru_stime) - Millis(before.ru_utime) -
                     Millis(before.ru_stime);
  std::printf(
      "{\"mode\":\"idlemany\",\"ports\":%zu,\"threads\":%zu,\"cpu_ms\":%.3f,\"csw\":%ld,"
      "\"thread_csw\":%ld,\"maxrss_kb\":%ld}\n",
      ports.size(), threadsAfter.size(), cpu,
      after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw, others, MaxRssKb());
  return 0;
}

int Usage() {
  std::fputs(
      "usage: CONTENDER latency PORT SHORT LONG CYCLES\n"
      "       CONTENDER idle PORT MS\n"
      "       CONTENDER rx PORT BYTES RATE CHUNK\n"
      "       CONTENDER rxbin PORT BYTES SEED CHUNK\n"
      "       CONTENDER cycle PORT COUNT\n"
      "       CONTENDER multi PORT,PORT,... SHORT\n"
      "       CONTENDER idlemany PORT,PORT,... MS\n",
      stderr);
  // Tells a wrong command line apart from a failed open, which returns 1.
  return 2;
}

}  // namespace

int RunContender(int argc, char** argv, Link& link, const LinkFactory& make) {
  // Needed before argv[2] is read below.
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const std::string port = argv[2];
  // atoll gives 0 for text that is not a number; the values are passed on without a range check.
  auto number = [&](int i) { return std::atoll(argv[i]); };
  // argc includes the program's name and the mode, so latency with its port and three numbers
  // makes 6.
  if (mode == "latency" && argc == 6) {
    return Latency(link, port, static_cast<int>(number(3)), static_cast<int>(number(4)),
                   static_cast<int>(number(5)));
  }
  if (mode == "idle" && argc == 4) return Idle(link, port, static_cast<int>(number(3)));
  if (mode == "rx" && argc == 6) return Receive(link, port, number(3), number(4), number(5));
  if (mode == "rxbin" && argc == 6) return ReceiveRandom(link, port, number(3), number(4), number(5));
  if (mode == "cycle" && argc == 4) return Cycle(link, port, static_cast<int>(number(3)));
  // An empty factory tests false, so a contender without one falls through to the usage text here
  // and for idlemany.
  if (make && mode == "multi" && argc == 4) return Multi(make, port, static_cast<int>(number(3)));
  if (make && mode == "idlemany" && argc == 4) return IdleMany(make, port, static_cast<int>(number(3)));
  return Usage();
}

}  // namespace zbench
