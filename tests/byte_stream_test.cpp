// SPDX-License-Identifier: MIT
// The byte-stream model on its own, with no port, thread or clock: bytes kept
// whole and in order through the ring's wrap, the oldest giving way when it
// is full and counted, terminator searches that see across chunks and the
// wrap point, and the rule of a read that ends on a quiet line.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "workers/byte_stream.h"

namespace ztest {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using zorvane::ByteStream;
using Clock = ByteStream::Clock;

ByteStream Make(std::size_t capacity) {
  return ByteStream::Create(capacity).value();  // a refusal fails the test
}

void Deliver(ByteStream& stream, std::string_view bytes, Clock::time_point now = {}) {
  stream.Deliver(bytes.data(), bytes.size(), now);
}

std::string Take(ByteStream& stream, std::size_t max) {
  std::string out(max, '?');
  out.resize(stream.Take(out.data(), max));
  return out;
}

std::optional<std::size_t> Find(ByteStream& stream, std::string_view sequence) {
  return stream.FindSequence(sequence.data(), sequence.size());
}

// A stream whose oldest byte will sit `head` bytes into its ring, so that
// what is delivered next wraps where a case wants it to.
ByteStream WithHeadAt(std::size_t capacity, std::size_t head) {
  ByteStream stream = Make(capacity);
  Deliver(stream, std::string(head, '.'));
  EXPECT_EQ(Take(stream, head).size(), head);
  return stream;
}

TEST(ByteStreamTest, CapacityOutOfRangeIsRefusedWithoutThrowing) {
  EXPECT_EQ(Make(ByteStream::kDefaultCapacity).Capacity(), 64u * 1024u);
  EXPECT_EQ(ByteStream::Create()->Capacity(), ByteStream::kDefaultCapacity);
  EXPECT_TRUE(ByteStream::Create(ByteStream::kMinCapacity).has_value());
  EXPECT_FALSE(ByteStream::Create(ByteStream::kMinCapacity - 1).has_value());
  EXPECT_FALSE(ByteStream::Create(0).has_value());
  EXPECT_FALSE(ByteStream::Create(ByteStream::kMaxCapacity + 1).has_value());
}

TEST(ByteStreamTest, EveryByteValueComesOutUnchangedAcrossTheWrap) {
  std::string all;
  for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
  ByteStream stream = WithHeadAt(300, 200);  // the 256 bytes wrap after 100
  Deliver(stream, all);
  EXPECT_EQ(stream.Available(), 256u);
  EXPECT_EQ(Take(stream, 1000), all);
  EXPECT_EQ(stream.Available(), 0u);
  EXPECT_EQ(stream.DroppedCount(), 0u);
}

TEST(ByteStreamTest, TakeLeavesTheRestInOrderForTheNext) {
  ByteStream stream = WithHeadAt(16, 10);
  Deliver(stream, "abcdef");
  Deliver(stream, "ghij");  // wraps: "abcdef" fills the ring's end
  EXPECT_EQ(Take(stream, 0), "");
  EXPECT_EQ(Take(stream, 4), "abcd");
  EXPECT_EQ(Take(stream, 4), "efgh");  // across the wrap point
  EXPECT_EQ(Take(stream, 100), "ij");
  EXPECT_EQ(Take(stream, 100), "");
}

TEST(ByteStreamTest, FullStreamDropsTheOldestAndCountsEachByte) {
  ByteStream stream = WithHeadAt(16, 5);
  Deliver(stream, "0123456789");
  Deliver(stream, "ABCDEFGHIJ");
  EXPECT_EQ(stream.DroppedCount(), 4u);
  Deliver(stream, "K");
  EXPECT_EQ(stream.DroppedCount(), 5u);
  EXPECT_EQ(Take(stream, 100), "56789ABCDEFGHIJK");

  EXPECT_EQ(stream.TakeDroppedCount(), 5u);
  EXPECT_EQ(stream.DroppedCount(), 0u);
  EXPECT_EQ(stream.TakeDroppedCount(), 0u);
}

TEST(ByteStreamTest, ChunkLongerThanTheCapacityKeepsItsNewestBytes) {
  ByteStream stream = WithHeadAt(16, 7);
  Deliver(stream, "old!!!");
  const std::string chunk = "0123456789" "abcdefghij" "ABCDEFGHIJ" "xyz";  // 33 bytes
  Deliver(stream, chunk);
  EXPECT_EQ(stream.DroppedCount(), 6u + 17u);
  EXPECT_EQ(Take(stream, 100), chunk.substr(17));

  Deliver(stream, std::string(16, 'z'));  // exactly the capacity: nothing of it goes
  EXPECT_EQ(stream.DroppedCount(), 23u);
  EXPECT_EQ(Take(stream, 100), std::string(16, 'z'));
}

TEST(ByteStreamTest, ClearReportsWhatItDiscardedAndCountsNoDrop) {
  ByteStream stream = WithHeadAt(16, 12);
  Deliver(stream, "a\0b\r\n\0"s);
  EXPECT_EQ(stream.Clear(), 6u);
  EXPECT_EQ(stream.Clear(), 0u);
  EXPECT_EQ(stream.Available(), 0u);
  EXPECT_EQ(stream.DroppedCount(), 0u);
  Deliver(stream, "next");
  EXPECT_EQ(Take(stream, 100), "next");
}

// Against a plain deque that drops from its front, over many chunks of random
// sizes (some longer than the capacity) and takes of random sizes, with a
// terminator search after each step over bytes from a small alphabet, so
// that matches, near-matches and overlaps are frequent.
TEST(ByteStreamTest, RandomChunksAndTakesMatchASimpleModel) {
  constexpr std::size_t kCapacity = 97;
  ByteStream stream = Make(kCapacity);
  std::deque<char> model;
  std::uint64_t modelDropped = 0;
  std::mt19937 random(20240611u);
  const std::string alphabet = "ab\0\n"s;
  const std::vector<std::string> sequences = {"\n", "ab", "aab", "\0\n"s, "abab", "ba\nab\0a"s};

  auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  for (int step = 0; step < 20000; ++step) {
    if (pick(0, 2) != 0) {
      std::string chunk(pick(0, step % 50 == 0 ? 2 * kCapacity : 12), ' ');
      for (char& c : chunk) c = alphabet[pick(0, alphabet.size() - 1)];
      Deliver(stream, chunk);
      for (char c : chunk) {
        if (model.size() == kCapacity) {
          model.pop_front();
          ++modelDropped;
        }
        model.push_back(c);
      }
    } else {
      const std::string taken = Take(stream, pick(0, 20));
      ASSERT_TRUE(std::equal(taken.begin(), taken.end(), model.begin())) << "step " << step;
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(taken.size()));
    }
    ASSERT_EQ(stream.Available(), model.size()) << "step " << step;
    ASSERT_EQ(stream.DroppedCount(), modelDropped) << "step " << step;

    // The same sequence for a while, so the search carries on from before.
    const std::string& sequence = sequences[static_cast<std::size_t>(step / 300) % sequences.size()];
    const auto at = std::search(model.begin(), model.end(), sequence.begin(), sequence.end());
    const std::optional<std::size_t> expected =
        at == model.end() ? std::nullopt
                          : std::optional<std::size_t>(static_cast<std::size_t>(at - model.begin()) + sequence.size());
    ASSERT_EQ(Find(stream, sequence), expected) << "step " << step;
  }
}

// One search after the chunks are delivered into a ring of 16 whose oldest
// byte sits at `head`.
struct FindCase {
  const char* label;
  std::size_t head;
  std::vector<std::string> chunks;
  std::string sequence;
  std::optional<std::size_t> found;
};

class FindSequence : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindSequence, GivesTheLengthThroughTheFirstOccurrence) {
  const FindCase& c = GetParam();
  ByteStream stream = WithHeadAt(16, c.head);
  for (const std::string& chunk : c.chunks) Deliver(stream, chunk);
  EXPECT_EQ(Find(stream, c.sequence), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindSequence,
    ::testing::Values(
        FindCase{"OneByte", 0, {"ok\n"}, "\n", 3},
        FindCase{"FirstOfTwo", 0, {"a\nb\n"}, "\n", 2},
        FindCase{"NulBytes", 0, {"a\0b\0\0c"s}, "\0\0"s, 5},
        FindCase{"OverlappingPrefix", 0, {"aaab"}, "aab", 4},
        FindCase{"OverlappingPrefixAcrossTheWrap", 14, {"aaab"}, "aab", 4},
        FindCase{"AcrossChunks", 0, {"ab\r", "\ncd"}, "\r\n", 4},
        FindCase{"SplitByTheWrap", 13, {"xx\r\ny"}, "\r\n", 4},
        FindCase{"StartsAfterTheWrap", 14, {"xxab\r\n"}, "\r\n", 6},
        FindCase{"EndsJustBeforeTheWrap", 10, {"abc\r\nz"}, "\r\n", 5},
        FindCase{"SixteenBytesFillingTheRing", 9, {"0123456789", "abcdef"}, "0123456789abcdef", 16},
        FindCase{"SixteenBytesOneShort", 9, {"0123456789", "abcdeX"}, "0123456789abcdef", std::nullopt},
        FindCase{"PartialAtTheEnd", 0, {"abc\r"}, "\r\n", std::nullopt},
        FindCase{"NotThere", 0, {"xyxy"}, "xyz", std::nullopt},
        FindCase{"LongerThanWhatIsHeld", 0, {"ab"}, "abc", std::nullopt},
        FindCase{"NothingHeld", 0, {}, "\n", std::nullopt},
        FindCase{"TooLong", 0, {"0123456789abcdefg"}, "0123456789abcdefg", std::nullopt},
        FindCase{"Empty", 0, {"abc"}, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A caller waiting for a terminator searches after every chunk; what it found
// or ruled out before must stay right as bytes come, go and the sequence
// changes.
TEST(ByteStreamTest, RepeatedSearchesFollowDeliveriesTakesAndNewSequences) {
  ByteStream stream = WithHeadAt(16, 12);
  Deliver(stream, "abc\r");
  EXPECT_EQ(Find(stream, "\r\n"), std::nullopt);
  Deliver(stream, "\n");  // completes the partial match, across the wrap
  EXPECT_EQ(Find(stream, "\r\n"), 5u);
  EXPECT_EQ(Find(stream, "\r\n"), 5u);

  EXPECT_EQ(Find(stream, "b"), 2u) << "another sequence is searched from the oldest byte";
  EXPECT_EQ(Take(stream, 5), "abc\r\n");
  EXPECT_EQ(Find(stream, "\r\n"), std::nullopt);

  Deliver(stream, "x;y;");
  EXPECT_EQ(Find(stream, ";"), 2u);
  EXPECT_EQ(Take(stream, 2), "x;");
  EXPECT_EQ(Find(stream, ";"), 2u) << "what was ruled out moved down with the take";

  // Drops move it down too: the ';' held is pushed out, another comes last.
  Deliver(stream, "0123456789abcdef");
  EXPECT_EQ(stream.DroppedCount(), 2u);
  EXPECT_EQ(Find(stream, ";"), std::nullopt);
  Deliver(stream, "g;");
  EXPECT_EQ(Find(stream, ";"), 16u);
}

// The rule of a read that ends once the line is quiet for `gap`.
struct QuietCase {
  const char* label;
  bool bytesHeld;
  std::chrono::milliseconds sinceLastByte;
  bool quiet;
};

class QuietFor : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietFor, NeedsABytePlusTheWholeGapSinceTheLatest) {
  const QuietCase& c = GetParam();
  const Clock::time_point start = Clock::time_point{} + 1h;
  ByteStream stream = Make(16);
  Deliver(stream, "a", start - 30ms);
  Deliver(stream, "b", start);
  if (!c.bytesHeld) stream.Clear();
  EXPECT_EQ(stream.LastArrival(), start);
  EXPECT_EQ(stream.QuietFor(20ms, start + c.sinceLastByte), c.quiet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuietFor,
    ::testing::Values(QuietCase{"GapNotYetOver", true, 19ms, false},
                      QuietCase{"GapJustOver", true, 20ms, true},
                      QuietCase{"LongQuiet", true, 5000ms, true},
                      QuietCase{"NothingHeld", false, 5000ms, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ByteStreamTest, OnlyADeliveryOfBytesMovesTheLastArrival) {
  const Clock::time_point start = Clock::time_point{} + 1h;
  ByteStream stream = Make(16);
  Deliver(stream, "a", start);
  Deliver(stream, "", start + 50ms);
  EXPECT_EQ(stream.LastArrival(), start);
  EXPECT_TRUE(stream.QuietFor(50ms, start + 50ms));
  Deliver(stream, "b", start + 60ms);
  EXPECT_FALSE(stream.QuietFor(50ms, start + 100ms));
}

}  // namespace
}  // namespace ztest
