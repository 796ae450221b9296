#include "port_session.h"

#include <zorvane.h>

#include <cstdio>

#include "port_diagnosis.h"

namespace zorvane::tool {

PortSession::PortSession(std::string_view command, const std::string& port,
                         const LineFormat& format) {
  open_ = OpenRS232(port.c_str(), format.baudRate, format.parity, format.dataBits,
                    format.stopBits) == 1;
  if (!open_) {
    const std::string why = ExplainOpenFailure(port, format);
    std::fprintf(stderr, "zorvane %.*s: cannot open %s: %s\n", static_cast<int>(command.size()),
                 command.data(), port.c_str(), why.c_str());
  }
}

PortSession::~PortSession() {
  if (open_) Close();
}

}  // namespace zorvane::tool
