/*
 * Maps session handles to objects through three parallel arrays indexed by handle: the object, the
 * owning process id and a name. The size is fixed at construction from the configured session
 * count plus kFirstDynamic, with the count capped at kMaxSessions. add fills a free requested slot
 * below kFirstDynamic or probes round-robin from nextIndex. lookup, entryAt and dump accept an
 * entry only in the process that added it, using a process id cached until fork. A single table is
 * created lazily by getViTable and destroyed by deleteViTable.
 */
#include "core/ViTable.h"

#include <pthread.h>

#include <atomic>
#include <new>

#include "config/VisaInfo.h"
#include "core/DumpDev.h"
#include "core/Object.h"
#include "os/Log.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

constexpr ViInt32 kMaxSessions = 32511;

// Null until the first getViTable call, and null again after deleteViTable.
ViTable* theTable = nullptr;

// Every lookup compares process ids, and asking the kernel each time would
// cost more than the rest of a call's frame. The id changes only in a forked
// child, which forgets the cached one before it runs anything else.
std::atomic<ViUInt64> cachedPid{0};

void forgetPid() { cachedPid.store(0, std::memory_order_relaxed); }

ViUInt64 currentPid() {
  ViUInt64 pid = cachedPid.load(std::memory_order_relaxed);
  // Zero means not cached yet, either on first use or after a fork cleared it.
  if (pid == 0) {
    // A function-local static runs pthread_atfork once, on the first cache miss, so later misses
    // never register the child handler again.
    static const int registered = pthread_atfork(nullptr, nullptr, forgetPid);
    (void)registered;
    pid = osGetProcessID();
    cachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

ViTable::ViTable() {
  ViInt32 sessions;
  {
    cvconfig::VisaInfo info;
    sessions = info.getMaxSessNbr();
  }
  // A configured count of 40000 becomes 32511, giving 32511 + kFirstDynamic entries.
  if (sessions > kMaxSessions) sessions = kMaxSessions;
  ViInt32 entries = sessions + kFirstDynamic;

  objects = new (std::nothrow) Object*[entries]();
  processIds = new (std::nothrow) ViUInt64[entries]();
  names = new (std::nothrow) const char*[entries]();
  // Without the name array add would write through null, so it counts as
  // missing like the other two.
  if (objects && processIds && names) {
    size = entries;
  } else {
    delete[] objects;
    delete[] processIds;
    delete[] names;
    objects = nullptr;
    processIds = nullptr;
    names = nullptr;
    size = 0;
  }
}

ViTable::~ViTable() {
  delete[] objects;
  delete[] processIds;
  delete[] names;
}

ViStatus ViTable::add(Object* object, const char* name, ViSession* out, ViSession requested) {
  if (!objects) return errLog(VI_ERROR_ALLOC, "ViTable::add - out of memory for table");
  ViUInt64 pid = currentPid();
  // A caller may claim a specific handle from 1 to kFirstDynamic - 1 when it is free; otherwise,
  // including for 0, the request falls through to the round-robin search.
  if (requested >= 1 && requested < static_cast<ViSession>(kFirstDynamic) && !objects[requested]) {
    objects[requested] = object;
    names[requested] = name;
    processIds[requested] = pid;
    *out = requested;
    return VI_SUCCESS;
  }
  // Each add resumes where the previous one stopped, so a freed handle is not handed out again at
  // once; reaching size wraps to firstDynamic, which keeps the reserved slots out of the search.
  for (ViInt32 probe = 0; probe < size; ++probe) {
    if (nextIndex >= size) nextIndex = firstDynamic;
    ViInt32 index = nextIndex++;
    if (!objects[index]) {
      objects[index] = object;
      names[index] = name;
      processIds[index] = pid;
      *out = static_cast<ViSession>(index);
      return VI_SUCCESS;
    }
  }
  return errLog(VI_ERROR_ALLOC, "ViTable::add - too many open sessions");
}

ViStatus ViTable::lookup(ViSession handle, Object** object, const char** name) {
  // Cleared first so that range failures leave no stale name behind.
  if (name) *name = nullptr;
  if (handle == 0 || handle >= static_cast<ViSession>(size)) {
    *object = nullptr;
    return errLog(VI_ERROR_INV_OBJECT, "ViTable::lookup - session %ld is out of range)",
                  static_cast<long>(handle));
  }
  *object = objects[handle];
  if (name) *name = names[handle];
  if (!*object) {
    return errLog(VI_ERROR_INV_OBJECT, "ViTable::lookup - session %ld not found",
                  static_cast<long>(handle));
  }
  // On a process id mismatch *object and *name are still filled in, so callers must check the
  // status, as lookupObject does.
  ViUInt64 pid = currentPid();
  if (processIds[handle] != pid) {
    return errLog(VI_ERROR_INV_OBJECT,
                  "ViTable::lookup: handle=%ld - procID: expected 0x%08lx got 0x%08lx",
                  static_cast<long>(handle), static_cast<unsigned long>(pid),
                  static_cast<unsigned long>(processIds[handle]));
  }
  return VI_SUCCESS;
}

ViStatus ViTable::remove(ViSession handle) {
  if (handle >= static_cast<ViSession>(size)) {
    return errLog(VI_ERROR_INV_OBJECT, "ViTable::remove: session %ld out of range",
                  static_cast<long>(handle));
  }
  // All three arrays are cleared, so add sees the slot as free and entryAt and dump skip it.
  objects[handle] = nullptr;
  processIds[handle] = 0;
  names[handle] = nullptr;
  return VI_SUCCESS;
}

bool ViTable::entryAt(ViInt32 index, Object** object) {
  if (index < 0 || index >= size) {
    *object = nullptr;
    return false;
  }
  *object = objects[index];
  // Returns false for an empty slot and for an entry added by another process; in the latter case
  // *object still holds its pointer.
  return *object && processIds[index] == currentPid();
}

Object* ViTable::lookupObject(ViSession handle) {
  Object* object = nullptr;
  // VISA errors are negative, so any failed lookup yields null here even when lookup filled in the
  // object.
  if (lookup(handle, &object) < 0) return nullptr;
  return object;
}

void ViTable::dump(DumpDev* dev) {
  if (!dev) return;
  const ViInt32 level = dev->indent;
  dev->printf("#Vi Table:");
  dev->indent += 3;
  dev->printf("Table Size = %d", static_cast<int>(size));
  dev->printf("Next Index = %d", static_cast<int>(nextIndex));
  const ViUInt64 pid = currentPid();
  for (ViInt32 index = 0; index < size; ++index) {
    if (!objects[index]) continue;
    // Entries from other processes are listed too, and are marked another by comparing their id
    // with this process's id.
    dev->printf("--- Index=%d, TaskID=0x%08lx, string='%s': %s task", static_cast<int>(index),
                static_cast<unsigned long>(processIds[index]),
                names[index] ? names[index] : "<null>",
                processIds[index] == pid ? "my" : "another");
    dev->indent += 3;
    objects[index]->dump(dev);
    dev->indent -= 3;
  }
  dev->indent = level;
}

ViTable* getViTable() {
  // Created on first use; after a failed allocation theTable stays null, so the next call tries
  // again.
  if (!theTable) {
    theTable = new (std::nothrow) ViTable();
    if (!theTable) errLog(VI_ERROR_ALLOC, "getViTable: Unable to allocate viTable");
  }
  return theTable;
}

// Unlike getViTable this never creates the table, so it returns null before the first getViTable
// call or after deleteViTable.
ViTable* currentViTable() { return theTable; }

void deleteViTable() {
  delete theTable;
  theTable = nullptr;
}

void SetThreadName(const char* name) { cvplat::setCurrentThreadName(name); }
