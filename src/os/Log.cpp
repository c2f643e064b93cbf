/*
 * Formats log messages and sends them either to debugger output or to the event log, depending on
 * a destination that is read from the configuration once per process and then cached. errLog skips
 * statuses that are not errors and adds the status in hex and its description; warnLog and infoLog
 * share vlog. logWrite adds a timestamp, and adds a pid/tid part only for the debugger. Event-log
 * writes go through eventLogWritef and then eventLogWrite. SavedLastError keeps the caller's
 * last-error value unchanged throughout.
 */
#include "os/Log.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "os/StatusDesc.h"
#include "platform/win32.h"
#include "visa.h"

namespace {

constexpr DWORD kEventId = 0x40000002;

// Written once per process; a race only repeats the same read.
std::atomic<int32_t> destination{LogUnread};

// Captures the thread's last-error value when constructed and restores it when destroyed. Any
// Win32 call made while it is alive, including the first configuration read, therefore leaves the
// caller's value as it was.
struct SavedLastError {
  DWORD code = GetLastError();
  ~SavedLastError() { SetLastError(code); }
};

void vlog(ViUInt16 type, const char* format, va_list args) {
  if (logDestination() == LogOff) return;
  char message[512];
  // A longer result is cut to 511 characters plus the terminator.
  vsnprintf(message, sizeof message, format, args);
  logWrite(message, type);
}

}  // namespace

LogDestination logDestination() {
  int32_t current = destination.load(std::memory_order_relaxed);
  // LogUnread means the setting has not been read yet. Two threads making the first call may both
  // read it and store the same value.
  if (current == LogUnread) {
    cvconfig::VisaInfo info;
    current = info.getLogDestination();
    destination.store(current, std::memory_order_relaxed);
  }
  return static_cast<LogDestination>(current);
}

extern "C" ViStatus errLog(ViStatus status, const char* format, ...) {
  // Success, positive warning statuses and VI_ERROR_ATTR_READONLY return before anything else
  // runs, so they cost no configuration read.
  if (status >= 0 || status == VI_ERROR_ATTR_READONLY) return status;
  SavedLastError saved;
  if (logDestination() == LogOff) return status;
  char message[512];
  int prefix =
      snprintf(message, sizeof message,
               "Error=%lx,\"%s\": ", static_cast<unsigned long>(static_cast<ViUInt32>(status)),
               statusDescription(status));
  // If snprintf fails, the prefix counts as empty. If the prefix already filled the buffer, the
  // caller's text is dropped and the cut prefix is logged alone.
  if (prefix < 0) prefix = 0;
  if (static_cast<size_t>(prefix) < sizeof message - 1) {
    va_list args;
    va_start(args, format);
    vsnprintf(message + prefix, sizeof message - prefix, format, args);
    va_end(args);
  }
  logWrite(message, EVENTLOG_ERROR_TYPE);
  return status;
}

extern "C" void warnLog(const char* format, ...) {
  SavedLastError saved;
  va_list args;
  va_start(args, format);
  vlog(EVENTLOG_WARNING_TYPE, format, args);
  va_end(args);
}

extern "C" void infoLog(const char* format, ...) {
  SavedLastError saved;
  va_list args;
  va_start(args, format);
  vlog(EVENTLOG_INFORMATION_TYPE, format, args);
  va_end(args);
}

void logWrite(const char* message, ViUInt16 eventType) {
  char ids[80];
  snprintf(ids, sizeof ids, "pid=%d, tid=%d ", static_cast<int>(GetCurrentProcessId()),
           static_cast<int>(GetCurrentThreadId()));
  LogDestination where = logDestination();
  char stamp[26];
  logTimeStamp(stamp, sizeof stamp);
  if (where == LogDebugger) {
    SavedLastError saved;
    OutputDebugStringA("VISA: ");
    OutputDebugStringA(ids);
    OutputDebugStringA(stamp);
    OutputDebugStringA(": ");
    OutputDebugStringA(message);
    OutputDebugStringA("\n");
  } else {
    // The pid/tid part goes only to the debugger; the event text carries the stamp and at most
    // 4096 message characters.
    eventLogWritef("Visa", eventType, "VISA: %s: %.4096s", stamp, message);
  }
}

char* logTimeStamp(char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  time_t now = time(nullptr);
  char text[32] = {};
  if (!ctime_r(&now, text)) text[0] = 0;
  // ctime_r yields "Www Mmm dd hh:mm:ss yyyy\n". Skipping 4 characters and keeping 15 leaves "Mmm
  // dd hh:mm:ss", and a buffer of 6 keeps 5 of them.
  snprintf(buffer, size, "%.15s", strlen(text) > 4 ? text + 4 : "");
  return buffer;
}

void eventLogWrite(const char* source, ViUInt16 eventType, const char* text) {
  SavedLastError saved;
  WORD type = eventType;
  if (type != EVENTLOG_ERROR_TYPE && type != EVENTLOG_WARNING_TYPE &&
      type != EVENTLOG_INFORMATION_TYPE) {
    type = EVENTLOG_INFORMATION_TYPE;
  }
  // The source is registered and deregistered around every single event, so no handle is kept
  // between calls.
  HANDLE sourceHandle = RegisterEventSourceA(nullptr, source);
  if (!sourceHandle) return;
  LPCSTR strings[1] = {text};
  ReportEventA(sourceHandle, type, 0, kEventId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(sourceHandle);
}

namespace {
int veventLogWritef(const char* source, ViUInt16 eventType, const char* format, va_list args) {
  char text[5120];
  int n = vsnprintf(text, sizeof text, format, args);
  if (n < 0) {
    n = 0;
    text[0] = 0;
  } else if (static_cast<size_t>(n) >= sizeof text) {
    // A truncated result reports 5119, the characters actually kept, not the length vsnprintf
    // wanted.
    n = sizeof text - 1;
  }
  eventLogWrite(source, eventType, text);
  return n;
}
}  // namespace

int eventLogWritef(const char* source, ViUInt16 eventType, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = veventLogWritef(source, eventType, format, args);
  va_end(args);
  return n;
}

int eventLogWritef(const char* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = veventLogWritef(source, EVENTLOG_INFORMATION_TYPE, format, args);
  va_end(args);
  return n;
}
