/*
 * Reads /proc/TID/stat for a task's state letter and start time, and from them decides whether a
 * task recorded earlier has ended. readTaskStat sorts failures into Missing and Unknown; taskEnded
 * confirms Missing through kill and treats Unknown as alive.
 */
#include "task_stat.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvplat {

TaskLookup readTaskStat(pid_t tid, char* state, uint64_t* startTicks) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // ENOENT means /proc has no entry for the id; other errors, such as EACCES, decide nothing.
  if (fd < 0) return errno == ENOENT ? TaskLookup::Missing : TaskLookup::Unknown;
  char text[1024];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  // Zero bytes, or ESRCH, means the task went away after the open.
  if (n <= 0) return n == 0 || errno == ESRCH ? TaskLookup::Missing : TaskLookup::Unknown;
  text[n] = 0;
  // "tid (command) S ppid ...": the command may itself hold ')'. p walks the
  // spaces: the one after ')' starts field 3 (the state), so the start time,
  // field 22, follows the 20th.
  const char* p = strrchr(text, ')');
  if (!p || p[1] != ' ') return TaskLookup::Unknown;
  *state = p[2];
  p += 1;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return TaskLookup::Unknown;
  }
  char* end;
  *startTicks = strtoull(p + 1, &end, 10);
  // When strtoull parses no digits, end stays at p + 1 and the line counts as malformed.
  return end != p + 1 ? TaskLookup::Found : TaskLookup::Unknown;
}

bool taskEnded(pid_t tid, uint64_t startTicks) {
  if (tid <= 0) return true;
  char state;
  uint64_t started;
  switch (readTaskStat(tid, &state, &started)) {
    case TaskLookup::Missing:
      // Ended only when kill confirms ESRCH; an entry hidden from us while kill still reaches the
      // task counts as alive.
      return kill(tid, 0) != 0 && errno == ESRCH;
    case TaskLookup::Unknown:
      return false;
    case TaskLookup::Found:
      return state == 'Z' || state == 'X' || (startTicks != 0 && started != startTicks);
  }
  return false;
}

}  // namespace cvplat
