#include "handle_table.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <new>

namespace cvplat {
namespace {

// Two-level table: 256 pages of 1024 slots, pages allocated on demand and never
// freed, so a lookup is two atomic loads and needs no lock.
constexpr uint32_t kPageBits = 10;
constexpr uint32_t kPageSize = 1u << kPageBits;
constexpr uint32_t kPages = 256;
constexpr uint32_t kSlots = kPageSize * kPages;

struct Page {
  std::atomic<HandleObject*> slot[kPageSize];
};

std::atomic<Page*> pages[kPages];
std::mutex allocMutex;  // serialises slot allocation only
uint32_t nextSlot = 1;  // slot 0 stays empty: a null handle names nothing
uint32_t usedSlots = 0;

// On the path of every wait, set and release: kept inline.
[[gnu::always_inline]] inline std::atomic<HandleObject*>* slotFor(uint32_t index) {
  if (index == 0 || index >= kSlots) return nullptr;
  Page* page = pages[index >> kPageBits].load(std::memory_order_acquire);
  if (!page) return nullptr;
  return &page->slot[index & (kPageSize - 1)];
}

bool indexOf(HANDLE handle, uint32_t* index) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || (value & 3) != 0 || (value >> 2) >= kSlots) return false;
  *index = static_cast<uint32_t>(value >> 2);
  return true;
}

}  // namespace

DWORD HandleObject::wait(int64_t) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE registerHandle(HandleObject* object) {
  std::lock_guard<std::mutex> guard(allocMutex);
  if (usedSlots + 1 >= kSlots) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  // Round robin: a closed handle's value is not handed out again soon, so a
  // stale value is more likely to be caught than to hit someone else's object.
  for (;;) {
    uint32_t index = nextSlot;
    nextSlot = nextSlot + 1 >= kSlots ? 1 : nextSlot + 1;
    uint32_t pageIndex = index >> kPageBits;
    Page* page = pages[pageIndex].load(std::memory_order_relaxed);
    if (!page) {
      page = new (std::nothrow) Page();
      if (!page) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      pages[pageIndex].store(page, std::memory_order_release);
    }
    auto& slot = page->slot[index & (kPageSize - 1)];
    if (slot.load(std::memory_order_relaxed) == nullptr) {
      slot.store(object, std::memory_order_release);
      ++usedSlots;
      return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(index) << 2);
    }
  }
}

HandleObject* lookupHandle(HANDLE handle) {
  uint32_t index;
  std::atomic<HandleObject*>* slot = indexOf(handle, &index) ? slotFor(index) : nullptr;
  HandleObject* object = slot ? slot->load(std::memory_order_acquire) : nullptr;
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

HandleObject* lookupHandle(HANDLE handle, HandleObject::Kind kind) {
  HandleObject* object = lookupHandle(handle);
  if (object && object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

HandleObject* unregisterHandle(HANDLE handle) {
  uint32_t index;
  std::atomic<HandleObject*>* slot = indexOf(handle, &index) ? slotFor(index) : nullptr;
  HandleObject* object = slot ? slot->exchange(nullptr, std::memory_order_acq_rel) : nullptr;
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(allocMutex);
  --usedSlots;
  return object;
}

int64_t deadlineFromTimeout(DWORD milliseconds) {
  if (milliseconds == INFINITE) return -1;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + int64_t(milliseconds) * 1000000;
}

}  // namespace cvplat

BOOL CloseHandle(HANDLE object) {
  cvplat::HandleObject* owned = cvplat::unregisterHandle(object);
  if (!owned) return FALSE;
  delete owned;
  return TRUE;
}
