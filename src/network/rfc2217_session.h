// SPDX-License-Identifier: MIT
// The client side of a telnet session with the COM-PORT-OPTION (option 44):
// option negotiation, the line-format and modem-line commands with their
// acknowledgements, and the data stream with IAC doubled. Platform-free: it
// turns received bytes into data and answers, and requests into bytes to
// send; whoever owns the socket moves the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::network {

// Control codes of SET-CONTROL that the library sends.
enum class ControlCode : uint8_t {
  kNoFlowControl = 1,
  kXonXoffFlowControl = 2,
  kHardwareFlowControl = 3,
  kBreakOn = 5,
  kBreakOff = 6,
  kDtrOn = 8,
  kDtrOff = 9,
  kRtsOn = 11,
  kRtsOff = 12,
};

class Rfc2217Session {
 public:
  // What the client sends first: WILL COM-PORT-OPTION, WILL BINARY, DO BINARY.
  std::string Start();

  // Decodes received bytes. Data bytes (IAC un-doubled) are appended to
  // `data`; answers owed to the server (option negotiation, answered only on
  // a change of state) are appended to `reply`. Keeps its state across calls,
  // so a command split over two reads is understood. Notifications and
  // unknown subnegotiations are taken and dropped, but for the modem state,
  // which is kept.
  void Receive(std::string_view bytes, std::string& data, std::string& reply);

  // Data to send, IAC doubled.
  static std::string EncodeData(std::string_view data);

  // Commands. Each returns the bytes to send and forgets the
  // acknowledgement of the same command received before it.
  std::string SetBaudRate(uint32_t rate);
  std::string SetDataSize(uint8_t bits);       // 5..8
  std::string SetParity(uint8_t windowsCode);  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::string SetStopSize(uint8_t windowsCode);  // 0 one, 1 one and a half, 2 two
  std::string SetControl(ControlCode code);
  // Asks for a NOTIFY-MODEMSTATE of the lines in `mask` (the RFC's bits).
  std::string SetModemStateMask(uint8_t mask);

  // The value the server acknowledged for each command since it was last
  // sent (the value in use, which may differ from the one asked for), in the
  // library's own codes; nullopt while none came. A parity or stop size that
  // has no code of the library's comes back as 255. A parity or stop-size
  // code outside the lists above is sent as a query, so its answer never
  // equals it.
  std::optional<uint32_t> AckedBaudRate() const;
  std::optional<uint8_t> AckedDataSize() const;
  std::optional<uint8_t> AckedParity() const;    // Windows code
  std::optional<uint8_t> AckedStopSize() const;  // Windows code
  std::optional<uint8_t> AckedControl() const;   // the SET-CONTROL value
  // The server's latest NOTIFY-MODEMSTATE: CD 0x80, RI 0x40, DSR 0x20,
  // CTS 0x10 (the lines up), and their changes in the low four bits;
  // nullopt while none came.
  std::optional<uint8_t> ModemState() const;

  // Whether the server has agreed to the COM-PORT-OPTION (its DO 44, with
  // no DONT since), and whether anything telnet came from it at all (a raw
  // port sends none; a doubled IAC is data and does not count).
  bool ComPortOptionAgreed() const;
  bool TelnetSeen() const;

 private:
  // Where one side of an option stands. kWantYes: we asked for it and wait
  // for the answer. kRefused: we refused the other side's request and wait
  // for it to acknowledge; a repeated request meanwhile gets no new answer.
  enum class OptionState : uint8_t { kNo, kYes, kWantYes, kRefused };

  enum class ParseState : uint8_t {
    kData,
    kIac,          // after IAC
    kNegotiation,  // after IAC WILL/WONT/DO/DONT, the option next
    kSub,          // inside IAC SB ... (the option is its first byte)
    kSubIac,       // after an IAC inside a subnegotiation
  };

  // The longest subnegotiation kept; a longer one (no acknowledgement is)
  // is read to its end and dropped, so a server cannot make it grow.
  static constexpr std::size_t kMaxSubnegotiation = 64;

  // The byte after an IAC, except a doubled IAC or IAC SE inside a
  // subnegotiation.
  void Command(uint8_t command, std::string& data);
  void Negotiate(uint8_t command, uint8_t option, std::string& reply);
  // A complete subnegotiation: an acknowledgement is kept, the rest dropped.
  void TakeSubnegotiation();

  ParseState parse_ = ParseState::kData;
  uint8_t negotiation_ = 0;  // the WILL/WONT/DO/DONT awaiting its option
  std::string sub_;
  bool subTooLong_ = false;
  bool telnetSeen_ = false;

  // Our side of each option (the server's DO/DONT ask about it) and the
  // server's side (its WILL/WONT).
  std::array<OptionState, 256> local_{};
  std::array<OptionState, 256> remote_{};

  std::optional<uint32_t> baudAck_;
  std::optional<uint8_t> dataSizeAck_;
  std::optional<uint8_t> parityAck_;    // RFC value
  std::optional<uint8_t> stopSizeAck_;  // RFC value
  std::optional<uint8_t> controlAck_;
  std::optional<uint8_t> modemState_;
};

}  // namespace zorvane::network
