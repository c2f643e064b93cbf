// Version, clocks, process and thread identity, process handles.
//
// A process handle names a process by pid and start time, so a recycled pid
// never passes for the process that was opened. It owns a pidfd when the
// kernel has them; closing the handle closes it. Nothing here is shared
// between processes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "handle_table.h"

namespace cvplat {
namespace {

int64_t clockNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool validPid(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT_MAX); }

struct ProcStat {
  char state = 0;
  uint64_t startTime = 0;  // clock ticks after boot
};

// State and start time from /proc/<pid>/stat; false when the process is gone.
bool readProcStat(uint32_t pid, ProcStat* out) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = 0;
  // The command name is in parentheses and may hold anything, ')' included.
  char* p = strrchr(buffer, ')');
  if (!p || p[1] != ' ') return false;
  p += 2;
  out->state = *p;
  // Field 22 is the start time; the state is field 3.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  out->startTime = strtoull(p, nullptr, 10);
  return true;
}

bool statAlive(const ProcStat& st) { return st.state != 'Z' && st.state != 'X'; }

int pidfdOpen(uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

class ProcessHandle final : public HandleObject {
 public:
  ProcessHandle(uint32_t pid, uint64_t startTime, int pidfd)
      : HandleObject(Kind::Process), pid_(pid), startTime_(startTime), pidfd_(pidfd) {}
  ~ProcessHandle() override {
    if (pidfd_ >= 0) close(pidfd_);
  }

  // True once the opened process has exited (a zombie has) or its pid names
  // another process.
  bool ended() {
    if (ended_.load(std::memory_order_acquire)) return true;
    ProcStat st;
    bool gone = !readProcStat(pid_, &st) || st.startTime != startTime_ || !statAlive(st);
    if (gone) ended_.store(true, std::memory_order_release);
    return gone;
  }

  DWORD exitCode() {
    if (!ended()) return STILL_ACTIVE;
    int64_t known = exitCode_.load(std::memory_order_acquire);
    if (known >= 0) return static_cast<DWORD>(known);
    // Our own unreaped child tells its status without being reaped (WNOWAIT),
    // so the code that owns the child still gets to wait for it.
    ProcStat st;
    if (readProcStat(pid_, &st) && st.startTime == startTime_ && st.state == 'Z') {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == static_cast<pid_t>(pid_)) {
        int64_t code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        exitCode_.store(code, std::memory_order_release);
        return static_cast<DWORD>(code);
      }
    }
    return 0;
  }

  DWORD wait(int64_t deadlineNs) override {
    int64_t pauseNs = 1000000;
    for (;;) {
      if (ended()) return WAIT_OBJECT_0;
      int64_t now = clockNs(CLOCK_MONOTONIC);
      if (deadlineNs >= 0 && now >= deadlineNs) return WAIT_TIMEOUT;
      int64_t slice = deadlineNs < 0 ? INT_MAX : (deadlineNs - now + 999999) / 1000000;
      if (pidfd_ >= 0) {
        // Readable once the process has exited.
        pollfd p{pidfd_, POLLIN, 0};
        int ms = slice > INT_MAX ? INT_MAX : static_cast<int>(slice);
        if (poll(&p, 1, ms) < 0 && errno != EINTR) {
          setLastErrorFromErrno(errno);
          return WAIT_FAILED;
        }
        continue;
      }
      int64_t pause = pauseNs;
      if (deadlineNs >= 0 && deadlineNs - now < pause) pause = deadlineNs - now;
      timespec ts{static_cast<time_t>(pause / 1000000000), static_cast<long>(pause % 1000000000)};
      nanosleep(&ts, nullptr);
      if (pauseNs < 50000000) pauseNs *= 2;
    }
  }

 private:
  const uint32_t pid_;
  const uint64_t startTime_;
  const int pidfd_;
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> exitCode_{-1};
};

}  // namespace

bool processAlive(uint32_t pid) {
  // kill(0) and kill(-1) would address groups; they name no single process.
  if (!validPid(pid)) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  ProcStat st;
  return readProcStat(pid, &st) && statAlive(st);
}

std::string executableName() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = 0;
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void setCurrentThreadName(const char* name) {
  if (!name) return;
  char cut[16];
  strncpy(cut, name, 15);
  cut[15] = 0;
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace cvplat

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 1;
  info->dwBuildNumber = 7601;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  strcpy(info->szCSDVersion, "Service Pack 1");
  return TRUE;
}

ULONGLONG GetTickCount64() {
  return static_cast<ULONGLONG>(cvplat::clockNs(CLOCK_MONOTONIC) / 1000000);
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  count->QuadPart = cvplat::clockNs(CLOCK_MONOTONIC);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = 1000000000;
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (!time) return;
  // 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
  constexpr int64_t kEpochDelta100ns = 11644473600LL * 10000000;
  uint64_t value = static_cast<uint64_t>(cvplat::clockNs(CLOCK_REALTIME) / 100 + kEpochDelta100ns);
  time->dwLowDateTime = static_cast<DWORD>(value);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
  (void)access;
  (void)inherit;
  cvplat::ProcStat st;
  if (!cvplat::validPid(processId) || !cvplat::readProcStat(processId, &st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int pidfd = cvplat::pidfdOpen(processId);
  // The pid may have been recycled between the two reads; the pidfd must
  // name the process whose start time is kept.
  cvplat::ProcStat again;
  if (!cvplat::readProcStat(processId, &again) || again.startTime != st.startTime) {
    if (pidfd >= 0) close(pidfd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return cvplat::registerHandle(new cvplat::ProcessHandle(processId, st.startTime, pidfd));
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto* handle = static_cast<cvplat::ProcessHandle*>(
      cvplat::lookupHandle(process, cvplat::HandleObject::Kind::Process));
  if (!handle) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exitCode = handle->exitCode();
  return TRUE;
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uid_t uid = getuid();
  std::string name;
  std::vector<char> scratch(1024);
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, scratch.data(), scratch.size(), &found);
    if (rc == ERANGE && scratch.size() < (1u << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    // A uid without a passwd entry (containers) is named by its number.
    name = found ? found->pw_name : std::to_string(uid);
    break;
  }
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, name.c_str(), needed);
  *size = needed;
  return TRUE;
}
