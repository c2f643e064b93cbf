/*
 * Finds the product and driver install directories, reading each from the registry once and
 * keeping the answer in a fixed buffer until resetInstallPathsForTesting clears its flag. A failed
 * read gives "." for the base directory and this module's own directory for the framework path.
 */
#include "config/InstallPaths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/OrsaRegistry.h"
#include "platform/win32.h"

namespace cvconfig {

namespace {

char baseDir[1024];
bool baseDirComputed = false;
char frameworkDir[1024];
bool frameworkDirComputed = false;

// The value as stored whatever its type; false when the key or value is missing.
bool readPathValue(const char* keyPath, const char* valueName, char* buffer, DWORD size) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  // One byte is held back so that the terminator always fits, whatever length the registry
  // returns.
  DWORD len = size - 1;
  DWORD type = 0;
  bool ok = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &len) ==
            ERROR_SUCCESS;
  RegCloseKey(key);
  if (!ok) return false;
  buffer[len < size ? len : size - 1] = 0;
  return true;
}

// The directory of the module that holds this code, with a trailing '/'.
std::string libraryDir() {
  Dl_info info{};
  // The address of this function finds the module that contains it; if the lookup fails, the
  // result is "/".
  if (!dladdr(reinterpret_cast<void*>(&libraryDir), &info) || !info.dli_fname) return "/";
  std::string path = info.dli_fname;
  if (path.empty() || path[0] != '/') {
    // A relative name: resolve it now rather than leave the current directory in the result.
    char resolved[PATH_MAX];
    if (path.find('/') != std::string::npos && realpath(path.c_str(), resolved)) {
      path = resolved;
    } else {
      // A name with no '/', or one that realpath cannot resolve, falls back to the running
      // executable's path; readlink adds no terminator, so n bounds the copy.
      ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
      path = n > 0 ? std::string(resolved, n) : "/";
    }
  }
  // "/opt/x/libdrv.so" gives "/opt/x/".
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

const char* orsaBaseDir() {
  if (baseDirComputed) return baseDir;
  if (!readPathValue("SOFTWARE\\Corvane\\Orsa Suite\\CurrentVersion", "BaseDir", baseDir, sizeof baseDir))
    std::snprintf(baseDir, sizeof baseDir, ".");
  baseDirComputed = true;
  return baseDir;
}

const char* visaFrameworkDir() {
  if (frameworkDirComputed) return frameworkDir;
  char stored[1024];
  std::string dir;
  if (readPathValue("SOFTWARE\\VXIPNP_Alliance\\VXIPNP\\CurrentVersion", "FrameworkPath", stored,
                    sizeof stored) &&
      stored[0]) {
    dir = stored;
    for (char& c : dir)
      if (c == '\\') c = '/';
    // A relative value is prefixed, so "vxipnp\linux" becomes the library directory followed by
    // "vxipnp/linux/".
    if (dir[0] != '/') dir = libraryDir() + dir;
    if (dir.back() != '/') dir += '/';
  } else {
    dir = libraryDir();
  }
  // snprintf truncates a path longer than 1023 characters.
  std::snprintf(frameworkDir, sizeof frameworkDir, "%s", dir.c_str());
  frameworkDirComputed = true;
  return frameworkDir;
}

const char* orsaRegPath() { return kProductRoot; }

void resetInstallPathsForTesting() {
  baseDirComputed = false;
  frameworkDirComputed = false;
}

}  // namespace cvconfig
