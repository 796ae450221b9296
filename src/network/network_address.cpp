// SPDX-License-Identifier: MIT
#include "network/network_address.h"

namespace zorvane::network {
namespace {

constexpr std::string_view kRfc2217Prefix = "rfc2217://";
constexpr std::string_view kSocketPrefix = "socket://";

// Character tests of our own: the C ones depend on the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ToLower(name[i]) != prefix[i]) return false;
  }
  return true;
}

template <typename Predicate>
bool AllOf(std::string_view text, Predicate predicate) {
  for (const char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

// Digits and dots only: then it must be a dotted quad, each part 0..255 with
// no leading zero (which some resolvers would read as octal).
bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) value = value * 10 + (c - '0');
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  if (AllOf(host, [](char c) { return IsDigit(c) || c == '.'; })) return IsDottedQuad(host);
  return AllOf(host, [](char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; });
}

// The text between the brackets: hex digits, colons and dots (an embedded
// IPv4 tail), with at least one colon, and optionally "%zone".
bool IsIpv6Address(std::string_view text) {
  const std::size_t percent = text.find('%');
  const std::string_view address = text.substr(0, percent);
  if (address.find(':') == std::string_view::npos) return false;
  if (!AllOf(address, [](char c) { return IsHex(c) || c == ':' || c == '.'; })) return false;
  if (percent == std::string_view::npos) return true;
  const std::string_view zone = text.substr(percent + 1);
  return !zone.empty() &&
         AllOf(zone, [](char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || !AllOf(text, IsDigit)) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

bool IsNetworkPortName(std::string_view name) {
  return StartsWithNoCase(name, kRfc2217Prefix) || StartsWithNoCase(name, kSocketPrefix);
}

std::optional<NetworkAddress> ParseNetworkAddress(std::string_view name) {
  NetworkAddress address;
  std::string_view rest;
  if (StartsWithNoCase(name, kRfc2217Prefix)) {
    address.scheme = Scheme::kRfc2217;
    rest = name.substr(kRfc2217Prefix.size());
  } else if (StartsWithNoCase(name, kSocketPrefix)) {
    address.scheme = Scheme::kRawSocket;
    rest = name.substr(kSocketPrefix.size());
  } else {
    return std::nullopt;
  }

  std::string_view host;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (!IsIpv6Address(host)) return std::nullopt;
    const std::string_view after = rest.substr(close + 1);
    if (after.empty() || after.front() != ':') return std::nullopt;
    portText = after.substr(1);
  } else {
    // A host name or IPv4 address has no colon; an IPv6 address needs its
    // brackets, or its last group could not be told from the port.
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    if (!IsHostName(host)) return std::nullopt;
    portText = rest.substr(colon + 1);
  }

  const std::optional<uint16_t> port = ParsePort(portText);
  if (!port) return std::nullopt;
  address.host = std::string(host);
  address.port = *port;
  return address;
}

}  // namespace zorvane::network
