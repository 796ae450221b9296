// SPDX-License-Identifier: MIT
// The serial ports of this machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorvane::tool {

struct UsbDetails {
  std::string vendorId;   // four hex digits
  std::string productId;  // four hex digits
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
};

struct SerialPortInfo {
  std::string path;                // what to give to OpenRS232: /dev/ttyUSB0, COM3
  std::string kind;                // "USB", "PCI", "built-in", ...
  std::string driver;              // the system's driver or device name, when known
  std::vector<std::string> stableNames;  // names that survive re-plugging
  bool hasUsb = false;
  UsbDetails usb;
  std::string note;                // e.g. why this user cannot open it
};

// The ports in a natural order (ttyS2 before ttyS10). On Linux, `root`
// stands for "/": the ports of the system image mounted there (sysfs under
// ROOT/sys, device nodes under ROOT/dev). Elsewhere `root` is ignored.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& root);

// A PORT asked for that is none of `ports` by its name: the port it leads to
// (a symbolic link to one of them), or an entry for a device the other
// commands open all the same, with a note saying why it is not a serial
// port (a pseudo-terminal). nullopt when it is neither; `why` then says what
// it is, or stays empty when there is nothing by that name.
std::optional<SerialPortInfo> FindOtherPort(const std::string& name,
                                            const std::vector<SerialPortInfo>& ports,
                                            std::string& why);

}  // namespace zorvane::tool
