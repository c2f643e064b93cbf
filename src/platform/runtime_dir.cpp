/*
 * Finds the runtime directory and decides whether a client may trust its owner. It also gives the
 * daemon helpers that create or accept directories, files and sockets only when they belong to the
 * daemon's effective user. openOwnDirectory returns a checked descriptor. openOwnFile,
 * bindSocketInDirectory and isSameEntry then work relative to that descriptor, so a later change
 * to the path cannot move their work elsewhere. Failures are reported through errno, a text
 * string, or SetLastError codes.
 */
#include "runtime_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32.h"

namespace cvplat {
namespace {

// Joins the failed step with the strerror text, giving for example "cannot open it: " followed by
// that text.
std::string describeErrno(const char* what, int err) {
  return std::string(what) + ": " + strerror(err);
}

}  // namespace

const std::string& runtimeDirectory() {
  // A function-local static is initialised once and thread-safely, so the environment is read only
  // on the first call.
  static const std::string dir = [] {
    const char* env = getenv("CVVISA_RUNTIME_DIR");
    std::string d = env && *env ? env : "/run/cvvisa";
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  }();
  return dir;
}

bool runtimeDirectoryOwner(uint32_t* uid) {
  struct stat st;
  // lstat sees a symbolic link as a link, so a link in the directory's place fails the directory
  // test below. Every lstat failure other than ENOENT becomes ERROR_ACCESS_DENIED.
  if (lstat(runtimeDirectory().c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return false;
  }
  // Whoever may write the directory could replace what the owner serves in it.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // uid may be null when the caller only wants the check.
  if (uid) *uid = static_cast<uint32_t>(st.st_uid);
  return true;
}

int openOwnDirectory(int atFd, const char* path, mode_t mode, std::string* problem) {
  // Made private first: nobody may use it before its mode is set.
  bool created = mkdirat(atFd, path, 0700) == 0;
  // EEXIST means some entry already has this name, of any type; the checks below examine it.
  if (!created && errno != EEXIST) {
    *problem = describeErrno("cannot create it", errno);
    return -1;
  }
  struct stat seen;
  // AT_SYMLINK_NOFOLLOW reports the link itself, so a link is refused instead of its target being
  // accepted.
  if (fstatat(atFd, path, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    *problem = describeErrno("cannot examine it", errno);
    return -1;
  }
  if (S_ISLNK(seen.st_mode)) {
    *problem = "it is a symbolic link";
    return -1;
  }
  if (!S_ISDIR(seen.st_mode)) {
    *problem = "it is not a directory";
    return -1;
  }
  // O_NOFOLLOW makes openat fail if the name became a link after the fstatat above.
  int fd = openat(atFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *problem = describeErrno("cannot open it", errno);
    return -1;
  }
  struct stat st;
  // Comparing the device and inode with the fstatat result catches an entry swapped between the
  // check and the open.
  if (fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    *problem = "it was replaced while it was checked";
    close(fd);
    return -1;
  }
  if (st.st_uid != geteuid()) {
    char text[128];
    snprintf(text, sizeof text, "it belongs to uid %u, not to uid %u, which runs this daemon",
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    *problem = text;
    close(fd);
    return -1;
  }
  bool sharedByDesign = (mode & (S_IWGRP | S_IWOTH)) != 0;
  // An existing directory keeps its mode unless the requested mode itself grants group or other
  // write. An existing 0700 asked for 0755 stays 0700. A newly created one becomes 0755. An
  // existing 0755 asked for 01777 becomes 01777.
  if (created || sharedByDesign) {
    // The permission bits, sticky bit included, are changed through the descriptor, and only when
    // they differ from mode.
    if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
      *problem = describeErrno("cannot set its mode", errno);
      close(fd);
      return -1;
    }
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char text[128];
    snprintf(text, sizeof text, "group or others may write it (mode %04o)",
             static_cast<unsigned>(st.st_mode & 07777));
    *problem = text;
    close(fd);
    return -1;
  }
  return fd;
}

int openOwnFile(int dirFd, const char* name) {
  // O_NOFOLLOW makes a link at name fail with ELOOP instead of opening or creating its target. The
  // 0600 mode applies only when the file is created.
  int fd = openat(dirFd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  // A non-regular entry or another user's file is refused, and errno is set to EPERM after close.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool bindSocketInDirectory(int fd, int dirFd, const char* name, mode_t mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The /proc/self/fd/N link resolves to the directory the descriptor was opened on, so bind
  // creates the socket there. A path too long for sun_path is refused rather than truncated.
  int n = snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirFd, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // chmod through an O_PATH descriptor of the entry: a path could be a link.
  int entry = openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (entry < 0) return false;
  struct stat st;
  // The entry must be a socket owned by this user before its mode is changed.
  bool ours = fstat(entry, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
  char entryPath[64];
  snprintf(entryPath, sizeof entryPath, "/proc/self/fd/%d", entry);
  // chmod on the /proc path of the O_PATH descriptor reaches exactly the entry checked above.
  bool ok = ours && chmod(entryPath, mode) == 0;
  // errno is saved before close can change it. A failed ownership check reports EPERM.
  int err = ours ? errno : EPERM;
  close(entry);
  errno = err;
  return ok;
}

// Returns false when the name is missing, cannot be examined, or now names another entry, a link
// included.
bool isSameEntry(int dirFd, const char* name, dev_t dev, ino_t ino) {
  struct stat st;
  return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
         st.st_ino == ino;
}

}  // namespace cvplat
