// Event log and debugger output.
//
// Events go to syslog under the source's name, or, when CVVISA_EVENTLOG names
// a file, one line each is appended there. Every event and every debug string
// is one write(), so lines from several threads and processes never
// interleave. Nothing is buffered: a crash loses nothing already reported.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handle_table.h"

namespace cvplat {
namespace {

class EventSource final : public HandleObject {
 public:
  explicit EventSource(std::string name)
      : HandleObject(Kind::EventSource), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The whole buffer, or false with errno. O_APPEND writes to a regular file
// are not split by the kernel, so a short count only follows an error.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool appendToFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

// Keeps one event on one line: a newline becomes the two characters \n, so a
// backslash has to be doubled to stay readable back.
void appendEscaped(std::string* out, const char* text) {
  for (const char* c = text; *c; ++c) {
    if (*c == '\n') {
      *out += "\\n";
    } else if (*c == '\\') {
      *out += "\\\\";
    } else {
      *out += *c;
    }
  }
}

int syslogPriority(WORD type) {
  constexpr int kUser = 1 << 3;  // LOG_USER
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return kUser | 3;  // LOG_ERR
    case EVENTLOG_WARNING_TYPE:
      return kUser | 4;  // LOG_WARNING
    default:
      return kUser | 6;  // LOG_INFO
  }
}

// One datagram to the local syslog socket with the source as ident. The C
// library's openlog() would change the ident for the whole process, and the
// application may use syslog itself. No daemon listening: dropped, as syslog().
bool sendToSyslog(const std::string& ident, WORD type, const std::string& text) {
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string message = "<" + std::to_string(syslogPriority(type)) + ">" + stamp + " " + ident +
                        "[" + std::to_string(getpid()) + "]: " + text;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  ssize_t n;
  do {
    n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               sizeof addr);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return true;
}

}  // namespace
}  // namespace cvplat

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  if ((server && *server) || !source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return cvplat::registerHandle(new cvplat::EventSource(source));
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (!cvplat::lookupHandle(eventLog, cvplat::HandleObject::Kind::EventSource)) return FALSE;
  return CloseHandle(eventLog);
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD numStrings, DWORD dataSize, LPCSTR* strings, LPVOID rawData) {
  (void)category;
  (void)userSid;
  (void)dataSize;
  (void)rawData;
  auto* source = static_cast<cvplat::EventSource*>(
      cvplat::lookupHandle(eventLog, cvplat::HandleObject::Kind::EventSource));
  if (!source) return FALSE;
  if (numStrings && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  for (WORD i = 0; i < numStrings; ++i) {
    if (i) text += ' ';
    if (strings[i]) text += strings[i];
  }

  const char* file = getenv("CVVISA_EVENTLOG");
  if (!file || !*file) {
    cvplat::sendToSyslog(source->name(), type, text);
    return TRUE;
  }
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char head[96];
  strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  std::string line = head;
  line += ' ';
  line += std::to_string(getpid());
  line += ' ';
  cvplat::appendEscaped(&line, source->name().c_str());
  snprintf(head, sizeof head, " %u 0x%08x: ", static_cast<unsigned>(type),
           static_cast<unsigned>(eventId));
  line += head;
  cvplat::appendEscaped(&line, text.c_str());
  line += '\n';
  if (!cvplat::appendToFile(file, line)) {
    cvplat::setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

void OutputDebugStringA(LPCSTR text) {
  if (!text || !*text) return;
  int saved = errno;
  const char* file = getenv("CVVISA_DEBUGLOG");
  if (file && *file) {
    cvplat::appendToFile(file, text);
  } else {
    cvplat::writeAll(STDERR_FILENO, text, strlen(text));
  }
  errno = saved;
}
