#include "os/Log.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/win32.h"
#include "visa.h"

namespace {

constexpr DWORD kEventId = 0x40000002;

// Written once per process; a race only repeats the same read.
std::atomic<int32_t> destination{LogUnread};

// Where the "Logging" value lives until the configuration records take over.
void readLoggingSetting(char* value, DWORD size) {
  snprintf(value, size, "%s", "OFF");
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return;
  }
  char data[1024];
  DWORD type = 0;
  DWORD length = sizeof data - 1;
  if (RegQueryValueExA(key, "Logging", nullptr, &type, reinterpret_cast<BYTE*>(data), &length) ==
          ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    data[length < sizeof data ? length : sizeof data - 1] = 0;
    snprintf(value, size, "%s", data);
  }
  RegCloseKey(key);
}

struct SavedLastError {
  DWORD code = GetLastError();
  ~SavedLastError() { SetLastError(code); }
};

void vlog(ViUInt16 type, const char* format, va_list args) {
  if (logDestination() == LogOff) return;
  char message[512];
  vsnprintf(message, sizeof message, format, args);
  logWrite(message, type);
}

}  // namespace

// The status texts the os layer produces; the full table arrives with the API.
const char* logStatusDescription(ViStatus status) {
  static const struct {
    ViStatus status;
    const char* text;
  } table[] = {
      {VI_ERROR_SYSTEM_ERROR, "VI_ERROR_SYSTEM_ERROR: System error"},
      {VI_ERROR_TMO, "VI_ERROR_TMO: A timeout occurred"},
      {VI_ERROR_ATTR_READONLY, "VI_ERROR_ATTR_READONLY: The specified attribute is read-only"},
  };
  for (const auto& entry : table) {
    if (entry.status == status) return entry.text;
  }
  return "<No description was found for this error.>";
}

LogDestination logDestinationFor(const char* setting) {
  for (const char* word : {"EVENTVIEWER", "BRISK", "standard", "default"}) {
    if (strcasecmp(setting, word) == 0) return LogEventViewer;
  }
  for (const char* word : {"DEBUGGER", "ODS", "OUTPUTDEBUGSTRING"}) {
    if (strcasecmp(setting, word) == 0) return LogDebugger;
  }
  return LogOff;
}

LogDestination logDestination() {
  int32_t current = destination.load(std::memory_order_relaxed);
  if (current == LogUnread) {
    char setting[1024];
    readLoggingSetting(setting, sizeof setting);
    current = logDestinationFor(setting);
    destination.store(current, std::memory_order_relaxed);
  }
  return static_cast<LogDestination>(current);
}

extern "C" ViStatus errLog(ViStatus status, const char* format, ...) {
  if (status >= 0 || status == VI_ERROR_ATTR_READONLY) return status;
  SavedLastError saved;
  if (logDestination() == LogOff) return status;
  char message[512];
  int prefix =
      snprintf(message, sizeof message,
               "Error=%lx,\"%s\": ", static_cast<unsigned long>(static_cast<ViUInt32>(status)),
               logStatusDescription(status));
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
    eventLogWritef("Visa", eventType, "VISA: %s: %.4096s", stamp, message);
  }
}

char* logTimeStamp(char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  time_t now = time(nullptr);
  char text[32] = {};
  if (!ctime_r(&now, text)) text[0] = 0;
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
