/*
 * Writes indented diagnostic lines to a C stream. The stream is either opened by file name, owned
 * and headed with the dump time, or borrowed without a header. processDump holds the single
 * process-wide device; openDumpFile replaces it and closeDumpFile frees it.
 */
#include "core/DumpDev.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

#include "os/Log.h"

namespace {
DumpDev* processDump = nullptr;
}  // namespace

DumpDev::DumpDev(const char* fileName) : owned_(true) {
  // Replaced, and readable by others while it is written.
  int fd = fileName ? open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  file_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!file_) {
    // If fdopen fails, the raw descriptor would otherwise leak.
    if (fd >= 0) close(fd);
    status_ = errLog(VI_ERROR_SYSTEM_ERROR, "Can't open dump file '%s' for writing",
                     fileName ? fileName : "");
    return;
  }
  char stamp[32];
  printf("Dump Time:  %s", logTimeStamp(stamp, sizeof stamp));
}

DumpDev::DumpDev(FILE* stream) : file_(stream) {}

DumpDev::~DumpDev() {
  if (file_ && owned_) fclose(file_);
}

void DumpDev::printf(const char* format, ...) {
  if (!file_) return;
  // A negative indent writes no blanks; 40 and above are capped with the marker.
  if (indent >= 40) {
    std::fprintf(file_, "%40s ###", "");
  } else if (indent > 0) {
    std::fprintf(file_, "%*s", static_cast<int>(indent), "");
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(file_, format, args);
  va_end(args);
  std::fputc('\n', file_);
}

ViStatus openDumpFile(const char* fileName) {
  // Any earlier dump is closed first, so at most one device is open.
  closeDumpFile();
  processDump = new DumpDev(fileName);
  if (processDump->status() < 0) {
    // The status is copied out before closeDumpFile deletes the device that holds it.
    ViStatus status = processDump->status();
    closeDumpFile();
    return errLog(status, "Can't open dumpfile '%s'", fileName ? fileName : "");
  }
  processDump->printf("ZAZ Data Structures Dump File");
  return VI_SUCCESS;
}

DumpDev* dumpFile() { return processDump; }

void closeDumpFile() {
  delete processDump;
  processDump = nullptr;
}
