// SPDX-License-Identifier: MIT
// Serial ports from sysfs: every tty class entry with a `device` link is a
// port on real (or emulated) hardware; virtual consoles, pseudo-terminals
// and the console alias have none.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zorvane_port.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "port_list.h"

namespace zorvane::tool {

namespace {

namespace fs = std::filesystem;

std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string LinkName(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.filename().string();
}

// Device name (ttyUSB0) -> its /dev/serial/by-id links, as seen on the
// system itself (without `root`).
std::map<std::string, std::vector<std::string>> StableNames(const fs::path& root) {
  std::map<std::string, std::vector<std::string>> names;
  const fs::path byId = root / "dev/serial/by-id";
  const fs::path devDir = (root / "dev").lexically_normal();
  std::error_code error;
  for (fs::directory_iterator it(byId, error), end; !error && it != end; it.increment(error)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(it->path(), linkError);
    if (linkError) continue;
    const fs::path resolved = target.is_absolute()
                                  ? (root / target.relative_path()).lexically_normal()
                                  : (it->path().parent_path() / target).lexically_normal();
    if (resolved.parent_path() != devDir) continue;
    names[resolved.filename().string()].push_back("/dev/serial/by-id/" +
                                                  it->path().filename().string());
  }
  for (auto& [device, links] : names) std::sort(links.begin(), links.end());
  return names;
}

// Walks from the port's device up through its parents: the driver nearest
// to the port (skipping the serial core's own "port" devices), the USB
// device above it, and whether it sits on a PCI card.
void DescribeHardware(const fs::path& sysRoot, const fs::path& device, SerialPortInfo& info) {
  bool onPci = false;
  const std::string bound = sysRoot.string() + "/";
  for (fs::path dir = device; dir.string().starts_with(bound); dir = dir.parent_path()) {
    const std::string subsystem = LinkName(dir / "subsystem");
    if (info.driver.empty() && subsystem != "serial-base") info.driver = LinkName(dir / "driver");
    if (subsystem == "pci") onPci = true;
    if (!info.hasUsb && fs::exists(dir / "idVendor")) {
      info.hasUsb = true;
      info.usb.vendorId = ReadAttribute(dir / "idVendor");
      info.usb.productId = ReadAttribute(dir / "idProduct");
      info.usb.manufacturer = ReadAttribute(dir / "manufacturer");
      info.usb.product = ReadAttribute(dir / "product");
      info.usb.serialNumber = ReadAttribute(dir / "serial");
    }
    if (dir == dir.parent_path()) break;
  }
  info.kind = info.hasUsb ? "USB adapter" : onPci ? "PCI card" : "built-in port";
}

// ttyS10 after ttyS2: the name's letters, then its number.
std::tuple<std::string, unsigned long, std::string> SortKey(const std::string& path) {
  const std::size_t digits = path.find_last_not_of("0123456789") + 1;
  const std::string number = path.substr(digits);
  return {path.substr(0, digits), number.empty() ? 0 : std::stoul(number.substr(0, 9)), path};
}

// When this user may not open `path`: the library's reason, with what to
// do; otherwise "". Only access() decides whether to ask, so that a list
// never opens a port it could open: an open raises DTR and RTS, which may
// reset the device behind them.
std::string NoAccessNote(const std::string& path) {
  if (::access(path.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return "";
  const zorvane_format format{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
  std::array<char, 1024> reason{};
  const int32_t result =
      zorvane_explain_open_failure(path.c_str(), &format, reason.data(), static_cast<uint32_t>(reason.size()));
  return result == ZORVANE_E_PERMISSION ? reason.data() : "";
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& rootText) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(rootText.empty() ? fs::path("/") : fs::path(rootText),
                                             error);
  const fs::path sysRoot = root / "sys";
  const auto stableNames = StableNames(root);
  std::vector<SerialPortInfo> ports;

  for (fs::directory_iterator it(sysRoot / "class/tty", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const fs::path deviceLink = it->path() / "device";
    std::error_code linkError;
    if (!fs::is_symlink(fs::symlink_status(deviceLink, linkError))) continue;
    // The 8250 driver keeps slots for legacy ports that have no UART:
    // their type is 0 ("unknown") and they cannot be opened.
    if (name.starts_with("ttyS") && ReadAttribute(it->path() / "type") == "0") continue;

    SerialPortInfo info;
    info.path = "/dev/" + name;
    const fs::path device = fs::canonical(deviceLink, linkError);
    if (!linkError) DescribeHardware(sysRoot, device, info);
    if (info.kind.empty()) info.kind = "built-in port";
    if (const auto found = stableNames.find(name); found != stableNames.end()) {
      info.stableNames = found->second;
    }
    std::error_code nodeError;
    if (!fs::exists(root / "dev" / name, nodeError)) {
      info.note = "no device node " + info.path + " on this system";
    } else if (root == fs::path("/")) {
      info.note = NoAccessNote(info.path);
    }
    ports.push_back(std::move(info));
  }
  std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
    return SortKey(a.path) < SortKey(b.path);
  });
  return ports;
}

std::optional<SerialPortInfo> FindOtherPort(const std::string& name,
                                            const std::vector<SerialPortInfo>& ports,
                                            std::string& why) {
  why.clear();
  std::error_code error;
  const fs::path target = fs::canonical(name, error);
  if (error) return std::nullopt;
  for (const SerialPortInfo& port : ports) {
    std::error_code portError;
    if (fs::canonical(port.path, portError) == target && !portError) {
      SerialPortInfo found = port;
      if (target.string() != name) found.stableNames.push_back(name);
      return found;
    }
  }
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return std::nullopt;
  const std::string leads = target.string() != name ? " (" + target.string() + ")" : "";
  if (!S_ISCHR(info.st_mode)) {
    why = name + leads + (S_ISDIR(info.st_mode) ? " is a folder" : " is not a device") +
          ", not a serial port";
    return std::nullopt;
  }
  // The terminals of the system's pseudo-terminal pairs have majors 136 to
  // 143: no line, no modem lines, but open like a port (socat, a simulator).
  const unsigned major = ::major(info.st_rdev);
  if (major < 136 || major > 143) {
    why = name + leads + " is a device, but not a serial port of this machine";
    return std::nullopt;
  }
  SerialPortInfo found;
  found.path = name;
  found.kind = "pseudo-terminal";
  found.note = "not a serial port: a pseudo-terminal" + leads +
               ", with a program at its other end and no modem lines; the other commands "
               "open it as a port";
  if (const std::string noAccess = NoAccessNote(target.string()); !noAccess.empty()) {
    found.note += "\n" + noAccess;
  }
  return found;
}

}  // namespace zorvane::tool
