/*
 * Finds out why a port did not open by trying it again and turning the first step that fails into
 * a message with advice. A network name goes to the network probe; other names pass through stat,
 * a file type check, open, a terminal check and flock, in that order. A refused open leads to
 * advice built from the node's mode, owner and group. A busy port leads to a search of /proc for
 * its holder, first by lock, then by open descriptors. When the steps succeed, the line format is
 * what is left to blame.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "network_probe.h"
#include "port_diagnosis.h"

namespace zorvane::tool {

namespace {

// Owns one descriptor and closes it at the end of the scope, so each return path of the probe
// gives up the port and a lock taken on it. A negative value from a failed open is kept but not
// closed. Copying is barred because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Works from the top permission bit down: bits 8 to 0 give r, w, x three times over, so a
// character device with mode 0660 reads crw-rw----.
std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
  static constexpr char kLetters[] = "rwx";
  for (int bit = 8; bit >= 0; --bit) {
    text.push_back((mode & (1u << bit)) != 0 ? kLetters[(8 - bit) % 3] : '-');
  }
  return text;
}

std::string GroupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid); entry != nullptr) return entry->gr_name;
  return std::to_string(gid);
}

std::string UserName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr) return entry->pw_name;
  return std::to_string(uid);
}

bool ProcessHasGroup(gid_t gid) {
  // The effective group is tested by itself because getgroups may leave it out.
  if (::getegid() == gid) return true;
  // A call with size 0 only returns the count, which sizes the buffer for the second call; a
  // failure's -1 becomes an empty buffer.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

// Whether the user database lists this user in the group: it does right
// after `usermod -aG`, before the user logs in again.
bool UserListedInGroup(gid_t gid) {
  const passwd* user = ::getpwuid(::getuid());
  if (user == nullptr) return false;
  if (user->pw_gid == gid) return true;
  const std::string name = user->pw_name;
  const group* entry = ::getgrgid(gid);
  if (entry == nullptr) return false;
  for (char** member = entry->gr_mem; *member != nullptr; ++member) {
    if (name == *member) return true;
  }
  return false;
}

std::string PermissionAdvice(const std::string& path, const struct stat& info) {
  const std::string group = GroupName(info.st_gid);
  const std::string where = path + " is " + ModeText(info.st_mode) + ", owner " +
                            UserName(info.st_uid) + ", group " + group;
  // Joining the group helps only if its bits grant both reading and writing: 0660 with group
  // dialout gets that advice, 0640 gets the udev rule. Group 0 gets the udev rule whatever its
  // bits.
  if ((info.st_mode & S_IRGRP) != 0 && (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0) {
    if (!ProcessHasGroup(info.st_gid) && UserListedInGroup(info.st_gid)) {
      return "permission denied (" + where + ").\nYou are in group " + group +
             ", but this login does not have it yet: log out and in again (or start a shell "
             "with it: newgrp " + group + ").";
    }
    return "permission denied (" + where + ").\nJoin the group " + group +
           ": sudo usermod -aG " + group + " $USER, then log out and in again.";
  }
  return "permission denied (" + where + ").\nNo group may open it: run as root, or give the "
         "device a group with a udev rule (GROUP=\"dialout\", MODE=\"0660\").";
}

std::string ReadFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A process that has just ended has no comm file left to read; the name is then empty and the pid
// alone identifies it.
std::string ProcessName(const std::string& pid) {
  return ReadFirstLine("/proc/" + pid + "/comm") + " (pid " + pid + ")";
}

// The processes holding a flock on the device node, from /proc/locks, which
// every user may read. Lines look like
//   1: FLOCK  ADVISORY  WRITE 630 00:1b:3 0 EOF
// with the node's device as hex major:minor and its inode; "->" marks a
// waiter, not a holder.
std::vector<std::string> LockHolders(const struct stat& node) {
  std::vector<std::string> holders;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file;
    // A waiter's line has "->" where the kind stands, so this test drops it along with the other
    // kinds of lock.
    if (!(fields >> id >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The device numbers are hex but the inode is decimal: 00:1b:3 gives major 0, minor 27, inode
    // 3.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // A flock belongs to the node's inode, so the match needs st_dev, the filesystem that holds
    // the node, and not st_rdev, the terminal behind it.
    if (major != ::major(node.st_dev) || minor != ::minor(node.st_dev) ||
        inode != static_cast<unsigned long long>(node.st_ino) || pid == std::to_string(::getpid())) {
      continue;
    }
    // A process may hold more than one lock entry on the node: name it once.
    std::string holder = ProcessName(pid);
    if (std::find(holders.begin(), holders.end(), holder) == holders.end()) {
      holders.push_back(std::move(holder));
    }
  }
  return holders;
}

// The processes other than this one that have the character device `device`
// open; `hidden` tells whether some could not be looked at.
std::vector<std::string> OpenedBy(dev_t device, bool& hidden) {
  namespace fs = std::filesystem;
  std::vector<std::string> holders;
  hidden = false;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (fs::directory_iterator proc("/proc", error), end; !error && proc != end;
       proc.increment(error)) {
    const std::string pid = proc->path().filename().string();
    const bool isPid = !pid.empty() && std::all_of(pid.begin(), pid.end(), [](unsigned char c) {
      return std::isdigit(c) != 0;
    });
    // This process is skipped because the probe may still have the device open itself while it
    // asks.
    if (!isPid || pid == self) continue;
    std::error_code fdError;
    fs::directory_iterator fds(proc->path() / "fd", fdError);
    if (fdError) {
      // A process that ended since the listing fails here too, but with a different error; only a
      // refusal sets `hidden`, which makes the message less certain.
      hidden = hidden || fdError == std::errc::permission_denied;
      continue;
    }
    for (fs::directory_iterator fdEnd; !fdError && fds != fdEnd; fds.increment(fdError)) {
      struct stat info {};
      // stat follows the /proc link to the open file, and comparing st_rdev also finds the device
      // when it was opened through another node. One match is enough to name the process.
      if (::stat(fds->path().c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
          info.st_rdev == device) {
        holders.push_back(ProcessName(pid));
        break;
      }
    }
  }
  return holders;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// The library holds its port with a flock, as may other programs: the lock's
// holder is the one to name. Without a lock (a program that only set the
// tty exclusive), every process that has the device open is a candidate.
std::string BusyAdvice(const struct stat& info) {
  static const std::string kClose = ".\nClose that program and try again.";
  if (const auto holders = LockHolders(info); !holders.empty()) {
    return "busy: " + JoinNames(holders) + (holders.size() == 1 ? " holds it" : " hold it") +
           kClose;
  }
  bool hidden = false;
  if (const auto users = OpenedBy(info.st_rdev, hidden); !users.empty()) {
    return "busy: another program holds it; open in " + JoinNames(users) +
           (hidden ? " (and maybe in processes this user cannot see)" : "") + kClose;
  }
  return std::string("busy: another program holds it") +
         (hidden ? " (this user cannot see which; as root, this message names it)" : "") + kClose;
}

std::string FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a device";
}

}  // namespace

std::string ExplainOpenFailure(const std::string& port, const LineFormat& format) {
  if (IsNetworkPortName(port)) return ExplainNetworkOpenFailure(port, format);
  static const std::string kSeeList = "\nSee this machine's serial ports with: zorvane list";
  struct stat info {};
  if (::stat(port.c_str(), &info) != 0) {
    // Saved at once, since the lstat below may overwrite errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      struct stat link {};
      // stat follows links and lstat does not, so a path that fails the first but is a link to the
      // second leads nowhere.
      if (::lstat(port.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return "no such device: the link points to nothing (the device was unplugged?)." +
               kSeeList;
      }
      return "no such device." + kSeeList;
    }
    if (error == EACCES) return "permission denied on a directory in its path.";
    return std::strerror(error);
  }
  // Checked before the open, so that a pipe or regular file is named without being opened.
  if (!S_ISCHR(info.st_mode)) {
    return "not a serial device: it is " + FileKind(info.st_mode) + "." + kSeeList;
  }

  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming this process's controlling terminal.
  const Descriptor fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    const int error = errno;
    switch (error) {
      case EACCES:
      case EPERM:
        return PermissionAdvice(port, info);
      case EBUSY:
        return BusyAdvice(info);
      case ENXIO:
      case ENODEV:
      case EIO:
        return "no hardware answers at this port: the system knows the port, but no device "
               "is behind it (not fitted, or unplugged)." + kSeeList;
      default:
        return std::strerror(error);
    }
  }
  if (::isatty(fd.Get()) != 1) {
    return "not a serial device: it is a character device, but not a terminal." + kSeeList;
  }
  // LOCK_NB makes a lock held elsewhere fail with EWOULDBLOCK instead of waiting. A lock gained
  // here goes again when `fd` closes on return.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return BusyAdvice(info);
  }
  // The format is blamed by elimination, not by a test of its own: the probe never applies it.
  if (format.stopBits == 1) {
    return "the device refused 1.5 stop bits, which Linux does not have; use --stop 1 or "
           "--stop 2.";
  }
  return "the device refused the line format " + Describe(format) +
         ".\nTry another --baud, --data, --parity or --stop.";
}

// An empty result means either that access is granted or that the path cannot be examined, so it
// does not prove that the port will open. access() tests the real user and group ids and opens
// nothing.
std::string ExplainNoAccess(const std::string& path) {
  if (::access(path.c_str(), R_OK | W_OK) == 0) return "";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  return PermissionAdvice(path, info);
}

}  // namespace zorvane::tool
