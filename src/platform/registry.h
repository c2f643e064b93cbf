// The registry hive behind HKEY_LOCAL_MACHINE: internals shared with tests and tools.
//
// Storage: one .reg text file (cvplat::registryPath()). Every write takes an
// exclusive flock on "<hive>.lock", re-reads the file if it changed, writes a
// temporary file in the same directory, fsyncs it and renames it over the
// hive, so a reader in any process sees either the old or the new file whole.
// A writer that dies leaves the old hive and perhaps a stray "<hive>.XXXXXX"
// temporary file; the kernel drops its lock.
//
// Each process keeps the parsed hive per path, keyed on the file's (device,
// inode, size, mtime); every call stats the file and parses it again only when
// that changed. The cache holds the parsed file open, so its inode cannot be
// recycled for a later version while the cache still names it.
#pragma once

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

}  // namespace cvplat
