// SPDX-License-Identifier: MIT
// The network codec on its own, with no socket: network port names, and the
// telnet session with the COM-PORT-OPTION fed byte strings (many taken from
// a real ser2net 4.3 session), checking the data, the answers owed to the
// server and the acknowledgements.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "network/network_address.h"
#include "network/rfc2217_session.h"

namespace ztest {
namespace {

using zorvane::network::ControlCode;
using zorvane::network::IsNetworkPortName;
using zorvane::network::NetworkAddress;
using zorvane::network::ParseNetworkAddress;
using zorvane::network::Rfc2217Session;
using zorvane::network::Scheme;

// "ff fd 03" -> the three bytes; "'text'" pieces give their characters.
std::string Bytes(std::string_view hex) {
  // Two kinds of token are read in turn. A quoted piece is copied as it stands, and everything
  // else is taken as pairs of hex digits with optional spaces between pairs. So "'OK' 0d" gives
  // the three bytes 4f 4b 0d. The input is not checked: digits must come in pairs and an opening
  // quote needs its closing one.
  std::string out;
  std::size_t i = 0;
  const auto nibble = [](char c) {
    // Setting bit 0x20 turns 'C' into 'c', so both cases of a hex letter give the same value: 'c'
    // - 'a' + 10 is 12. Digits sort below the letters and take the first branch.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
    } else if (hex[i] == '\'') {
      // The search starts one past the opening quote, so it finds the closing one. A quoted piece
      // therefore cannot contain a quote itself.
      const std::size_t end = hex.find('\'', i + 1);
      out.append(hex.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
      i += 2;
    }
  }
  return out;
}

// The inverse of the hex form of Bytes. Comparing through it makes a failed check print readable
// bytes. Quoted text comes back as hex too, so expected values written with quotes have to go
// through Bytes first.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    // Where char is signed, 0xff is -1, and shifting or masking it unconverted could give a
    // negative index. The cast makes it 255, which gives the digits 'f' and 'f'.
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

std::string AllByteValues() {
  std::string out;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
  return out;
}

// What one or more reads gave.
struct Received {
  // What the device sent, with the telnet commands taken out and each doubled IAC back to one
  // byte.
  std::string data;
  // What the client owes the server in answer. Nothing here sends it, the tests just compare it.
  std::string reply;
};

Received Feed(Rfc2217Session& session, std::string_view bytes) {
  Received out;
  // The session keeps its parser state between calls, so a command cut off at the end of one Feed
  // goes on with the next Feed on the same session.
  session.Receive(bytes, out.data, out.reply);
  return out;
}

// `bytes` in reads ending at each of `splits` (offsets, ascending).
Received FeedSplit(Rfc2217Session& session, std::string_view bytes,
                   std::initializer_list<std::size_t> splits) {
  // One Received serves all the reads, since Receive adds to the two strings. The result can then
  // be compared with that of a single read.
  Received out;
  std::size_t from = 0;
  for (const std::size_t at : splits) {
    // The second argument of substr is a length, hence at - from. It is unsigned, so an offset
    // below the one before it would wrap round and take the rest of the bytes. A split at 0 makes
    // this read empty.
    session.Receive(bytes.substr(from, at - from), out.data, out.reply);
    from = at;
  }
  // The last piece runs to the end. It is empty when the last split equals the size, which substr
  // still allows.
  session.Receive(bytes.substr(from), out.data, out.reply);
  return out;
}

// The hardest split of all: each byte is a read of its own, so the parser has to carry every state
// from one call to the next. The view points at the loop's copy of the byte, so the session must
// have copied whatever it needs later.
Received FeedByteByByte(Rfc2217Session& session, std::string_view bytes) {
  Received out;
  for (const char c : bytes) session.Receive(std::string_view(&c, 1), out.data, out.reply);
  return out;
}

// ---------------------------------------------------------------- names

struct AddressCase {
  // The whole port name, which is also what a failed check prints.
  const char* name;
  Scheme scheme;
  // The host as the parser should give it: the brackets of an IPv6 address removed, the letter
  // case and any %zone kept.
  const char* host;
  uint16_t port;
};

class ValidAddress : public ::testing::TestWithParam<AddressCase> {};

// The parser and the name check must agree. A name that parses but is not recognised as a network
// port would be handed to the device path.
TEST_P(ValidAddress, GivesSchemeHostAndPort) {
  const AddressCase& c = GetParam();
  const std::optional<NetworkAddress> address = ParseNetworkAddress(c.name);
  // Stops the test here when parsing failed, because the lines below read through the optional.
  ASSERT_TRUE(address.has_value()) << c.name;
  EXPECT_EQ(address->scheme, c.scheme);
  EXPECT_EQ(address->host, c.host);
  EXPECT_EQ(address->port, c.port);
  EXPECT_TRUE(IsNetworkPortName(c.name));
}

// The scheme matches in any letter case while the host keeps its own. Ports 1 and 65535 are the
// two ends of the range, and a leading zero does not make a port octal: "04001" is 4001.
INSTANTIATE_TEST_SUITE_P(
    Names, ValidAddress,
    ::testing::Values(
        AddressCase{"rfc2217://localhost:4001", Scheme::kRfc2217, "localhost", 4001},
        AddressCase{"socket://localhost:4001", Scheme::kRawSocket, "localhost", 4001},
        AddressCase{"RFC2217://Lab-Host.example.org:20217", Scheme::kRfc2217,
                    "Lab-Host.example.org", 20217},
        AddressCase{"Socket://host_1:7", Scheme::kRawSocket, "host_1", 7},
        AddressCase{"rfc2217://127.0.0.1:20217", Scheme::kRfc2217, "127.0.0.1", 20217},
        AddressCase{"socket://0.0.0.0:1", Scheme::kRawSocket, "0.0.0.0", 1},
        AddressCase{"rfc2217://255.255.255.255:65535", Scheme::kRfc2217, "255.255.255.255",
                    65535},
        AddressCase{"rfc2217://[::1]:4001", Scheme::kRfc2217, "::1", 4001},
        AddressCase{"socket://[fe80::1%eth0]:4001", Scheme::kRawSocket, "fe80::1%eth0", 4001},
        AddressCase{"rfc2217://[2001:DB8::ffff:192.0.2.1]:80", Scheme::kRfc2217,
                    "2001:DB8::ffff:192.0.2.1", 80},
        AddressCase{"rfc2217://host:04001", Scheme::kRfc2217, "host", 4001}));

class MalformedAddress : public ::testing::TestWithParam<const char*> {};

// A malformed network name is refused, yet still a network name: it must not
// be retried as a device name.
TEST_P(MalformedAddress, IsRefusedButStaysANetworkName) {
  const char* name = GetParam();
  // Together the two checks separate "is this a network name" from "is it a valid one". The caller
  // needs both answers to report an error rather than look for a device.
  EXPECT_FALSE(ParseNetworkAddress(name).has_value()) << name;
  EXPECT_TRUE(IsNetworkPortName(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, MalformedAddress,
    ::testing::Values("rfc2217://", "socket://", "rfc2217://host", "rfc2217://host:",
                      "rfc2217://:4001", "rfc2217://host:0", "rfc2217://host:65536",
                      "rfc2217://host:99999999999999999999", "rfc2217://host:-1",
                      "rfc2217://host:+4001", "rfc2217://host:40a1", "rfc2217://host:4001/",
                      "rfc2217://host:4001?ign_set_control", "rfc2217://host:4001:5",
                      "rfc2217://host:4001 ", "rfc2217:// host:4001", "rfc2217://user@host:4001",
                      "rfc2217://ho st:4001", "rfc2217://::1:4001", "rfc2217://fe80::1:4001",
                      "rfc2217://[]:4001", "rfc2217://[::1]", "rfc2217://[::1]4001",
                      "rfc2217://[::1:4001", "rfc2217://[host]:4001", "rfc2217://[::1%]:4001",
                      "rfc2217://[::1]:4001x", "rfc2217://256.1.1.1:4001",
                      "rfc2217://1.2.3:4001", "rfc2217://1.2.3.4.5:4001",
                      "rfc2217://010.0.0.1:4001", "rfc2217://1..2.3:4001",
                      "rfc2217://12345:4001", "socket://host:4001/extra"));

class NotANetworkName : public ::testing::TestWithParam<const char*> {};

// Both functions have to say no. Recognition needs a known scheme and the whole "://" at the very
// start of the name, so one slash, a leading space or a path in front is enough to make it a
// device name.
TEST_P(NotANetworkName, IsLeftToTheDevicePath) {
  EXPECT_FALSE(IsNetworkPortName(GetParam()));
  EXPECT_FALSE(ParseNetworkAddress(GetParam()).has_value());
}

// The empty name is included, so neither function may assume there is a first character.
INSTANTIATE_TEST_SUITE_P(Names, NotANetworkName,
                         ::testing::Values("", "COM3", "\\\\.\\COM12", "/dev/ttyUSB0",
                                           "rfc2217:/host:4001", "rfc2217:host:4001",
                                           "socket:/host:1", "tcp://host:4001", "rfc2217",
                                           " rfc2217://host:4001", "/dev/rfc2217://x:1"));

// ---------------------------------------------------------------- opening

// ser2net's unasked opening, as it came after an opening like ours (the
// probe session):
// WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY, WILL BINARY, DO 44,
// NOTIFY-MODEMSTATE 00, DO SGA.
const std::string kSer2netOpening =
    Bytes("ff fb 03 ff fd 03 ff fb 01 ff fe 01 ff fd 00 ff fb 00 ff fd 2c ff fa 2c 6b 00 ff f0 "
          "ff fd 03");
// What we owe for it: DO SGA, WILL SGA, DONT ECHO; nothing for what we had
// asked for ourselves, for the DONT of what is off, or for the repeated DO.
const std::string kOpeningReply = Bytes("ff fd 03 ff fb 03 ff fe 01");

// A session that has sent its opening and taken ser2net's, as an open does.

Rfc2217Session OpenedSession() {
  // The bytes of Start and the answers to the server's opening are thrown away, so a later Feed
  // shows just the replies to what that test sent. The session comes back with the COM-PORT-OPTION
  // agreed and, from the notification in the opening, a modem state of 0 rather than none.
  Rfc2217Session session;
  session.Start();
  Feed(session, kSer2netOpening);
  return session;
}

TEST(OpeningTest, StartAsksForTheComPortOptionAndBinaryBothWays) {
  Rfc2217Session session;
  // WILL 44, WILL BINARY, DO BINARY. The client offers the COM-PORT-OPTION with WILL and waits for
  // the server's DO. It sends no DO 44, since the server's side of the option is not wanted.
  EXPECT_EQ(Hex(session.Start()), "ff fb 2c ff fb 00 ff fd 00");
  // Asking is not agreement: this turns true when the server's DO 44 arrives. TelnetSeen likewise
  // depends on what was received, not on what was sent.
  EXPECT_FALSE(session.ComPortOptionAgreed());
  EXPECT_FALSE(session.TelnetSeen());
}

TEST(OpeningTest, Ser2netOpeningIsAnsweredAndAgreesToTheComPortOption) {
  Rfc2217Session session;
  session.Start();
  const Received r = Feed(session, kSer2netOpening);
  // Nine commands come in and three answers go out. DO 44, DO BINARY and WILL BINARY confirm
  // requests of Start, so answering them again could set off an endless exchange.
  EXPECT_EQ(Hex(r.reply), Hex(kOpeningReply));
  // The notification inside the opening must not leak into the data, or the first read of a port
  // would begin with stray bytes.
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(session.ComPortOptionAgreed());
  EXPECT_TRUE(session.TelnetSeen());
}

TEST(OpeningTest, Ser2netOpeningGivesTheSameAnswersByteByByte) {
  Rfc2217Session session;
  session.Start();
  // Here the IAC, the verb, the option and the pieces of the notification arrive in separate
  // calls. The answer to a command may come out when its option byte is in, not before and not
  // twice.
  const Received r = FeedByteByByte(session, kSer2netOpening);
  EXPECT_EQ(Hex(r.reply), Hex(kOpeningReply));
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(session.ComPortOptionAgreed());
}

// The opening of a session whose client had also sent DO 44: ser2net's
// WONT 44 refusing it. We never ask for the server's side, so it needs no
// answer, and our side stays agreed.
TEST(OpeningTest, WontComPortOptionForTheServersSideIsNotAnswered) {
  Rfc2217Session session;
  session.Start();
  // DO 44 settles the client's side first, then WONT 44 speaks for the server's side. The two
  // sides of one option are separate states, so the refusal of one must not clear the other.
  const Received r = Feed(
      session, Bytes("ff fb 03 ff fd 03 ff fb 01 ff fe 01 ff fd 00 ff fb 00 ff fd 2c ff fd 03 "
                     "ff fc 2c ff fa 2c 6b 00 ff f0"));
  EXPECT_EQ(Hex(r.reply), Hex(kOpeningReply));
  EXPECT_TRUE(session.ComPortOptionAgreed());
}

// Text from a busy or missing device comes as data after the negotiation,
// for the diagnostic.
TEST(OpeningTest, TextAfterTheNegotiationIsData) {
  Rfc2217Session session;
  session.Start();
  // The text follows directly on the option byte of the last DO. A parser that took one byte too
  // many would lose the 'P'.
  const Received r = Feed(session, kSer2netOpening + "Port already in use\r\n");
  EXPECT_EQ(r.data, "Port already in use\r\n");
}

TEST(OpeningTest, RawPortSendsNoTelnet) {
  Rfc2217Session session;
  session.Start();
  // The pair ff ff is one data byte and no telnet command, so it becomes a single ff without
  // setting TelnetSeen. A raw port may well send such a pair, and that must not pass for proof of
  // a telnet server.
  const Received r = Feed(session, Bytes("'OK' 0d 0a ff ff 'x'"));
  EXPECT_EQ(Hex(r.data), Hex(Bytes("'OK' 0d 0a ff 'x'")));
  EXPECT_FALSE(session.TelnetSeen());
  EXPECT_FALSE(session.ComPortOptionAgreed());
}

// ---------------------------------------------------------------- negotiation

struct NegotiationCase {
  const char* label;
  // What the server sends and what is owed for it, both in the notation of Bytes. An empty reply
  // means that silence is the right answer.
  const char* received;
  const char* reply;
  bool agreed;  // ComPortOptionAgreed afterwards
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

// After Start, with nothing answered yet.
TEST_P(Negotiation, AnswersOnlyAChangeOfState) {
  const NegotiationCase& c = GetParam();
  Rfc2217Session session;
  session.Start();
  const Received r = Feed(session, Bytes(c.received));
  EXPECT_EQ(Hex(r.reply), Hex(Bytes(c.reply)));
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(session.ComPortOptionAgreed(), c.agreed);
  // True for the case "ff fb" as well: an IAC and a verb are enough, even though the option byte
  // is still to come and no answer can be given yet.
  EXPECT_TRUE(session.TelnetSeen());
}

// SGA is accepted in both directions, unknown options are refused with DONT or WONT, and 44 is
// accepted for the client's side alone. DoComPortAgainAfterDont shows the states in turn: the
// first DO confirms the WILL of Start and gets no answer, the DONT is acknowledged with WONT (ff
// fc 2c), and the second DO is a new request answered with WILL (ff fb 2c). In
// WillOption255Refused the third byte is an option number although it looks like an IAC.
INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiation,
    ::testing::Values(
        NegotiationCase{"DoComPortAsAsked", "ff fd 2c", "", true},
        NegotiationCase{"DoBinaryAsAsked", "ff fd 00", "", false},
        NegotiationCase{"WillBinaryAsAsked", "ff fb 00", "", false},
        NegotiationCase{"WillSgaAccepted", "ff fb 03", "ff fd 03", false},
        NegotiationCase{"DoSgaAccepted", "ff fd 03", "ff fb 03", false},
        NegotiationCase{"WillEchoRefused", "ff fb 01", "ff fe 01", false},
        NegotiationCase{"DoEchoRefused", "ff fd 01", "ff fc 01", false},
        NegotiationCase{"DoTerminalTypeRefused", "ff fd 18", "ff fc 18", false},
        NegotiationCase{"WillComPortRefusedNeverDo", "ff fb 2c", "ff fe 2c", false},
        NegotiationCase{"WillOption255Refused", "ff fb ff", "ff fe ff", false},
        NegotiationCase{"DontEchoAlreadyOff", "ff fe 01", "", false},
        NegotiationCase{"WontEchoAlreadyOff", "ff fc 01", "", false},
        NegotiationCase{"WillEchoRepeatedAnsweredOnce", "ff fb 01 ff fb 01 ff fb 01", "ff fe 01",
                        false},
        NegotiationCase{"DoEchoRepeatedAnsweredOnce", "ff fd 01 ff fd 01", "ff fc 01", false},
        NegotiationCase{"WillSgaRepeatedAnsweredOnce", "ff fb 03 ff fb 03", "ff fd 03", false},
        NegotiationCase{"DoComPortRepeated", "ff fd 2c ff fd 2c", "", true},
        // A request the server gave up (its WONT after our DONT) and makes
        // again is a new request.
        NegotiationCase{"WillEchoAgainAfterWont", "ff fb 01 ff fc 01 ff fb 01",
                        "ff fe 01 ff fe 01", false},
        // The server refuses what we asked for: nothing to answer.
        NegotiationCase{"DontBinaryRefusesOurWill", "ff fe 00", "", false},
        NegotiationCase{"DontComPortRefusesOurWill", "ff fe 2c", "", false},
        // The server turns off what was on: acknowledged once.
        NegotiationCase{"DontComPortAfterDo", "ff fd 2c ff fe 2c ff fe 2c", "ff fc 2c", false},
        NegotiationCase{"WontBinaryAfterWill", "ff fb 00 ff fc 00", "ff fe 00", false},
        NegotiationCase{"DoComPortAgainAfterDont", "ff fd 2c ff fe 2c ff fd 2c",
                        "ff fc 2c ff fb 2c", true},
        NegotiationCase{"SplitCommand", "ff fb", "", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NegotiationTest, ACommandSplitOverReadsIsAnsweredOnce) {
  // Split 1 leaves a lone IAC in the first read and split 2 an IAC with its verb. In both the
  // answer belongs to the second read.
  for (std::size_t split = 1; split < 3; ++split) {
    SCOPED_TRACE(split);
    Rfc2217Session session;
    session.Start();
    const Received r = FeedSplit(session, Bytes("ff fb 01"), {split});
    EXPECT_EQ(Hex(r.reply), "ff fe 01");
    EXPECT_EQ(r.data, "");
  }
}

// Without our opening, the server's DO for our side of the option is still
// accepted (its agreement comes first on some servers).
TEST(NegotiationTest, DoBeforeStartIsAcceptedWithWill) {
  Rfc2217Session session;
  const Received r = Feed(session, Bytes("ff fd 2c ff fd 00 ff fb 00"));
  // The same three bytes groups that Start would have sent, but here as answers: WILL 44, WILL
  // BINARY and DO BINARY. Each goes out because the state really changes from off to on.
  EXPECT_EQ(Hex(r.reply), "ff fb 2c ff fb 00 ff fd 00");
  EXPECT_TRUE(session.ComPortOptionAgreed());
  // Start then asks for nothing already agreed.
  EXPECT_EQ(Hex(session.Start()), "");
}

TEST(NegotiationTest, OpenedSessionAnswersTheOpeningAgainWithNothing) {
  Rfc2217Session session = OpenedSession();
  // Each request in the repeated opening matches the state already reached. That covers the
  // refused WILL ECHO too: the session remembers its DONT and does not repeat it.
  const Received r = Feed(session, kSer2netOpening);
  EXPECT_EQ(Hex(r.reply), "");
  EXPECT_TRUE(session.ComPortOptionAgreed());
}

// NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, a stray SE, and a byte that is no
// command are skipped, and the data around them kept.
TEST(NegotiationTest, OtherCommandsAreIgnored) {
  // These commands are two bytes long, the IAC and one more, and both are dropped. The 0x41 after
  // the last IAC is therefore not an 'A' in the data, while the letters beside the commands stay.
  Rfc2217Session session = OpenedSession();
  const Received r =
      Feed(session, Bytes("'a' ff f1 'b' ff f2 ff f3 ff f4 ff f5 ff f6 ff f7 ff f8 ff f9 "
                          "ff f0 ff 41 'c'"));
  EXPECT_EQ(r.data, "abc");
  EXPECT_EQ(r.reply, "");
}

TEST(NegotiationTest, ASingleCommandIsTelnet) {
  Rfc2217Session session;
  // Start was not called and no option is negotiated. One NOP (ff f1) is enough, unlike the
  // doubled IAC of a raw port.
  Feed(session, Bytes("'x' ff f1"));
  EXPECT_TRUE(session.TelnetSeen());
}

// ---------------------------------------------------------------- commands

struct CommandCase {
  const char* label;
  // A plain function pointer. The lambdas of the table capture nothing and so convert to it, and
  // they get the session as an argument.
  std::string (*make)(Rfc2217Session&);
  const char* bytes;
};

class CommandBytes : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandBytes, AreTheSubnegotiationWithIacDoubled) {
  // A new session without an opening will do: building a command does not depend on the option
  // being agreed. Waiting for the agreement is up to the caller.
  Rfc2217Session session;
  EXPECT_EQ(Hex(GetParam().make(session)), Hex(Bytes(GetParam().bytes)));
}

// The frame is IAC SB 44, the command code, the value, IAC SE. The rate goes out as four bytes,
// highest first: 9600 is 0x2580, so 00 00 25 80. A value byte of ff is doubled, or it would be
// read as the start of a command: 255 becomes 00 00 00 ff ff. Parity is the library's code plus
// one, while the stop bit codes change places: 1 (one and a half) goes out as 3 and 2 as 2. An
// unknown code becomes 0, which asks for the current value and sets nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandBytes,
    ::testing::Values(
        CommandCase{"Baud9600", [](Rfc2217Session& s) { return s.SetBaudRate(9600); },
                    "ff fa 2c 01 00 00 25 80 ff f0"},
        CommandCase{"Baud115200", [](Rfc2217Session& s) { return s.SetBaudRate(115200); },
                    "ff fa 2c 01 00 01 c2 00 ff f0"},
        CommandCase{"Baud4000000", [](Rfc2217Session& s) { return s.SetBaudRate(4000000); },
                    "ff fa 2c 01 00 3d 09 00 ff f0"},
        CommandCase{"Baud255", [](Rfc2217Session& s) { return s.SetBaudRate(255); },
                    "ff fa 2c 01 00 00 00 ff ff ff f0"},
        CommandCase{"BaudAllFf", [](Rfc2217Session& s) { return s.SetBaudRate(0xffffffff); },
                    "ff fa 2c 01 ff ff ff ff ff ff ff ff ff f0"},
        CommandCase{"DataSize5", [](Rfc2217Session& s) { return s.SetDataSize(5); },
                    "ff fa 2c 02 05 ff f0"},
        CommandCase{"DataSize8", [](Rfc2217Session& s) { return s.SetDataSize(8); },
                    "ff fa 2c 02 08 ff f0"},
        CommandCase{"ParityNone", [](Rfc2217Session& s) { return s.SetParity(0); },
                    "ff fa 2c 03 01 ff f0"},
        CommandCase{"ParityOdd", [](Rfc2217Session& s) { return s.SetParity(1); },
                    "ff fa 2c 03 02 ff f0"},
        CommandCase{"ParityEven", [](Rfc2217Session& s) { return s.SetParity(2); },
                    "ff fa 2c 03 03 ff f0"},
        CommandCase{"ParityMark", [](Rfc2217Session& s) { return s.SetParity(3); },
                    "ff fa 2c 03 04 ff f0"},
        CommandCase{"ParitySpace", [](Rfc2217Session& s) { return s.SetParity(4); },
                    "ff fa 2c 03 05 ff f0"},
        CommandCase{"ParityUnknownIsAQuery", [](Rfc2217Session& s) { return s.SetParity(5); },
                    "ff fa 2c 03 00 ff f0"},
        CommandCase{"ParityFfIsAQuery", [](Rfc2217Session& s) { return s.SetParity(255); },
                    "ff fa 2c 03 00 ff f0"},
        CommandCase{"StopOne", [](Rfc2217Session& s) { return s.SetStopSize(0); },
                    "ff fa 2c 04 01 ff f0"},
        CommandCase{"StopOneAndAHalf", [](Rfc2217Session& s) { return s.SetStopSize(1); },
                    "ff fa 2c 04 03 ff f0"},
        CommandCase{"StopTwo", [](Rfc2217Session& s) { return s.SetStopSize(2); },
                    "ff fa 2c 04 02 ff f0"},
        CommandCase{"StopUnknownIsAQuery", [](Rfc2217Session& s) { return s.SetStopSize(3); },
                    "ff fa 2c 04 00 ff f0"},
        CommandCase{"NoFlowControl",
                    [](Rfc2217Session& s) { return s.SetControl(ControlCode::kNoFlowControl); },
                    "ff fa 2c 05 01 ff f0"},
        CommandCase{"DtrOn", [](Rfc2217Session& s) { return s.SetControl(ControlCode::kDtrOn); },
                    "ff fa 2c 05 08 ff f0"},
        CommandCase{"DtrOff",
                    [](Rfc2217Session& s) { return s.SetControl(ControlCode::kDtrOff); },
                    "ff fa 2c 05 09 ff f0"},
        CommandCase{"RtsOn", [](Rfc2217Session& s) { return s.SetControl(ControlCode::kRtsOn); },
                    "ff fa 2c 05 0b ff f0"},
        CommandCase{"RtsOff",
                    [](Rfc2217Session& s) { return s.SetControl(ControlCode::kRtsOff); },
                    "ff fa 2c 05 0c ff f0"},
        CommandCase{"BreakOn", [](Rfc2217Session& s) { return s.SetControl(ControlCode::kBreakOn); },
                    "ff fa 2c 05 05 ff f0"},
        CommandCase{"BreakOff", [](Rfc2217Session& s) { return s.SetControl(ControlCode::kBreakOff); },
                    "ff fa 2c 05 06 ff f0"},
        CommandCase{"ModemStateMaskAll", [](Rfc2217Session& s) { return s.SetModemStateMask(0xff); },
                    "ff fa 2c 0b ff ff ff f0"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- acknowledgements

// ser2net's answer to the format 9600 8N1, as one TCP segment.
const std::string kFormatAcks =
    Bytes("ff fa 2c 65 00 00 25 80 ff f0 ff fa 2c 66 08 ff f0 ff fa 2c 67 01 ff f0 "
          "ff fa 2c 68 01 ff f0");

// The command bytes are dropped, as there is no server to take them. The calls are made for their
// effect on the session: each forgets the earlier acknowledgement of its own setting.
void SendFormat(Rfc2217Session& session) {
  session.SetBaudRate(9600);
  session.SetDataSize(8);
  session.SetParity(0);
  session.SetStopSize(0);
}

// The values are in the library's codes, so the wire's parity 01 and stop size 01 are both
// expected as 0. Comparing with a filled optional makes a missing acknowledgement fail the check,
// where reading through an empty one would be undefined.
void ExpectFormatAcked(const Rfc2217Session& session) {
  EXPECT_EQ(session.AckedBaudRate(), std::optional<uint32_t>(9600));
  EXPECT_EQ(session.AckedDataSize(), std::optional<uint8_t>(8));
  EXPECT_EQ(session.AckedParity(), std::optional<uint8_t>(0));
  EXPECT_EQ(session.AckedStopSize(), std::optional<uint8_t>(0));
}

// Sending must not count as success. If a setter stored the value it sent, an open would go
// through with a server that never answered.
TEST(AcknowledgementTest, NoneBeforeTheServerAnswers) {
  Rfc2217Session session = OpenedSession();
  SendFormat(session);
  session.SetControl(ControlCode::kNoFlowControl);
  EXPECT_FALSE(session.AckedBaudRate());
  EXPECT_FALSE(session.AckedDataSize());
  EXPECT_FALSE(session.AckedParity());
  EXPECT_FALSE(session.AckedStopSize());
  EXPECT_FALSE(session.AckedControl());
}

TEST(AcknowledgementTest, FormatInOneRead) {
  Rfc2217Session session = OpenedSession();
  SendFormat(session);
  const Received r = Feed(session, kFormatAcks);
  EXPECT_EQ(r.data, "");
  // An acknowledgement closes the exchange, so it must not be answered itself.
  EXPECT_EQ(r.reply, "");
  ExpectFormatAcked(session);
}

// Every split into two reads gives the same result, the one ser2net made
// (between "ff" and "fa 2c 67 ...") among them.
TEST(AcknowledgementTest, FormatSplitAtEveryByte) {
  // Both ends are included, so an empty read before or after the 31 bytes is tried too. That makes
  // 32 splits.
  for (std::size_t split = 0; split <= kFormatAcks.size(); ++split) {
    SCOPED_TRACE(split);
    // A new session for each split, so an acknowledgement kept from the split before cannot hide a
    // failure.
    Rfc2217Session session = OpenedSession();
    SendFormat(session);
    const Received r = FeedSplit(session, kFormatAcks, {split});
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(r.reply, "");
    ExpectFormatAcked(session);
  }
}

TEST(AcknowledgementTest, FormatByteByByte) {
  Rfc2217Session session = OpenedSession();
  SendFormat(session);
  const Received r = FeedByteByByte(session, kFormatAcks);
  EXPECT_EQ(r.data, "");
  ExpectFormatAcked(session);
}

// The two reads of the real trace: "... ff f0 ff" and "fa 2c 67 01 ...".
TEST(AcknowledgementTest, Ser2netsOwnSplit) {
  Rfc2217Session session = OpenedSession();
  session.SetBaudRate(115200);
  session.SetDataSize(7);
  session.SetParity(0);
  session.SetStopSize(2);
  // The two complete acknowledgements count at once, though the read ends in the middle of the
  // exchange: 0x0001c200 is 115200. The last ff stays pending in the session.
  Received r = Feed(session, Bytes("ff fa 2c 65 00 01 c2 00 ff f0 ff fa 2c 66 07 ff f0 ff"));
  EXPECT_EQ(session.AckedBaudRate(), std::optional<uint32_t>(115200));
  EXPECT_EQ(session.AckedDataSize(), std::optional<uint8_t>(7));
  // The lone IAC must not be taken for anything yet, neither for data nor for a parity answer.
  EXPECT_FALSE(session.AckedParity());
  // The fa opens a subnegotiation just because of the ff kept from the first read. Without that
  // memory these bytes would come out as data.
  r = Feed(session, Bytes("fa 2c 67 01 ff f0 ff fa 2c 68 02 ff f0"));
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(session.AckedParity(), std::optional<uint8_t>(0));
  EXPECT_EQ(session.AckedStopSize(), std::optional<uint8_t>(2));
}

struct ByteAckCase {
  const char* label;
  const char* ack;
  // The getter to check, as a pointer to a const member function, so one table serves four
  // settings.
  std::optional<uint8_t> (Rfc2217Session::*read)() const;
  // An empty value means that nothing was acknowledged. That is different from 255, a proper
  // acknowledgement of a value without a library code.
  std::optional<uint8_t> expected;
};

class ByteAck : public ::testing::TestWithParam<ByteAckCase> {};

// Each acknowledgement in the library's codes; a value with no code of the
// library's is 255, which no caller asks for.
TEST_P(ByteAck, IsReportedInTheLibrarysCodes) {
  const ByteAckCase& c = GetParam();
  Rfc2217Session session = OpenedSession();
  // No command was sent before, and the acknowledgement is recorded all the same: the session does
  // not match answers with requests.
  const Received r = Feed(session, Bytes(c.ack));
  EXPECT_EQ(r.data, "");
  // The outer parentheses are needed because a call binds tighter than .* does.
  EXPECT_EQ((session.*c.read)(), c.expected);
}

// Short names for the getters, to keep the table below readable.
constexpr auto kParity = &Rfc2217Session::AckedParity;
constexpr auto kStop = &Rfc2217Session::AckedStopSize;
constexpr auto kSize = &Rfc2217Session::AckedDataSize;
constexpr auto kControl = &Rfc2217Session::AckedControl;

// An acknowledgement carries the command's code plus 100: parity is 3, its answer 103 (0x67).
// Parity and stop size are translated back to the library's codes, so 0x68 with 03 gives 1. Data
// size and control pass unchanged, which is why the 255 of ControlFfDoubled is the real byte and
// not the mark for an unknown value. A payload that is not exactly one byte is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteAck,
    ::testing::Values(
        ByteAckCase{"ParityNone", "ff fa 2c 67 01 ff f0", kParity, 0},
        ByteAckCase{"ParityOdd", "ff fa 2c 67 02 ff f0", kParity, 1},
        ByteAckCase{"ParityEven", "ff fa 2c 67 03 ff f0", kParity, 2},
        ByteAckCase{"ParityMark", "ff fa 2c 67 04 ff f0", kParity, 3},
        ByteAckCase{"ParitySpace", "ff fa 2c 67 05 ff f0", kParity, 4},
        ByteAckCase{"ParityZeroHasNoCode", "ff fa 2c 67 00 ff f0", kParity, 255},
        ByteAckCase{"ParitySixHasNoCode", "ff fa 2c 67 06 ff f0", kParity, 255},
        ByteAckCase{"StopOne", "ff fa 2c 68 01 ff f0", kStop, 0},
        ByteAckCase{"StopTwo", "ff fa 2c 68 02 ff f0", kStop, 2},
        ByteAckCase{"StopOneAndAHalf", "ff fa 2c 68 03 ff f0", kStop, 1},
        ByteAckCase{"StopZeroHasNoCode", "ff fa 2c 68 00 ff f0", kStop, 255},
        ByteAckCase{"StopFourHasNoCode", "ff fa 2c 68 04 ff f0", kStop, 255},
        ByteAckCase{"DataSize5", "ff fa 2c 66 05 ff f0", kSize, 5},
        ByteAckCase{"DataSize7", "ff fa 2c 66 07 ff f0", kSize, 7},
        ByteAckCase{"ControlNoFlow", "ff fa 2c 69 01 ff f0", kControl, 1},
        ByteAckCase{"ControlDtrOn", "ff fa 2c 69 08 ff f0", kControl, 8},
        ByteAckCase{"ControlBreakAsSer2netAnswersOff", "ff fa 2c 69 05 ff f0", kControl, 5},
        ByteAckCase{"ControlFfDoubled", "ff fa 2c 69 ff ff ff f0", kControl, 255},
        // Of the wrong length: not an acknowledgement.
        ByteAckCase{"ParityEmpty", "ff fa 2c 67 ff f0", kParity, std::nullopt},
        ByteAckCase{"ParityTwoBytes", "ff fa 2c 67 01 01 ff f0", kParity, std::nullopt},
        ByteAckCase{"ControlEmpty", "ff fa 2c 69 ff f0", kControl, std::nullopt},
        // A command code (client to server) is no acknowledgement.
        ByteAckCase{"CommandCodeNotAnAck", "ff fa 2c 03 01 ff f0", kParity, std::nullopt},
        // The same codes under another option.
        ByteAckCase{"OtherOption", "ff fa 18 67 01 ff f0", kParity, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

struct BaudAckCase {
  const char* label;
  const char* ack;
  // Empty where the bytes must not count as an acknowledgement.
  std::optional<uint32_t> expected;
};

class BaudAck : public ::testing::TestWithParam<BaudAckCase> {};

// The highest byte comes first, so 00 00 01 2c is 0x12c, or 300. Reading it in the host's order
// would give a wrong rate on a little-endian machine.
TEST_P(BaudAck, IsFourBytesInNetworkOrder) {
  Rfc2217Session session = OpenedSession();
  const Received r = Feed(session, Bytes(GetParam().ack));
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(session.AckedBaudRate(), GetParam().expected);
}

// The length is counted after doubled IACs are undone, so Rate255Doubled has four value bytes and
// not five. In FfNotDoubled the pair ff ff is read as one value byte and the f0 after it as
// another. The subnegotiation then has no end, and so nothing is acknowledged and nothing becomes
// data.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaudAck,
    ::testing::Values(BaudAckCase{"Rate300", "ff fa 2c 65 00 00 01 2c ff f0", 300},
                      BaudAckCase{"Rate250000", "ff fa 2c 65 00 03 d0 90 ff f0", 250000},
                      BaudAckCase{"Rate4000000", "ff fa 2c 65 00 3d 09 00 ff f0", 4000000},
                      BaudAckCase{"Rate255Doubled", "ff fa 2c 65 00 00 00 ff ff ff f0", 255},
                      BaudAckCase{"AllFf", "ff fa 2c 65 ff ff ff ff ff ff ff ff ff f0",
                                  0xffffffff},
                      BaudAckCase{"ThreeBytes", "ff fa 2c 65 00 25 80 ff f0", std::nullopt},
                      BaudAckCase{"FiveBytes", "ff fa 2c 65 00 00 00 25 80 ff f0", std::nullopt},
                      BaudAckCase{"FfNotDoubled", "ff fa 2c 65 00 00 00 ff ff f0", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// An acknowledgement that came before the command was sent again does not
// count for it; each command forgets only its own.
TEST(AcknowledgementTest, ResendingForgetsTheEarlierAckOfThatCommandOnly) {
  Rfc2217Session session = OpenedSession();
  SendFormat(session);
  session.SetControl(ControlCode::kNoFlowControl);
  Feed(session, kFormatAcks + Bytes("ff fa 2c 69 01 ff f0"));
  ExpectFormatAcked(session);
  EXPECT_EQ(session.AckedControl(), std::optional<uint8_t>(1));

  // From here on each setting is sent again in turn. Its own answer must vanish while those not
  // yet sent again stay, or a caller waiting for the new rate would be satisfied by the answer to
  // the old one.
  session.SetBaudRate(115200);
  EXPECT_FALSE(session.AckedBaudRate());
  EXPECT_EQ(session.AckedDataSize(), std::optional<uint8_t>(8));
  session.SetDataSize(7);
  EXPECT_FALSE(session.AckedDataSize());
  session.SetParity(2);
  EXPECT_FALSE(session.AckedParity());
  session.SetStopSize(2);
  EXPECT_FALSE(session.AckedStopSize());
  EXPECT_EQ(session.AckedControl(), std::optional<uint8_t>(1));
  session.SetControl(ControlCode::kDtrOn);
  EXPECT_FALSE(session.AckedControl());

  // One answer fills one setting again. The data size sent after the rate is still waiting for its
  // own.
  Feed(session, Bytes("ff fa 2c 65 00 01 c2 00 ff f0"));
  EXPECT_EQ(session.AckedBaudRate(), std::optional<uint32_t>(115200));
  EXPECT_FALSE(session.AckedDataSize());
}

// ser2net after a session used mark parity: odd is acknowledged as mark.
// The value in use is what is reported, so the caller sees the refusal.
TEST(AcknowledgementTest, ADifferentValueInUseIsReportedAsItIs) {
  Rfc2217Session session = OpenedSession();
  session.SetParity(1);
  Feed(session, Bytes("ff fa 2c 67 04 ff f0"));
  // The wire's 04 is mark, 3 in the library's codes, while 1 (odd) was asked for. Reporting the
  // requested value on any answer would hide that the device runs with another parity.
  EXPECT_EQ(session.AckedParity(), std::optional<uint8_t>(3));
}

// An odd "105 01" (ser2net's answer to FLOWCONTROL-SUSPEND) after DTR ON
// is taken as that command's answer, with the value 1 that the caller then
// finds is not the one it asked for.
TEST(AcknowledgementTest, UnsolicitedControlAckCarriesItsOwnValue) {
  Rfc2217Session session = OpenedSession();
  session.SetControl(ControlCode::kDtrOn);
  Feed(session, Bytes("ff fa 2c 69 01 ff f0"));
  // The request was DTR on, code 8. A caller therefore has to compare the value, as the mere
  // presence of an acknowledgement proves nothing.
  EXPECT_EQ(session.AckedControl(), std::optional<uint8_t>(1));
}

// A later acknowledgement replaces an earlier one.
TEST(AcknowledgementTest, TheLatestAckCounts) {
  Rfc2217Session session = OpenedSession();
  session.SetBaudRate(9600);
  Feed(session, Bytes("ff fa 2c 65 00 00 25 80 ff f0 ff fa 2c 65 00 00 01 2c ff f0"));
  // Both answers arrive in one read, 9600 and then 0x12c, and the second overwrites the first.
  EXPECT_EQ(session.AckedBaudRate(), std::optional<uint32_t>(300));
}

// ---------------------------------------------------------------- data

struct EncodeCase {
  const char* label;
  // The bytes as the program writes them, and below them the same bytes as they travel. The table
  // is used in both directions.
  const char* data;
  const char* wire;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, DoublesIacAndNothingElse) {
  // EncodeData is static and needs no session: doubling looks at one byte at a time and depends on
  // no state.
  EXPECT_EQ(Hex(Rfc2217Session::EncodeData(Bytes(GetParam().data))), Hex(Bytes(GetParam().wire)));
}

// Decoding the wire form gives the data back.
TEST_P(Encode, IsUndoneByReceive) {
  // The opening is done, so the reply stays empty unless the data itself is mistaken for a
  // command.
  Rfc2217Session session = OpenedSession();
  const Received r = Feed(session, Bytes(GetParam().wire));
  EXPECT_EQ(Hex(r.data), Hex(Bytes(GetParam().data)));
  EXPECT_EQ(r.reply, "");
}

// In CommandLookalikes the fe and fd are plain data, because the ff before them is doubled and so
// starts no command. NUL after CR is kept, although text-mode telnet would treat the pair as a
// bare CR: the session works in binary mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, Encode,
    ::testing::Values(
        EncodeCase{"Empty", "", ""}, EncodeCase{"Text", "'HELLO' 0d 0a", "'HELLO' 0d 0a"},
        EncodeCase{"OneFf", "ff", "ff ff"}, EncodeCase{"FfPair", "ff ff", "ff ff ff ff"},
        // The bytes of the real session: CR, NUL and CR NUL go unchanged.
        EncodeCase{"Ser2netSample", "ff ff 00 41 0d 00 42 0d 43 0d 0a 44 0a",
                   "ff ff ff ff 00 41 0d 00 42 0d 43 0d 0a 44 0a"},
        EncodeCase{"CommandLookalikes", "ff fe fd 0d 00 0d 0a 5a",
                   "ff ff fe fd 0d 00 0d 0a 5a"},
        EncodeCase{"FfBetweenText", "'a' ff 'b' ff", "'a' ff ff 'b' ff ff"},
        EncodeCase{"Nul", "00 00", "00 00"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DataTest, EveryByteValueSurvivesEncodingAndEverySplit) {
  const std::string all = AllByteValues();
  const std::string wire = Rfc2217Session::EncodeData(all);
  // 256 values and one extra byte, since ff is the single value that is doubled.
  EXPECT_EQ(wire.size(), 257u);
  EXPECT_EQ(Hex(wire.substr(254)), "fe ff ff");
  // The split at 256 falls between the two ff bytes at the end. Taking the first one as data
  // straight away would give one ff too many.
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    Rfc2217Session session = OpenedSession();
    const Received r = FeedSplit(session, wire, {split});
    EXPECT_EQ(r.data, all);
    EXPECT_EQ(r.reply, "");
  }
}

// A read ending between the two bytes of a doubled IAC.
TEST(DataTest, DoubledIacSplitOverReads) {
  Rfc2217Session session = OpenedSession();
  // The first read is 'a' and a lone ff, the second starts with the other ff. The data byte can be
  // given out when the second has arrived.
  const Received r = FeedSplit(session, Bytes("'a' ff ff 'b'"), {2});
  EXPECT_EQ(Hex(r.data), Hex(Bytes("'a' ff 'b'")));
  EXPECT_FALSE(session.AckedControl());
}

// Data around and between notifications and acknowledgements, in any split.
TEST(DataTest, InterleavedWithSubnegotiations) {
  // After 'CD' three ff bytes stand in a row. The first two are one data byte and the third opens
  // the next subnegotiation, so the bytes must be paired from the left. The notifications 6b and
  // 6a are mixed in with the acknowledgement 69 of DTR on.
  const std::string wire = Bytes(
      "'AB' ff fa 2c 6b 00 ff f0 'CD' ff ff ff fa 2c 6a 10 ff f0 'E' "
      "ff fa 2c 69 08 ff f0 'F' 0d 0a");
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    Rfc2217Session session = OpenedSession();
    // Sent before the bytes are fed, as sending afterwards would forget the acknowledgement that
    // the last check looks for.
    session.SetControl(ControlCode::kDtrOn);
    const Received r = FeedSplit(session, wire, {split});
    EXPECT_EQ(Hex(r.data), Hex(Bytes("'ABCD' ff 'EF' 0d 0a")));
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(session.AckedControl(), std::optional<uint8_t>(8));
  }
}

// ---------------------------------------------------------------- the modem state

TEST(ModemStateTest, NoneUntilNotifiedThenSer2netsOpeningGivesNoLinesUp) {
  // No value and the value 0 are different answers: the first means that the server has told
  // nothing yet, the second that it reported no line up.
  EXPECT_FALSE(Rfc2217Session().ModemState());
  EXPECT_EQ(OpenedSession().ModemState(), std::optional<uint8_t>(0));
}

// All lines up and changed is 0xFF, doubled inside the notification.
TEST(ModemStateTest, TheLatestIsKeptOverEverySplitWithDataAroundIt) {
  // Two notifications, 30 and then ff, so the later one must win. In 6b ff ff ff f0 the first pair
  // is the value 0xff and the second is the end. Pairing them differently would lose the end and
  // swallow the 'c'.
  const std::string wire = Bytes("'a' ff fa 2c 6b 30 ff f0 'b' ff fa 2c 6b ff ff ff f0 'c' ff ff");
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    Rfc2217Session session = OpenedSession();
    const Received r = FeedSplit(session, wire, {split});
    EXPECT_EQ(Hex(r.data), Hex(Bytes("'abc' ff")));
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(session.ModemState(), std::optional<uint8_t>(0xff));
    // A notification is no answer to a command, even though it arrives in the same kind of frame.
    EXPECT_FALSE(session.AckedControl());
  }
}

TEST(ModemStateTest, ANotificationOfAnotherLengthIsDropped) {
  Rfc2217Session session = OpenedSession();
  // One notification has two value bytes and the other none. The state stays at the 0 of the
  // opening, and a parser that took just the first byte would report 0x30 instead.
  Feed(session, Bytes("ff fa 2c 6b 30 10 ff f0 ff fa 2c 6b ff f0"));
  EXPECT_EQ(session.ModemState(), std::optional<uint8_t>(0));
}

// ---------------------------------------------------------------- dropped subnegotiations

struct DroppedCase {
  const char* label;
  // The subnegotiation alone, in the notation of Bytes. The test puts the data around it.
  const char* sub;
};

class Dropped : public ::testing::TestWithParam<DroppedCase> {};

// Taken whole and dropped: none of it is data, nothing is answered, no
// acknowledgement appears, and the data on both sides is kept.
TEST_P(Dropped, LeavesNoTrace) {
  // The space after 'before' separates tokens and is no data. The doubled ff at the end shows that
  // the parser is back among plain data, where a pair gives one byte.
  const std::string wire = Bytes("'before' ") + Bytes(GetParam().sub) + Bytes("'after' ff ff");
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    Rfc2217Session session = OpenedSession();
    // All five settings are sent and so wait for an answer. Whatever getter has a value further
    // down can have got it from the dropped bytes alone.
    SendFormat(session);
    session.SetControl(ControlCode::kNoFlowControl);
    const Received r = FeedSplit(session, wire, {split});
    EXPECT_EQ(Hex(r.data), Hex(Bytes("'beforeafter' ff")));
    EXPECT_EQ(r.reply, "");
    EXPECT_FALSE(session.AckedBaudRate());
    EXPECT_FALSE(session.AckedDataSize());
    EXPECT_FALSE(session.AckedParity());
    EXPECT_FALSE(session.AckedStopSize());
    EXPECT_FALSE(session.AckedControl());
  }
}

// The two modem state cases leave no acknowledgement, though the session does keep their value for
// ModemState, which this test does not look at. Overlong begins with the bytes of a valid 9600
// answer, so a parser that stops storing at some limit must also remember that the rest was too
// long. In CutShortByNop the ff f1 ends the subnegotiation, and 'after' must already be data.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dropped,
    ::testing::Values(
        DroppedCase{"NotifyModemState", "ff fa 2c 6b 00 ff f0"},
        DroppedCase{"NotifyModemStateAllLines", "ff fa 2c 6b ff ff ff f0"},
        DroppedCase{"NotifyLineState", "ff fa 2c 6a 00 ff f0"},
        DroppedCase{"Signature", "ff fa 2c 64 'zorvane-lab' ff f0"},
        DroppedCase{"PurgeAck", "ff fa 2c 70 01 ff f0"},
        DroppedCase{"FlowSuspend", "ff fa 2c 6c ff f0"},
        DroppedCase{"UnknownCode", "ff fa 2c 63 01 ff f0"},
        DroppedCase{"CodeOnly", "ff fa 2c ff f0"},
        DroppedCase{"Empty", "ff fa ff f0"},
        DroppedCase{"TerminalTypeOption", "ff fa 18 01 ff f0"},
        DroppedCase{"OtherOptionLookingLikeAnAck", "ff fa 2b 65 00 00 25 80 ff f0"},
        // Longer than any acknowledgement, with one at its start: dropped
        // whole, however long.
        DroppedCase{"Overlong",
                    "ff fa 2c 65 00 00 25 80 "
                    "'0123456789012345678901234567890123456789012345678901234567890123456789' "
                    "'0123456789012345678901234567890123456789012345678901234567890123456789' "
                    "ff ff ff f0"},
        // Broken off by another command: only the command is taken.
        DroppedCase{"CutShortByNop", "ff fa 2c 69 ff f1"}),
    [](const auto& info) { return std::string(info.param.label); });

// A subnegotiation broken off by the start of another: the new one counts.
TEST(SubnegotiationTest, ANewStartReplacesAnUnfinishedOne) {
  Rfc2217Session session = OpenedSession();
  session.SetBaudRate(9600);
  session.SetDataSize(7);
  // The rate answer has two of its four bytes when ff fa begins anew. Those two are discarded, or
  // the data size behind them would be read as part of a rate.
  const Received r = Feed(session, Bytes("ff fa 2c 65 00 00 ff fa 2c 66 07 ff f0 'x'"));
  EXPECT_EQ(r.data, "x");
  // The unfinished answer must not count, not even as a shorter number.
  EXPECT_FALSE(session.AckedBaudRate());
  EXPECT_EQ(session.AckedDataSize(), std::optional<uint8_t>(7));
}

// Negotiation inside a subnegotiation is taken as negotiation.
TEST(SubnegotiationTest, NegotiationBreakingOneOffIsAnswered) {
  Rfc2217Session session = OpenedSession();
  // WILL 24 arrives where the end of the notification was due. It gets the usual refusal, DONT 24,
  // and the 'x' after it is data, so the broken-off subnegotiation is not taken up again.
  const Received r = Feed(session, Bytes("ff fa 2c 6b 00 ff fb 18 'x'"));
  EXPECT_EQ(Hex(r.reply), "ff fe 18");
  EXPECT_EQ(r.data, "x");
}

}  // namespace
}  // namespace ztest
