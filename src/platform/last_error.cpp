/*
 * Keeps a per-thread last-error code behind GetLastError and SetLastError, and translates errno
 * values into those codes. setLastErrorFromErrno combines the two steps: it stores the translated
 * code and returns it. Because the code is thread_local, each thread reads only its own failures,
 * and a new thread starts at ERROR_SUCCESS.
 */
#include <cerrno>

#include "win32.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }

namespace cvplat {

DWORD winErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EIO: return ERROR_WRITE_FAULT;
    case ETIMEDOUT:
    // A would-block result is reported like an expired wait, the same as ETIMEDOUT.
    case EAGAIN: return ERROR_TIMEOUT;
    case EPIPE:
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    // A refused connection gets the same code as a missing file, ERROR_FILE_NOT_FOUND.
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    // Any errno not listed above, including negative or unknown values, ends up here.
    default: return ERROR_INVALID_FUNCTION;
  }
}

DWORD setLastErrorFromErrno(int err) {
  DWORD code = winErrorFromErrno(err);
  SetLastError(code);
  return code;
}

}  // namespace cvplat
