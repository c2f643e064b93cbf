// A table of named kernel objects: each name's kind, creation parameters and
// memory (a sealed memfd), and who holds it.
//
// cvvisad keeps the machine-wide one (names "Global\..."), with one holder id
// per client connection; every process keeps a private one for its other
// names. An object exists while some holder holds it: its name goes with the
// last hold (release, or the holder's connection dropped). Mappings made of
// its memory stay valid after that; the memory goes with the last of them.
//
// The memory is created here, sized, fully allocated (no later touch can
// fault for lack of memory), initialised and sealed against shrinking and
// growing before anyone else sees it. Callers get their own descriptor of it
// and learn kind, sizes and parameters from the grant, never from the memory,
// which every holder may write.
//
// Threads: every member may be called from any thread (one mutex inside).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "object_protocol.h"

namespace cvplat {

// What a creation asks for; an existing object keeps its own.
struct ObjectParams {
  uint32_t manualReset = 0;   // event
  uint32_t initialState = 0;  // event
  int32_t initialCount = 0;   // semaphore
  int32_t maximumCount = 0;   // semaphore
  uint64_t dataSize = 0;      // file mapping
  // The open security descriptor: every user may open it. Otherwise only the
  // creating user and root may.
  bool worldOpenable = false;
};

// The creation parameters as a request carries them, and back: the client
// and the daemon must agree field for field.
inline void putParams(const ObjectParams& p, objproto::RequestHeader* h) {
  h->flags = p.worldOpenable ? objproto::kFlagWorldOpenable : 0;
  h->manualReset = p.manualReset;
  h->initialState = p.initialState;
  h->initialCount = p.initialCount;
  h->maximumCount = p.maximumCount;
  h->dataSize = p.dataSize;
}
inline ObjectParams paramsOf(const objproto::RequestHeader& h) {
  ObjectParams p;
  p.manualReset = h.manualReset;
  p.initialState = h.initialState;
  p.initialCount = h.initialCount;
  p.maximumCount = h.maximumCount;
  p.dataSize = h.dataSize;
  p.worldOpenable = (h.flags & objproto::kFlagWorldOpenable) != 0;
  return p;
}

// The result of a create or open.
struct ObjectGrant {
  uint32_t error = 0;    // Windows error code; nothing below is set unless 0
  bool existed = false;  // a live object of the name was opened
  uint64_t objectId = 0;
  objproto::Kind kind = objproto::Kind::Event;
  uint32_t manualReset = 0;
  int32_t maximumCount = 0;
  uint64_t memSize = 0;   // of the memfd
  uint64_t dataSize = 0;  // file mapping
  int fd = -1;            // the caller's own descriptor of the memory; the caller closes it
};

// Quotas of users other than root (uid 0), which has none.
struct ObjectStoreLimits {
  uint64_t maxHoldsPerUser = 4096;
  // Memory of the objects a user created (page-rounded), names included.
  uint64_t maxBytesPerUser = uint64_t(256) << 20;
};

// Bytes of memory behind an event, mutex or semaphore.
constexpr uint64_t kSyncObjectBytes = 64;

// What outlives the store that kept an object: enough for a later store to
// take the object back from a holder and to know that it is the same memory.
struct ObjectRecord {
  uint64_t id = 0;
  std::string name;
  objproto::Kind kind = objproto::Kind::Event;
  uint64_t memSize = 0;
  uint64_t dataSize = 0;
  uint32_t manualReset = 0;
  int32_t maximumCount = 0;
  uid_t creator = 0;
  bool worldOpenable = false;
  uint64_t dev = 0;  // the memfd's identity
  uint64_t ino = 0;
};

// Told of every object made and gone, under the store's lock (so in order).
class ObjectJournalSink {
 public:
  virtual ~ObjectJournalSink() = default;
  virtual void created(const ObjectRecord& record) = 0;
  virtual void destroyed(uint64_t id) = 0;
};

class ObjectStore {
 public:
  using HolderId = uint64_t;

  explicit ObjectStore(ObjectStoreLimits limits = {});
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Creates (mayCreate) or opens the object `name` for `holder`, a holder of
  // user `uid`, and counts one hold. Errors: ERROR_FILE_NOT_FOUND (no such
  // object, open only), ERROR_ACCESS_DENIED (another user's private object),
  // ERROR_INVALID_HANDLE (the name is an object of another kind),
  // ERROR_INVALID_NAME / ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_PARAMETER
  // (creation parameters), ERROR_NOT_ENOUGH_QUOTA, ERROR_NOT_ENOUGH_MEMORY /
  // ERROR_DISK_FULL (the memory could not be made).
  ObjectGrant createOrOpen(HolderId holder, uid_t uid, objproto::Kind kind, std::string_view name,
                           const ObjectParams& params, bool mayCreate);

  // Adds holds of existing objects, all or none (a forked child taking over
  // its parent's holds). Returns a Windows error code, 0 on success.
  uint32_t hold(HolderId holder, uid_t uid, const objproto::HoldEntry* entries, size_t count);

  // Drops one hold; false when the holder held no such object.
  bool release(HolderId holder, uint64_t objectId);

  // Drops every hold of the holder.
  void dropHolder(HolderId holder);

  // Drops everything (the daemon stopping). The journal, if any, is told.
  void clear();

  // Objects of an earlier store whose holders may still hand them back
  // (restore): until then, or until dropReserved, creating or opening one of
  // these names fails with ERROR_RETRY, so that no second object of the name
  // is ever made. New ids stay clear of theirs.
  void reserve(const std::vector<ObjectRecord>& records);
  // Takes back a reserved object, or adds holds of a live one, from a holder
  // that has it: `fd` must be that very memory. 0, ERROR_FILE_NOT_FOUND (no
  // such object any more), or ERROR_ACCESS_DENIED (other memory, or an
  // object the user may not open). Does not take `fd`.
  uint32_t restore(HolderId holder, uid_t uid, uint64_t objectId, std::string_view name, int fd,
                   uint64_t count);
  // Gives up the reserved objects nobody handed back.
  void dropReserved();
  size_t reservedCount() const;

  // Every change of the table from now on goes to `journal` (null: none).
  void setJournal(ObjectJournalSink* journal);

  // Who holds the object of that name (none when there is no such object).
  std::vector<HolderId> holdersOf(std::string_view name) const;

  size_t objectCount() const;
  uint64_t holdsOfUser(uid_t uid) const;
  uint64_t bytesOfUser(uid_t uid) const;
  uint64_t holdsOf(HolderId holder) const;

  // Around fork(): prepareFork takes the lock so that the child never
  // inherits it taken by a thread that does not exist there.
  void prepareFork();
  void afterFork();

 private:
  struct Entry {
    uint64_t id = 0;
    std::string name;
    objproto::Kind kind = objproto::Kind::Event;
    int fd = -1;
    uint64_t memSize = 0;
    uint64_t dataSize = 0;
    uint32_t manualReset = 0;
    int32_t maximumCount = 0;
    uid_t creator = 0;
    bool worldOpenable = false;
    uint64_t holds = 0;
    std::unordered_map<HolderId, uint64_t> holders;  // holder -> its holds
    uint64_t chargedBytes = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  struct Holder {
    uid_t uid = 0;
    std::unordered_map<uint64_t, uint64_t> holds;  // object id -> count
  };

  bool mayOpen(const Entry& entry, uid_t uid) const;
  bool holdsWithinQuota(uid_t uid, uint64_t more) const;
  void addHolds(HolderId holder, uid_t uid, Entry& entry, uint64_t count);
  // Drops `count` holds of the entry; destroys it with the last.
  void dropHolds(HolderId holder, uid_t uid, uint64_t objectId, uint64_t count);
  uint32_t makeMemory(objproto::Kind kind, const ObjectParams& params, uint64_t memSize, int* fd);
  ObjectGrant grantFor(const Entry& entry, bool existed) const;
  static ObjectRecord recordOf(const Entry& entry);

  const ObjectStoreLimits limits_;
  mutable std::mutex mutex_;
  uint64_t nextId_;
  std::unordered_map<uint64_t, Entry> objects_;
  std::unordered_map<std::string_view, uint64_t> byName_;  // views of Entry::name
  std::unordered_map<HolderId, Holder> holders_;
  std::unordered_map<uid_t, uint64_t> holdsByUser_;
  std::unordered_map<uid_t, uint64_t> bytesByUser_;
  std::unordered_map<std::string, ObjectRecord> reserved_;
  ObjectJournalSink* journal_ = nullptr;
};

}  // namespace cvplat
