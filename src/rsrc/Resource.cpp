#include "rsrc/Resource.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/VisaInfo.h"
#include "core/DumpDev.h"
#include "core/ResourceLink.h"
#include "core/Session.h"
#include "os/Log.h"
#include "os/NkoClient.h"
#include "os/StatusDesc.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

constexpr char kLockSuffix[] = "__CV__xyyzy";
constexpr const char* kLockKinds[] = {"_lockEvent", "_lockSem", "_lockShm"};
constexpr size_t kLongestKind = sizeof "_lockEvent" - 1;
constexpr size_t kMaxObjectName = 1023;
constexpr size_t kDigestDigits = 16;
constexpr ViUInt32 kKeySize = sizeof(LockDataPerSystem::key);

// FNV-1a, 64 bits: a digest that every process and build computes alike.
uint64_t fnv1a64(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The name of the lock object of `kind`, without the namespace prefix that
// the platform layer adds.
//
// The form every build has used, the resource name, the suffix and the kind
// with the whole object name cut to 1023 characters, is kept wherever it
// works, so that processes of older builds meet on the same objects: while
// the three names differ and each reaches the server whole (escaped within
// 1023 characters). Otherwise (a resource name of 999 characters or more cuts
// the three into one name) the resource name keeps only what leaves room for
// "~", a digest of the whole name, the suffix and the kind: the names stay
// distinct, fit, and differ for names that differ after the cut.
std::string lockObjectName(const char* myName, const char* kind) {
  const std::string name = myName ? myName : "";
  const std::string prefix = osGlobalPrefix();
  auto traditional = [&](const char* k) {
    std::string full = prefix + name + kLockSuffix + k;
    if (full.size() > kMaxObjectName) full.resize(kMaxObjectName);
    return full;
  };
  std::string names[std::size(kLockKinds)];
  bool usable = true;
  for (size_t i = 0; i < std::size(kLockKinds); ++i) {
    names[i] = traditional(kLockKinds[i]);
    usable = usable && NkoEscapedLength(names[i].c_str()) <= kMaxObjectName;
    for (size_t j = 0; j < i; ++j) usable = usable && names[i] != names[j];
  }
  if (usable) return traditional(kind).substr(prefix.size());

  size_t room = kMaxObjectName - NkoEscapedLength(prefix.c_str()) - 1 - kDigestDigits -
                (sizeof kLockSuffix - 1) - kLongestKind;
  size_t kept = 0;
  for (size_t used = 0; kept < name.size(); ++kept) {
    const char one[2] = {name[kept], 0};
    used += NkoEscapedLength(one);
    if (used > room) break;
  }
  char digest[kDigestDigits + 1];
  snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a64(name)));
  return name.substr(0, kept) + "~" + digest + kLockSuffix + kind;
}

char* copyOrNull(const char* text) { return text ? strdup(text) : nullptr; }

// One read of a field of the lock block, which another process may change at
// any moment: a bound is checked and used as this one value.
template <typename T>
T readOnce(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// What makes the lock block unusable ("maxProcesses=4294967295"), or nothing.
// Processes of this build write only sound values; anything else is another
// process's damage.
struct Damage {
  char text[48] = {};
  explicit operator bool() const { return text[0] != 0; }
  static Damage of(const char* field, ViUInt32 value) {
    Damage damage;
    snprintf(damage.text, sizeof damage.text, "%s=%lu", field, static_cast<unsigned long>(value));
    return damage;
  }
};

// The block's sizes, used lengths and key against the `slots` per table this
// process mapped. A sound block's maxProcesses is exactly that: its creator
// set it once, and every process maps the size it gives.
Damage damageOf(const LockDataPerSystem* data, ViUInt32 slots) {
  ViUInt32 maxProcesses = readOnce(data->maxProcesses);
  if (maxProcesses != slots) return Damage::of("maxProcesses", maxProcesses);
  ViUInt32 sharedUsed = readOnce(data->maxSharedLockIndex);
  if (sharedUsed > maxProcesses) return Damage::of("maxSharedLockIndex", sharedUsed);
  ViUInt32 operUsed = readOnce(data->maxInLockOperIndex);
  if (operUsed > maxProcesses) return Damage::of("maxInLockOperIndex", operUsed);
  Damage damage;
  if (strnlen(data->key, kKeySize) == kKeySize) {
    snprintf(damage.text, sizeof damage.text, "key not terminated");
  }
  return damage;
}

// The text of a refusal for damage, in a buffer of the thread's own that
// lasts until its next one (a lock attempt hands its text to its caller).
const char* damageMessage(const char* operation, const Damage& damage) {
  thread_local char text[128];
  snprintf(text, sizeof text, "%s: lock block damaged (%s)", operation, damage.text);
  return text;
}

ViUInt64 sessionId(Session* session) { return reinterpret_cast<uintptr_t>(session); }

// How a session reaches its resource until the resource manager installs its
// own link (the same, with its sessions' list kept).
const ResourceLink kResourceLink = makeResourceLink([](Session*, Session*) {});

// The longest a lock request waits for the block's mutex at a time, with the
// critical section held. Processes hold the mutex for moments; longer is a
// hold on purpose, which a request waits out between its slices.
constexpr ViUInt32 kLockSemSliceMs = 100;

// The failure of an operation that did not get the block's mutex in time.
ViStatus busy(const char* operation, ViUInt32 milliseconds) {
  return errLog(VI_ERROR_TMO, "%s: lock block busy (its mutex was not free within %lu ms)",
                operation, static_cast<unsigned long>(milliseconds));
}

}  // namespace

// ---- The block's mutex -----------------------------------------------------

// Holds the lock block's mutex for a scope when it comes within the bound,
// having run the steps this process deferred on the block first.
class Resource::SemHold {
 public:
  SemHold(Resource* rsrc, ViUInt32 milliseconds)
      : rsrc_(rsrc), held_(osSemPTimeout(rsrc->lockSem, milliseconds) >= 0) {
    if (held_) rsrc_->applyDeferred();
  }
  ~SemHold() {
    if (held_) osSemV(rsrc_->lockSem);
  }
  SemHold(const SemHold&) = delete;
  SemHold& operator=(const SemHold&) = delete;
  bool held() const { return held_; }

 private:
  Resource* rsrc_;
  bool held_;
};

// A change to the block that found the mutex held elsewhere and that nobody
// will ask for again.
struct Resource::DeferredStep {
  enum Kind { Unlock, ExitOper, EndWait } kind;
  ViUInt64 session;
  ViUInt32 pid;
};

// Kept by block name for the whole process: the resource object that
// deferred a step may be gone before the mutex is free, and another object
// on the same block takes over. They run before anything else under the
// mutex, so a new session at a closed one's address never finds that one's
// lock.
struct Resource::DeferredSteps {
  std::mutex guard;
  std::map<std::string, std::vector<DeferredStep>> byBlock;
  std::atomic<size_t> count{0};  // spares the uncontended path the guard
};

Resource::DeferredSteps& Resource::deferredSteps() {
  // Never destroyed: resource objects may outlive static destruction.
  static DeferredSteps* steps = new DeferredSteps;
  return *steps;
}

void Resource::defer(const DeferredStep& step) {
  DeferredSteps& steps = deferredSteps();
  std::lock_guard<std::mutex> lock(steps.guard);
  steps.byBlock[lockBlockName].push_back(step);
  steps.count.fetch_add(1, std::memory_order_release);
}

void Resource::applyDeferred() {
  DeferredSteps& all = deferredSteps();
  if (!lockData || all.count.load(std::memory_order_acquire) == 0) return;
  std::vector<DeferredStep> steps;
  {
    std::lock_guard<std::mutex> lock(all.guard);
    auto it = all.byBlock.find(lockBlockName);
    if (it == all.byBlock.end()) return;
    steps.swap(it->second);
    all.byBlock.erase(it);
    all.count.fetch_sub(steps.size(), std::memory_order_release);
  }
  LockDataPerSystem* data = lockData;
  // The block may have been made anew since: a step touches only what its
  // session or process still holds there.
  bool damaged = static_cast<bool>(damageOf(data, lockSlots()));
  for (const DeferredStep& step : steps) {
    switch (step.kind) {
      case DeferredStep::Unlock:
        if (data->exclLocked && data->exclSess == step.session && data->exclProcId == step.pid) {
          data->exclLocked = 0;
          data->exclSess = 0;
          data->exclProcId = 0;
        } else if (!damaged && data->sharedCnt > 0 && hasProcEntry(step.pid, SharedLockTable)) {
          --data->sharedCnt;
          removeProcData(step.pid, SharedLockTable);
          if (data->sharedCnt == 0) data->key[0] = 0;
        }
        osEventSet(lockEvent);
        break;
      case DeferredStep::ExitOper:
        if (!damaged && data->inLockOper > 0 && hasProcEntry(step.pid, InLockOperTable)) {
          --data->inLockOper;
          removeProcData(step.pid, InLockOperTable);
          if (data->inLockOper == 0 && data->waitCount > 0) osEventSet(lockEvent);
        }
        break;
      case DeferredStep::EndWait:
        if (data->waitCount > 0) --data->waitCount;
        break;
    }
  }
  warnLog("Resource::applyDeferred: %lu deferred lock step(s) done on %s",
          static_cast<unsigned long>(steps.size()), myName ? myName : lockBlockName.c_str());
}

bool Resource::onSessionList(Session* session) const {
  for (ListNode* node = sessions.head; node; node = node->next) {
    if (node->item == session) return true;
  }
  return false;
}

ResourceLink makeResourceLink(void (*removeSession)(Session* rmSession, Session* session)) {
  return {
      [](Resource* rsrc, Session* session) { return rsrc->addSession(session); },
      [](Resource* rsrc, Session* session) { return rsrc->deleteSession(session); },
      [](Resource* rsrc, ViAttr attribute, void* value) {
        return rsrc->getAttribute(attribute, value);
      },
      [](Resource* rsrc, ViAttr attribute, ViAttrState value) {
        return rsrc->setAttribute(attribute, value);
      },
      [](Resource* rsrc, Session* session, const char* operName) {
        return rsrc->rsrcEnterLockOper(session, operName);
      },
      [](Resource* rsrc, Session* session, const char* operName) {
        return rsrc->rsrcExitLockOper(session, operName);
      },
      [](Resource* rsrc, Session* session, ViAccessMode lockType, ViUInt32 timeout,
         const char* requestedKey, char* accessKey) {
        return rsrc->waitForLock(session, lockType, timeout, requestedKey, accessKey);
      },
      [](Resource* rsrc, Session* session) { return rsrc->unlock(session); },
      [](Resource* rsrc) { return static_cast<const char*>(rsrc->myName); },
      removeSession,
      [](Resource* rsrc) { return rsrc->objType() == ObjTypeRsrcMgr; },
  };
}

Resource::Resource(RsrcMgr* parentMgr, const char* name)
    : myName(copyOrNull(name)), parent(parentMgr) {
  if (!resourceLink()) setResourceLink(&kResourceLink);
}

Resource::~Resource() {
  std::free(myName);
  std::free(altName);
  myName = altName = nullptr;
  forgetIdle();
  releaseLockObjects(kLockSemWaitMs);
}

void Resource::releaseLockObjects(ViUInt32 semWaitMs) {
  if (lockData) {
    // This process's view and handle go in any case; the mutex only keeps
    // them in step with the others' updates.
    SemHold hold(this, semWaitMs);
    if (!hold.held() && semWaitMs) busy("Resource::~Resource", semWaitMs);
    osShmDetach(lockData);
    if (lockShm) osShmDestroy(lockShm);
  } else if (lockShm) {
    osShmDestroy(lockShm);
  }
  lockData = nullptr;
  lockDataLength = 0;
  lockShm = nullptr;
  if (lockSem) osSemDestroy(lockSem, 0);
  lockSem = nullptr;
  if (lockEvent) osEventDestroy(lockEvent, 0);
  lockEvent = nullptr;
}

ViInt32 Resource::objType() { return ObjTypeResource; }

// The counts are read without the block's mutex: any user may hold that for
// ever, and a dump must not wait on it. They are aligned words, so each is
// whole, though together they may be a moment apart.
ViStatus Resource::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  const ViInt32 level = dev->indent;
  dev->printf("Name: %s", myName ? myName : "<null>");
  Object::dump(dev);
  dev->printf("Parent RsrcMgr: %p", static_cast<void*>(parent));
  if (lockData && lockDataLength >= sizeof(LockDataPerSystem)) {
    dev->printf("Exclusive lock count = %d", static_cast<int>(lockData->exclLocked));
    dev->printf("Shared lock count = %d", static_cast<int>(lockData->sharedCnt));
    dev->printf("Access lock count = %d", static_cast<int>(lockData->inLockOper));
  } else {
    dev->printf("shared memory segment not allocated:  lock info not available");
  }
  dev->printf("Open Sessions:");
  dev->indent += 3;
  List view(sessions);
  for (void* item = view.First(); item; item = view.Next()) {
    static_cast<Session*>(item)->dump(dev);
  }
  dev->indent = level;
  return VI_SUCCESS;
}

ViStatus Resource::enterFunc() { return VI_SUCCESS; }
ViStatus Resource::exitFunc() { return VI_SUCCESS; }
ViStatus Resource::enterClose() { return VI_SUCCESS; }

void Resource::setMyName(const char* name) {
  std::free(myName);
  myName = copyOrNull(name);
}

void Resource::setAltName(const char* name) {
  std::free(altName);
  altName = copyOrNull(name);
}

ViStatus Resource::getAttribute(ViAttr attribute, void* value) {
  switch (attribute) {
    case VI_ATTR_RSRC_NAME:
      std::strcpy(static_cast<char*>(value), myName ? myName : "");
      return VI_SUCCESS;
    case VI_ATTR_RSRC_LOCK_STATE: {
      ViAccessMode state = VI_NO_LOCK;
      // Without a session here the objects are let go; another process's
      // lock is still there to see.
      if (!lockData && lockObjectsMade && objType() != ObjTypeRsrcMgr) {
        ViStatus status = attachLockObjects();
        if (status < 0) return status;
      }
      ViStatus status = VI_SUCCESS;
      if (lockData) {
        SemHold hold(this, kLockSemWaitMs);
        if (!hold.held()) {
          status = busy("Resource::getAttribute", kLockSemWaitMs);
        } else if (lockData->exclLocked) {
          state = VI_EXCLUSIVE_LOCK;
        } else if (lockData->sharedCnt > 0) {
          state = VI_SHARED_LOCK;
        }
      }
      releaseIdleLockObjects();
      if (status < 0) return status;
      *static_cast<ViAccessMode*>(value) = state;
      return VI_SUCCESS;
    }
    case VI_CVATTR_IDN_IDENTIFICATION_TYPE:
      std::memcpy(value, idnIdentificationType, sizeof idnIdentificationType);
      return VI_SUCCESS;
    case VI_CVATTR_FRIENDLY_NAME:
      std::memcpy(value, friendlyName, sizeof friendlyName);
      return VI_SUCCESS;
    case VI_CVATTR_EXPORT_ENABLED:
      *static_cast<ViUInt16*>(value) = exportEnabled;
      return VI_SUCCESS;
    case VI_CVATTR_DISCOVERABLE_RSRC:
      *static_cast<ViUInt16*>(value) = discoverable;
      return VI_SUCCESS;
    case VI_CVATTR_DEFINED_RSRC:
      *static_cast<ViUInt16*>(value) = defined;
      return VI_SUCCESS;
    case VI_CVATTR_AUTOIDENTIFY_RSRC:
      *static_cast<ViUInt16*>(value) = autoIdentify;
      return VI_SUCCESS;
    default:
      return Object::getAttribute(attribute, value);
  }
}

ViStatus Resource::setAttribute(ViAttr attribute, ViAttrState value) {
  auto copyText = [value](char* field, size_t size) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(value));
    size_t length = text ? strnlen(text, size - 1) : 0;
    if (length) std::memcpy(field, text, length);
    field[length] = 0;
  };
  switch (attribute) {
    case VI_CVATTR_IDN_IDENTIFICATION_TYPE:
      copyText(idnIdentificationType, sizeof idnIdentificationType);
      return VI_SUCCESS;
    case VI_CVATTR_FRIENDLY_NAME:
      copyText(friendlyName, sizeof friendlyName);
      return VI_SUCCESS;
    case VI_CVATTR_EXPORT_ENABLED:
      exportEnabled = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_CVATTR_DISCOVERABLE_RSRC:
      discoverable = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_CVATTR_DEFINED_RSRC:
      defined = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_CVATTR_AUTOIDENTIFY_RSRC:
      autoIdentify = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_ATTR_RSRC_NAME:
    case VI_ATTR_RSRC_LOCK_STATE:
      return errLog(VI_ERROR_ATTR_READONLY, "Resource::setAttribute (0x%lx)",
                    static_cast<unsigned long>(attribute));
    default:
      return Object::setAttribute(attribute, value);
  }
}

ViStatus Resource::addSession(Session* session) {
  if (!lockData && lockObjectsMade && objType() != ObjTypeRsrcMgr) {
    ViStatus status = attachLockObjects();
    if (status < 0) return status;
  }
  forgetIdle();
  if (sessions.Insert(session)) {
    releaseIdleLockObjects();
    return VI_ERROR_ALLOC;
  }
  return VI_SUCCESS;
}

ViStatus Resource::deleteSession(Session* session) {
  sessions.Delete(session);
  // A closing session releases its locks after it left the list; the
  // resource that just went idle keeps its objects for that.
  if (sessions.Count() == 0) releaseIdleLockObjects();
  return VI_SUCCESS;
}

bool Resource::hasDeferredSteps() {
  DeferredSteps& all = deferredSteps();
  if (all.count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(all.guard);
  return all.byBlock.count(lockBlockName) != 0;
}

// The idle resources that still hold their lock objects, the most recently
// idle first. Every user runs under the library-wide critical section; the
// guard only spares the list a second thread that does not.
struct Resource::IdleKept {
  std::mutex guard;
  std::deque<Resource*> recent;
};

Resource::IdleKept& Resource::idleKept() {
  // Never destroyed: resource objects may outlive static destruction.
  static IdleKept* kept = new IdleKept;
  return *kept;
}

void Resource::forgetIdle() {
  IdleKept& kept = idleKept();
  std::lock_guard<std::mutex> lock(kept.guard);
  auto it = std::find(kept.recent.begin(), kept.recent.end(), this);
  if (it != kept.recent.end()) kept.recent.erase(it);
}

void Resource::releaseIdleLockObjects() {
  if (!lockData || sessions.Count() != 0 || objType() == ObjTypeRsrcMgr) return;
  std::vector<Resource*> evicted;
  {
    IdleKept& kept = idleKept();
    std::lock_guard<std::mutex> lock(kept.guard);
    auto it = std::find(kept.recent.begin(), kept.recent.end(), this);
    if (it != kept.recent.end()) kept.recent.erase(it);
    kept.recent.push_front(this);
    while (kept.recent.size() > kIdleKept) {
      evicted.push_back(kept.recent.back());
      kept.recent.pop_back();
    }
  }
  for (Resource* rsrc : evicted) rsrc->detachIdle();
}

void Resource::detachIdle() {
  if (!lockData || sessions.Count() != 0) return;
  if (hasDeferredSteps()) {
    SemHold hold(this, 0);  // does them when the mutex is free
  }
  // A step still owed to the block keeps the objects until a later holder
  // of the mutex in this process can do it.
  if (hasDeferredSteps()) return;
  releaseLockObjects(0);
}

const char* Resource::briskName() { return nullptr; }
const char* Resource::briskIntfName() { return nullptr; }

// ---- Attaching the lock objects --------------------------------------------

ViStatus Resource::initObject(cvconfig::IOrsaBase* /*config*/) {
  ViStatus status = Object::initObject();
  if (status < 0) return status;
  if (!myName) {
    return errLog(VI_ERROR_ALLOC, "Resource::initObject, No space for myName in constructor");
  }
  status = attachLockObjects();
  if (status >= 0) lockObjectsMade = true;
  return status;
}

ViStatus Resource::attachLockObjects() {
  ViStatus status = osEventCreate(1, 0, lockObjectName(myName, "_lockEvent").c_str(), &lockEvent);
  if (status < 0) {
    lockEvent = nullptr;
    return status;
  }
  status = osSemCreate(1, lockObjectName(myName, "_lockSem").c_str(), &lockSem);
  if (status < 0) {
    lockSem = nullptr;
    releaseLockObjects(kLockSemWaitMs);
    return status;
  }
  cvconfig::VisaInfo info;
  lockInfoLevel = info.getInt("LoggingVerboseLevel", 0);
  int configured = info.getInt("MaxNbrOfProcs", 64);
  // A negative count would wrap the table size into a block smaller than its header says.
  if (configured < 0) configured = 0;

  lockBlockName = lockObjectName(myName, "_lockShm");
  {
    SemHold hold(this, kLockSemWaitMs);
    if (!hold.held()) {
      status = busy("Resource::initObject", kLockSemWaitMs);
    } else {
      status = attachLockShm(static_cast<ViUInt32>(configured));
      if (status >= 0) applyDeferred();
    }
  }
  if (status < 0) releaseLockObjects(kLockSemWaitMs);
  return status;
}

namespace {

// A view of exactly `length` bytes of the mapping. A mapping refuses a view
// longer than its memory, so the length bounds every access through the view,
// whatever the memory says.
ViByte* mapLength(NkoHandleContainer* shm, uint64_t length) {
  return static_cast<ViByte*>(MapViewOfFile(shm->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                            static_cast<SIZE_T>(length)));
}

}  // namespace

// Creates the block sized for `maxProcesses` and gives it that table size, or
// opens the existing one and maps it at the size its header gives (the first
// process's table size wins). Runs with the mutex held.
ViStatus Resource::attachLockShm(ViUInt32 maxProcesses) {
  uint64_t size = LockDataPerSystem::sizeFor(maxProcesses);
  if (size > UINT32_MAX) {
    return errLog(VI_ERROR_ALLOC, "Resource::initObject: MaxNbrOfProcs %lu is too large",
                  static_cast<unsigned long>(maxProcesses));
  }
  ViUInt16 created = 0;
  NkoHandleContainer* shm = nullptr;
  ViStatus status = osShmCreate(lockBlockName.c_str(), static_cast<ViUInt32>(size), &shm, &created);
  if (status < 0) {
    if (shm) osShmDestroy(shm);
    return status;
  }
  if (!created) {
    // Any user may have written the header: the view is only as long as it
    // claims, which the mapping refuses when the memory is shorter.
    ViByte* header = mapLength(shm, sizeof(LockDataPerSystem));
    if (!header) {
      unsigned long error = GetLastError();
      osShmDestroy(shm);
      return errLog(VI_ERROR_SYSTEM_ERROR,
                    "Resource::initObject: lock block damaged (no %lu-byte header, error %lu)",
                    static_cast<unsigned long>(sizeof(LockDataPerSystem)), error);
    }
    maxProcesses = readOnce(reinterpret_cast<LockDataPerSystem*>(header)->maxProcesses);
    osShmDetach(header);
    size = LockDataPerSystem::sizeFor(maxProcesses);
  }
  ViByte* address = size <= UINT32_MAX ? mapLength(shm, size) : nullptr;
  if (!address) {
    unsigned long error = GetLastError();
    osShmDestroy(shm);
    if (created) {
      return errLog(VI_ERROR_SYSTEM_ERROR, "Resource::initObject: MapViewOfFile failed, error %lu",
                    error);
    }
    return errLog(VI_ERROR_SYSTEM_ERROR,
                  "Resource::initObject: lock block damaged (maxProcesses=%lu, error %lu)",
                  static_cast<unsigned long>(maxProcesses), error);
  }
  lockShm = shm;
  lockData = reinterpret_cast<LockDataPerSystem*>(address);
  lockDataLength = static_cast<size_t>(size);
  if (created) {
    std::memset(address, 0, static_cast<size_t>(size));
    lockData->maxProcesses = maxProcesses;
  }
  return VI_SUCCESS;
}

ViUInt32 Resource::lockSlots() const {
  if (lockDataLength < sizeof(LockDataPerSystem)) return 0;
  return static_cast<ViUInt32>((lockDataLength - sizeof(LockDataPerSystem)) /
                               (2 * sizeof(LockProcEntry)));
}

// ---- Process tables --------------------------------------------------------

namespace {

// One process table as far as this process may touch it: its bounds read
// once and cut to the `slots` mapped, so that no write of another process
// between check and use takes an access out of the view.
struct TableView {
  LockProcEntry* entries;
  ViUInt32* used;     // the block's used length
  ViUInt32 capacity;  // entries in the table
  ViUInt32 inUse;     // the used length as read, within the capacity
};

TableView tableOf(LockDataPerSystem* data, LockTable table, ViUInt32 slots) {
  ViUInt32 capacity = std::min(readOnce(data->maxProcesses), slots);
  LockProcEntry* entries = reinterpret_cast<LockProcEntry*>(data + 1);
  ViUInt32* used = &data->maxSharedLockIndex;
  if (table == InLockOperTable) {
    entries += capacity;
    used = &data->maxInLockOperIndex;
  }
  return {entries, used, capacity, std::min(readOnce(*used), capacity)};
}

}  // namespace

bool Resource::hasProcEntry(ViUInt32 pid, LockTable table) {
  TableView view = tableOf(lockData, table, lockSlots());
  for (ViUInt32 i = 0; i < view.inUse; ++i) {
    if (view.entries[i].pid == pid) return true;
  }
  return false;
}

ViStatus Resource::addProcData(ViUInt32 pid, LockTable table, const char** message) {
  TableView view = tableOf(lockData, table, lockSlots());
  for (ViUInt32 i = 0; i < view.inUse; ++i) {
    if (view.entries[i].pid != pid) continue;
    ViUInt32 count = view.entries[i].count;
    if (count == UINT32_MAX) {
      if (message) *message = damageMessage("Resource::addProcData", Damage::of("count", count));
      return VI_ERROR_SYSTEM_ERROR;
    }
    view.entries[i].count = count + 1;
    return VI_SUCCESS;
  }
  for (ViUInt32 i = 0; i < view.inUse; ++i) {
    if (view.entries[i].pid == 0) {
      view.entries[i] = {pid, 1};
      return VI_SUCCESS;
    }
  }
  if (view.inUse < view.capacity) {
    view.entries[view.inUse] = {pid, 1};
    *view.used = view.inUse + 1;
    return VI_SUCCESS;
  }
  if (message) {
    *message = "Resource::addProcData: process table full - increase MaxNbrOfProcs in registry";
  }
  return VI_ERROR_ALLOC;
}

void Resource::removeProcData(ViUInt32 pid, LockTable table) {
  TableView view = tableOf(lockData, table, lockSlots());
  for (ViUInt32 i = 0; i < view.inUse; ++i) {
    if (view.entries[i].pid != pid) continue;
    // A count that another process zeroed frees the entry rather than wrap.
    ViUInt32 count = view.entries[i].count;
    if (count > 1) {
      view.entries[i].count = count - 1;
    } else {
      view.entries[i] = {0, 0};
      if (i + 1 == view.inUse) *view.used = i;
    }
    return;
  }
  warnLog("Resource::removeProcData: pid 0x%lx not found - should not happen!",
          static_cast<unsigned long>(pid));
}

void Resource::purgeDeadProcesses(ViUInt32 callerPid) {
  LockDataPerSystem* data = lockData;
  // An exclusive owner of pid 0 is no live process either; in the tables 0
  // marks a free entry.
  auto dead = [callerPid](ViUInt32 pid) { return pid != callerPid && !osIsProcessAlive(pid); };
  if (data->exclLocked && dead(data->exclProcId)) {
    data->exclLocked = 0;
    data->exclSess = 0;
    data->exclProcId = 0;
  }
  for (LockTable table : {SharedLockTable, InLockOperTable}) {
    ViUInt32* total = table == SharedLockTable ? &data->sharedCnt : &data->inLockOper;
    if (*total == 0) continue;
    TableView view = tableOf(data, table, lockSlots());
    for (ViUInt32 i = 0; i < view.inUse; ++i) {
      LockProcEntry& entry = view.entries[i];
      if (entry.pid == 0 || !dead(entry.pid)) continue;
      *total -= std::min(*total, entry.count);
      if (table == SharedLockTable && *total == 0) data->key[0] = 0;
      entry = {0, 0};
      if (i + 1 == view.inUse) *view.used = i;
    }
  }
}

// ---- Locking ---------------------------------------------------------------

ViStatus Resource::lock(Session* session, ViAccessMode lockType, const char* requestedKey,
                        char* accessKey, ViBoolean* retry, const char** message,
                        ViUInt32 semWaitMs) {
  *retry = VI_FALSE;
  *message = nullptr;
  if (!lockData) {
    *message = "Resource::lock: shared memory segment not allocated";
    return VI_ERROR_SYSTEM_ERROR;
  }
  auto refuse = [&](ViStatus status, bool again, const char* text) {
    *retry = again ? VI_TRUE : VI_FALSE;
    *message = text;
    return status;
  };
  SemHold hold(this, semWaitMs);
  if (!hold.held()) {
    return refuse(VI_ERROR_RSRC_LOCKED, true,
                  "Resource::lock: lock block busy (its mutex is held by another process)");
  }
  LockDataPerSystem* data = lockData;
  if (Damage damage = damageOf(data, lockSlots())) {
    return refuse(VI_ERROR_SYSTEM_ERROR, false, damageMessage("Resource::lock", damage));
  }
  purgeDeadProcesses(session->processId);
  if (data->inLockOper != 0) {
    return refuse(VI_ERROR_RSRC_LOCKED, true,
                  "Resource::lock: lock-abiding operation is in progress");
  }
  if (lockType == VI_EXCLUSIVE_LOCK) {
    if (data->exclLocked) {
      return refuse(VI_ERROR_RSRC_LOCKED, true, "Resource::lock: already exclusively locked");
    }
    if (data->sharedCnt > 0 && session->sharedLockCount == 0) {
      return refuse(VI_ERROR_RSRC_LOCKED, true,
                    "Resource::lock: already shared locked, cannot grant exclusive lock");
    }
    data->exclLocked = 1;
    data->exclSess = sessionId(session);
    data->exclProcId = session->processId;
  } else if (lockType == VI_SHARED_LOCK) {
    ViUInt32 holders = readOnce(data->sharedCnt);
    if (holders == UINT32_MAX) {
      return refuse(VI_ERROR_SYSTEM_ERROR, false,
                    damageMessage("Resource::lock", Damage::of("sharedCnt", holders)));
    }
    bool wroteKey = false;
    if (data->sharedCnt > 0) {
      ViUInt32 length = static_cast<ViUInt32>(strnlen(data->key, kKeySize));
      if (!requestedKey || osIsBadReadPtr(requestedKey, length)) {
        return refuse(VI_ERROR_INV_ACCESS_KEY, true,
                      "Resource::lock: requestedKey does not match existing key");
      }
      if (std::strncmp(requestedKey, data->key, kKeySize) != 0) {
        return refuse(VI_ERROR_INV_ACCESS_KEY, true,
                      "Resource::lock: shared lock key doesn't match existing key");
      }
    } else {
      if (data->exclLocked) {
        return refuse(VI_ERROR_RSRC_LOCKED, true,
                      "Resource::lock: can't share lock when already exclusively locked");
      }
      if (requestedKey && requestedKey[0]) {
        size_t length = strnlen(requestedKey, kKeySize);
        if (length >= kKeySize) {
          return refuse(VI_ERROR_RSRC_LOCKED, false,
                        "Resource::lock: requested access key greater or equal to 256");
        }
        std::memcpy(data->key, requestedKey, length + 1);
      } else {
        generateSharedLockKey(data->key, kKeySize);
      }
      wroteKey = true;
    }
    ViUInt32 length = static_cast<ViUInt32>(strnlen(data->key, kKeySize - 1));
    ViStatus status = VI_SUCCESS;
    const char* failure = nullptr;
    // The key goes out with its terminator.
    if (!accessKey || osIsBadWritePtr(accessKey, length + 1)) {
      status = VI_ERROR_INV_ACCESS_KEY;
      failure = "Resource::lock: key buffer is too small";
    } else {
      std::memcpy(accessKey, data->key, length);
      accessKey[length] = 0;
      status = addProcData(session->processId, SharedLockTable, &failure);
      if (status < 0) accessKey[0] = 0;
    }
    if (status < 0) {
      if (wroteKey) data->key[0] = 0;
      return refuse(status, false, failure);
    }
    ++data->sharedCnt;
  } else {
    return refuse(VI_ERROR_INV_LOCK_TYPE, false, "Resource::lock: invalid lock type specifier");
  }
  logLockInfo(1, VI_SUCCESS, "Resource::lock", "");
  return VI_SUCCESS;
}

ViStatus Resource::waitForLock(Session* session, ViAccessMode lockType, ViUInt32 timeout,
                               const char* requestedKey, char* accessKey) {
  ViUInt32 slice = 1000;
  if (timeout / 10 <= 1000) slice = std::max<ViUInt32>(timeout / 10, 100);
  ViUInt32 remaining = timeout;
  // Waits for the mutex count against the time left, and none keeps the
  // other threads out of the critical section for long.
  auto semWait = [&] { return std::min(remaining, kLockSemSliceMs); };
  auto spend = [&](DWORD start) {
    if (timeout == VI_TMO_INFINITE) return;
    DWORD elapsed = GetTickCount() - start;
    remaining = elapsed >= remaining ? 0 : remaining - elapsed;
  };
  bool counted = false;
  if (lockData) {
    DWORD start = GetTickCount();
    {
      SemHold hold(this, semWait());
      // Only a hint for waking: a count another process set to the top stays there.
      if (hold.held() && lockData->waitCount != UINT32_MAX) ++lockData->waitCount;
      counted = hold.held();
    }
    spend(start);
  }
  ViStatus status;
  ViBoolean retry = VI_FALSE;
  const char* message = nullptr;
  for (;;) {
    DWORD start = GetTickCount();
    status = lock(session, lockType, requestedKey, accessKey, &retry, &message, semWait());
    if ((status != VI_SUCCESS && status != VI_ERROR_RSRC_LOCKED &&
         status != VI_ERROR_INV_ACCESS_KEY) ||
        !retry) {
      break;
    }
    if (remaining == 0) {
      // A key that never matched is the caller's mistake, not a busy resource.
      if (status == VI_ERROR_RSRC_LOCKED) status = VI_ERROR_TMO;
      break;
    }
    osCritLeave();
    ViStatus waited = osEventWaitForSingle(lockEvent, slice);
    if (waited == VI_SUCCESS) osEventReset(lockEvent);
    osCritEnter();
    if (waited < 0 && waited != VI_ERROR_TMO) {
      status = waited;
      break;
    }
    spend(start);
  }
  if (counted) {
    SemHold hold(this, semWait());
    if (!hold.held()) {
      defer({DeferredStep::EndWait, 0, 0});
    } else if (lockData->waitCount > 0) {
      --lockData->waitCount;
    }
  }
  if (status < 0) return errLog(status, "%s", message ? message : "Resource::waitForLock");
  return status;
}

ViStatus Resource::unlock(Session* session) {
  if (!lockData) return VI_SUCCESS;
  SemHold hold(this, kLockSemWaitMs);
  if (!hold.held()) {
    // A session being destroyed cannot ask again, and must leave no lock.
    if (!onSessionList(session)) {
      defer({DeferredStep::Unlock, sessionId(session), session->processId});
    }
    return busy("Resource::unlock", kLockSemWaitMs);
  }
  LockDataPerSystem* data = lockData;
  if (data->exclLocked && data->exclSess == sessionId(session) &&
      data->exclProcId == session->processId) {
    data->exclLocked = 0;
    data->exclSess = 0;
    data->exclProcId = 0;
  } else if (data->sharedCnt > 0) {
    if (Damage damage = damageOf(data, lockSlots())) {
      return errLog(VI_ERROR_SYSTEM_ERROR, "%s", damageMessage("Resource::unlock", damage));
    }
    --data->sharedCnt;
    removeProcData(session->processId, SharedLockTable);
    if (data->sharedCnt == 0) data->key[0] = 0;
  }
  logLockInfo(1, VI_SUCCESS, "Resource::unlock", "");
  osEventSet(lockEvent);
  return VI_SUCCESS;
}

ViStatus Resource::rsrcEnterLockOper(Session* session, const char* /*operName*/) {
  if (!lockData) return VI_SUCCESS;
  ViStatus status = VI_SUCCESS;
  const char* message = nullptr;
  {
    SemHold hold(this, kLockSemWaitMs);
    if (!hold.held()) return busy("Resource::rsrcEnterLockOper", kLockSemWaitMs);
    LockDataPerSystem* data = lockData;
    if (Damage damage = damageOf(data, lockSlots())) {
      status = VI_ERROR_SYSTEM_ERROR;
      message = damageMessage("Resource::rsrcEnterLockOper", damage);
    } else {
      purgeDeadProcesses(session->processId);
      if (data->exclLocked &&
          (data->exclSess != sessionId(session) || data->exclProcId != session->processId)) {
        status = VI_ERROR_RSRC_LOCKED;
        message = "Resource::rsrcEnterLockOper: another session has an exclusive lock";
      } else if (data->sharedCnt > 0 && session->sharedLockCount == 0) {
        status = VI_ERROR_RSRC_LOCKED;
        message = "Resource::rsrcEnterLockOper: another session has a lock";
      } else if (ViUInt32 running = readOnce(data->inLockOper); running == UINT32_MAX) {
        status = VI_ERROR_SYSTEM_ERROR;
        message = damageMessage("Resource::rsrcEnterLockOper", Damage::of("inLockOper", running));
      } else {
        status = addProcData(session->processId, InLockOperTable, &message);
        if (status >= 0) {
          ++data->inLockOper;
          logLockInfo(1, status, "Resource::rsrcEnterLockOper: returning", "");
        } else {
          logLockInfo(0, status, message, "");
        }
      }
    }
  }
  if (status < 0) return errLog(status, "%s", message);
  return status;
}

ViStatus Resource::rsrcExitLockOper(Session* session, const char* /*operName*/) {
  if (!lockData) return VI_SUCCESS;
  SemHold hold(this, kLockSemWaitMs);
  if (!hold.held()) {
    // The operation is over whatever this returns; nobody calls the exit again.
    defer({DeferredStep::ExitOper, sessionId(session), session->processId});
    return busy("Resource::rsrcExitLockOper", kLockSemWaitMs);
  }
  LockDataPerSystem* data = lockData;
  if (data->inLockOper == 0) {
    return errLog(VI_ERROR_NOPER_PENDING, "Resource::rsrcExitLockOper invalid inLockOper state");
  }
  if (Damage damage = damageOf(data, lockSlots())) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "%s", damageMessage("Resource::rsrcExitLockOper", damage));
  }
  --data->inLockOper;
  removeProcData(session->processId, InLockOperTable);
  if (data->inLockOper == 0 && data->waitCount > 0) osEventSet(lockEvent);
  logLockInfo(1, VI_SUCCESS, "Resource::rsrcExitLockOper", "");
  return VI_SUCCESS;
}

// ---- Diagnostics and keys --------------------------------------------------

ViStatus Resource::logLockInfo(ViInt32 level, ViStatus status, const char* prefix,
                               const char* text) {
  if (!(lockInfoLevel >= 5 || (lockInfoLevel >= level && status < 0))) return status;
  char buffer[4096];
  size_t used = 0;
  auto append = [&](const char* format, auto... args) {
    if (used >= sizeof buffer) return;
    int n = std::snprintf(buffer + used, sizeof buffer - used, format, args...);
    if (n > 0) used = std::min(sizeof buffer, used + static_cast<size_t>(n));
  };
  const char* pre = prefix ? prefix : "";
  append("%s%s%s\nVISA Lock Info: pid=%d, status=0x%x, rsrc=%s\n   Status description: %s\n", pre,
         pre[0] ? "\n" : " ", text ? text : "", static_cast<int>(osGetProcessID()),
         static_cast<unsigned>(status), myName ? myName : "", statusDescription(status));
  LockDataPerSystem* data = lockData;
  if (lockInfoLevel > 1 && data) {
    // The key no further than its field, terminated or not.
    append(
        "   LockDataPerSystem:\n      key='%.*s'\n      exclLocked=%s, exclSess=0x%llx, "
        "exclProcId=%d\n      sharedCnt=%d, inLockOper=%d, waitCount=%d\n      "
        "maxProcesses=%d, maxSharedLockIndex=%d, maxInLockOperIndex=%d\n",
        static_cast<int>(kKeySize), data->key[0] ? data->key : "<null>",
        data->exclLocked ? "yes" : "no ", static_cast<unsigned long long>(data->exclSess),
        static_cast<int>(data->exclProcId), static_cast<int>(data->sharedCnt),
        static_cast<int>(data->inLockOper), static_cast<int>(data->waitCount),
        static_cast<int>(data->maxProcesses), static_cast<int>(data->maxSharedLockIndex),
        static_cast<int>(data->maxInLockOperIndex));
  }
  if (lockInfoLevel > 2 && data) {
    for (LockTable table : {InLockOperTable, SharedLockTable}) {
      TableView view = tableOf(data, table, lockSlots());
      for (ViUInt32 i = 0; i < view.capacity; ++i) {
        if (view.entries[i].pid == 0) continue;
        append(table == InLockOperTable ? "   Inlock idx=%2d, pid=%5d, cnt=%5d\n"
                                        : "   Shared idx=%2d, pid=%5d, cnt=%5d\n",
               static_cast<int>(i), static_cast<int>(view.entries[i].pid),
               static_cast<int>(view.entries[i].count));
      }
    }
  }
  warnLog("%s", buffer);
  return status;
}

void Resource::generateSharedLockKey(char* buffer, ViUInt32 size) {
  if (!buffer || size == 0) return;
  std::memset(buffer, 0, size);
  GUID guid;
  CoCreateGuid(&guid);
  std::string text = cvplat::guidToString(guid);
  std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), size - 1));
}
