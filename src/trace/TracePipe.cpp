/*
 * Hands trace messages from any traced process to reader processes through one named shared-memory
 * area guarded by a named mutex and signalled through named events. CreateInstance makes or opens
 * those objects once per process, behind a lock and an atomic pointer that destroyInstance clears.
 * A writer takes the mutex, copies the message and its length into the memory, signals each
 * listening reader and waits for their done events before releasing the mutex. A reader calls
 * waitForData, then readTraceData, then readDone to let the writer go on. Which readers listen is
 * read from TraceStatus flags on every write.
 */
#include "trace/TracePipe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "trace/TraceStatus.h"

namespace {

// The longest a write may hold up a traced call; the wait loop checks the tracing flag again at
// least every slice.
constexpr DWORD kDefaultWriteTimeoutMs = 5000;
constexpr DWORD kWaitSliceMs = 500;
// Atomic so setWriteTimeoutForTesting can change it while other threads write.
std::atomic<DWORD> writeTimeoutMs{kDefaultWriteTimeoutMs};

// Serializes creation with destruction.
std::mutex creating;
std::atomic<TracePipe*> pipeInstance{nullptr};

// Every process that builds the same suffix names the same system object.
std::string objectName(const char* suffix) {
  return std::string(osGlobalPrefix()) + TracePipe::kBaseName + suffix;
}

// actualSize and the data are written by other processes at any time.
uint32_t loadWord(uint32_t* word) {
  // Atomic access to the single word only; it orders nothing else.
  return std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed);
}
void storeWord(uint32_t* word, uint32_t value) {
  std::atomic_ref<uint32_t>(*word).store(value, std::memory_order_relaxed);
}

}  // namespace

struct TracePipe::Impl {
  NkoHandleContainer* writerMutex = nullptr;
  NkoHandleContainer* viewerData = nullptr;
  NkoHandleContainer* fileData = nullptr;
  NkoHandleContainer* viewerDone = nullptr;
  NkoHandleContainer* fileDone = nullptr;
  // Unnamed, so it belongs to this process only; manual-reset, so it stays signalled until
  // waitForData resets it.
  HANDLE abortEvent = nullptr;
  NkoHandleContainer* memory = nullptr;
  uint8_t* view = nullptr;
  // The creator's capacity or the one stored in the memory, never more than
  // the data area mapped here.
  uint32_t capacity = 0;
  uint32_t* actualSize = nullptr;
  uint8_t* data = nullptr;

  // The size a reader may take: what the memory says, within the capacity.
  uint32_t messageSize() const { return std::min(loadWord(actualSize), capacity); }
};

TracePipe* TracePipe::CreateInstance() {
  // Fast path without the lock once the pipe is published.
  if (TracePipe* pipe = pipeInstance.load(std::memory_order_acquire)) return pipe;
  std::lock_guard<std::mutex> lock(creating);
  // Checked again under the lock, since another thread may have published between the first check
  // and taking the lock.
  if (TracePipe* pipe = pipeInstance.load(std::memory_order_relaxed)) return pipe;
  // The pipe reads the control block's flags to know who listens.
  TraceStatus::ensureOpen();

  TracePipe* pipe = new (std::nothrow) TracePipe();
  Impl* impl = pipe ? new (std::nothrow) Impl() : nullptr;
  if (!impl) {
    // impl_ is still null here, so the destructor returns at once.
    delete pipe;
    return nullptr;
  }
  pipe->impl_ = impl;
  SECURITY_ATTRIBUTES* sa = osSecurityAttributes();
  // Each step names its failure message; the first failure ends the making.
  auto fail = [&](const char* message) {
    TraceStatus::statusLog(message, static_cast<int>(GetLastError()));
    delete pipe;
    return nullptr;
  };
  // Stores only a valid container, so the destructor never closes an invalid one.
  auto named = [](NkoHandleContainer*& slot, NkoHandleContainer* made) {
    slot = NkoIsValid(made) ? made : nullptr;
    return slot != nullptr;
  };
  if (!named(impl->writerMutex, NkoCreateMutex(sa, FALSE, objectName("_t_sem").c_str()))) {
    return fail("ERROR, TracePipe::CreateInstance, NkoCreateMutex failed, error = %d\n");
  }
  if (!named(impl->viewerData,
             NkoCreateEvent(sa, FALSE, FALSE, objectName("_t_writeToSpyglass").c_str()))) {
    return fail(
        "ERROR, TracePipe::CreateInstance, NkoCreateEvent 'writeToSpyglass' failed, error = %d\n");
  }
  if (!named(impl->fileData,
             NkoCreateEvent(sa, FALSE, FALSE, objectName("_t_writeToFile").c_str()))) {
    return fail(
        "ERROR, TracePipe::CreateInstance, NkoCreateEvent 'writeToFile' failed, error = %d\n");
  }
  if (!named(impl->viewerDone,
             NkoCreateEvent(sa, TRUE, FALSE, objectName("_t_readBySpyglass").c_str()))) {
    return fail(
        "ERROR, TracePipe::CreateInstance, NkoCreateEvent 'readBySpyglass' failed, error = %d\n");
  }
  if (!named(impl->fileDone,
             NkoCreateEvent(sa, TRUE, FALSE, objectName("_t_readByFileWriter").c_str()))) {
    return fail(
        "ERROR, TracePipe::CreateInstance, NkoCreateEvent 'readByFileWriter' failed, error = "
        "%d\n");
  }
  // Manual-reset and unsignalled, so an abort set during a wait keeps the event signalled.
  impl->abortEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!impl->abortEvent) {
    return fail("ERROR, TracePipe::CreateInstance, CreateEvent 'abortEvent' failed, error = %d\n");
  }
  if (!named(impl->memory, NkoCreateFileMapping(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0,
                                                kMemoryBytes, objectName("_t_shm").c_str()))) {
    return fail("ERROR, TracePipe::CreateInstance, NkoCreateFileMapping failed, error = %d\n");
  }
  // ERROR_SUCCESS is taken to mean this process made the memory, and ERROR_ALREADY_EXISTS that it
  // opened one; any other value is logged, and the pipe goes on as an opener.
  DWORD error = GetLastError();
  bool created = error == ERROR_SUCCESS;
  if (!created && error != ERROR_ALREADY_EXISTS) {
    TraceStatus::statusLog(
        "ERROR, TracePipe::CreateInstance, NkoCreateFileMapping returned error = %d\n",
        static_cast<int>(error));
  }
  // Exactly the pipe's length: a memory someone made shorter refuses the view.
  impl->view = static_cast<uint8_t*>(
      MapViewOfFile(impl->memory->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kMemoryBytes));
  if (!impl->view) {
    return fail("ERROR, TracePipe::CreateInstance, MapViewOfFile failed, error = %d\n");
  }
  // The capacity lives in the first word of the view, the length at kActualSizeOffset and the data
  // at kDataOffset.
  auto* capacityWord = reinterpret_cast<uint32_t*>(impl->view);
  impl->actualSize = reinterpret_cast<uint32_t*>(impl->view + kActualSizeOffset);
  impl->data = impl->view + kDataOffset;
  if (created) {
    std::memset(impl->view, 0, kDataBytes);
    storeWord(capacityWord, kDataBytes);
    impl->capacity = kDataBytes;
    unsigned long long base = reinterpret_cast<uintptr_t>(impl->view);
    TraceStatus::statusLog(
        "TracePipe::CreateInstance: TracePipe shared memory created\nshared memory size = 0x%x "
        "(0x%x)\npSharedMemoryBase = 0x%llx (0x%llx)\npActualSize = 0x%llx, actualSize = "
        "0x%x\npSharedMemoryData = 0x%llx\n",
        impl->capacity, loadWord(capacityWord), base, base,
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(impl->actualSize)),
        loadWord(impl->actualSize),
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(impl->data)));
  } else {
    // An opener trusts the stored capacity only up to what it mapped: a stored capacity above
    // kDataBytes is logged and capped.
    uint32_t stored = loadWord(capacityWord);
    impl->capacity = std::min(stored, kDataBytes);
    if (stored > kDataBytes) {
      TraceStatus::statusLog(
          "ERROR, TracePipe::CreateInstance, shared memory capacity 0x%x is larger than the 0x%x "
          "bytes mapped; using 0x%x\n",
          stored, kDataBytes, impl->capacity);
    }
  }
  // Published with release only once fully built, pairing with the acquire loads in CreateInstance
  // and instance.
  pipeInstance.store(pipe, std::memory_order_release);
  return pipe;
}

// Null before CreateInstance succeeds and after destroyInstance.
TracePipe* TracePipe::instance() { return pipeInstance.load(std::memory_order_acquire); }

void TracePipe::destroyInstance() {
  std::lock_guard<std::mutex> lock(creating);
  // Takes the pointer out under the lock, so a CreateInstance running at the same time sees either
  // the old pipe or none.
  delete pipeInstance.exchange(nullptr, std::memory_order_acq_rel);
}

TracePipe::~TracePipe() {
  if (!impl_) return;
  // The view is unmapped before the mapping handle is closed.
  if (impl_->view) UnmapViewOfFile(impl_->view);
  for (NkoHandleContainer* container : {impl_->memory, impl_->writerMutex, impl_->viewerData,
                                        impl_->fileData, impl_->viewerDone, impl_->fileDone}) {
    if (container) NkoCloseHandle(container);
  }
  if (impl_->abortEvent) CloseHandle(impl_->abortEvent);
  delete impl_;
}

void TracePipe::setWriteTimeoutForTesting(uint32_t milliseconds) {
  writeTimeoutMs.store(milliseconds, std::memory_order_relaxed);
}

int TracePipe::writeTraceData(const void* data, uint32_t size, uint32_t* written) {
  // INFINITE only lifts the caller's own limit; the writeTimeoutMs limit still ends the wait.
  return WriteTraceDataTimeout(data, size, written, INFINITE);
}

// Returns kTimedOut, kFailed, kCut or kDelivered. The mutex is released on every path that took
// it.
int TracePipe::WriteTraceDataTimeout(const void* data, uint32_t size, uint32_t* written,
                                     uint32_t timeoutMs) {
  // Zeroed first, so every early return reports nothing written.
  if (written) *written = 0;
  const DWORD limitMs = writeTimeoutMs.load(std::memory_order_relaxed);
  // Any local user may hold the writer mutex for ever; a traced call must not.
  DWORD taken = WaitForSingleObject(impl_->writerMutex->handle, limitMs);
  if (taken == WAIT_TIMEOUT) {
    TraceStatus::statusLog(
        "ERROR, TracePipe::WriteTraceDataTimeout, writer mutex not free within %u ms; message "
        "dropped.\n",
        static_cast<unsigned>(limitMs));
    return kTimedOut;
  }
  // WAIT_ABANDONED still hands over ownership, so the write goes on after a holder died.
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return kFailed;

  // A reader that is not listening counts as done.
  const bool viewer = TraceStatus::flag(TraceStatus::kViewerByte) != 0;
  const bool fileWriter = TraceStatus::flag(TraceStatus::kFileWriterByte) != 0 ||
                          TraceStatus::flag(TraceStatus::kFileWriter2Byte) != 0;
  (viewer ? ResetEvent : SetEvent)(impl_->viewerDone->handle);
  (fileWriter ? ResetEvent : SetEvent)(impl_->fileDone->handle);

  // Capped to the capacity: a size of 0x1800 with a capacity of 0x1000 copies 0x1000 bytes and
  // reports kCut.
  uint32_t length = std::min(size, impl_->capacity);
  if (data && length) std::memcpy(impl_->data, data, length);
  storeWord(impl_->actualSize, length);
  if (written) *written = length;
  int result = size > impl_->capacity ? kCut : kDelivered;

  if (viewer) SetEvent(impl_->viewerData->handle);
  if (fileWriter) {
    // The writer never waits for the file writer.
    SetEvent(impl_->fileData->handle);
    SetEvent(impl_->fileDone->handle);
  }

  const HANDLE done[2] = {impl_->viewerDone->handle, impl_->fileDone->handle};
  DWORD waited = 0;
  DWORD remaining = timeoutMs;
  // Waits only while tracing is on; if another write turned it off, this write returns without
  // waiting.
  while (TraceStatus::flag(TraceStatus::kTracingByte) && remaining > 0) {
    // With a limit of 5000 and an INFINITE caller time-out, the loop waits in 500 ms slices until
    // waited reaches 5000.
    DWORD slice = std::min({kWaitSliceMs, remaining, limitMs - waited});
    DWORD r = WaitForMultipleObjects(2, done, TRUE, slice);
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) {
      result = kDelivered;
      break;
    }
    if (r != WAIT_TIMEOUT) {
      result = kFailed;
      break;
    }
    waited += slice;
    // Past the limit, tracing and the viewer flag are turned off so later writes stop waiting on a
    // reader that does not answer.
    if (waited >= limitMs) {
      TraceStatus::statusLog("ERROR, TracePipe::WriteTraceDataTimeout, waited for over %d ms.\n",
                             static_cast<int>(limitMs));
      TraceStatus::setTracing(false);
      TraceStatus::setViewerFlag(0);
      result = kTimedOut;
      break;
    }
    remaining = remaining > slice ? remaining - slice : 0;
    // The caller's own time-out ran out before the readers were done.
    if (remaining == 0) result = kTimedOut;
  }

  // Both done events are left reset before the mutex is released, so the next writer starts from a
  // known state.
  ResetEvent(impl_->viewerDone->handle);
  ResetEvent(impl_->fileDone->handle);
  ReleaseMutex(impl_->writerMutex->handle);
  return result;
}

int TracePipe::waitForData(uint32_t* size, uint32_t timeoutMs) {
  // Resetting first drops an abort signalled before this call; only an abort during the wait ends
  // it.
  ResetEvent(impl_->abortEvent);
  const HANDLE either[2] = {impl_->abortEvent, impl_->viewerData->handle};
  DWORD r = WaitForMultipleObjects(2, either, FALSE, timeoutMs);
  // Checked first because a wait for any object reports the lowest signalled index, so abort wins
  // over data.
  if (r == WAIT_OBJECT_0) return kAborted;
  if (r == WAIT_OBJECT_0 + 1) {
    if (size) *size = impl_->messageSize();
    return kData;
  }
  if (r == WAIT_TIMEOUT) return kWaitTimedOut;
  return kFailed;
}

int TracePipe::readTraceData(void* buffer, uint32_t bufferSize, uint32_t* copied) {
  // Cleared before reading, so the next waitForData waits for the next message.
  ResetEvent(impl_->viewerData->handle);
  uint32_t length = impl_->messageSize();
  uint32_t n = std::min(length, bufferSize);
  if (buffer && n) std::memcpy(buffer, impl_->data, n);
  if (copied) *copied = buffer ? n : 0;
  // Returns 1 when the message is longer than the buffer: a length of 100 with a buffer of 64
  // copies 64 bytes and returns 1.
  return n < length ? 1 : 0;
}

// Only the viewer's done event is set here; the file writer's is set by the writer itself.
void TracePipe::readDone() { SetEvent(impl_->viewerDone->handle); }

void TracePipe::abort() { SetEvent(impl_->abortEvent); }
