#include "os/NkoClient.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/Log.h"
#include "platform/runtime_dir.h"
#include "platform/win32.h"

namespace {

constexpr const char* kPipeName = "\\\\.\\pipe\\CorvaneOrsaNkoPipe_20070208";
constexpr const char* kLogSource = "Corvane NKO client";
constexpr int kAttempts = 10;
constexpr size_t kReplySize = 4096;
constexpr size_t kMaxEscapedName = 1023;

NkoHandleContainer invalidContainer;

// Cleared after the first request of the process; a race between two first
// requests only gives both the start-up treatment.
std::atomic<bool> startingUp{true};
std::atomic<uint32_t> retryDelayMs{1000};
// The longest an exchange may take once connected; as long as the busy wait.
std::atomic<uint32_t> replyTimeoutMs{20000};

// Client messages go to the event log whatever the "Logging" value says.
void nkoLog(size_t bufferSize, const char* format, ...) __attribute__((format(printf, 2, 3)));
void nkoLog(size_t bufferSize, const char* format, ...) {
  char text[2048];
  if (bufferSize > sizeof text) bufferSize = sizeof text;
  va_list args;
  va_start(args, format);
  vsnprintf(text, bufferSize, format, args);
  va_end(args);
  eventLogWrite(kLogSource, EVENTLOG_INFORMATION_TYPE, text);
}

bool isGlobalName(const char* name) { return name && strncasecmp(name, "Global\\", 7) == 0; }

// The entity for a character the attribute cannot hold raw, or null.
const char* entityFor(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

NkoHandleContainer* newContainer() { return new (std::nothrow) NkoHandleContainer(); }

NkoHandleContainer* fail(NkoHandleContainer* container) {
  delete container;
  return &invalidContainer;
}

// Direct creation: the caller's last-error value is what the call left.
NkoHandleContainer* finishLocal(NkoHandleContainer* container, HANDLE handle) {
  if (!handle) return fail(container);
  container->handle = handle;
  return container;
}

void sendClose(int64_t serverHandle) {
  char text[256];
  snprintf(text, sizeof text, "<CloseHandle ProcId=\"%d\" Handle=\"%d\"/>",
           static_cast<int>(GetCurrentProcessId()), static_cast<int>(serverHandle));
  NkoRequest(text);
}

// Server creation: ask the server, open our own handle, let the server drop its one.
// A mutex the caller asked to own is taken here: the server's thread must
// never be its owner, or nobody could ever release it.
template <typename OpenFn>
NkoHandleContainer* createThroughServer(NkoHandleContainer* container, const char* request,
                                        OpenFn open, bool takeOwnership = false) {
  int result = NkoRequest(request);
  if (result == 0) return fail(container);
  container->serverHandle = result;
  DWORD existedError = GetLastError();
  container->handle = open();
  DWORD openError = GetLastError();
  sendClose(container->serverHandle);
  SetLastError(openError);
  container->serverHandle = 0;
  if (!container->handle) return fail(container);
  if (takeOwnership && existedError != ERROR_ALREADY_EXISTS) {
    DWORD waited = WaitForSingleObject(container->handle, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      // Someone took it between creation and open: the caller cannot own it.
      CloseHandle(container->handle);
      SetLastError(ERROR_NOT_OWNER);
      container->handle = nullptr;
      return fail(container);
    }
    SetLastError(openError);
  }
  if (existedError == ERROR_ALREADY_EXISTS) SetLastError(ERROR_ALREADY_EXISTS);
  return container;
}

// Any user may serve a name in the pipe directory, so the answer counts only
// from cvvisad's user, the owner of the runtime directory; another server is
// told nothing. False with ERROR_ACCESS_DENIED, logged.
bool servedByDaemonUser(HANDLE pipe) {
  uint32_t serverUid = 0;
  if (!cvplat::getNamedPipeServerCredentials(pipe, nullptr, &serverUid)) {
    nkoLog(256, "NkoServerCommunicate: cannot tell who serves the pipe.  lastError=%d",
           static_cast<int>(GetLastError()));
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  uint32_t ownerUid = 0;
  const char* dir = cvplat::runtimeDirectory().c_str();
  if (!cvplat::runtimeDirectoryOwner(&ownerUid)) {
    nkoLog(2048,
           "NkoServerCommunicate: refused the pipe server (uid %u): the runtime directory %s is "
           "not a directory that only its owner may write",
           serverUid, dir);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (serverUid != ownerUid) {
    nkoLog(2048,
           "NkoServerCommunicate: refused the pipe server: it runs as uid %u, but the runtime "
           "directory %s belongs to uid %u",
           serverUid, dir, ownerUid);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace

NkoHandleContainer* NkoInvalidContainer() { return &invalidContainer; }

bool NkoIsValid(const NkoHandleContainer* container) {
  if (!container || container == reinterpret_cast<const NkoHandleContainer*>(~uintptr_t{0})) {
    return false;
  }
  return container->handle != nullptr && container->handle != INVALID_HANDLE_VALUE;
}

void NkoSetRetryDelayForTesting(uint32_t milliseconds) { retryDelayMs = milliseconds; }

void NkoSetReplyTimeoutForTesting(uint32_t milliseconds) { replyTimeoutMs = milliseconds; }

size_t NkoEscapedLength(const char* name) {
  size_t length = 0;
  for (const char* p = name; *p; ++p) {
    const char* entity = entityFor(*p);
    length += entity ? strlen(entity) : 1;
  }
  return length;
}

void NkoEscapeName(const char* name, char* out) {
  size_t used = 0;
  for (const char* p = name; *p; ++p) {
    char single[2] = {*p, 0};
    const char* piece = entityFor(*p);
    if (!piece) piece = single;
    size_t n = strlen(piece);
    if (used + n > kMaxEscapedName) break;
    memcpy(out + used, piece, n);
    used += n;
  }
  out[used] = 0;
}

NkoHandleContainer* NkoCreateEvent(SECURITY_ATTRIBUTES* sa, int manualReset, int initialState,
                                   const char* name) {
  NkoHandleContainer* container = newContainer();
  if (!container) return nullptr;
  if (!isGlobalName(name)) {
    return finishLocal(container, CreateEventA(sa, manualReset, initialState, name));
  }
  char escaped[kMaxEscapedName + 1];
  NkoEscapeName(name, escaped);
  char request[2048];
  snprintf(request, sizeof request,
           "<CreateEvent ProcId=\"%d\" SecurityAttributes=\"%d\" bManualReset=\"%d\" "
           "bInitialState=\"%d\" lpName=\"%s\"/>",
           static_cast<int>(GetCurrentProcessId()), sa ? 1 : 0, manualReset, initialState, escaped);
  return createThroughServer(container, request,
                             [&] { return OpenEventA(EVENT_ALL_ACCESS, FALSE, name); });
}

NkoHandleContainer* NkoCreateMutex(SECURITY_ATTRIBUTES* sa, int initialOwner, const char* name) {
  NkoHandleContainer* container = newContainer();
  if (!container) return nullptr;
  if (!isGlobalName(name)) return finishLocal(container, CreateMutexA(sa, initialOwner, name));
  char escaped[kMaxEscapedName + 1];
  NkoEscapeName(name, escaped);
  char request[2048];
  snprintf(request, sizeof request,
           "<CreateMutex ProcId=\"%d\" SecurityAttributes=\"%d\" bInitialOwner=\"%d\" "
           "lpName=\"%s\"/>",
           static_cast<int>(GetCurrentProcessId()), sa ? 1 : 0, initialOwner, escaped);
  return createThroughServer(
      container, request, [&] { return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name); },
      initialOwner != 0);
}

NkoHandleContainer* NkoCreateSemaphore(SECURITY_ATTRIBUTES* sa, int32_t initialCount,
                                       int32_t maximumCount, const char* name) {
  NkoHandleContainer* container = newContainer();
  if (!container) return nullptr;
  if (!isGlobalName(name)) {
    return finishLocal(container, CreateSemaphoreA(sa, initialCount, maximumCount, name));
  }
  char escaped[kMaxEscapedName + 1];
  NkoEscapeName(name, escaped);
  char request[2048];
  snprintf(request, sizeof request,
           "<CreateSemaphore ProcId=\"%d\" SecurityAttributes=\"%d\" lInitialCount=\"%d\" "
           "lMaximumCount=\"%d\" lpName=\"%s\"/>",
           static_cast<int>(GetCurrentProcessId()), sa ? 1 : 0, static_cast<int>(initialCount),
           static_cast<int>(maximumCount), escaped);
  return createThroughServer(container, request,
                             [&] { return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name); });
}

NkoHandleContainer* NkoCreateFileMapping(void* file, SECURITY_ATTRIBUTES* sa, uint32_t protect,
                                         uint32_t sizeHigh, uint32_t sizeLow, const char* name) {
  NkoHandleContainer* container = newContainer();
  if (!container) return nullptr;
  if (!isGlobalName(name)) {
    return finishLocal(container, CreateFileMappingA(file, sa, protect, sizeHigh, sizeLow, name));
  }
  char escaped[kMaxEscapedName + 1];
  NkoEscapeName(name, escaped);
  char request[2048];
  snprintf(request, sizeof request,
           "<CreateFileMapping ProcId=\"%d\" hFile=\"%d\" SecurityAttributes=\"%d\" "
           "flProtect=\"%d\" dwMaximumSizeHigh=\"%d\" dwMaximumSizeLow=\"%d\" lpName=\"%s\"/>",
           static_cast<int>(GetCurrentProcessId()),
           static_cast<int>(reinterpret_cast<intptr_t>(file)), sa ? 1 : 0,
           static_cast<int>(protect), static_cast<int>(sizeHigh), static_cast<int>(sizeLow),
           escaped);
  return createThroughServer(container, request,
                             [&] { return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name); });
}

int NkoCloseHandle(NkoHandleContainer* container) {
  if (!container || container == &invalidContainer) return 0;
  HANDLE handle = container->handle;
  container->handle = nullptr;
  if (container->serverHandle != 0) sendClose(container->serverHandle);
  delete container;
  if (!handle || handle == INVALID_HANDLE_VALUE) return 0;
  return CloseHandle(handle);
}

int NkoRequest(const char* text) {
  int result = 0;
  int attempt = 0;
  while (attempt < kAttempts) {
    ++attempt;
    result = NkoServerCommunicate(text);
    if (result != 0) break;
    if (!startingUp.load(std::memory_order_relaxed)) return 0;
    // The retries wait for a server that is still starting. One that took the
    // request and never answered, or one that is not cvvisad, will not do
    // better a second later: ten more bounded waits would only hang the caller.
    DWORD error = GetLastError();
    if (error == ERROR_TIMEOUT || error == ERROR_ACCESS_DENIED) break;
    Sleep(retryDelayMs.load(std::memory_order_relaxed));
  }
  if (startingUp.load(std::memory_order_relaxed)) {
    if (result != 0 && attempt >= 2) {
      nkoLog(256, "NkoServerCommunicate: NkoServer communications established in %d tries.",
             attempt);
    } else if (result == 0) {
      nkoLog(256,
             "NkoServerCommunicate: Failed to establish communications with NkoServer.  Quitting "
             "after %d tries. lastError=%d\n%s",
             attempt, static_cast<int>(GetLastError()), text);
    }
  }
  startingUp.store(false, std::memory_order_relaxed);
  return result;
}

int NkoServerCommunicate(const char* text) {
  HANDLE pipe;
  for (;;) {
    pipe =
        CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) {
      // An absent server is reported once, by the start-up retry; later
      // requests fail silently for it and report any other failure.
      if (!startingUp.load(std::memory_order_relaxed) && error != ERROR_FILE_NOT_FOUND) {
        nkoLog(2048, "NkoServerCommunicate: could not open pipe.  lastError=%d\n%s",
               static_cast<int>(error), text);
      }
      return 0;
    }
    if (!WaitNamedPipeA(kPipeName, 20000)) {
      nkoLog(2048, "NkoServerCommunicate: all pipes busy.  lastError=%d\n%s",
             static_cast<int>(GetLastError()), text);
      return 0;
    }
  }

  if (!servedByDaemonUser(pipe)) {
    CloseHandle(pipe);
    return 0;
  }

  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    nkoLog(256, "NkoServerCommunicate: SetNamedPipeHandleState failed.  lastError=%d",
           static_cast<int>(GetLastError()));
    CloseHandle(pipe);
    return 0;
  }
  // A server that accepted and then stalls (stopped, or not answering on
  // purpose) fails the request like an absent one instead of holding the
  // caller, who may hold the library's critical section, for ever.
  if (!cvplat::setPipeDeadline(pipe, replyTimeoutMs.load(std::memory_order_relaxed))) {
    nkoLog(256, "NkoServerCommunicate: could not bound the exchange.  lastError=%d",
           static_cast<int>(GetLastError()));
    CloseHandle(pipe);
    return 0;
  }

  uint32_t length = static_cast<uint32_t>(strlen(text) + 1);
  unsigned char word[4] = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  DWORD done = 0;
  if (!WriteFile(pipe, word, sizeof word, &done, nullptr)) {
    nkoLog(256, "NkoServerCommunicate: WriteFile(count) failed.  lastError=%d",
           static_cast<int>(GetLastError()));
    CloseHandle(pipe);
    return 0;
  }
  if (!WriteFile(pipe, text, length, &done, nullptr)) {
    nkoLog(256, "NkoServerCommunicate: WriteFile(message) failed.  lastError=%d",
           static_cast<int>(GetLastError()));
    CloseHandle(pipe);
    return 0;
  }
  unsigned char replyWord[4] = {};
  if (!ReadFile(pipe, replyWord, sizeof replyWord, &done, nullptr)) {
    nkoLog(256, "NkoServerCommunicate: ReadFile failed.  lastError=%d",
           static_cast<int>(GetLastError()));
    CloseHandle(pipe);
    return 0;
  }
  uint32_t replyLength = replyWord[0] | (replyWord[1] << 8) | (replyWord[2] << 16) |
                         (static_cast<uint32_t>(replyWord[3]) << 24);

  // A reply longer than the buffer is cut; the last byte stays a terminator.
  char reply[kReplySize] = {};
  size_t wanted = replyLength < kReplySize - 1 ? replyLength : kReplySize - 1;
  size_t got = 0;
  while (got < wanted) {
    DWORD n = 0;
    BOOL ok = ReadFile(pipe, reply + got, static_cast<DWORD>(wanted - got), &n, nullptr);
    got += n;
    if (ok || GetLastError() != ERROR_MORE_DATA) break;
  }
  CloseHandle(pipe);

  if (char* comma = strchr(reply, ',')) {
    *comma = 0;
    SetLastError(static_cast<DWORD>(atoi(comma + 1)));
  }
  return atoi(reply);
}
