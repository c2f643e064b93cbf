// The runtime directory (CVVISA_RUNTIME_DIR, default /run/cvvisa) and whom a
// client may trust in it.
//
// cvvisad owns the directory: it makes it (mode 0755) or accepts it only as a
// real directory of its own user that nobody else may write, and makes the
// pipe directory (mode 1777, sticky) inside it. Everything the daemon makes
// there is made relative to a descriptor of the checked directory, never
// through a path another user could redirect. The library never creates
// either directory; a client trusts a server in it only when the server runs
// as the directory's owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace cvplat {

// CVVISA_RUNTIME_DIR without trailing slashes, or /run/cvvisa. Read once per
// process; nothing is created. Any thread.
const std::string& runtimeDirectory();

// The name of the pipe directory inside the runtime directory.
inline constexpr const char* kPipeDirName = "pipe";

// The user a client may trust to serve in the runtime directory: its owner,
// when lstat shows a real directory that neither group nor others may write.
// False with ERROR_PATH_NOT_FOUND (missing) or ERROR_ACCESS_DENIED (not such a
// directory). Any thread.
bool runtimeDirectoryOwner(uint32_t* uid);

// ---- The daemon's side ---------------------------------------------------------

// Makes `path` (relative to `atFd`, or absolute with AT_FDCWD) as a directory
// of this process's user with `mode`, set with fchmod, or accepts an existing
// one when lstat shows a real directory of this user. An existing directory
// that group or others may write is refused unless `mode` itself grants that
// (the sticky pipe directory), in which case its mode is set to `mode`.
// Returns an O_DIRECTORY descriptor (close-on-exec, the caller's), or -1 with
// `*problem` saying why in words. No link is followed at the last component.
int openOwnDirectory(int atFd, const char* path, mode_t mode, std::string* problem);

// Opens (creating with mode 0600) the regular file `name` in `dirFd` without
// following a link, and accepts it only as a file of this user. Returns the
// descriptor or -1 with errno (ELOOP for a link, EPERM for someone else's).
int openOwnFile(int dirFd, const char* name);

// Binds the AF_UNIX socket `fd` to `name` inside `dirFd` and gives the socket
// file `mode` (not left to the umask). The name is reached through the
// directory descriptor, so the file is made in that directory whatever its
// path now leads to. False with errno; EADDRINUSE when the name is taken.
bool bindSocketInDirectory(int fd, int dirFd, const char* name, mode_t mode);

// Whether `name` in `dirFd` is still the entry described by (dev, ino),
// looked at without following a link.
bool isSameEntry(int dirFd, const char* name, dev_t dev, ino_t ino);

}  // namespace cvplat
