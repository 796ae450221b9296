// SPDX-License-Identifier: MIT
#include "network/rfc2217_session.h"

namespace zorvane::network {
namespace {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

constexpr uint8_t kBinary = 0;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = 44;

// COM-PORT-OPTION command codes; the server acknowledges each with code + 100.
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyModemState = 107;
constexpr uint8_t kSetModemStateMask = 11;
constexpr uint8_t kAckOffset = 100;

// The value sent for a code the library has no mapping for: a query, whose
// answer is a value in use and so never the code asked for.
constexpr uint8_t kQuery = 0;
// What an acknowledged value with no code of the library's is reported as.
constexpr uint8_t kNoCode = 255;

void AppendCommand(std::string& out, uint8_t command, uint8_t option) {
  out += static_cast<char>(kIac);
  out += static_cast<char>(command);
  out += static_cast<char>(option);
}

// What we take: the server's BINARY and SGA, and for our side also the
// COM-PORT-OPTION. Everything else (ECHO above all) is refused.
bool AcceptsRemote(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }
bool AcceptsLocal(uint8_t option) { return AcceptsRemote(option) || option == kComPort; }

std::string Subnegotiation(uint8_t code, std::string_view value) {
  std::string out{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                  static_cast<char>(code)};
  out += Rfc2217Session::EncodeData(value);
  out += static_cast<char>(kIac);
  out += static_cast<char>(kSe);
  return out;
}

std::string OneByte(uint8_t value) { return std::string(1, static_cast<char>(value)); }

}  // namespace

std::string Rfc2217Session::Start() {
  std::string out;
  // Recorded as asked for, so the server's agreement is not answered again.
  const auto request = [&out](OptionState& state, uint8_t command, uint8_t option) {
    if (state == OptionState::kYes || state == OptionState::kWantYes) return;
    state = OptionState::kWantYes;
    AppendCommand(out, command, option);
  };
  request(local_[kComPort], kWill, kComPort);
  request(local_[kBinary], kWill, kBinary);
  request(remote_[kBinary], kDo, kBinary);
  return out;
}

void Rfc2217Session::Receive(std::string_view bytes, std::string& data, std::string& reply) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (parse_ == ParseState::kData) {
      // A run of plain data goes in at once, up to the next IAC.
      const std::size_t iac = bytes.find(static_cast<char>(kIac), i);
      const std::size_t end = iac == std::string_view::npos ? bytes.size() : iac;
      data.append(bytes.substr(i, end - i));
      if (iac == std::string_view::npos) return;
      parse_ = ParseState::kIac;
      i = iac + 1;
      continue;
    }
    const auto byte = static_cast<uint8_t>(bytes[i++]);
    switch (parse_) {
      case ParseState::kData:  // taken above
        break;
      case ParseState::kIac:
        Command(byte, data);
        break;
      case ParseState::kNegotiation:
        Negotiate(negotiation_, byte, reply);
        parse_ = ParseState::kData;
        break;
      case ParseState::kSub:
        if (byte == kIac) {
          parse_ = ParseState::kSubIac;
        } else if (sub_.size() < kMaxSubnegotiation) {
          sub_ += static_cast<char>(byte);
        } else {
          subTooLong_ = true;
        }
        break;
      case ParseState::kSubIac:
        if (byte == kIac) {
          if (sub_.size() < kMaxSubnegotiation) {
            sub_ += static_cast<char>(kIac);
          } else {
            subTooLong_ = true;
          }
          parse_ = ParseState::kSub;
        } else if (byte == kSe) {
          TakeSubnegotiation();
          parse_ = ParseState::kData;
        } else {
          // Another command cuts the subnegotiation short: it is dropped and
          // the command taken as one (IAC SB starts a new subnegotiation).
          Command(byte, data);
        }
        break;
    }
  }
}

void Rfc2217Session::Command(uint8_t command, std::string& data) {
  if (command == kIac) {  // a doubled IAC is one data byte, not telnet
    data += static_cast<char>(kIac);
    parse_ = ParseState::kData;
    return;
  }
  telnetSeen_ = true;
  if (command >= kWill && command <= kDont) {
    negotiation_ = command;
    parse_ = ParseState::kNegotiation;
  } else if (command == kSb) {
    sub_.clear();
    subTooLong_ = false;
    parse_ = ParseState::kSub;
  } else {
    // NOP, DM, GA, BRK, AYT and the like carry nothing for a serial port;
    // a stray SE or a byte that is no command is skipped as well.
    parse_ = ParseState::kData;
  }
}

void Rfc2217Session::Negotiate(uint8_t command, uint8_t option, std::string& reply) {
  // The server asks to enable a side: agree or refuse, once. A side already
  // enabled, one we asked for, or one refused and not yet given up by the
  // server gets no answer, so two peers can never answer each other forever.
  const auto enable = [&](OptionState& state, bool acceptable, uint8_t yes, uint8_t no) {
    switch (state) {
      case OptionState::kNo:
        state = acceptable ? OptionState::kYes : OptionState::kRefused;
        AppendCommand(reply, acceptable ? yes : no, option);
        break;
      case OptionState::kWantYes:
        state = OptionState::kYes;
        break;
      case OptionState::kYes:
      case OptionState::kRefused:
        break;
    }
  };
  // The server disables a side, or acknowledges a refusal: only an enabled
  // side going off is answered.
  const auto disable = [&](OptionState& state, uint8_t no) {
    if (state == OptionState::kYes) AppendCommand(reply, no, option);
    state = OptionState::kNo;
  };
  switch (command) {
    case kWill:
      enable(remote_[option], AcceptsRemote(option), kDo, kDont);
      break;
    case kWont:
      disable(remote_[option], kDont);
      break;
    case kDo:
      enable(local_[option], AcceptsLocal(option), kWill, kWont);
      break;
    case kDont:
      disable(local_[option], kWont);
      break;
    default:
      break;
  }
}

void Rfc2217Session::TakeSubnegotiation() {
  // Only COM-PORT-OPTION acknowledgements and the modem state, of the
  // expected length, count; other notifications, signatures, unknown codes
  // and other options are dropped.
  if (subTooLong_ || sub_.size() < 2 || static_cast<uint8_t>(sub_[0]) != kComPort) return;
  const auto code = static_cast<uint8_t>(sub_[1]);
  const std::string_view value = std::string_view(sub_).substr(2);
  const auto at = [&value](std::size_t i) { return static_cast<uint8_t>(value[i]); };
  if (code == kAckOffset + kSetBaudRate) {
    if (value.size() == 4) {
      baudAck_ = (uint32_t{at(0)} << 24) | (uint32_t{at(1)} << 16) | (uint32_t{at(2)} << 8) | at(3);
    }
    return;
  }
  if (value.size() != 1) return;
  switch (code) {
    case kAckOffset + kSetDataSize:
      dataSizeAck_ = at(0);
      break;
    case kAckOffset + kSetParity:
      parityAck_ = at(0);
      break;
    case kAckOffset + kSetStopSize:
      stopSizeAck_ = at(0);
      break;
    case kAckOffset + kSetControl:
      controlAck_ = at(0);
      break;
    case kNotifyModemState:
      modemState_ = at(0);
      break;
    default:
      break;
  }
}

std::string Rfc2217Session::EncodeData(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 16 + 1);
  for (const char c : data) {
    out += c;
    if (static_cast<uint8_t>(c) == kIac) out += c;
  }
  return out;
}

std::string Rfc2217Session::SetBaudRate(uint32_t rate) {
  baudAck_.reset();
  const std::string value{static_cast<char>(rate >> 24), static_cast<char>(rate >> 16),
                          static_cast<char>(rate >> 8), static_cast<char>(rate)};
  return Subnegotiation(kSetBaudRate, value);
}

std::string Rfc2217Session::SetDataSize(uint8_t bits) {
  dataSizeAck_.reset();
  return Subnegotiation(kSetDataSize, OneByte(bits));
}

std::string Rfc2217Session::SetParity(uint8_t windowsCode) {
  parityAck_.reset();
  // none, odd, even, mark, space: 0..4 here, 1..5 on the wire.
  const uint8_t value = windowsCode <= 4 ? static_cast<uint8_t>(windowsCode + 1) : kQuery;
  return Subnegotiation(kSetParity, OneByte(value));
}

std::string Rfc2217Session::SetStopSize(uint8_t windowsCode) {
  stopSizeAck_.reset();
  // One, one and a half, two: 0, 1, 2 here; 1, 3, 2 on the wire.
  static constexpr uint8_t kWire[] = {1, 3, 2};
  const uint8_t value = windowsCode <= 2 ? kWire[windowsCode] : kQuery;
  return Subnegotiation(kSetStopSize, OneByte(value));
}

std::string Rfc2217Session::SetControl(ControlCode code) {
  controlAck_.reset();
  return Subnegotiation(kSetControl, OneByte(static_cast<uint8_t>(code)));
}

std::string Rfc2217Session::SetModemStateMask(uint8_t mask) {
  return Subnegotiation(kSetModemStateMask, OneByte(mask));
}

std::optional<uint32_t> Rfc2217Session::AckedBaudRate() const { return baudAck_; }

std::optional<uint8_t> Rfc2217Session::AckedDataSize() const { return dataSizeAck_; }

std::optional<uint8_t> Rfc2217Session::AckedParity() const {
  if (!parityAck_) return std::nullopt;
  const uint8_t value = *parityAck_;
  return value >= 1 && value <= 5 ? static_cast<uint8_t>(value - 1) : kNoCode;
}

std::optional<uint8_t> Rfc2217Session::AckedStopSize() const {
  if (!stopSizeAck_) return std::nullopt;
  switch (*stopSizeAck_) {
    case 1:
      return uint8_t{0};
    case 2:
      return uint8_t{2};
    case 3:
      return uint8_t{1};
    default:
      return kNoCode;
  }
}

std::optional<uint8_t> Rfc2217Session::AckedControl() const { return controlAck_; }

std::optional<uint8_t> Rfc2217Session::ModemState() const { return modemState_; }

bool Rfc2217Session::ComPortOptionAgreed() const {
  return local_[kComPort] == OptionState::kYes;
}

bool Rfc2217Session::TelnetSeen() const { return telnetSeen_; }

}  // namespace zorvane::network
