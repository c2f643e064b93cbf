/*
 * Provides the OS layer that the library and its drivers call, over the Win32 API: a process-wide
 * critical section, events, mutex-backed semaphores, shared-memory mappings, and small process,
 * time and pointer queries. Every named object gets its name from ObjectName, which adds the
 * global prefix when the detected version code needs one. The object is then created through the
 * Nko client functions, and the event and shared-memory calls hand their containers straight back
 * to the caller. osWindowsVersion and osSecurityAttributes compute their results once and reuse
 * them. osCritEnter and osCritLeave do nothing until osCritCreate has run.
 */
#include "os/osPrimitives.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "os/Log.h"
#include "platform/win32.h"

namespace {

// Size of the buffer for a prefixed name. snprintf keeps at most 1023 characters plus the NUL, so
// a longer name is cut without any error.
constexpr ViUInt32 kNameSize = 1024;

// How long osCritCreate waits for its named semaphore. Only this process's
// own threads contend for it, for moments; a longer hold is another user's.
constexpr ViUInt32 kCritSemWaitMs = 1000;

// The library-wide critical section; created once, never destroyed.
CRITICAL_SECTION critSection;
// Set only after InitializeCriticalSection returns. The release store and the acquire loads let
// osCritEnter on another thread see a fully initialised section whenever the flag reads true.
std::atomic<bool> critCreated{false};
// What actually keeps two threads from initialising the section twice: the
// named semaphore's name is public and predictable, so another user may hold
// it, and only threads of this process matter.
std::mutex critCreating;

// The flag is checked under critCreating, so a repeated osCritCreate finds it true and leaves the
// existing section alone rather than initialising it twice.
void createCritSection() {
  std::lock_guard<std::mutex> lock(critCreating);
  if (!critCreated.load(std::memory_order_acquire)) {
    InitializeCriticalSection(&critSection);
    critCreated.store(true, std::memory_order_release);
  }
}

// The result of waiting for a semaphore's mutex, reported by `function`.
ViStatus semWaitResult(const char* function, DWORD result, ViUInt32 milliseconds) {
  switch (result) {
    case WAIT_OBJECT_0:
      return VI_SUCCESS;
    // The waiter owns the mutex even when the previous owner ended without releasing it. The wait
    // is therefore counted as success and only logged.
    case WAIT_ABANDONED:
      infoLog("%s: WaitForSingleObject returned WAIT_ABANDONED", function);
      return VI_SUCCESS;
    case WAIT_TIMEOUT:
      // An INFINITE wait cannot legitimately time out, so a timeout there is a system error. A
      // bounded wait reports VI_ERROR_TMO.
      if (milliseconds == INFINITE) {
        return errLog(VI_ERROR_SYSTEM_ERROR, "%s: WaitForSingleObject returned WAIT_TIMEOUT",
                      function);
      }
      return errLog(VI_ERROR_TMO, "%s: mutex not free within %lu ms", function,
                    static_cast<unsigned long>(milliseconds));
    case WAIT_FAILED:
      return errLog(VI_ERROR_SYSTEM_ERROR,
                    "%s: WaitForSingleObject returned WAIT_FAILED. lastError=%ld", function,
                    static_cast<long>(GetLastError()));
    default:
      return errLog(VI_ERROR_SYSTEM_ERROR, "%s: WaitForSingleObject failed, retval = 0x%lx",
                    function, static_cast<unsigned long>(result));
  }
}

// -2: not yet determined. A race only repeats the same computation.
std::atomic<int> windowsVersion{-2};

// Traced: NT platform with major 6, minor 1 gives 9; major 5, minor 1 gives 7. The other platform
// with major 4, minor 10 gives 5, and with minor 90 gives 6. An unknown platform id gives -1.
int versionCode(const OSVERSIONINFOA& info) {
  DWORD major = info.dwMajorVersion;
  DWORD minor = info.dwMinorVersion;
  switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
      return 3;
    case VER_PLATFORM_WIN32_WINDOWS:
      if (major < 4 || (major == 4 && minor == 0)) return 2;
      return minor < 90 ? 5 : 6;
    case VER_PLATFORM_WIN32_NT:
      if (major < 5) return 1;
      if (major == 5) return minor == 0 ? 4 : 7;
      return minor == 0 ? 8 : 9;
    default:
      return -1;
  }
}

bool usesNamespacePrefix(int code) { return code == 4 || code == 7 || code == 8 || code == 9; }

bool usesSecurityAttributes(int code) { return code == 1 || usesNamespacePrefix(code); }

// The name every creator passes on: global prefix, cut to 1023 characters.
struct ObjectName {
  // Always asks for the global prefix. For example, with code 9 and name "x" the text is
  // "Global\x", and with code 5 it is plain "x". A null name leaves text null, so the object is
  // created unnamed.
  explicit ObjectName(const char* name) : text(osMakeObjectName(1, name, buffer, kNameSize)) {}
  char buffer[kNameSize];
  const char* text;
};

}  // namespace

// A failed GetVersionExA stores -1. That result is cached like any other code, so it is not
// retried later.
int osWindowsVersion() {
  int code = windowsVersion.load(std::memory_order_relaxed);
  if (code == -2) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;  // 148
    code = GetVersionExA(&info) ? versionCode(info) : -1;
    windowsVersion.store(code, std::memory_order_relaxed);
  }
  return code;
}

const char* osGlobalPrefix() { return usesNamespacePrefix(osWindowsVersion()) ? "Global\\" : ""; }

const char* osLocalPrefix() { return usesNamespacePrefix(osWindowsVersion()) ? "Local\\" : ""; }

// Builds a descriptor with a present but null DACL once, with double-checked locking, and returns
// the same static attributes on every later call. Version codes other than 1, 4, 7, 8 and 9 get
// null.
SECURITY_ATTRIBUTES* osSecurityAttributes() {
  if (!usesSecurityAttributes(osWindowsVersion())) return nullptr;
  static SECURITY_DESCRIPTOR descriptor;
  static SECURITY_ATTRIBUTES attributes;
  static std::atomic<SECURITY_ATTRIBUTES*> built{nullptr};
  static std::mutex building;
  SECURITY_ATTRIBUTES* result = built.load(std::memory_order_acquire);
  if (result) return result;
  std::lock_guard<std::mutex> lock(building);
  result = built.load(std::memory_order_relaxed);
  if (result) return result;
  // Failure stores nothing in built, so the next call tries to build the descriptor again.
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) {
    return nullptr;
  }
  attributes.nLength = 24;
  attributes.lpSecurityDescriptor = &descriptor;
  // Handles created with these attributes are inherited by child processes.
  attributes.bInheritHandle = TRUE;
  built.store(&attributes, std::memory_order_release);
  return &attributes;
}

extern "C" {

// Returns null for a null name, a null buffer or a zero size; otherwise it returns buffer holding
// the prefix and name, cut to size - 1 characters.
char* osMakeObjectName(ViInt32 global, const char* name, char* buffer, ViUInt32 size) {
  if (!name || !buffer || size == 0) return nullptr;
  snprintf(buffer, size, "%s%s", global ? osGlobalPrefix() : osLocalPrefix(), name);
  return buffer;
}

void osCritCreate() {
  char name[64];
  // One name per process, so the semaphore here only serialises threads of this process.
  snprintf(name, sizeof name, "CVVISA_%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  SemStructure* sem = nullptr;
  bool held = false;
  // A count of 1 makes osSemCreate create the mutex without initial ownership, so the wait below
  // can take it. On code 4, 7, 8 or 9 ObjectName adds the global prefix, and the creation then
  // goes through the server.
  if (osSemCreate(1, name, &sem) < 0) {
    warnLog("osCritCreate: named semaphore creation failed");
    sem = nullptr;
  } else if (osSemPTimeout(sem, kCritSemWaitMs) < 0) {
    warnLog("osCritCreate: named semaphore %s not taken; created under this process's own guard",
            name);
  } else {
    held = true;
  }
  // Runs even when the semaphore was not taken, because critCreating alone already prevents a
  // double initialisation.
  createCritSection();
  if (held) osSemV(sem);
  // The semaphore lives only for the duration of this call and is destroyed whether or not it was
  // held.
  if (sem && osSemDestroy(sem, 0) < 0) warnLog("osCritCreate: named semaphore destruction failed");
}

void osCritEnter() {
  if (critCreated.load(std::memory_order_acquire)) EnterCriticalSection(&critSection);
}

void osCritLeave() {
  if (critCreated.load(std::memory_order_acquire)) LeaveCriticalSection(&critSection);
}

// *event is written even on failure, with the invalid container or null. Only a VI_SUCCESS result
// means the container is usable.
ViStatus osEventCreate(ViUInt16 manualReset, ViUInt16 initialState, const char* name,
                       NkoHandleContainer** event) {
  ObjectName objectName(name);
  NkoHandleContainer* container =
      NkoCreateEvent(osSecurityAttributes(), manualReset, initialState, objectName.text);
  if (event) *event = container;
  if (!NkoIsValid(container)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "NkoCreateEvent failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

// Frees the container whatever the outcome; the flag is ignored.
ViStatus osEventDestroy(NkoHandleContainer* event, ViUInt16 /*flag*/) {
  if (!NkoCloseHandle(event)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "CloseHandle failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

ViStatus osEventSet(NkoHandleContainer* event) {
  if (!event) return errLog(VI_ERROR_SYSTEM_ERROR, "osEventSet handle is 0");
  if (!SetEvent(event->handle)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "SetEvent failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

ViStatus osEventReset(NkoHandleContainer* event) {
  if (!event) return errLog(VI_ERROR_SYSTEM_ERROR, "osEventReset handle is 0");
  if (!ResetEvent(event->handle)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "ResetEvent failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

ViStatus osEventPulse(NkoHandleContainer* event) {
  if (!event) return errLog(VI_ERROR_SYSTEM_ERROR, "osEventPulse handle is 0");
  if (!PulseEvent(event->handle)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "PulseEvent failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

// Only signalled and timeout have their own results; an abandoned wait or WAIT_FAILED is reported
// as a system error.
ViStatus osEventWaitForSingle(NkoHandleContainer* event, ViUInt32 timeout) {
  if (!event) return errLog(VI_ERROR_SYSTEM_ERROR, "osEventWaitForSingle handle is 0");
  DWORD result = WaitForSingleObject(event->handle, timeout);
  if (result == WAIT_OBJECT_0) return VI_SUCCESS;
  if (result == WAIT_TIMEOUT) return VI_ERROR_TMO;
  return errLog(VI_ERROR_SYSTEM_ERROR, "osEventWaitForSingle failed, errno = %d",
                static_cast<int>(GetLastError()));
}

// The "semaphore" is a mutex. A count of 0 creates it owned by the calling thread, and any other
// count creates it free.
ViStatus osSemCreate(ViInt32 count, const char* name, SemStructure** sem) {
  SemStructure* record = new (std::nothrow) SemStructure();
  if (!record) {
    if (sem) *sem = nullptr;
    return errLog(VI_ERROR_SYSTEM_ERROR, "osSemCreate: couldn't allocate new SemStructre");
  }
  ObjectName objectName(name);
  record->mutex = NkoCreateMutex(osSecurityAttributes(), count == 0, objectName.text);
  if (!NkoIsValid(record->mutex)) {
    // The error is read before delete, so the value logged is the one left by the failed creation.
    DWORD error = GetLastError();
    delete record;
    if (sem) *sem = nullptr;
    return errLog(VI_ERROR_SYSTEM_ERROR, "NkoCreateMutex failed, errno = %d",
                  static_cast<int>(error));
  }
  if (sem) *sem = record;
  return VI_SUCCESS;
}

// The record is freed even when closing the mutex fails, so sem must not be used after this call
// either way.
ViStatus osSemDestroy(SemStructure* sem, ViUInt16 /*flag*/) {
  if (!sem) return errLog(VI_ERROR_SYSTEM_ERROR, "osSemDestroy handle is 0");
  int closed = NkoCloseHandle(sem->mutex);
  DWORD error = GetLastError();
  delete sem;
  if (!closed) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "CloseHandle failed, errno = %d", static_cast<int>(error));
  }
  return VI_SUCCESS;
}

ViStatus osSemP(SemStructure* sem) {
  if (!sem) return errLog(VI_ERROR_SYSTEM_ERROR, "osSemP handle is 0");
  // A record whose mutex is null waits on a null handle. That wait fails and is reported through
  // the WAIT_FAILED branch.
  return semWaitResult(
      "osSemP", WaitForSingleObject(sem->mutex ? sem->mutex->handle : nullptr, INFINITE), INFINITE);
}

ViStatus osSemV(SemStructure* sem) {
  if (!sem) return errLog(VI_ERROR_SYSTEM_ERROR, "osSemV handle is 0");
  if (!ReleaseMutex(sem->mutex ? sem->mutex->handle : nullptr)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "ReleaseFailed failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

}  // extern "C"

// Declared outside the extern "C" block, so this function keeps C++ linkage.
ViStatus osSemPTimeout(SemStructure* sem, ViUInt32 milliseconds) {
  if (!sem) return errLog(VI_ERROR_SYSTEM_ERROR, "osSemPTimeout handle is 0");
  return semWaitResult("osSemPTimeout",
                       WaitForSingleObject(sem->mutex ? sem->mutex->handle : nullptr, milliseconds),
                       milliseconds);
}

extern "C" {

// The size goes only into the low 32 bits, so a mapping is smaller than 4 GiB.
// INVALID_HANDLE_VALUE as the file backs the mapping with the paging file.
ViStatus osShmCreate(const char* name, ViUInt32 size, NkoHandleContainer** shm, ViUInt16* created) {
  ObjectName objectName(name);
  NkoHandleContainer* container = NkoCreateFileMapping(INVALID_HANDLE_VALUE, osSecurityAttributes(),
                                                       PAGE_READWRITE, 0, size, objectName.text);
  if (shm) *shm = container;
  if (!NkoIsValid(container)) {
    if (created) *created = 0;
    return errLog(VI_ERROR_SYSTEM_ERROR, "osShmCreate: NkoCreateFileMapping failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  // Last-error 0 means this call made the mapping and 183 means an existing one was opened. Any
  // other value returns an error while *shm still holds the valid container.
  DWORD error = GetLastError();
  if (error == ERROR_SUCCESS) {
    if (created) *created = 1;
    return VI_SUCCESS;
  }
  if (created) *created = 0;
  if (error == ERROR_ALREADY_EXISTS) return VI_SUCCESS;
  return errLog(VI_ERROR_SYSTEM_ERROR, "osShmCreate: error, errno = %d", static_cast<int>(error));
}

ViStatus osShmAttach(NkoHandleContainer* shm, ViByte** address) {
  if (!shm) return VI_ERROR_SYSTEM_ERROR;
  // A size of 0 maps the whole mapping from offset 0. *address receives null when mapping fails.
  void* view = MapViewOfFile(shm->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (address) *address = static_cast<ViByte*>(view);
  if (!view) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "osShmAttach: MapViewOfFile failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

ViStatus osShmDetach(void* address) {
  if (!address) return errLog(VI_ERROR_SYSTEM_ERROR, "osShmDetach shmaddr is 0");
  if (!UnmapViewOfFile(address)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "osShmDetach: UnmapViewOfFile failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

ViStatus osShmDestroy(NkoHandleContainer* shm) {
  if (!NkoCloseHandle(shm)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "osShmDestroy: CloseHandle failed, errno = %d",
                  static_cast<int>(GetLastError()));
  }
  return VI_SUCCESS;
}

// Meant for a caller inside the critical section. Other threads may enter it while this thread
// sleeps, and the section is taken again before return.
ViStatus osLongDelay(ViUInt32 milliseconds) {
  osCritLeave();
  Sleep(milliseconds);
  osCritEnter();
  return VI_SUCCESS;
}

ViUInt32 osGetProcessID() { return GetCurrentProcessId(); }

ViUInt32 osGetThreadID() { return GetCurrentThreadId(); }

// Normalised to 0 or 1, unlike the read and code checks below, which pass the raw result through.
ViUInt16 osIsBadWritePtr(void* pointer, ViUInt32 length) {
  return IsBadWritePtr(pointer, length) ? 1 : 0;
}

ViInt32 osIsBadReadPtr(const void* pointer, ViUInt32 length) {
  return IsBadReadPtr(pointer, length);
}

ViInt32 osIsBadCodePtr(const void* pointer) {
  return IsBadCodePtr(reinterpret_cast<FARPROC>(const_cast<void*>(pointer)));
}

// GetTickCount counts milliseconds in a DWORD. For example, 12345 ticks gives 12 seconds and
// 345000 microseconds, and the count wraps at 2^32 ms.
ViStatus osGetTime(OsTimeValue* time) {
  DWORD ticks = GetTickCount();
  time->seconds = ticks / 1000;
  time->microseconds = (ticks % 1000) * 1000;
  return VI_SUCCESS;
}

ViInt32 osIsProcessAlive(ViUInt32 pid) {
  DWORD access = osWindowsVersion() == 7 ? SYNCHRONIZE | PROCESS_QUERY_INFORMATION
                                         : SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  HANDLE process = OpenProcess(access, TRUE, pid);
  // Access denied means the process exists but cannot be opened, so it counts as alive. Any other
  // open failure counts as gone.
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED ? 1 : 0;
  DWORD code = 0;
  // A failed GetExitCodeProcess leaves ended false, so the process is reported alive.
  bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  CloseHandle(process);
  return ended ? 0 : 1;
}

}  // extern "C"
