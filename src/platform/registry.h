// The registry hive behind HKEY_LOCAL_MACHINE: internals shared with tests and tools.
//
// Storage: one .reg text file (cvplat::registryPath()). Every write takes an
// exclusive flock on "<hive>.writelock", re-reads the file if it changed,
// writes a new temporary file in the same directory, fsyncs it and renames it
// over the hive, so a reader in any process sees either the old or the new
// file whole; readers never lock. Only the hive's writers may open the lock
// file (its mode and owner follow the hive's), so nobody else can hold up a
// write. A writer that dies leaves the old hive and perhaps a stray
// "<hive>.XXXXXX" temporary file; the kernel drops its lock. A hive path that
// is a symbolic link is written where it points only when the link belongs to
// the writer or sits in a directory nobody else may write (ERROR_ACCESS_DENIED
// otherwise); reads follow links as the kernel does.
//
// Each process keeps the parsed hive per path, keyed on the file's (device,
// inode, size, mtime); every call stats the file and parses it again only when
// that changed. The cache holds the parsed file open, so its inode cannot be
// recycled for a later version while the cache still names it.
//
// Choices where Windows leaves room or the text file sets limits:
// - Names fold ASCII letters only; other bytes (UTF-8) must match exactly.
// - A key name over 255 characters, a value name over 16383, a path deeper
//   than 512 levels, or a name holding CR or LF (the file cannot carry it):
//   ERROR_INVALID_PARAMETER. A leading backslash or an empty name between
//   backslashes: ERROR_BAD_PATHNAME.
// - ERROR_MORE_DATA from RegEnumKeyExA / RegEnumValueA leaves the size needed
//   (with the NUL) in the name length, and RegEnumValueA also the data size.
// - Handle rights as on Windows: reading values and key information needs
//   KEY_QUERY_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS, setting and
//   deleting values KEY_SET_VALUE, creating a subkey KEY_CREATE_SUB_KEY on the
//   parent. Asking for any write right fails with ERROR_ACCESS_DENIED when the
//   process cannot replace the hive file (regCheckWritable).
// - A handle whose key was deleted answers ERROR_KEY_DELETED; a malformed
//   hive file makes every call ERROR_BADDB and is never overwritten; a
//   malformed import is ERROR_INVALID_DATA and changes nothing.
// - Text values: REG_SZ is kept as the caller's bytes and written quoted;
//   REG_EXPAND_SZ, REG_MULTI_SZ (and REG_SZ that holds a line break, a NUL
//   inside or no final NUL) go to the file as UTF-16LE hex, so bytes that are
//   not UTF-8 come back as the UTF-8 of their Latin-1 reading.
#pragma once

#include <memory>
#include <string>

#include "win32.h"

namespace cvplat {

// Why the hive at `path` cannot be used ("line 12: bad hex byte"), or empty.
std::string regHiveProblem(const std::string& path);

// ERROR_SUCCESS when this process may replace the hive file: it can create a
// file in the hive's directory (the nearest existing ancestor when that is
// missing) and, when the hive exists, open it for writing. Tried for real, so
// it also holds for root, read-only mounts and immutable files.
LSTATUS regCheckWritable(const std::string& hivePath);

// One read-decide-write step on the hive at `hivePath`, for a tool whose
// writes depend on what it reads (visaconf picking a free key). From
// construction to commit() or destruction the hive's lock is held, so every
// other writer, in any process or thread, waits; this thread's registry calls
// on that hive see a private copy, which its writes change; commit() replaces
// the file once with the result. Destroyed without commit(), nothing is
// written. One open transaction per thread. If the process dies, the kernel
// drops the lock and the hive stays as it was.
class RegTransaction {
 public:
  explicit RegTransaction(const std::string& hivePath);
  ~RegTransaction();
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;

  // ERROR_SUCCESS once the lock is held; else why not (ERROR_ACCESS_DENIED
  // when this process may not write the hive), with problem() saying more
  // when there is more to say (a link not followed, the lock file's state).
  LSTATUS status() const;
  const std::string& problem() const;
  // Writes what this thread changed, if anything, and ends the transaction.
  LSTATUS commit();

  struct State;  // defined by the registry

 private:
  void end();
  std::unique_ptr<State> state_;
};

}  // namespace cvplat
