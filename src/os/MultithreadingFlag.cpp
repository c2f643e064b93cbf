/*
 * Gives the process a one-byte flag in named shared memory, created or opened together with a
 * named mutex through the Nko wrappers. Both names carry the pid. The first get or set opens them
 * once, under a process-local std::mutex, and records that the open happened even if it failed.
 * Whoever creates the mapping sets the byte from the configuration while holding the named mutex.
 * Get and set then touch the byte directly, giving 0 or doing nothing when there is no view. Close
 * unmaps and closes everything and clears the opened mark, so the next call opens again.
 */
#include "os/MultithreadingFlag.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "config/OrsaInfo.h"
#include "os/Log.h"
#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

// openBlock appends "_ProcessId_<pid>" to both bases.
constexpr const char* kMutexBase = "Global\\MultithreadingEnabled_Mutex_Name";
constexpr const char* kMemoryBase = "Global\\MultithreadingEnabled_ShareMemory_Name";
// The mutex's name is public (it holds the pid): another user could hold it
// for ever, so set-up waits only this long and then goes on without it.
constexpr DWORD kMutexWaitMs = 5000;

std::mutex opening;  // orders this process's threads around open and close
NkoHandleContainer* lockMutex = nullptr;
NkoHandleContainer* statusFile = nullptr;
// volatile makes each read and write reach the shared byte. It is null whenever setup failed.
volatile ViUInt8* view = nullptr;
// Set even after a failed setup, so a failure is not retried until close.
bool opened = false;

void flagLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void flagLog(const char* format, ...) {
  char text[1024];
  int n =
      snprintf(text, sizeof text, "TraceStatus(pid=%d): ", static_cast<int>(GetCurrentProcessId()));
  va_list args;
  va_start(args, format);
  vsnprintf(text + n, sizeof text - n, format, args);
  va_end(args);
  eventLogWrite("MutliThreadingEnabled", EVENTLOG_INFORMATION_TYPE, text);
}

void closeContainer(NkoHandleContainer*& container) {
  if (container && NkoIsValid(container)) NkoCloseHandle(container);
  container = nullptr;
}

void openBlock() {
  char mutexName[256];
  char memoryName[256];
  const int pid = static_cast<int>(GetCurrentProcessId());
  snprintf(mutexName, sizeof mutexName, "%s_ProcessId_%d", kMutexBase, pid);
  snprintf(memoryName, sizeof memoryName, "%s_ProcessId_%d", kMemoryBase, pid);

  lockMutex = NkoCreateMutex(osSecurityAttributes(), FALSE, mutexName);
  bool owned = false;
  if (!lockMutex || !NkoIsValid(lockMutex)) {
    flagLog("ERROR, MultiThreadingEnabled::OpenSharedMemory, Err = 0x%x creating m_lockMutex!",
            static_cast<unsigned>(GetLastError()));
    lockMutex = nullptr;
  } else {
    DWORD result = WaitForSingleObject(lockMutex->handle, kMutexWaitMs);
    // An abandoned wait still grants ownership. A timeout carries on without the mutex, and owned
    // stays false so it is not released.
    owned = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }

  statusFile = NkoCreateFileMapping(INVALID_HANDLE_VALUE, osSecurityAttributes(), PAGE_READWRITE, 0,
                                    1, memoryName);
  if (!statusFile || !NkoIsValid(statusFile)) {
    flagLog(
        "ERROR, MultiThreadingEnabled::OpenSharedMemory, Error = 0x%x creating "
        "m_currentStatusFile!",
        static_cast<unsigned>(GetLastError()));
    statusFile = nullptr;
  } else {
    // The last error right after creation tells whether the mapping already existed. Only the
    // creator, on ERROR_SUCCESS, initialises the byte. Any other error drops the mapping.
    DWORD error = GetLastError();
    if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) {
      flagLog(
          "ERROR, MultiThreadingEnabled::OpenSharedMemory, Error = 0x%x unexpected after creating "
          "m_currentStatusFile!",
          static_cast<unsigned>(error));
      closeContainer(statusFile);
    } else {
      view = static_cast<volatile ViUInt8*>(
          MapViewOfFile(statusFile->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 1));
      if (!view) {
        closeContainer(statusFile);
      } else if (error == ERROR_SUCCESS) {
        *view = 0;
        cvconfig::OrsaInfo info;
        *view = info.getBool("MultiThreadingEnabled", 0) ? 1 : 0;
        flagLog(
            "MultiThreadingEnabled::OpenSharedMemory, MultithreadingEnabled Shared Memory "
            "Initialized");
      }
    }
  }
  // Released only when the wait above actually gave ownership.
  if (owned) ReleaseMutex(lockMutex->handle);
}

volatile ViUInt8* openedView() {
  std::lock_guard<std::mutex> guard(opening);
  if (!opened) {
    try {
      // Any exception is swallowed. The process then keeps whatever view was set, possibly none,
      // and opened still becomes true.
      openBlock();
    } catch (...) {
    }
    opened = true;
  }
  return view;
}

}  // namespace

ViUInt8 multithreadingFlagGet() {
  volatile ViUInt8* byte = openedView();
  return byte ? *byte : 0;
}

void multithreadingFlagSet(ViUInt8 value) {
  volatile ViUInt8* byte = openedView();
  if (byte) *byte = value;
}

void multithreadingFlagClose() {
  // Takes the same lock as the open, so a close cannot interleave with a first get or set.
  std::lock_guard<std::mutex> guard(opening);
  if (!opened) return;
  if (view) UnmapViewOfFile(const_cast<ViUInt8*>(view));
  view = nullptr;
  closeContainer(statusFile);
  closeContainer(lockMutex);
  opened = false;
}
