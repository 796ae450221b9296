// zorvane list: the serial ports of this machine.

#include <cstdio>
#include <string>

#include "commands.h"
#include "port_list.h"

namespace zorvane::tool {

namespace {

constexpr const char* kHelp =
    "usage: zorvane list [--root DIR]\n"
    "\n"
    "Lists this machine's serial ports: the name to give to the other commands,\n"
    "and what tells them apart: the kind of port and its driver; for USB adapters\n"
    "vendor:product, manufacturer, product and serial number; the stable name\n"
    "under /dev/serial/by-id that stays the same when the adapter is plugged in\n"
    "elsewhere; and, when this user may not open a port, what to do about it.\n"
    "\n"
    "  --root DIR             list the ports of the system image mounted at DIR\n"
    "                         (its DIR/sys and DIR/dev) instead of this system's\n"
    "\n"
    "Exit status: 0 listed (also when there is no port), 2 wrong usage.\n";

void PrintIndented(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::printf("    %.*s\n", static_cast<int>(end - start), text.data() + start);
    start = end + 1;
  }
}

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

}  // namespace

int RunList(ArgReader& args) {
  std::string root;
  while (args.Next()) {
    if (args.IsHelp()) {
      std::printf("%s", kHelp);
      return kExitOk;
    }
    if (args.Is("--root")) {
      root = std::string(args.Value());
    } else {
      args.Unexpected();
    }
  }
  const auto ports = ListSerialPorts(root);
  if (ports.empty()) {
    std::printf("No serial ports found.\n"
                "To try the tool without hardware: zorvane demo, or zorvane sim.\n");
  }
  for (const SerialPortInfo& port : ports) PrintPort(port);
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace zorvane::tool
