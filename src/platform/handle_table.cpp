#include "handle_table.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <new>

namespace cvplat {
namespace {

// Two-level table: 256 pages of 1024 slots, pages allocated on demand and never
// freed, so a lookup is two atomic loads and needs no lock.
//
// A handle value carries the slot's generation above the slot number, so a
// slot can be reused (a process that opens and closes objects for weeks stays
// on its first page) while a stale value still names nothing: it comes back
// only after its slot was reused kGenerations times. The round robin runs over
// the pages already allocated and adds a page only when they are half full,
// so a slot freed just now is not taken again before at least half a page of
// others.
constexpr uint32_t kPageBits = 10;
constexpr uint32_t kPageSize = 1u << kPageBits;
constexpr uint32_t kPages = 256;
constexpr uint32_t kSlots = kPageSize * kPages;
constexpr uint32_t kSlotBits = kPageBits + 8;
// Values stay below 2^31, as Windows handles do when code keeps them in 32 bits.
constexpr uint32_t kGenerationBits = 31 - 2 - kSlotBits;
constexpr uint32_t kGenerations = 1u << kGenerationBits;

struct Page {
  std::atomic<HandleObject*> slot[kPageSize];
  std::atomic<uint16_t> generation[kPageSize];
};
static_assert(kGenerations <= 65536);

std::atomic<Page*> pages[kPages];
std::mutex allocMutex;  // serialises slot allocation and release
uint32_t nextSlot = 1;  // slot 0 stays empty: a null handle names nothing
uint32_t usedSlots = 0;
uint32_t allocatedPages = 0;  // pages [0, allocatedPages) exist

struct SlotRef {
  Page* page;
  uint32_t offset;
  uint32_t generation;
};

// On the path of every wait, set and release: kept inline.
[[gnu::always_inline]] inline bool slotFor(HANDLE handle, SlotRef* ref) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if ((value & 3) != 0 || (value >> 2) >= (uintptr_t(1) << (kSlotBits + kGenerationBits))) {
    return false;
  }
  uint32_t index = static_cast<uint32_t>(value >> 2) & (kSlots - 1);
  if (index == 0) return false;
  Page* page = pages[index >> kPageBits].load(std::memory_order_acquire);
  if (!page) return false;
  *ref = {page, index & (kPageSize - 1), static_cast<uint32_t>(value >> (2 + kSlotBits))};
  return true;
}

// Adds the next page; false when all exist or memory is short.
bool addPage() {
  if (allocatedPages == kPages) return false;
  Page* page = new (std::nothrow) Page();
  if (!page) return false;
  pages[allocatedPages++].store(page, std::memory_order_release);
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
  if (allocatedPages == 0 && !addPage()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Round robin: a closed handle's slot is not handed out again soon, and its
  // value not for kGenerations reuses, so a stale value is caught by the
  // lookup instead of hitting someone else's object.
  for (uint32_t probes = 0;; ++probes) {
    if (nextSlot >= allocatedPages * kPageSize) {
      // Half the slots or more in use: grow rather than come round again.
      bool crowded = uint64_t(usedSlots) * 2 >= uint64_t(allocatedPages) * kPageSize;
      if (!crowded || !addPage()) nextSlot = 1;
    }
    if (probes > allocatedPages * kPageSize) {
      // Every allocated slot is taken and no page could be added.
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    uint32_t index = nextSlot++;
    Page* page = pages[index >> kPageBits].load(std::memory_order_relaxed);
    uint32_t offset = index & (kPageSize - 1);
    auto& slot = page->slot[offset];
    if (slot.load(std::memory_order_relaxed) == nullptr) {
      uint32_t generation = page->generation[offset].load(std::memory_order_relaxed);
      slot.store(object, std::memory_order_release);
      ++usedSlots;
      uintptr_t value = (uintptr_t(generation) << kSlotBits) | index;
      return reinterpret_cast<HANDLE>(value << 2);
    }
  }
}

HandleObject* lookupHandle(HANDLE handle) {
  SlotRef ref;
  HandleObject* object = nullptr;
  if (slotFor(handle, &ref)) {
    object = ref.page->slot[ref.offset].load(std::memory_order_acquire);
    // Loaded after the object: a slot taken anew shows its new generation.
    if (ref.page->generation[ref.offset].load(std::memory_order_relaxed) != ref.generation) {
      object = nullptr;
    }
  }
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
  SlotRef ref;
  HandleObject* object = nullptr;
  if (slotFor(handle, &ref)) {
    // Under the allocation mutex, so that a stale value cannot empty a slot
    // that is being handed to a new object.
    std::lock_guard<std::mutex> guard(allocMutex);
    auto& generation = ref.page->generation[ref.offset];
    if (generation.load(std::memory_order_relaxed) == ref.generation) {
      object = ref.page->slot[ref.offset].exchange(nullptr, std::memory_order_acq_rel);
    }
    if (object) {
      generation.store(static_cast<uint16_t>((ref.generation + 1) % kGenerations),
                       std::memory_order_release);
      --usedSlots;
    }
  }
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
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
