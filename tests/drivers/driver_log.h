// What the test drivers tell the tests: one line per event appended to the
// file named by CVTEST_DRIVER_LOG ("load INSTR32 <pid>", "new <name>",
// "delete <name>", "probe <name>", ...). Appends are whole lines with
// O_APPEND, so lines of several processes never interleave.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace cvtestdrv {

inline void logLine(const std::string& text) {
  const char* path = std::getenv("CVTEST_DRIVER_LOG");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // snprintf rather than std::to_string, whose unique symbols would keep the
  // driver from ever being unloaded.
  char pid[24];
  std::snprintf(pid, sizeof pid, " %d\n", static_cast<int>(getpid()));
  std::string line = text + pid;
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

}  // namespace cvtestdrv
