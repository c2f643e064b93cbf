// The Win32 subset the library is written against, provided on Linux.
//
// Code above this layer calls these functions exactly as it would call the
// Windows kernel: same call order, same last-error values, same wait results.
// Only the behaviour the library relies on is provided.
//
// Lifetime of what a handle names (who keeps it, what a crash does):
//
//   object                  lives while                     after a SIGKILL of a holder
//   ----------------------  ------------------------------  -------------------------------
//   named event, mutex,     some process holds a handle      the kernel closes the holder's
//   semaphore, mapping      (cvvisad counts each process's   connection to cvvisad, which
//                           holds on its connection; other  drops its holds; the name goes
//                           names: the process's own)        with the last hold
//   unnamed object          the creating process holds a    gone with the process
//                           handle (anonymous memory)
//   named-mutex ownership   owner thread releases it         next waiter gets WAIT_ABANDONED
//                                                            once and owns it
//   pipe instance/client    CloseHandle                      peer sees a broken pipe
//   registry hive           on disk                          never half-written (rename)
//
// Threads: every function may be called from any thread. Closing a handle
// while another thread is still using it is the caller's error, as on Windows.
//
// Not for drivers: this header names pthread and Linux types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Basic types -------------------------------------------------------
using BOOL = int;
using BYTE = unsigned char;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using UINT = unsigned int;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using HMODULE = void*;
using FARPROC = void (*)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// ---- Last error (section 1) ---------------------------------------------
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_BAD_PIPE = 230;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_PIPE_LISTENING = 536;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_RETRY = 1237;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_TIMEOUT = 1460;

DWORD GetLastError();
void SetLastError(DWORD code);

namespace cvplat {
// The Windows error code for an errno value (one place for the whole layer).
DWORD winErrorFromErrno(int err);
// Sets the last-error value from errno; returns it.
DWORD setLastErrorFromErrno(int err);
}  // namespace cvplat

// ---- Critical sections --------------------------------------------------
// A recursive, process-private mutex. Storage is opaque and large enough for
// a pthread mutex; the object must not move while initialised.
struct CRITICAL_SECTION {
  alignas(8) unsigned char opaque[48];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);

// ---- Security -------------------------------------------------------------
// Only the distinction the library needs: a present, null DACL (every user
// may open the object) versus anything else (only its creator and root may).
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BOOL DaclPresent;
  void* Dacl;
  BOOL DaclDefaulted;
};
using PSECURITY_DESCRIPTOR = void*;
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, void* dacl, BOOL defaulted);

// ---- Kernel objects (section 2) ------------------------------------------
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x1F0003;
constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                        LPCSTR name);
HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

// Only file == INVALID_HANDLE_VALUE (memory not backed by a user file).
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCSTR name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);

// Waits on an event, mutex, semaphore or process handle.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Events (and the other waitable kinds) only; count at most MAXIMUM_WAIT_OBJECTS.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                             DWORD milliseconds);

BOOL CloseHandle(HANDLE object);

namespace cvplat {
// cvvisad's directory, runtimeDirectory() (runtime_dir.h): CVVISA_RUNTIME_DIR
// or /run/cvvisa. Read once per process; the library never creates it.
const std::string& runtimeDir();
}  // namespace cvplat

// ---- Named pipes (message mode over SOCK_SEQPACKET) -----------------------
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;

// Client: `name` is "\\.\pipe\NAME"; opens <runtime dir>/pipe/NAME.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout);
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollection,
                             LPDWORD collectTimeout);
// In message read mode a message longer than `toRead` fills the buffer and
// fails with ERROR_MORE_DATA; the next read returns the rest.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped);

// Server.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                        LPSECURITY_ATTRIBUTES sa);
BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId);

namespace cvplat {
// The connected peer of a server pipe instance, from SO_PEERCRED.
BOOL getNamedPipeClientCredentials(HANDLE pipe, uint32_t* pid, uint32_t* uid);
// The server of a client pipe handle, from SO_PEERCRED: the process and user
// that listen on the name. Anyone may serve a name in the pipe directory; a
// client checks this before it trusts the answers.
BOOL getNamedPipeServerCredentials(HANDLE pipe, uint32_t* pid, uint32_t* uid);
// Per-read timeout on a pipe handle (0: none), so a silent peer cannot stall
// a server. Reads that time out fail with ERROR_TIMEOUT.
BOOL setPipeReadTimeout(HANDLE pipe, DWORD milliseconds);
// Bounds all later reads and writes on a pipe handle: one that would still be
// waiting `milliseconds` from now fails with ERROR_TIMEOUT (INFINITE: no
// bound). A client's way to limit a whole exchange with a stalled peer.
BOOL setPipeDeadline(HANDLE pipe, DWORD milliseconds);
// Server: makes every ConnectNamedPipe of this process on the pipe `name`,
// waiting now or called later on its present instances, fail with
// ERROR_OPERATION_ABORTED; clients meanwhile get ERROR_FILE_NOT_FOUND. Stops
// the threads that wait for clients without connecting to the pipe. FALSE
// with ERROR_FILE_NOT_FOUND when this process has no instance of `name`.
BOOL cancelPipeConnects(LPCSTR name);
// The socket path of "\\.\pipe\NAME", or empty for a name of another form.
std::string pipeSocketPath(LPCSTR name);
}  // namespace cvplat

// ---- Event log and debugger output --------------------------------------
constexpr WORD EVENTLOG_SUCCESS = 0;
constexpr WORD EVENTLOG_ERROR_TYPE = 1;
constexpr WORD EVENTLOG_WARNING_TYPE = 2;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 4;

// syslog with the source as ident, or one line per event appended to the
// file CVVISA_EVENTLOG names.
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
BOOL DeregisterEventSource(HANDLE eventLog);
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD numStrings, DWORD dataSize, LPCSTR* strings, LPVOID rawData);
// Standard error, or the file CVVISA_DEBUGLOG names.
void OutputDebugStringA(LPCSTR text);

// ---- Version, clocks, identity ---------------------------------------------
constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
// NT family, version 6.1.
BOOL GetVersionExA(OSVERSIONINFOA* info);

struct LARGE_INTEGER {
  LONGLONG QuadPart;
};
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetSystemTimeAsFileTime(FILETIME* time);
void Sleep(DWORD milliseconds);

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// A handle that names a process by id; fails with ERROR_INVALID_PARAMETER when
// no such process exists.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// STILL_ACTIVE while the process is alive and not a zombie; else its exit code
// when known (an own child not yet reaped when first asked: its exit status, or
// 128 + the signal that ended it), 0 otherwise. A process handle is waitable:
// signalled once the process has ended.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// The Linux user name of the calling process; size in and out, NUL included.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);

namespace cvplat {
// True when kill(pid, 0) succeeds or fails with EPERM and the process is not a zombie.
bool processAlive(uint32_t pid);
// Basename of /proc/self/exe.
std::string executableName();
// pthread_setname_np on the calling thread (cut to 15 characters).
void setCurrentThreadName(const char* name);
}  // namespace cvplat

// ---- Pointer probes ---------------------------------------------------------
// They can neither fault nor change memory. TRUE means bad.
BOOL IsBadReadPtr(const void* p, uintptr_t bytes);
BOOL IsBadWritePtr(void* p, uintptr_t bytes);
BOOL IsBadCodePtr(FARPROC p);
BOOL IsBadStringPtrA(LPCSTR p, uintptr_t maxChars);

// ---- GUIDs --------------------------------------------------------------------
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
constexpr long S_OK = 0;
// Random version-4 UUID.
long CoCreateGuid(GUID* guid);
namespace cvplat {
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string guidToString(const GUID& guid);
}  // namespace cvplat

// ---- Modules --------------------------------------------------------------------
// "VISA32" (any case, with or without ".dll") names this library itself.
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE GetModuleHandleA(LPCSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
namespace cvplat {
// The loader's text for this thread's last failed LoadLibraryA, GetModuleHandleA
// or GetProcAddress, for logging.
std::string lastModuleError();
}  // namespace cvplat

// ---- Strings ----------------------------------------------------------------------
namespace cvplat {
// UTF-8 to UTF-16LE; a byte that is not part of valid UTF-8 is taken as Latin-1.
std::u16string toUtf16(std::string_view text);
// UTF-16LE to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromUtf16(std::u16string_view text);
}  // namespace cvplat

// ---- Registry (section 3) ------------------------------------------------------------
using HKEY = struct RegistryKey*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Results are Windows error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ...). A key handle
// sees the hive as it was when the handle was opened, refreshed when the file
// changed; every write re-reads, changes and atomically replaces the file.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                        REGSAM access, LPSECURITY_ATTRIBUTES sa, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLen, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                         LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityDescriptor, FILETIME* lastWriteTime);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen, LPDWORD reserved,
                      LPSTR keyClass, LPDWORD classLen, FILETIME* lastWriteTime);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameLen,
                      LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD dataLen);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, BYTE* data,
                         LPDWORD dataLen);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataLen);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes a key and everything below it.
LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey);
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);

namespace cvplat {
// The hive file: CVVISA_REGISTRY, or the build's default. Read on each call so
// that tests and tools can point a process at another hive.
std::string registryPath();
// Import merges a .reg file into the hive ("[-KEY]" deletes a key, "name"=-
// deletes a value); export writes the key and everything below it. Both
// return a Windows error code and, on failure, a message naming the line.
LSTATUS regImportFile(const std::string& path, std::string* error);
LSTATUS regExportFile(HKEY key, LPCSTR subKey, const std::string& path, std::string* error);
}  // namespace cvplat
