/*
 * Opens, reads and writes the machine-wide trace control block for this process. ensureOpen runs
 * openSharedMemory once, under a process-local mutex. That function creates or opens the named
 * mutex, the mapping and the two events, initialises the block only when this process created the
 * mapping, and publishes the view last. closeSharedMemory undoes all of it and lets the next
 * ensureOpen open again. Every block access is one relaxed atomic byte or word load or store,
 * since other processes change the block at any time, and the attribute calls translate between
 * the 32-bit trace mask and the 18 flag bytes through kMaskBit.
 */
#include "trace/TraceStatus.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/Log.h"
#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

// The bound on each NamedMutexHold's wait. It is atomic so setMutexWaitForTesting may change it
// from any thread, and each hold reads it once.
constexpr DWORD kDefaultMutexWaitMs = 5000;
std::atomic<DWORD> mutexWaitMs{kDefaultMutexWaitMs};

// The lazy opening's guard and result. The view is published only once the
// block is set up, so a thread of this process never sees a half-made one.
std::mutex opening;
// True once an opening was attempted, whether or not it mapped the block. ensureOpen does not try
// again until closeSharedMemory clears it, so view may stay null.
std::atomic<bool> initialised{false};
std::atomic<TraceControlBlock*> view{nullptr};
// Each is null when its creation failed. Only openSharedMemory and closeSharedMemory write them,
// both under `opening`.
NkoHandleContainer* lockMutex = nullptr;
NkoHandleContainer* statusFile = nullptr;
NkoHandleContainer* tracingEvent = nullptr;
NkoHandleContainer* notTracingEvent = nullptr;

// Read when the block is not open.
const uint8_t zeroByte = 0;

// The block is written by other processes at any time: every access is one
// atomic load or store, so no access tears or is optimised away.
uint8_t loadByte(const uint8_t& byte) {
  // atomic_ref needs a non-const object, hence the const_cast; a load writes nothing through it.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(byte)).load(std::memory_order_relaxed);
}
void storeByte(uint8_t& byte, uint8_t value) {
  std::atomic_ref<uint8_t>(byte).store(value, std::memory_order_relaxed);
}
uint32_t loadWord(uint32_t& word) {
  return std::atomic_ref<uint32_t>(word).load(std::memory_order_relaxed);
}
void storeWord(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_relaxed);
}

// Turns a block offset into a flags index, e.g. offset 26 into flags[14]. There is no range check,
// so callers keep the offset within 12..29.
uint8_t& byteAt(TraceControlBlock* block, size_t offset) {
  return block->flags[offset - offsetof(TraceControlBlock, flags)];
}

// Mask bit of each flag byte, from offset 12 on; bit 6 (byte 23) is stored
// but never reported.
constexpr int kMaskBit[18] = {31, 30, 29, 28, 17, 16, 12, 11, 10, 9, 8, 6, 5, 4, 3, 2, 1, 0};
// Offset 23 is index 11, mask bit 6: setAttribute stores it, getAttribute skips it.
constexpr size_t kUnreportedByte = 23;

bool valid(NkoHandleContainer* container) { return NkoIsValid(container); }

// Nulls the pointer after closing, so setTracing and waitForEvent, which test for null, treat the
// object as not open.
void closeContainer(NkoHandleContainer*& container) {
  if (valid(container)) NkoCloseHandle(container);
  container = nullptr;
}

// Holds the named mutex for a scope, or goes on without it once the bound
// has passed: any local user may hold the mutex for ever.
class NamedMutexHold {
 public:
  explicit NamedMutexHold(const char* who) {
    // Without a valid mutex nothing is waited for and held_ stays false, so the scope runs
    // unguarded and nothing is logged.
    if (!valid(lockMutex)) return;
    DWORD waitMs = mutexWaitMs.load(std::memory_order_relaxed);
    DWORD result = WaitForSingleObject(lockMutex->handle, waitMs);
    // WAIT_ABANDONED means a previous owner exited while holding the mutex; this thread now owns
    // it and must release it. A timeout or failure is logged with the caller's name.
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    if (!held_) {
      TraceStatus::statusLog(
          "ERROR, TraceStatus::%s, m_lockMutex not had within %lu ms (WFSO returned 0x%lx); going "
          "on without it",
          who, static_cast<unsigned long>(waitMs), static_cast<unsigned long>(result));
    }
  }
  ~NamedMutexHold() {
    // Releases only what the constructor got, so a timed-out hold never releases a mutex another
    // process owns.
    if (held_) ReleaseMutex(lockMutex->handle);
  }
  NamedMutexHold(const NamedMutexHold&) = delete;
  NamedMutexHold& operator=(const NamedMutexHold&) = delete;

 private:
  bool held_ = false;
};

// The named mutex is made first so that the mapping is created, and if new initialised, while the
// mutex is held. A failure of one object is logged and leaves its pointer null; the others are
// still made.
void openSharedMemory() {
  SECURITY_ATTRIBUTES* sa = osSecurityAttributes();
  lockMutex = NkoCreateMutex(sa, FALSE, TraceStatus::kMutexName);
  if (!valid(lockMutex)) {
    TraceStatus::statusLog("ERROR, TraceStatus::OpenSharedMemory, Err = 0x%x creating m_lockMutex!",
                           static_cast<unsigned>(GetLastError()));
    lockMutex = nullptr;
  }
  NamedMutexHold hold("OpenSharedMemory");
  TraceControlBlock* block = nullptr;
  statusFile = NkoCreateFileMapping(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0,
                                    sizeof(TraceControlBlock), TraceStatus::kMemoryName);
  if (!valid(statusFile)) {
    TraceStatus::statusLog(
        "ERROR, TraceStatus::OpenSharedMemory, Error = 0x%x creating m_currentStatusFile!",
        static_cast<unsigned>(GetLastError()));
    statusFile = nullptr;
  } else {
    // The last error right after the create tells a new mapping (ERROR_SUCCESS) from an existing
    // one (ERROR_ALREADY_EXISTS). Any other value closes the handle, and the block stays unmapped.
    DWORD error = GetLastError();
    if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) {
      TraceStatus::statusLog(
          "ERROR, TraceStatus::OpenSharedMemory, Error = 0x%x unexpected after creating "
          "m_currentStatusFile!",
          static_cast<unsigned>(error));
      closeContainer(statusFile);
    } else {
      // Exactly the block's length: a memory someone made shorter refuses the
      // view, so no access through it can leave the mapping.
      block = static_cast<TraceControlBlock*>(MapViewOfFile(
          statusFile->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(TraceControlBlock)));
      if (!block) {
        TraceStatus::statusLog(
            "ERROR, TraceStatus::OpenSharedMemory, Error = 0x%x mapping m_currentStatusFile!",
            static_cast<unsigned>(GetLastError()));
        closeContainer(statusFile);
      } else if (error == ERROR_SUCCESS) {
        std::memset(static_cast<void*>(block), 0, sizeof(TraceControlBlock));
        block->version = TraceStatus::kVersion;
        block->maxArraySize = TraceStatus::kDefaultMaxArraySize;
        TraceStatus::statusLog(
            "TraceStatus::OpenSharedMemory, TraceData Shared Memory (version %d) Initialized",
            static_cast<int>(block->version));
      }
    }
  }
  // Both events are manual-reset: tracingEvent starts clear and notTracingEvent starts set, as for
  // a new block with tracing off. For an event that already exists, these initial states are
  // ignored.
  tracingEvent = NkoCreateEvent(sa, TRUE, FALSE, TraceStatus::kTracingEventName);
  if (!valid(tracingEvent)) {
    TraceStatus::statusLog(
        "ERROR, TraceStatus::OpenSharedMemory, Err = 0x%x creating m_tracingEvent!",
        static_cast<unsigned>(GetLastError()));
    tracingEvent = nullptr;
  }
  notTracingEvent = NkoCreateEvent(sa, TRUE, TRUE, TraceStatus::kNotTracingEventName);
  if (!valid(notTracingEvent)) {
    TraceStatus::statusLog(
        "ERROR, TraceStatus::OpenSharedMemory, Err = 0x%x creating m_notTracingEvent!",
        static_cast<unsigned>(GetLastError()));
    notTracingEvent = nullptr;
  }
  // Stored last, with release, so a thread whose acquire load sees a non-null view also sees the
  // handles set above. The events may be open while view stays null.
  view.store(block, std::memory_order_release);
}

// Returns 99 when the event was never opened, 0 when signalled, 2 on timeout, and 100 for anything
// else, such as WAIT_FAILED, which is logged.
int waitForEvent(NkoHandleContainer* event, uint32_t timeoutMs, const char* who) {
  if (!event) return 99;
  // Cleared first so that the logged error comes from this wait, not from an earlier call.
  SetLastError(0);
  DWORD result = WaitForSingleObject(event->handle, timeoutMs);
  if (result == WAIT_OBJECT_0) return 0;
  if (result == WAIT_TIMEOUT) return 2;
  TraceStatus::statusLog(
      "ERROR, TraceStatus::%s returned unexpected error 0x%x: WFSO returned 0x%x", who,
      static_cast<unsigned>(GetLastError()), static_cast<unsigned>(result));
  return 100;
}

}  // namespace

bool TraceStatus::ensureOpen() {
  // Double-checked: the acquire load lets later callers skip the lock, and the second check under
  // `opening` stops two threads from both opening.
  if (!initialised.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(opening);
    if (!initialised.load(std::memory_order_relaxed)) {
      try {
        openSharedMemory();
      } catch (...) {
        // The block stays closed: nothing is traced.
      }
      // Set even after a failure or exception, so opening is attempted once. A null view then
      // makes every reader answer tracing off.
      initialised.store(true, std::memory_order_release);
    }
  }
  // True only when the block is mapped; the events may be open even when this is false.
  return view.load(std::memory_order_acquire) != nullptr;
}

TraceControlBlock* TraceStatus::block() { return view.load(std::memory_order_acquire); }

volatile const uint8_t* TraceStatus::tracingFlag() {
  TraceControlBlock* b = block();
  // Never null: callers may dereference it unchecked and read tracing off while the block is
  // closed.
  return b ? &byteAt(b, kTracingByte) : &zeroByte;
}

uint8_t TraceStatus::flag(size_t offset) {
  TraceControlBlock* b = block();
  // Offsets outside the flag bytes answer 0, e.g. flag(11) or flag(30), the first byte of the
  // name.
  if (!b || offset < offsetof(TraceControlBlock, flags) ||
      offset >= offsetof(TraceControlBlock, logFileName)) {
    return 0;
  }
  return loadByte(byteAt(b, offset));
}

bool TraceStatus::apiTracing() {
  TraceControlBlock* b = block();
  // Short-circuits: with no block, or a zero byte 12, byte 26 is not read.
  return b && loadByte(byteAt(b, kTracingByte)) && loadByte(byteAt(b, kApiCallsByte));
}

void TraceStatus::setTracing(bool on) {
  TraceControlBlock* b = block();
  if (!b) return;
  NamedMutexHold hold("setTracing");
  if (on) {
    if (notTracingEvent) ResetEvent(notTracingEvent->handle);
    if (tracingEvent) SetEvent(tracingEvent->handle);
    // Raised on every switch-on, even when tracing is already on. 0x7FFFFFFE goes to 1, because
    // 0x7FFFFFFF is skipped; 0xFFFFFFFF wraps to 0 and 0 is stored.
    uint32_t counter = loadWord(b->sessionCounter) + 1;
    storeWord(b->sessionCounter, counter == 0x7FFFFFFF ? 1 : counter);
    storeByte(byteAt(b, kTracingByte), 1);
  } else {
    storeByte(byteAt(b, kTracingByte), 0);
    if (tracingEvent) ResetEvent(tracingEvent->handle);
    if (notTracingEvent) SetEvent(notTracingEvent->handle);
  }
}

void TraceStatus::setViewerFlag(uint8_t value) {
  TraceControlBlock* b = block();
  if (!b) return;
  NamedMutexHold hold("setViewerFlag");
  // Stored as given; readers count any non-zero value as set, so 0x7F reports mask bit 30.
  storeByte(byteAt(b, kViewerByte), value);
}

int TraceStatus::WaitForTracingEnabled(uint32_t timeoutMs) {
  // Opens first so the event can exist. The result is 99 only when the event's creation failed,
  // whether or not the block mapped.
  ensureOpen();
  return waitForEvent(tracingEvent, timeoutMs, "WaitForTracingEnabled");
}

int TraceStatus::WaitForTracingNotEnabled(uint32_t timeoutMs) {
  ensureOpen();
  return waitForEvent(notTracingEvent, timeoutMs, "WaitForTracingNotEnabled");
}

void TraceStatus::closeSharedMemory() {
  std::lock_guard<std::mutex> lock(opening);
  if (!initialised.load(std::memory_order_relaxed)) return;
  // view is nulled before unmapping, so later block() and tracingFlag() calls answer null or the
  // local zero byte.
  TraceControlBlock* b = view.exchange(nullptr, std::memory_order_acq_rel);
  if (b) UnmapViewOfFile(b);
  closeContainer(statusFile);
  closeContainer(lockMutex);
  closeContainer(tracingEvent);
  closeContainer(notTracingEvent);
  initialised.store(false, std::memory_order_release);
}

void TraceStatus::statusLog(const char* format, ...) {
  // Saved and restored so that logging never changes the last error a caller may still read.
  DWORD saved = GetLastError();
  char line[1024];
  int used =
      snprintf(line, sizeof line, "TraceStatus(pid=%d): ", static_cast<int>(GetCurrentProcessId()));
  // If the prefix fails, used is 0 and the message stands alone. vsnprintf cuts the line at 1023
  // characters plus the NUL.
  if (used < 0) used = 0;
  va_list args;
  va_start(args, format);
  vsnprintf(line + used, sizeof line - used, format, args);
  va_end(args);
  eventLogWrite("Spyglass", EVENTLOG_INFORMATION_TYPE, line);
  SetLastError(saved);
}

void TraceStatus::getAttribute(ViAttr attribute, void* value) {
  ensureOpen();
  TraceControlBlock* b = block();
  switch (attribute) {
    case VI_CVATTR_TRACE: {
      // Bit 31 comes from the tracing byte, or from the local zero byte when the block is closed;
      // the loop covers offsets 13..29 and is skipped without a block. Bytes 12 and 26 set give
      // 0x80000000 | 1 << kMaskBit[14] = 0x80000008, and all bytes set give 0xF0031F3F.
      ViUInt32 mask = *tracingFlag() ? 0x80000000u : 0;
      for (size_t offset = kTracingByte + 1; b && offset < offsetof(TraceControlBlock, logFileName);
           ++offset) {
        if (offset != kUnreportedByte && loadByte(byteAt(b, offset))) {
          mask |= 1u << kMaskBit[offset - kTracingByte];
        }
      }
      *static_cast<ViUInt32*>(value) = mask;
      break;
    }
    case VI_CVATTR_TRACE_MAX_ARRAY_SIZE:
      *static_cast<ViUInt32*>(value) = b ? loadWord(b->maxArraySize) : kDefaultMaxArraySize;
      break;
    case VI_CVATTR_TRACE_LOG_FILE_NAME: {
      char* out = static_cast<char*>(value);
      size_t length = 0;
      // The name is copied only while byte 14 is non-zero, at most 255 bytes, and always
      // terminated, so out must hold 256 bytes.
      if (b && loadByte(byteAt(b, kFileWriterByte))) {
        // The name may be rewritten while it is copied, or lack its NUL.
        for (; length < sizeof b->logFileName - 1; ++length) {
          char c =
              static_cast<char>(loadByte(reinterpret_cast<const uint8_t&>(b->logFileName[length])));
          if (!c) break;
          out[length] = c;
        }
      }
      out[length] = 0;
      break;
    }
    default:
      break;
  }
}

void TraceStatus::setAttribute(ViAttr attribute, ViAttrState value) {
  ensureOpen();
  TraceControlBlock* b = block();
  if (!b) return;
  switch (attribute) {
    case VI_CVATTR_TRACE: {
      ViUInt32 mask = static_cast<ViUInt32>(value);
      // With bit 31 clear, tracing goes off before the other bytes change; with it set, it goes on
      // only after them, raising the counter. Bits with no kMaskBit entry, such as 27..18, are
      // dropped, and byte 14 is rewritten from bit 29 whatever the name.
      if (!(mask & 0x80000000u)) setTracing(false);
      for (size_t offset = kTracingByte + 1; offset < offsetof(TraceControlBlock, logFileName);
           ++offset) {
        storeByte(byteAt(b, offset), (mask >> kMaskBit[offset - kTracingByte]) & 1);
      }
      if (mask & 0x80000000u) setTracing(true);
      break;
    }
    case VI_CVATTR_TRACE_MAX_ARRAY_SIZE:
      // Only the low 32 bits are kept, e.g. 0x100000080 stores 0x80.
      storeWord(b->maxArraySize, static_cast<uint32_t>(value));
      break;
    case VI_CVATTR_TRACE_LOG_FILE_NAME: {
      const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(value));
      // The length is capped at 255, so the loop always writes a NUL at byte 255 and zeroes any
      // longer previous name.
      size_t length = name ? strnlen(name, sizeof b->logFileName - 1) : 0;
      for (size_t i = 0; i < sizeof b->logFileName; ++i) {
        storeByte(reinterpret_cast<uint8_t&>(b->logFileName[i]),
                  i < length ? static_cast<uint8_t>(name[i]) : 0);
      }
      // Byte 14 follows the name: set for a non-empty name, cleared for an empty or null one.
      storeByte(byteAt(b, kFileWriterByte), length ? 1 : 0);
      break;
    }
    default:
      break;
  }
}

void TraceStatus::setMutexWaitForTesting(uint32_t milliseconds) {
  // Each NamedMutexHold reads this at construction, so only later waits change.
  mutexWaitMs.store(milliseconds, std::memory_order_relaxed);
}
