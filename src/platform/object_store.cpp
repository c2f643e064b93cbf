/*
 * Keeps named objects as sealed memfds, each an Entry found by id or by name, and counts holds per
 * holder, per object and per user. createOrOpen finds or makes an object under access and quota
 * checks and hands out a duplicate descriptor. hold, release and dropHolder change the counts, and
 * when an object's holds reach zero its name, memory and byte charge go away. After a daemon
 * restart, reserve keeps earlier names answering ERROR_RETRY until restore takes back matching
 * sealed memory or dropReserved gives the rest up. One mutex guards all state, and a journal, if
 * set, hears of creations and destructions.
 */
#include "object_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kernel_object.h"
#include "win32.h"

namespace cvplat {
namespace {

using objproto::Kind;

// Every object's memfd ends with these seals; restore demands all three on memory handed back, and
// F_SEAL_SEAL stops anyone changing the seals afterwards.
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Rounds up to a multiple of the page size, which the mask treats as a power of two; values within
// a page of UINT64_MAX saturate instead of wrapping. With 4096-byte pages, 64 gives 4096 and 4097
// gives 8192.
uint64_t pageRounded(uint64_t n) {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return n > UINT64_MAX - page ? UINT64_MAX : (n + page - 1) & ~(page - 1);
}

// A Kind cast from an arbitrary number may hold any value; only the four named kinds pass.
bool validKind(Kind kind) {
  switch (kind) {
    case Kind::Event:
    case Kind::Mutex:
    case Kind::Semaphore:
    case Kind::FileMapping:
      return true;
  }
  return false;
}

// The label memfd_create shows for the descriptor; it has no bearing on identity, and unknown
// kinds get a generic one.
const char* memfdName(Kind kind) {
  switch (kind) {
    case Kind::Event:
      return "cvvisa-event";
    case Kind::Mutex:
      return "cvvisa-mutex";
    case Kind::Semaphore:
      return "cvvisa-semaphore";
    case Kind::FileMapping:
      return "cvvisa-mapping";
  }
  return "cvvisa-object";
}

// Flags must be 0 or 1, a semaphore needs 0 <= initial <= maximum with a positive maximum, and a
// mapping needs a size that stays positive when cast to off_t for ftruncate and fallocate.
bool validParams(Kind kind, const ObjectParams& p) {
  switch (kind) {
    case Kind::Event:
      return p.manualReset <= 1 && p.initialState <= 1;
    case Kind::Mutex:
      return true;
    case Kind::Semaphore:
      return p.maximumCount > 0 && p.initialCount >= 0 && p.initialCount <= p.maximumCount;
    case Kind::FileMapping:
      return p.dataSize > 0 && p.dataSize <= uint64_t(INT64_MAX);
  }
  return false;
}

// A size the filesystem refuses is reported as a full disk; other errors keep their usual
// translation.
uint32_t allocationError(int err) {
  switch (err) {
    case ENOSPC:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return winErrorFromErrno(err);
  }
}

// Ids from a random start, so that an id from an earlier daemon is unlikely
// to name anything in this one.
uint64_t firstId() {
  uint32_t r = 0;
  // If random bytes are unavailable or short, the start falls back to r = 1, i.e. id 2^24 + 1; r =
  // 5 gives 83886081.
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) r = 1;
  return (uint64_t(r) << 24) + 1;
}

}  // namespace

// Constructs the kind's state struct in place at `state`; makeMemory passes a zeroed, 64-byte
// aligned buffer of kSyncObjectBytes. File mappings have no state.
void initObjectState(Kind kind, const ObjectParams& params, void* state) {
  switch (kind) {
    case Kind::Event: {
      auto* st = new (state) EventState{};
      st->word.store(params.initialState ? kEventSignaled : 0, std::memory_order_relaxed);
      break;
    }
    case Kind::Mutex:
      new (state) MutexState{};  // its creator takes it, if it asked to own it
      break;
    case Kind::Semaphore: {
      auto* st = new (state) SemaphoreState{};
      // validParams already required initialCount >= 0 on the creation path, so the unsigned cast
      // keeps its value.
      st->count.store(static_cast<uint32_t>(params.initialCount), std::memory_order_relaxed);
      break;
    }
    case Kind::FileMapping:
      break;
  }
}

ObjectStore::ObjectStore(ObjectStoreLimits limits) : limits_(limits), nextId_(firstId()) {}

ObjectStore::~ObjectStore() { clear(); }

// The world-openable flag, the creator's uid, or root grants access.
bool ObjectStore::mayOpen(const Entry& entry, uid_t uid) const {
  return entry.worldOpenable || entry.creator == uid || uid == 0;
}

// Root is never limited. The two comparisons avoid computing now + more: with a limit of 100 and
// 99 held, one more passes and two fail.
bool ObjectStore::holdsWithinQuota(uid_t uid, uint64_t more) const {
  if (uid == 0) return true;
  auto it = holdsByUser_.find(uid);
  uint64_t now = it == holdsByUser_.end() ? 0 : it->second;
  return more <= limits_.maxHoldsPerUser && now <= limits_.maxHoldsPerUser - more;
}

// The same count goes into four tallies: the holder's per-object map, the entry's total, the
// entry's per-holder map and the user's total; dropHolds undoes all four. The holder's uid is
// overwritten with the latest caller's.
void ObjectStore::addHolds(HolderId holder, uid_t uid, Entry& entry, uint64_t count) {
  Holder& h = holders_[holder];
  h.uid = uid;
  h.holds[entry.id] += count;
  entry.holds += count;
  entry.holders[holder] += count;
  holdsByUser_[uid] += count;
}

// Each decrement is clamped at zero so a mismatched count cannot wrap. The user tally is the
// holder's uid, while the byte charge goes back to the creator.
void ObjectStore::dropHolds(HolderId holder, uid_t uid, uint64_t objectId, uint64_t count) {
  auto u = holdsByUser_.find(uid);
  if (u != holdsByUser_.end()) {
    u->second -= count < u->second ? count : u->second;
    if (u->second == 0) holdsByUser_.erase(u);
  }
  auto it = objects_.find(objectId);
  if (it == objects_.end()) return;
  Entry& entry = it->second;
  entry.holds -= count < entry.holds ? count : entry.holds;
  auto mine = entry.holders.find(holder);
  if (mine != entry.holders.end()) {
    mine->second -= count < mine->second ? count : mine->second;
    if (mine->second == 0) entry.holders.erase(mine);
  }
  // Last hold gone: the object is destroyed, though descriptors already granted keep the memory
  // itself alive until closed.
  if (entry.holds != 0) return;
  auto b = bytesByUser_.find(entry.creator);
  if (b != bytesByUser_.end()) {
    b->second -= entry.chargedBytes < b->second ? entry.chargedBytes : b->second;
    if (b->second == 0) bytesByUser_.erase(b);
  }
  // The byName_ key views entry.name, so it must go before objects_.erase destroys that string.
  byName_.erase(entry.name);
  close(entry.fd);
  objects_.erase(it);
  if (journal_) journal_->destroyed(objectId);
}

// On success *out owns the sealed descriptor; on any failure the descriptor is closed and a
// Windows error returned.
uint32_t ObjectStore::makeMemory(Kind kind, const ObjectParams& params, uint64_t memSize,
                                 int* out) {
  int fd = memfd_create(memfdName(kind), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return winErrorFromErrno(errno);
  uint32_t error = 0;
  if (ftruncate(fd, static_cast<off_t>(memSize)) != 0) {
    error = allocationError(errno);
  } else {
    // All pages now: a later first touch must never fault for lack of memory.
    int rc;
    // fallocate may be interrupted by a signal; it is retried only for EINTR.
    do {
      rc = fallocate(fd, 0, 0, static_cast<off_t>(memSize));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) error = allocationError(errno);
  }
  // Sync objects get their initial state written at offset 0; mappings stay zero-filled.
  if (error == 0 && kind != Kind::FileMapping) {
    alignas(64) unsigned char state[kSyncObjectBytes] = {};
    initObjectState(kind, params, state);
    if (pwrite(fd, state, sizeof state, 0) != static_cast<ssize_t>(sizeof state)) {
      error = allocationError(errno);
    }
  }
  // Sealing comes last because the seals forbid the resizing done above; writes to the contents
  // stay allowed.
  if (error == 0 && fcntl(fd, F_ADD_SEALS, kSeals) != 0) error = winErrorFromErrno(errno);
  if (error != 0) {
    close(fd);
    return error;
  }
  *out = fd;
  return 0;
}

ObjectGrant ObjectStore::grantFor(const Entry& entry, bool existed) const {
  ObjectGrant g;
  g.existed = existed;
  g.objectId = entry.id;
  g.kind = entry.kind;
  g.manualReset = entry.manualReset;
  g.maximumCount = entry.maximumCount;
  g.memSize = entry.memSize;
  g.dataSize = entry.dataSize;
  // Each grant gets its own close-on-exec duplicate, so the caller closing it leaves entry.fd
  // open; on failure g.error is set and no hold is added.
  g.fd = fcntl(entry.fd, F_DUPFD_CLOEXEC, 0);
  if (g.fd < 0) g.error = winErrorFromErrno(errno);
  return g;
}

// Argument checks run before taking the lock. A live name wins over mayCreate and params, since an
// existing object keeps its own parameters; reserved names answer ERROR_RETRY; only then is an
// object created.
ObjectGrant ObjectStore::createOrOpen(HolderId holder, uid_t uid, Kind kind, std::string_view name,
                                      const ObjectParams& params, bool mayCreate) {
  ObjectGrant failed;
  if (!validKind(kind)) {
    failed.error = ERROR_INVALID_PARAMETER;
    return failed;
  }
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    failed.error = ERROR_INVALID_NAME;
    return failed;
  }
  if (name.size() > objproto::kMaxName) {
    failed.error = ERROR_FILENAME_EXCED_RANGE;
    return failed;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto named = byName_.find(name);
  if (named != byName_.end()) {
    Entry& entry = objects_.at(named->second);
    if (!mayOpen(entry, uid)) {
      failed.error = ERROR_ACCESS_DENIED;
      return failed;
    }
    if (entry.kind != kind) {
      failed.error = ERROR_INVALID_HANDLE;  // same name, other kind, as Windows reports it
      return failed;
    }
    if (!holdsWithinQuota(uid, 1)) {
      failed.error = ERROR_NOT_ENOUGH_QUOTA;
      return failed;
    }
    ObjectGrant g = grantFor(entry, true);
    if (g.error == 0) addHolds(holder, uid, entry, 1);
    return g;
  }
  // Reserved names are consulted only when no live object has the name.
  if (!reserved_.empty() && reserved_.count(std::string(name))) {
    failed.error = ERROR_RETRY;  // its holders may still hand it back
    return failed;
  }
  if (!mayCreate) {
    failed.error = ERROR_FILE_NOT_FOUND;
    return failed;
  }
  if (!validParams(kind, params)) {
    failed.error = ERROR_INVALID_PARAMETER;
    return failed;
  }
  // Charge is the page-rounded memory plus the name length: a 10000-byte mapping named "abcde"
  // with 4096-byte pages charges 12288 + 5 = 12293.
  uint64_t memSize = kind == Kind::FileMapping ? params.dataSize : kSyncObjectBytes;
  uint64_t charge = pageRounded(memSize);
  charge = charge > UINT64_MAX - name.size() ? UINT64_MAX : charge + name.size();
  if (uid != 0) {
    auto b = bytesByUser_.find(uid);
    uint64_t used = b == bytesByUser_.end() ? 0 : b->second;
    // Written as subtraction so used + charge never overflows.
    if (!holdsWithinQuota(uid, 1) || charge > limits_.maxBytesPerUser ||
        used > limits_.maxBytesPerUser - charge) {
      failed.error = ERROR_NOT_ENOUGH_QUOTA;
      return failed;
    }
  }
  int fd = -1;
  failed.error = makeMemory(kind, params, memSize, &fd);
  if (failed.error != 0) return failed;

  // The id is consumed even if the grant below fails and the entry is erased.
  uint64_t id = nextId_++;
  Entry& entry = objects_[id];
  entry.id = id;
  entry.name.assign(name);
  entry.kind = kind;
  entry.fd = fd;
  entry.memSize = memSize;
  entry.dataSize = kind == Kind::FileMapping ? params.dataSize : 0;
  entry.manualReset = kind == Kind::Event ? params.manualReset : 0;
  entry.maximumCount = kind == Kind::Semaphore ? params.maximumCount : 0;
  entry.creator = uid;
  entry.worldOpenable = params.worldOpenable;
  entry.chargedBytes = charge;
  // Device and inode let restore tell whether handed-back memory is this very file.
  struct stat st;
  if (fstat(fd, &st) == 0) {
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
  }
  ObjectGrant g = grantFor(entry, false);
  if (g.error != 0) {
    close(fd);
    objects_.erase(id);
    return g;
  }
  // The name is indexed only once the grant succeeded; the key views entry.name, so the entry must
  // stay put while indexed.
  byName_.emplace(std::string_view(entry.name), id);
  bytesByUser_[uid] += charge;
  addHolds(holder, uid, entry, 1);
  if (journal_) journal_->created(recordOf(entry));
  return g;
}

// All or nothing: every entry is checked and summed before any hold is added. An id listed twice
// is counted twice.
uint32_t ObjectStore::hold(HolderId holder, uid_t uid, const objproto::HoldEntry* entries,
                           size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    auto it = objects_.find(entries[i].objectId);
    if (it == objects_.end()) return ERROR_FILE_NOT_FOUND;
    if (!mayOpen(it->second, uid)) return ERROR_ACCESS_DENIED;
    if (entries[i].count == 0) return ERROR_INVALID_PARAMETER;
    total += entries[i].count;  // at most 2^32 * kMaxHoldEntries: no overflow
  }
  if (!holdsWithinQuota(uid, total)) return ERROR_NOT_ENOUGH_QUOTA;
  for (size_t i = 0; i < count; ++i) {
    addHolds(holder, uid, objects_.at(entries[i].objectId), entries[i].count);
  }
  return 0;
}

// Gives back one hold; false if the holder has none of that object. The holder record is dropped
// with its last hold.
bool ObjectStore::release(HolderId holder, uint64_t objectId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = holders_.find(holder);
  if (h == holders_.end()) return false;
  auto held = h->second.holds.find(objectId);
  if (held == h->second.holds.end()) return false;
  uid_t uid = h->second.uid;
  if (--held->second == 0) h->second.holds.erase(held);
  if (h->second.holds.empty()) holders_.erase(h);
  dropHolds(holder, uid, objectId, 1);
  return true;
}

void ObjectStore::dropHolder(HolderId holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = holders_.find(holder);
  if (h == holders_.end()) return;
  // Moved out and erased first, so dropHolds runs over a copy no longer reachable through
  // holders_.
  Holder gone = std::move(h->second);
  holders_.erase(h);
  for (const auto& [objectId, count] : gone.holds) dropHolds(holder, gone.uid, objectId, count);
}

void ObjectStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every memfd is closed and each object reported destroyed; reserved names are left as they are.
  for (auto& [id, entry] : objects_) {
    close(entry.fd);
    if (journal_) journal_->destroyed(id);
  }
  objects_.clear();
  byName_.clear();
  holders_.clear();
  holdsByUser_.clear();
  bytesByUser_.clear();
}

ObjectRecord ObjectStore::recordOf(const Entry& entry) {
  ObjectRecord r;
  r.id = entry.id;
  r.name = entry.name;
  r.kind = entry.kind;
  r.memSize = entry.memSize;
  r.dataSize = entry.dataSize;
  r.manualReset = entry.manualReset;
  r.maximumCount = entry.maximumCount;
  r.creator = entry.creator;
  r.worldOpenable = entry.worldOpenable;
  r.dev = entry.dev;
  r.ino = entry.ino;
  return r;
}

// Records whose name or id is already live are skipped, and a later record of the same name
// replaces an earlier one. nextId_ is raised past every reserved id so new objects never reuse
// one.
void ObjectStore::reserve(const std::vector<ObjectRecord>& records) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ObjectRecord& r : records) {
    if (byName_.count(r.name) || objects_.count(r.id)) continue;
    reserved_[r.name] = r;
    if (r.id >= nextId_) nextId_ = r.id + 1;
  }
}

uint32_t ObjectStore::restore(HolderId holder, uid_t uid, uint64_t objectId, std::string_view name,
                              int fd, uint64_t count) {
  struct stat st;
  if (count == 0 || fd < 0 || fstat(fd, &st) != 0) return ERROR_INVALID_PARAMETER;
  auto same = [&](uint64_t dev, uint64_t ino) { return st.st_dev == dev && st.st_ino == ino; };
  std::lock_guard<std::mutex> lock(mutex_);
  auto named = byName_.find(name);
  // A live object of the name takes the holds only if id and file match; the quota is not
  // consulted here.
  if (named != byName_.end()) {
    Entry& entry = objects_.at(named->second);
    if (entry.id != objectId || !same(entry.dev, entry.ino) || !mayOpen(entry, uid)) {
      return ERROR_ACCESS_DENIED;
    }
    addHolds(holder, uid, entry, count);
    return 0;
  }
  auto it = reserved_.find(std::string(name));
  if (it == reserved_.end()) return ERROR_FILE_NOT_FOUND;
  const ObjectRecord& r = it->second;
  // The same rule as mayOpen, judged from the record because no Entry exists yet.
  bool allowed = r.worldOpenable || r.creator == uid || uid == 0;
  // The record, not the holder, says what the object is; the memory must be
  // the recorded one, still sealed.
  int seals = fcntl(fd, F_GET_SEALS);
  if (r.id != objectId || !same(r.dev, r.ino) || !allowed || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) != r.memSize || seals < 0 || (unsigned(seals) & kSeals) != kSeals) {
    return ERROR_ACCESS_DENIED;
  }
  // The store keeps its own duplicate; the caller's fd stays the caller's.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return winErrorFromErrno(errno);
  Entry& entry = objects_[r.id];
  entry.id = r.id;
  entry.name = r.name;
  entry.kind = r.kind;
  entry.fd = own;
  entry.memSize = r.memSize;
  entry.dataSize = r.dataSize;
  entry.manualReset = r.manualReset;
  entry.maximumCount = r.maximumCount;
  entry.creator = r.creator;
  entry.worldOpenable = r.worldOpenable;
  entry.dev = r.dev;
  entry.ino = r.ino;
  // The charge is recomputed as at creation and billed to the recorded creator, not to the
  // restoring uid.
  uint64_t charge = pageRounded(r.memSize);
  entry.chargedBytes = charge > UINT64_MAX - r.name.size() ? UINT64_MAX : charge + r.name.size();
  byName_.emplace(std::string_view(entry.name), entry.id);
  bytesByUser_[entry.creator] += entry.chargedBytes;
  reserved_.erase(it);
  addHolds(holder, uid, entry, count);
  return 0;
}

// Names nobody handed back are given up and reported destroyed, after which they can be created
// afresh.
void ObjectStore::dropReserved() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (journal_) {
    for (const auto& [name, r] : reserved_) journal_->destroyed(r.id);
  }
  reserved_.clear();
}

size_t ObjectStore::reservedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_.size();
}

void ObjectStore::setJournal(ObjectJournalSink* journal) {
  std::lock_guard<std::mutex> lock(mutex_);
  journal_ = journal;
}

// Holders with at least one hold; empty when no live object has the name.
std::vector<ObjectStore::HolderId> ObjectStore::holdersOf(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HolderId> ids;
  auto named = byName_.find(name);
  if (named == byName_.end()) return ids;
  for (const auto& [holder, count] : objects_.at(named->second).holders) ids.push_back(holder);
  return ids;
}

size_t ObjectStore::objectCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return objects_.size();
}

uint64_t ObjectStore::holdsOfUser(uid_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = holdsByUser_.find(uid);
  return it == holdsByUser_.end() ? 0 : it->second;
}

uint64_t ObjectStore::bytesOfUser(uid_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bytesByUser_.find(uid);
  return it == bytesByUser_.end() ? 0 : it->second;
}

// Total over every object the holder holds.
uint64_t ObjectStore::holdsOf(HolderId holder) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = holders_.find(holder);
  if (h == holders_.end()) return 0;
  uint64_t n = 0;
  for (const auto& [id, count] : h->second.holds) n += count;
  return n;
}

// Holding the mutex across fork keeps the child's copy from being caught mid-update; afterFork
// must follow in each process to unlock it.
void ObjectStore::prepareFork() { mutex_.lock(); }

void ObjectStore::afterFork() { mutex_.unlock(); }

}  // namespace cvplat
