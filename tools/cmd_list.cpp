// SPDX-License-Identifier: MIT
// zorvane list: the serial ports of this machine.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "port_list.h"

namespace zorvane::tool {

namespace {

// Takes the ports from ListSerialPorts, narrows them to the names asked for and prints them as
// indented text or as JSON. RunList drives it in a fixed order: arguments, the --root check, the
// filter, the list on standard output, then the names not found on standard error. Both printers
// work from the same SerialPortInfo vector and keep no state of their own. A name that fails does
// not stop the others; it only changes the exit status.
constexpr const char* kHelp =
    "usage: zorvane list [PORT...] [--json] [--root DIR]\n"
    "\n"
    "Lists this machine's serial ports: the name to give to the other commands,\n"
    "and what tells them apart: the kind of port and its driver; for USB adapters\n"
    "vendor:product, manufacturer, product and serial number; the stable name\n"
    "under /dev/serial/by-id that stays the same when the adapter is plugged in\n"
    "elsewhere; and, when this user may not open a port, what to do about it.\n"
    "\n"
    "With PORT (a device path, a stable name or another link to a port), only\n"
    "those ports are shown, and the exit status says whether each is there. A\n"
    "pseudo-terminal the other commands can open is shown too, with why it is\n"
    "not a serial port.\n"
    "\n"
    "  --json                 one JSON array for scripts: an object per port with\n"
    "                         path, kind, driver, stable_names, usb (null, or\n"
    "                         vendor_id, product_id, manufacturer, product,\n"
    "                         serial_number) and note (\"\" when none)\n"
    "  --root DIR             list the ports of the system image mounted at DIR\n"
    "                         (its DIR/sys and DIR/dev) instead of this system's\n"
    "\n"
    "Exit status: 0 listed (also when there is no port and none was asked for),\n"
    "1 a PORT asked for is not there (or is no port), 2 wrong usage (also a --root\n"
    "DIR that does not exist), 4 the list could not be written.\n";

// Prints one indented row per line of text: "a\nb" gives two rows, the second ending where find's
// npos is cut back to the size. Empty text still gives one blank row, so PrintPort tests for empty
// before it calls.
void PrintIndented(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::printf("    %.*s\n", static_cast<int>(end - start), text.data() + start);
    start = end + 1;
  }
}

// Joins the summary from the parts that are there, so a missing one leaves no gap: kind "k", ids
// 12ab:34cd, product "P" and driver "d" give "k 12ab:34cd P, driver d".
void PrintPort(const SerialPortInfo& port) {
  std::string summary = port.kind;
  if (port.hasUsb) {
    summary += " " + port.usb.vendorId + ":" + port.usb.productId;
    for (const std::string* part : {&port.usb.manufacturer, &port.usb.product}) {
      if (!part->empty()) summary += " " + *part;
    }
    if (!port.usb.serialNumber.empty()) summary += ", serial number " + port.usb.serialNumber;
  }
  if (!port.driver.empty()) summary += (summary.empty() ? "driver " : ", driver ") + port.driver;
  std::printf("%s\n", port.path.c_str());
  if (!summary.empty()) PrintIndented(summary);
  for (const std::string& name : port.stableNames) PrintIndented("stable name: " + name);
  if (!port.note.empty()) PrintIndented(port.note);
}

std::string JsonString(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned, because a plain char may be negative from 0x80 up and would then pass the test for
    // control bytes below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);  // UTF-8 passes as it is
        }
    }
  }
  return out + "\"";
}

std::string JsonPort(const SerialPortInfo& port) {
  std::string names;
  for (const std::string& name : port.stableNames) {
    // An empty names string means this is the first entry. The test holds even for an empty name,
    // since JsonString returns at least its two quotes.
    names += (names.empty() ? "" : ", ") + JsonString(name);
  }
  // Without USB data the key stays, with null as its value, so a script finds the same keys in
  // each object.
  std::string usb = "null";
  if (port.hasUsb) {
    usb = "{\"vendor_id\": " + JsonString(port.usb.vendorId) +
          ", \"product_id\": " + JsonString(port.usb.productId) +
          ", \"manufacturer\": " + JsonString(port.usb.manufacturer) +
          ", \"product\": " + JsonString(port.usb.product) +
          ", \"serial_number\": " + JsonString(port.usb.serialNumber) + "}";
  }
  return "  {\"path\": " + JsonString(port.path) + ", \"kind\": " + JsonString(port.kind) +
         ", \"driver\": " + JsonString(port.driver) + ", \"stable_names\": [" + names +
         "], \"usb\": " + usb + ", \"note\": " + JsonString(port.note) + "}";
}

// Compares the text exactly and follows no link; other spellings of a port are left to
// FindOtherPort.
bool Matches(const SerialPortInfo& port, const std::string& wanted) {
  if (port.path == wanted) return true;
  return std::find(port.stableNames.begin(), port.stableNames.end(), wanted) !=
         port.stableNames.end();
}

}  // namespace

int RunList(ArgReader& args) {
  std::string root;
  bool json = false;
  std::vector<std::string> wanted;
  while (args.Next()) {
    if (args.IsHelp()) {
      std::printf("%s", kHelp);
      return kExitOk;
    }
    if (args.IsPositional()) {
      wanted.emplace_back(args.Arg());
    } else if (args.Is("--root")) {
      root = std::string(args.Value());
    } else if (args.Is("--json")) {
      args.NoValue();
      json = true;
    } else {
      args.Unexpected();
    }
  }
#ifndef _WIN32
  if (!root.empty()) {
    // The overload with an error code reports a missing folder as false instead of throwing, so
    // the user gets the usage error.
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) {
      throw UsageError("--root: there is no folder '" + root + "'");
    }
  }
#endif
  std::vector<SerialPortInfo> ports = ListSerialPorts(root);
  std::vector<std::string> missing;
  if (!wanted.empty()) {
    std::vector<SerialPortInfo> shown;
    for (const std::string& name : wanted) {
      const auto found = std::find_if(ports.begin(), ports.end(), [&](const SerialPortInfo& p) {
        return Matches(p, name);
      });
      std::optional<SerialPortInfo> other;
      std::string why;
      // Only for this system: with --root, a name not in the image's list goes straight to the
      // missing ones.
      if (found == ports.end() && root.empty()) other = FindOtherPort(name, ports, why);
      if (found == ports.end() && !other) {
        missing.push_back(why.empty() ? "no serial port " + name + " on this machine" : why);
        continue;
      }
      // Refers into ports or to other, so ports must stay as it is until the loop ends; push_back
      // copies the entry out.
      const SerialPortInfo& port = found != ports.end() ? *found : *other;
      // Two names for one port, such as its path and its stable name, show it once, at the place
      // of the first.
      if (std::none_of(shown.begin(), shown.end(),
                       [&](const SerialPortInfo& p) { return p.path == port.path; })) {
        shown.push_back(port);
      }
    }
    ports = std::move(shown);
  }

  if (json) {
    std::printf("[");
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // The separator comes before each object, which leaves no comma after the last one. Without
      // ports the output is "[]".
      std::printf("%s\n%s", i == 0 ? "" : ",", JsonPort(ports[i]).c_str());
    }
    std::printf("%s]\n", ports.empty() ? "" : "\n");
  } else {
    // Only when no PORT was given; a PORT that was not found gets its own message below.
    if (ports.empty() && wanted.empty()) {
      std::printf("No serial ports found.\n"
                  "To try the tool without hardware: zorvane demo, or zorvane sim.\n");
    }
    for (const SerialPortInfo& port : ports) PrintPort(port);
  }
  for (const std::string& why : missing) std::fprintf(stderr, "zorvane list: %s\n", why.c_str());
  // Output can sit in the stdio buffer until now, so a full disk or closed pipe may first show
  // here.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "zorvane list: cannot write the list to standard output\n");
    return kExitFailure;
  }
  return missing.empty() ? kExitOk : kExitNoReply;
}

}  // namespace zorvane::tool
