// SPDX-License-Identifier: MIT
// The transmit path from WriteRS232 to the device: bytes as given, in order,
// of any length, and the receive state a write clears.
#include <string>

#include "support/test_support.h"

namespace ztest {
namespace {

using namespace std::string_literals;

class TransmitTest : public PortTest {};

TEST_F(TransmitTest, BytesArriveAtDevice) {
  ASSERT_TRUE(Open());
  EXPECT_EQ(WriteRS232("hello\r\n"), 1);
  EXPECT_EQ(device_.Receive(7, Millis(3000)), "hello\r\n");
  // A quiet window after the expected bytes shows that nothing extra, such as a terminator,
  // follows the text.
  EXPECT_EQ(device_.ReceiveFor(Millis(200)), "");
}

TEST_F(TransmitTest, NulBytesAreSentAsGiven) {
  ASSERT_TRUE(Open());
  // The s suffix keeps all six characters; converted from a plain literal, the text would end
  // after "a".
  const std::string text = "a\0b\0\0c"s;
  EXPECT_EQ(WriteRS232(text), 1);
  EXPECT_EQ(device_.Receive(text.size(), Millis(3000)), text);
}

TEST_F(TransmitTest, EmptyTextSendsNothingAndWorkerGoesOn) {
  ASSERT_TRUE(Open());
  EXPECT_EQ(WriteRS232(""), 1);
  EXPECT_EQ(device_.ReceiveFor(Millis(300)), "");
  // A second write proves that the empty one neither stopped the worker nor left it stuck.
  EXPECT_EQ(WriteRS232("ok"), 1);
  EXPECT_EQ(device_.Receive(2, Millis(3000)), "ok");
}

TEST_F(TransmitTest, LargeTextIsSentWhole) {
  ASSERT_TRUE(Open());
  std::string text;
  text.reserve(100000);
  // Steps through the 95 printable characters by 7, which shares no factor with 95, so the pattern
  // repeats only every 95 bytes. A lost block shows unless its length is a multiple of 95.
  for (int i = 0; i < 100000; ++i) text += static_cast<char>(' ' + (i * 7) % 95);
  EXPECT_EQ(WriteRS232(text), 1);
  std::string got = device_.Receive(text.size(), Millis(20000));
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "the bytes differ from what was written";
}

TEST_F(TransmitTest, WriteDuringLongSendFollowsItUntouched) {
  ASSERT_TRUE(Open());
  std::string text(100000, 'a');
  // Marks at every 97th byte reveal a lost or repeated block: 4096 bytes are 42 times 97 plus 22,
  // so the marks after it would be shifted.
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = 'b';
  ASSERT_EQ(WriteRS232(text), 1);
  // The device reads slowly at first, so the worker is still sending.
  std::string got = device_.Receive(1000, Millis(3000));
  ASSERT_EQ(WriteRS232("tail"), 1);
  // The first call may have returned more than 1000 bytes, so the rest is worked out from what
  // really came; the 4 is the length of "tail".
  got += device_.Receive(text.size() + 4 - got.size(), Millis(20000));
  EXPECT_EQ(got.size(), text.size() + 4);
  EXPECT_TRUE(got == text + "tail") << "the bytes differ from what was written";
}

TEST_F(TransmitTest, WritesInQuickSuccessionAllArriveInOrder) {
  ASSERT_TRUE(Open());
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    // Numbered pieces make a lost, doubled or swapped write visible in the joined text.
    std::string piece = "<" + std::to_string(i) + ">";
    expected += piece;
    ASSERT_EQ(WriteRS232(piece), 1);
  }
  EXPECT_EQ(device_.Receive(expected.size(), Millis(5000)), expected);
}

TEST_F(TransmitTest, WriteClearsReceiveState) {
  ASSERT_TRUE(Open());
  char buffer[4096] = "";
  uint32_t length = 0;
  ASSERT_EQ(ReadSerial(buffer, 7, &length), 1);  // leaves a count armed
  device_.Send("abc");
  // The bytes must be in before the write; arriving after it, they would fill the cleared state
  // again.
  ASSERT_TRUE(WaitForReceived(3));

  EXPECT_EQ(WriteRS232("x"), 1);
  EXPECT_EQ(RxText(), "");
  EXPECT_EQ(ReceivedCount(), 0u);
  EXPECT_EQ(ExpectedLength(), 0u);
}

// Covers the three ways to have no port: never opened, failed to open, and closed again. The quiet
// window at the end shows that no refused text was kept and sent by the open in between.
TEST_F(TransmitTest, NoOpenPortRefusesWrite) {
  EXPECT_EQ(WriteRS232("x"), 0);
  ASSERT_EQ(OpenRS232("/no/such/port", 9600, 0, 8, 0), 0);
  EXPECT_EQ(WriteRS232("x"), 0);
  ASSERT_TRUE(Open());
  ASSERT_EQ(::Close(), 1);
  EXPECT_EQ(WriteRS232("x"), 0);
  EXPECT_EQ(device_.ReceiveFor(Millis(200)), "");
}

}  // namespace
}  // namespace ztest
