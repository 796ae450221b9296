// SPDX-License-Identifier: MIT
// zorvane_explain_open_failure on real things: paths that name no serial
// device, a pseudo-terminal held by another process or by this one, one this
// user may not open, a line format the pseudo-terminal refuses, network
// ports with nothing listening or no such host, and the call's own
// arguments. Each case checks the result code and the words a user acts on,
// and that no binding's own option names leak into them.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zorvane_port.h"

namespace ztest {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test puts a path or port name into a known state, asks for the explanation, and compares
// the code and parts of the text. Most go through Explain, which also rejects command-line
// wording. The permission tests instead ask from a forked child that can shed root, and read the
// answer back over a pipe. The fixtures PtyDevice, ScratchDir and LockHolder undo their state when
// they go out of scope, so they must outlive the explaining call. Where a test opens the device
// first, that open proves the state is real before the words about it are judged.
constexpr zorvane_format k8N1{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};

// A default one, 0 with no text, also stands for "no answer" in ExplainAsUnprivileged; the empty
// text then fails the caller's phrase checks.
struct Explained {
  int32_t result = 0;
  std::string message;
};

Explained Explain(const std::string& name, const zorvane_format& format = k8N1) {
  char message[4096];
  Explained explained;
  // The buffer is not initialised, so the assignment below relies on the call leaving a terminated
  // string whatever code it returns.
  explained.result = zorvane_explain_open_failure(name.c_str(), &format, message, sizeof message);
  explained.message = message;
  // The first pattern catches any long option, such as "--baud". The space after the name in the
  // second limits it to the word used as a command, so identifiers like zorvane_format do not
  // match. A failure here is recorded, but the caller still gets the answer.
  EXPECT_THAT(explained.message, AllOf(Not(ContainsRegex("--[a-z]")), Not(HasSubstr("zorvane "))))
      << "a tool's words in the library's reason";
  return explained;
}

// A folder of its own under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so it needs this writable copy. An empty TMPDIR
    // counts as unset. If the folder cannot be made, path_ stays empty, which callers have to
    // check.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorvane-diag-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Only builds the name and creates nothing, so a path such as "gone/ttyUSB7" has a missing
  // parent folder as well. An empty name gives the folder itself.
  std::string Path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------- no serial device

struct PathCase {
  const char* label;
  // Runs inside the test body, so it can create what it names in the fresh folder before returning
  // the path.
  std::function<std::string(const ScratchDir&)> make;  // the path to explain
  std::vector<const char*> phrases;
};

class ExplainNoSerialDevice : public ::testing::TestWithParam<PathCase> {};

TEST_P(ExplainNoSerialDevice, IsNotFoundAndSaysWhatIsThere) {
  const PathCase& c = GetParam();
  ScratchDir scratch;
  // With an empty folder path, Path("file") would be "/file", and the cases would work in the root
  // folder.
  ASSERT_FALSE(scratch.Path().empty());
  const std::string path = c.make(scratch);
  const Explained explained = Explain(path);
  EXPECT_EQ(explained.result, ZORVANE_E_NOT_FOUND) << explained.message;
  for (const char* phrase : c.phrases) EXPECT_THAT(explained.message, HasSubstr(phrase));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplainNoSerialDevice,
    ::testing::Values(
        PathCase{"Missing", [](const ScratchDir& d) { return d.Path("ttyUSB7"); }, {"no such device."}},
        PathCase{"MissingFolder", [](const ScratchDir& d) { return d.Path("gone/ttyUSB7"); }, {"no such device."}},
        PathCase{"DanglingLink",
                 [](const ScratchDir& d) {
                   // The target is never created, so the link itself exists while following it
                   // fails.
                   std::filesystem::create_symlink(d.Path("ttyUSB7"), d.Path("by-id-link"));
                   return d.Path("by-id-link");
                 },
                 {"no such device", "the link points to nothing", "unplugged"}},
        PathCase{"RegularFile",
                 [](const ScratchDir& d) {
                   // The temporary stream closes at the end of this statement, so the file is
                   // there before its path is returned.
                   std::ofstream(d.Path("file")) << "x";
                   return d.Path("file");
                 },
                 {"not a serial device: it is a regular file."}},
        PathCase{"Directory", [](const ScratchDir& d) { return d.Path(); },
                 {"not a serial device: it is a directory."}},
        PathCase{"CharacterDeviceThatIsNoTerminal", [](const ScratchDir&) { return std::string("/dev/null"); },
                 {"not a serial device: it is a character device, but not a terminal."}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- busy

// A process of its own holding a flock on `path`, as a program that uses the
// device does, until the object goes.
class LockHolder {
 public:
  // Returns only once the child has reported, so Held() is final from then on. One pipe carries
  // the child's single answer byte; the other carries no data, and its closing tells the child to
  // leave.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // O_NOCTTY keeps the terminal from becoming the child's controlling terminal.
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
      // LOCK_NB makes a lock held elsewhere come back as 'n' instead of hanging both processes.
      const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &held, 1);
      char ignored;
      (void)::read(release[0], &ignored, 1);  // until the parent closes its end
      // _exit skips the exit handlers and buffered output the child inherited from the test
      // program. Ending the process also drops the lock.
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 'n';
    // The parent has closed its own write end by now, so a child that dies early gives end of file
    // here, and held_ stays false, rather than a read that never returns.
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    // The close has to come first: it ends the child's read, and waiting before it would block
    // forever.
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Held() const { return held_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// The kernel keeps at most 15 characters of the name here. The lock holder never calls exec, so
// its name is the test program's own. An unreadable file gives an empty string.
std::string ProcessName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ExplainBusy, NamesTheOtherProcessThatHoldsTheDevice) {
  PtyDevice device;
  const LockHolder holder(device.SlavePath());
  ASSERT_TRUE(holder.Held());
  // OpenRS232 returns 0 for a failed open and 1 for a successful one. The failure shows that the
  // child's lock really keeps the library out.
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 9600, 0, 8, 0), 0) << "the open should find it busy";
  const Explained explained = Explain(device.SlavePath());
  EXPECT_EQ(explained.result, ZORVANE_E_BUSY) << explained.message;
  EXPECT_THAT(explained.message,
              HasSubstr("busy: " + ProcessName(holder.Pid()) + " (pid " + std::to_string(holder.Pid()) + ") holds it"));
  EXPECT_THAT(explained.message, HasSubstr("Close that program"));
}

TEST(ExplainBusy, SaysWhenThisProcessHoldsTheDeviceItself) {
  PtyDevice device;
  // The port stays open while Explain runs, so the holder it finds is the calling process itself.
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 9600, 0, 8, 0), 1);
  const Explained explained = Explain(device.SlavePath());
  ::Close();
  EXPECT_EQ(explained.result, ZORVANE_E_BUSY) << explained.message;
  EXPECT_THAT(explained.message, HasSubstr("this process"));
  EXPECT_THAT(explained.message, HasSubstr("(pid " + std::to_string(getpid()) + ")"));
  EXPECT_THAT(explained.message, Not(HasSubstr("another program")));
}

// ---------------------------------------------------------------- permission

// The explanation as another user gets it: in a child that gives up root
// for nobody's ids when the test runs as root (root may open anything), and
// as this user otherwise.
Explained ExplainAsUnprivileged(const std::string& path) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    ::close(out[0]);
    constexpr uid_t kNobody = 65534;
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Clearing the supplementary groups keeps root's from granting access. A failed step
    // exits without writing, which the parent sees as no answer.
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    char message[4096];
    // Called directly rather than through Explain, since an expectation that failed in the child
    // would not count in the parent's test.
    const int32_t result = zorvane_explain_open_failure(path.c_str(), &k8N1, message, sizeof message);
    (void)::write(out[1], &result, sizeof result);
    (void)::write(out[1], message, std::char_traits<char>::length(message));
    _exit(0);
  }
  ::close(out[1]);
  std::string bytes;
  char chunk[512];
  // The text can be longer than one chunk, so this reads until end of file, which comes only
  // because the parent closed its write end above. Reading before waitpid also keeps the child
  // from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Explained explained;
  // The first four bytes are the result and the rest is the text without its NUL: 21 bytes make a
  // code and 17 characters. Fewer than four mean that the fork or the child failed.
  if (bytes.size() < sizeof explained.result) return {};
  std::memcpy(&explained.result, bytes.data(), sizeof explained.result);
  explained.message = bytes.substr(sizeof explained.result);
  return explained;
}

struct PermissionCase {
  const char* label;
  mode_t rootMode;  // as root: for nobody, who is neither owner nor in the group
  // Only one class of permission bits applies, the owner's first. With 0060 the owner is therefore
  // refused although the group may read and write.
  mode_t userMode;  // as a user: for the owner, shut out by the owner's bits
  bool groupMayOpen;
};

class ExplainPermissionDenied : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(ExplainPermissionDenied, ShowsTheModeAndTheWayIn) {
  const PermissionCase& c = GetParam();
  PtyDevice device;
  const std::string& path = device.SlavePath();
  const bool root = getuid() == 0;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // A group other than root's and nobody's, the one to join.
  const gid_t group = root ? 5 : info.st_gid;
  if (c.groupMayOpen && group == 0) GTEST_SKIP() << "the pseudo-terminal's group is root's";
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
  }
  // The owner may change the mode even when it shuts the owner out, so this needs no root.
  ASSERT_EQ(::chmod(path.c_str(), root ? c.rootMode : c.userMode), 0);

  const Explained explained = ExplainAsUnprivileged(path);
  EXPECT_EQ(explained.result, ZORVANE_E_PERMISSION) << explained.message;
  // The "c" begins the mode string of a character device, as in "crw-------".
  EXPECT_THAT(explained.message, HasSubstr("permission denied (" + path + " is c"));
  if (c.groupMayOpen) {
    const struct group* entry = getgrgid(group);
    // A group without an entry in the group database is expected by its number.
    const std::string name = entry != nullptr ? entry->gr_name : std::to_string(group);
    EXPECT_THAT(explained.message, HasSubstr("group " + name));
    EXPECT_THAT(explained.message, ContainsRegex("Join the group " + name + "|newgrp " + name));
  } else {
    EXPECT_THAT(explained.message, HasSubstr("No group may open it"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExplainPermissionDenied,
                         ::testing::Values(PermissionCase{"OwnerOnly", 0600, 0000, false},
                                           PermissionCase{"GroupMayOpen", 0660, 0060, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- line format

TEST(ExplainLineFormat, OneAndAHalfStopBitsAreRefusedWithTheWayOut) {
  PtyDevice device;
  // The last argument, 1, asks for 1.5 stop bits. The device exists and is free, so the format is
  // the only reason left to explain.
  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 9600, 0, 8, 1), 0) << "Linux has no 1.5 stop bits";
  zorvane_format format = k8N1;
  format.stop_bits = ZORVANE_STOP_BITS_1_5;
  const Explained explained = Explain(device.SlavePath(), format);
  EXPECT_EQ(explained.result, ZORVANE_E_SETTING_REFUSED) << explained.message;
  EXPECT_THAT(explained.message, HasSubstr("refused 1.5 stop bits"));
  EXPECT_THAT(explained.message, HasSubstr("use 1 or 2 stop bits"));
}

// ---------------------------------------------------------------- network ports

// A port of 127.0.0.1 that nothing listens on: bound, then closed.
uint16_t RefusedPort() {
  // Binding with port 0 lets the kernel choose a free port, and getsockname reads back which. The
  // socket never listens. A result of 0 means that a step failed, as no bound port has that
  // number.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

TEST(ExplainNetworkPort, NobodyThereTellsARefusalFromAnUnknownHost) {
  const uint16_t port = RefusedPort();
  ASSERT_NE(port, 0);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name;
    // A well-formed name that cannot be reached gives the network code, while a name without a
    // port is no port name at all and gives "not found".
    int32_t result;
    std::string phrase;
  };
  // ".invalid" never resolves.
  const Case cases[] = {
      {"rfc2217://" + where, ZORVANE_E_NETWORK, "connection refused: nothing listens on " + where},
      {"socket://" + where, ZORVANE_E_NETWORK, "connection refused: nothing listens on " + where},
      {"rfc2217://no-such-host.invalid:4001", ZORVANE_E_NETWORK, "host not found"},
      {"socket://no-such-host.invalid:4001", ZORVANE_E_NETWORK, "host not found"},
      {"socket://host-without-port", ZORVANE_E_NOT_FOUND, "not a network port name"},
  };
  for (const Case& c : cases) {
    const Explained explained = Explain(c.name);
    EXPECT_EQ(explained.result, c.result) << c.name << ": " << explained.message;
    EXPECT_THAT(explained.message, HasSubstr(c.phrase)) << c.name;
  }
}

// ---------------------------------------------------------------- the call

TEST(ExplainCall, ArgumentsAndTheMessageBuffer) {
  ScratchDir scratch;
  const std::string missing = scratch.Path("ttyUSB7");
  EXPECT_EQ(zorvane_explain_open_failure(nullptr, &k8N1, nullptr, 0), ZORVANE_E_INVALID_ARGUMENT);
  EXPECT_EQ(zorvane_explain_open_failure(missing.c_str(), nullptr, nullptr, 0), ZORVANE_E_INVALID_ARGUMENT);
  // A null buffer is accepted only with size 0; a size that promises room is an error.
  EXPECT_EQ(zorvane_explain_open_failure(missing.c_str(), &k8N1, nullptr, 16), ZORVANE_E_INVALID_ARGUMENT);
  // No buffer: the result alone.
  EXPECT_EQ(zorvane_explain_open_failure(missing.c_str(), &k8N1, nullptr, 0), ZORVANE_E_NOT_FOUND);

  // Cut to the buffer with its NUL, nothing written past it.
  char small[12];
  // The marks show afterwards which bytes the call touched.
  std::memset(small, '#', sizeof small);
  // Size 8 leaves room for seven characters and the NUL, so "no such device." becomes "no such",
  // and bytes 8 to 11 keep their marks. Cutting the text does not change the result code.
  EXPECT_EQ(zorvane_explain_open_failure(missing.c_str(), &k8N1, small, 8), ZORVANE_E_NOT_FOUND);
  EXPECT_STREQ(small, "no such");
  EXPECT_EQ(std::string(small + 8, 4), "####");
  char one = '#';
  // Room for one byte holds just the NUL.
  EXPECT_EQ(zorvane_explain_open_failure(missing.c_str(), &k8N1, &one, 1), ZORVANE_E_NOT_FOUND);
  EXPECT_EQ(one, '\0');

  // A format no open takes is refused before any device is looked at.
  const zorvane_format outOfRange[] = {
      {9600, 9, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE},
      {9600, 4, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE},
      {9600, 8, 5, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE},
      {9600, 8, ZORVANE_PARITY_NONE, 3, ZORVANE_FLOW_NONE},
      {9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, 3},
      {0, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE},
  };
  // Each row breaks one field: data bits 9 and 4, parity 5, stop bits 3, flow control 3, baud rate
  // 0. The path is missing too, so looking at the device first would give "not found" instead.
  for (const zorvane_format& format : outOfRange) {
    char message[256];
    EXPECT_EQ(zorvane_explain_open_failure(missing.c_str(), &format, message, sizeof message),
              ZORVANE_E_INVALID_ARGUMENT);
    EXPECT_THAT(message, HasSubstr("the line format's"));
  }
}

}  // namespace
}  // namespace ztest
