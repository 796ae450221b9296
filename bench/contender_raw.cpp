// SPDX-License-Identifier: MIT
// raw: one thread, poll/read/write straight on the terminal; the limit the
// others are measured against.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "descriptor_link.h"
#include "harness.h"

namespace {

// Opens the terminal in raw mode and supplies plain read and write calls; the base class does the
// waiting, buffering and cutting of replies.
class RawLink final : public zbench::DescriptorLink {
 public:
  bool Open(const std::string& path) override {
    // O_NONBLOCK makes a full or empty line return EAGAIN, which the base class answers with poll.
    Adopt(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd_ < 0) return false;
    termios settings{};
    if (tcgetattr(fd_, &settings) != 0) return false;
    cfmakeraw(&settings);
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetspeed(&settings, B115200);
    if (tcsetattr(fd_, TCSANOW, &settings) != 0) return false;
    // Drops input that arrived before the settings took effect.
    tcflush(fd_, TCIFLUSH);
    return true;
  }

 protected:
  ssize_t ReadSome(char* buffer, size_t size) override { return ::read(fd_, buffer, size); }
  ssize_t WriteSome(const char* data, size_t size) override { return ::write(fd_, data, size); }
};

}  // namespace

int main(int argc, char** argv) {
  RawLink link;
  return zbench::RunContender(argc, argv, link, [] { return std::make_unique<RawLink>(); });
}
