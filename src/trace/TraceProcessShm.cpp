#include "trace/TraceProcessShm.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "trace/SemLock.h"
#include "trace/TraceStatus.h"

namespace {

// What keeps this process's threads from setting up twice: the SemLocks'
// names are public and may be held by another user's process.
std::mutex settingUp;
std::atomic<uint8_t*> mapped{nullptr};
NkoHandleContainer* memory = nullptr;

CRITICAL_SECTION playbackSection;
std::atomic<bool> playbackReady{false};

// Runs `body` under the SemLock `name`; without the lock (not made, or not
// had in time: its name is public) the body runs anyway, as only this
// process's own threads race here.
template <typename Body>
void underSemLock(const char* name, Body&& body) {
  SemLock* lock = SemLock::create(name);
  bool held = lock && lock->lock();
  if (!held) TraceStatus::statusLog("TraceProcessShm: %s not had; going on without it", name);
  body();
  if (held) lock->unlock();
  delete lock;
}

int mapBlock() {
  char name[64];
  snprintf(name, sizeof name, "%s%d", TraceProcessShm::kBaseName,
           static_cast<int>(GetCurrentProcessId()));
  ViUInt16 created = 0;
  NkoHandleContainer* shm = nullptr;
  if (osShmCreate(name, TraceProcessShm::kSize, &shm, &created) < 0) {
    if (NkoIsValid(shm)) osShmDestroy(shm);
    return -1;
  }
  // Exactly the block: a memory someone made shorter refuses the view.
  auto* view = static_cast<uint8_t*>(
      MapViewOfFile(shm->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, TraceProcessShm::kSize));
  if (!view) {
    TraceStatus::statusLog("TraceProcessShm: MapViewOfFile of %s failed, error = %d", name,
                           static_cast<int>(GetLastError()));
    osShmDestroy(shm);
    return -1;
  }
  if (created) {
    std::memset(view, 0, TraceProcessShm::kSize);
    const uint32_t version = TraceProcessShm::kPlaybackVersion;
    std::memcpy(view, &version, sizeof version);
  }
  memory = shm;
  mapped.store(view, std::memory_order_release);
  return created ? 1 : 0;
}

}  // namespace

int TraceProcessShm::setUp() {
  std::lock_guard<std::mutex> guard(settingUp);
  int result = 0;
  if (!block()) {
    char name[64];
    snprintf(name, sizeof name, "%sSem_%d", kBaseName, static_cast<int>(GetCurrentProcessId()));
    underSemLock(name, [&] { result = mapBlock(); });
  }
  char name[64];
  snprintf(name, sizeof name, "_Corvane_t_osCritPlayback_Sem_%lu",
           static_cast<unsigned long>(GetCurrentProcessId()));
  underSemLock(name, [] {
    if (!playbackReady.load(std::memory_order_acquire)) {
      InitializeCriticalSection(&playbackSection);
      playbackReady.store(true, std::memory_order_release);
    }
  });
  return result;
}

void TraceProcessShm::tearDown() {
  std::lock_guard<std::mutex> guard(settingUp);
  uint8_t* view = mapped.exchange(nullptr, std::memory_order_acq_rel);
  if (!view) return;
  UnmapViewOfFile(view);
  osShmDestroy(memory);
  memory = nullptr;
}

uint8_t* TraceProcessShm::block() { return mapped.load(std::memory_order_acquire); }

void osCritPlaybackEnter() {
  if (playbackReady.load(std::memory_order_acquire)) EnterCriticalSection(&playbackSection);
}

void osCritPlaybackLeave() {
  if (playbackReady.load(std::memory_order_acquire)) LeaveCriticalSection(&playbackSection);
}
