// SPDX-License-Identifier: MIT
// Serial ports from the system's serial device map: the registry key
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM holds one value per present port, named
// after the driver's device (\Device\Serial0, \Device\VCP0) with the COM name
// as its data.

#include <windows.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "port_list.h"

namespace zorvane::tool {

namespace {

class RegistryKey {
 public:
  RegistryKey(HKEY parent, const char* path) {
    if (::RegOpenKeyExA(parent, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::tuple<std::size_t, unsigned long, std::string> SortKey(const std::string& name) {
  const std::size_t digits = name.find_last_not_of("0123456789") + 1;
  const std::string number = name.substr(digits);
  return {digits, number.empty() ? 0 : std::stoul(number.substr(0, 9)), name};
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string&) {
  std::vector<SerialPortInfo> ports;
  const RegistryKey map(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM");
  if (map.Get() == nullptr) return ports;  // no key: no serial port present
  for (DWORD index = 0;; ++index) {
    char valueName[256];
    DWORD nameLength = sizeof valueName;
    BYTE data[256];
    DWORD dataLength = sizeof data - 1;
    DWORD type = 0;
    const LONG result = ::RegEnumValueA(map.Get(), index, valueName, &nameLength, nullptr, &type,
                                        data, &dataLength);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataLength] = 0;
    SerialPortInfo info;
    info.path = reinterpret_cast<const char*>(data);
    info.driver = std::string(valueName, nameLength);
    ports.push_back(std::move(info));
  }
  std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
    return SortKey(a.path) < SortKey(b.path);
  });
  return ports;
}

// COM names have no other ways to reach them.
std::optional<SerialPortInfo> FindOtherPort(const std::string&, const std::vector<SerialPortInfo>&,
                                            std::string& why) {
  why.clear();
  return std::nullopt;
}

}  // namespace zorvane::tool
