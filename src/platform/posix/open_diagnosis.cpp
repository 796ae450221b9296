// SPDX-License-Identifier: MIT
#include "platform/posix/open_diagnosis.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "network/network_address.h"
#include "network/network_probe.h"
#include "platform/line_format_text.h"
#include "platform/posix/error_text.h"
#include "platform/posix/network_probe_socket.h"
#include "platform/posix/posix_fd.h"

namespace zorvane::platform::posix {
namespace {

OpenFailure Failure(OpenFailureKind kind, std::string message) { return OpenFailure{kind, std::move(message)}; }

std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
  static constexpr char kLetters[] = "rwx";
  for (int bit = 8; bit >= 0; --bit) {
    text.push_back((mode & (1u << bit)) != 0 ? kLetters[(8 - bit) % 3] : '-');
  }
  return text;
}

// The user database's entries, through the calls that are safe on any
// thread, with a buffer grown until the entry fits.
template <typename Entry, typename Key, typename Call>
bool FindEntry(Key key, Call call, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int error = call(key, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

struct GroupEntry {
  group entry{};
  std::vector<char> buffer;
  bool found = false;
  explicit GroupEntry(gid_t gid) { found = FindEntry(gid, ::getgrgid_r, entry, buffer); }
  GroupEntry(const GroupEntry&) = delete;  // the entry points into the buffer
  GroupEntry& operator=(const GroupEntry&) = delete;
};

struct UserEntry {
  passwd entry{};
  std::vector<char> buffer;
  bool found = false;
  explicit UserEntry(uid_t uid) { found = FindEntry(uid, ::getpwuid_r, entry, buffer); }
  UserEntry(const UserEntry&) = delete;  // the entry points into the buffer
  UserEntry& operator=(const UserEntry&) = delete;
};

std::string GroupName(gid_t gid) {
  const GroupEntry group(gid);
  return group.found ? group.entry.gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid) {
  const UserEntry user(uid);
  return user.found ? user.entry.pw_name : std::to_string(uid);
}

bool ProcessHasGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

// Whether the user database lists this user in the group: it does right
// after `usermod -aG`, before the user logs in again.
bool UserListedInGroup(gid_t gid) {
  const UserEntry user(::getuid());
  if (!user.found) return false;
  if (user.entry.pw_gid == gid) return true;
  const GroupEntry group(gid);
  if (!group.found) return false;
  const std::string name = user.entry.pw_name;
  for (char** member = group.entry.gr_mem; *member != nullptr; ++member) {
    if (name == *member) return true;
  }
  return false;
}

std::string PermissionAdvice(const std::string& path, const struct stat& info) {
  const std::string group = GroupName(info.st_gid);
  const std::string where =
      path + " is " + ModeText(info.st_mode) + ", owner " + UserName(info.st_uid) + ", group " + group;
  if ((info.st_mode & S_IRGRP) != 0 && (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0) {
    if (!ProcessHasGroup(info.st_gid) && UserListedInGroup(info.st_gid)) {
      return "permission denied (" + where + ").\nYou are in group " + group +
             ", but this login does not have it yet: log out and in again (or start a shell with it: newgrp " +
             group + ").";
    }
    return "permission denied (" + where + ").\nJoin the group " + group + ": sudo usermod -aG " + group +
           " $USER, then log out and in again.";
  }
  return "permission denied (" + where +
         ").\nNo group may open it: run as root, or give the device a group with a udev rule (GROUP=\"dialout\", "
         "MODE=\"0660\").";
}

std::string ReadFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string ProcessName(const std::string& pid) { return ReadFirstLine("/proc/" + pid + "/comm"); }

struct Holder {
  std::string pid;
  std::string name;
  bool operator==(const Holder&) const = default;
};

// The processes holding a flock on the device node, from /proc/locks, which
// every user may read. Lines look like
//   1: FLOCK  ADVISORY  WRITE 630 00:1b:3 0 EOF
// with the node's device as hex major:minor and its inode; "->" marks a
// waiter, not a holder.
std::vector<Holder> LockHolders(const struct stat& node) {
  std::vector<Holder> holders;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file;
    if (!(fields >> id >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(node.st_dev) || minor != ::minor(node.st_dev) ||
        inode != static_cast<unsigned long long>(node.st_ino)) {
      continue;
    }
    // A process may hold more than one lock entry on the node: named once.
    Holder holder{pid, ProcessName(pid)};
    if (std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(std::move(holder));
  }
  return holders;
}

// The processes other than this one (whose diagnosis has the device open
// itself) that have the character device `device` open; `hidden` tells
// whether some could not be looked at.
std::vector<Holder> OpenedBy(dev_t device, bool& hidden) {
  namespace fs = std::filesystem;
  std::vector<Holder> holders;
  hidden = false;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (fs::directory_iterator proc("/proc", error), end; !error && proc != end; proc.increment(error)) {
    const std::string pid = proc->path().filename().string();
    const bool isPid =
        !pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!isPid || pid == self) continue;
    std::error_code fdError;
    fs::directory_iterator fds(proc->path() / "fd", fdError);
    if (fdError) {
      hidden = hidden || fdError == std::errc::permission_denied;
      continue;
    }
    for (fs::directory_iterator fdEnd; !fdError && fds != fdEnd; fds.increment(fdError)) {
      struct stat info {};
      if (::stat(fds->path().c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device) {
        holders.push_back({pid, ProcessName(pid)});
        break;
      }
    }
  }
  return holders;
}

std::string JoinNames(const std::vector<Holder>& holders) {
  std::string joined;
  for (const Holder& holder : holders) {
    joined += (joined.empty() ? "" : ", ") + holder.name + " (pid " + holder.pid + ")";
  }
  return joined;
}

// The library holds its ports with a flock, as may other programs: the
// lock's holder is the one to name, this process too (a port of its own
// still open). Without a lock (a program that only set the tty exclusive),
// every other process that has the device open is a candidate.
OpenFailure BusyAdvice(const struct stat& info) {
  static const std::string kClose = ".\nClose that program and try again.";
  const auto holders = LockHolders(info);
  const std::string self = std::to_string(::getpid());
  if (holders.size() == 1 && holders.front().pid == self) {
    return Failure(OpenFailureKind::kBusy, "busy: this process, " + JoinNames(holders) +
                                               ", holds it already.\nClose the port where it is open first.");
  }
  if (!holders.empty()) {
    return Failure(OpenFailureKind::kBusy, "busy: " + JoinNames(holders) +
                                               (holders.size() == 1 ? " holds it" : " hold it") + kClose);
  }
  bool hidden = false;
  if (const auto users = OpenedBy(info.st_rdev, hidden); !users.empty()) {
    return Failure(OpenFailureKind::kBusy, "busy: another program holds it; open in " + JoinNames(users) +
                                               (hidden ? " (and maybe in processes this user cannot see)" : "") +
                                               kClose);
  }
  return Failure(OpenFailureKind::kBusy,
                 std::string("busy: another program holds it") +
                     (hidden ? " (this user cannot see which; as root, this message names it)" : "") + kClose);
}

std::string FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a device";
}

OpenFailure ExplainDevice(const std::string& path, const CommState& asked) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return Failure(OpenFailureKind::kNotFound,
                       "no such device: the link points to nothing (the device was unplugged?).");
      }
      return Failure(OpenFailureKind::kNotFound, "no such device.");
    }
    if (error == EACCES) return Failure(OpenFailureKind::kPermission, "permission denied on a directory in its path.");
    return Failure(OpenFailureKind::kOther, ErrorText(error));
  }
  if (!S_ISCHR(info.st_mode)) {
    return Failure(OpenFailureKind::kNotFound, "not a serial device: it is " + FileKind(info.st_mode) + ".");
  }

  // As the open does, so that the same refusal shows; the descriptor never
  // becomes this process's controlling terminal.
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    const int error = errno;
    switch (error) {
      case EACCES:
      case EPERM:
        return Failure(OpenFailureKind::kPermission, PermissionAdvice(path, info));
      case EBUSY:
        return BusyAdvice(info);
      case ENXIO:
      case ENODEV:
      case EIO:
        return Failure(OpenFailureKind::kNotFound,
                       "no hardware answers at this port: the system knows the port, but no device is behind it "
                       "(not fitted, or unplugged).");
      default:
        return Failure(OpenFailureKind::kOther, ErrorText(error));
    }
  }
  if (::isatty(fd.Get()) != 1) {
    return Failure(OpenFailureKind::kNotFound, "not a serial device: it is a character device, but not a terminal.");
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return BusyAdvice(info);
  if (asked.stopBits == 1) {
    return Failure(OpenFailureKind::kSettingRefused,
                   "the device refused 1.5 stop bits, which Linux does not have; use 1 or 2 stop bits.");
  }
  return Failure(OpenFailureKind::kSettingRefused,
                 "the device refused the line format " + DescribeLineFormat(asked) + ".");
}

}  // namespace

OpenFailure ExplainOpenFailure(const char* name, const CommState& asked) {
  if (name == nullptr) return {};
  if (network::IsNetworkPortName(name)) {
    PosixProbeSocket socket;
    return network::ExplainNetworkOpenFailure(name, asked, socket);
  }
  return ExplainDevice(name, asked);
}

}  // namespace zorvane::platform::posix
