// The base of every addressable resource and of the resource manager, and the
// keeper of the resource's cross-process lock state.
//
// VISA locks hold across processes, so the lock state lives in a named
// shared-memory block (LockDataPerSystem) that every process knowing the
// resource maps by name. A named mutex serialises every read and write of the
// block; a named event wakes the waiters of other processes. The entries of a
// process that died (even while it held the mutex, which is then handed on as
// abandoned) are purged by the next lock attempt or lock-abiding operation of
// any process.
//
// The named mutex is public: any local user may take it and hold it for ever.
// So no operation waits for it without a bound: a lock request at most for
// the time it has left, every other operation for kLockSemWaitMs, after which
// it fails with VI_ERROR_TMO. What may not be retried (the release of a
// session already closed, the end of a lock-abiding operation) is kept by the
// process and done on the block first thing the next time any of its
// resource objects on that block has the mutex; until then, or until the
// process ends, the block still shows it.
//
// Ownership: a resource owns its names and its three lock objects; it borrows
// `parent` and the sessions on its list. Interface drivers derive from this
// class; its virtual operations are declared in their fixed slot order.
// Threads: every operation runs under the library-wide critical section;
// waitForLock releases it while it sleeps. The named mutex is always taken
// after the critical section and released before it is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/List.h"
#include "core/Object.h"
#include "core/ResourceLink.h"
#include "visa.h"

class RsrcMgr;
class Session;
struct NkoHandleContainer;
struct SemStructure;
namespace cvconfig {
class IOrsaBase;
}

// One entry of a process table: a process and how many locks or operations it
// holds. Process id 0 marks a free entry.
struct LockProcEntry {
  ViUInt32 pid;
  ViUInt32 count;
};

// The lock block shared by all processes: little-endian, fixed offsets, two
// process tables of `maxProcesses` entries each behind the header.
//
// Any local user's process may write anything into it, so a process trusts
// no size in it: every table access is bounded by the length this process
// mapped, and the helpers below, which take `maxProcesses` as found, are for
// tests of an intact block.
struct LockDataPerSystem {
  char key[256];
  ViUInt16 exclLocked;
  ViUInt8 reserved1[6];
  ViUInt64 exclSess;
  ViUInt32 exclProcId;
  ViUInt32 sharedCnt;
  ViUInt32 inLockOper;
  ViUInt32 waitCount;
  ViUInt32 maxProcesses;
  ViUInt32 maxSharedLockIndex;
  ViUInt32 maxInLockOperIndex;
  ViUInt32 reserved2;

  LockProcEntry* sharedTable() {
    return reinterpret_cast<LockProcEntry*>(reinterpret_cast<char*>(this) + sizeof *this);
  }
  LockProcEntry* inLockOperTable() { return sharedTable() + maxProcesses; }
  // Bytes of a block with `maxProcesses` slots per table.
  static constexpr uint64_t sizeFor(uint64_t maxProcesses) { return (maxProcesses + 19) * 16; }
};

static_assert(offsetof(LockDataPerSystem, exclLocked) == 256);
static_assert(offsetof(LockDataPerSystem, exclSess) == 264);
static_assert(offsetof(LockDataPerSystem, exclProcId) == 272);
static_assert(offsetof(LockDataPerSystem, sharedCnt) == 276);
static_assert(offsetof(LockDataPerSystem, inLockOper) == 280);
static_assert(offsetof(LockDataPerSystem, waitCount) == 284);
static_assert(offsetof(LockDataPerSystem, maxProcesses) == 288);
static_assert(offsetof(LockDataPerSystem, maxSharedLockIndex) == 292);
static_assert(offsetof(LockDataPerSystem, maxInLockOperIndex) == 296);
static_assert(sizeof(LockDataPerSystem) == 304);
static_assert(sizeof(LockProcEntry) == 8);

// Which process table of the lock block.
enum LockTable : ViInt32 { SharedLockTable = 0, InLockOperTable = 1 };

class CVVISA_CLASS_EXPORT Resource : public Object {
 public:
  // Copies `name`; `parent` is borrowed (null for the default manager itself).
  Resource(RsrcMgr* parent, const char* name);

  // Releases the lock objects; the lock state stays while other processes hold them.
  ~Resource() override;                                                 // 0
  ViInt32 objType() override;                                           // 1
  ViStatus dump(DumpDev* dev) override;                                 // 2
  using Object::initObject;                                             // 3
  ViStatus enterFunc() override;                                        // 6
  ViStatus exitFunc() override;                                         // 7
  ViStatus enterClose() override;                                       // 8
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override;  // 9
  ViStatus getAttribute(ViAttr attribute, void* value) override;        // 10
  // Creates or attaches the three lock objects. A failure leaves the resource
  // without lock data; its creator deletes it.
  virtual ViStatus initObject(cvconfig::IOrsaBase* config);  // 11
  // Makes the driver's session on this resource (not yet initialised).
  virtual ViStatus newSession(Session** session) = 0;  // 12
  virtual ViStatus addSession(Session* session);       // 13
  virtual ViStatus deleteSession(Session* session);    // 14
  virtual const char* briskName();                     // 15
  virtual const char* briskIntfName();                 // 16

  // How long an operation without a timeout of its own waits for the lock
  // block's mutex before it fails with VI_ERROR_TMO.
  static constexpr ViUInt32 kLockSemWaitMs = 3000;

  // One attempt, waiting at most `semWaitMs` for the block's mutex (0: one
  // try). `*retry` tells whether waiting can help; `*message` is the
  // refusal's text (static, or for a damaged block the thread's own until its
  // next lock call), or null when granted. A damaged block is refused with
  // VI_ERROR_SYSTEM_ERROR, for good; a mutex held elsewhere with
  // VI_ERROR_RSRC_LOCKED, to be retried.
  ViStatus lock(Session* session, ViAccessMode lockType, const char* requestedKey, char* accessKey,
                ViBoolean* retry, const char** message, ViUInt32 semWaitMs = kLockSemWaitMs);
  // Attempts until granted, refused for good, or `timeout` ms have passed;
  // sleeps on the lock event with the critical section released. A wait for
  // the block's mutex goes neither beyond the time left nor beyond a short
  // slice, so even VI_TMO_INFINITE never keeps other threads out for long.
  ViStatus waitForLock(Session* session, ViAccessMode lockType, ViUInt32 timeout,
                       const char* requestedKey, char* accessKey);
  // Releases the session's exclusive lock, or else one shared lock. Its own
  // exclusive lock is released even from a damaged block (that reads no
  // table); a shared one is then kept, and VI_ERROR_SYSTEM_ERROR returned.
  // With the mutex held elsewhere: VI_ERROR_TMO, the lock kept; for a session
  // already off the list (being destroyed) the release is deferred.
  ViStatus unlock(Session* session);
  // Bracket a lock-abiding operation. With the mutex held elsewhere both fail
  // with VI_ERROR_TMO; the exit's step is then deferred, as the operation is
  // over whatever the exit returns.
  ViStatus rsrcEnterLockOper(Session* session, const char* operName);
  ViStatus rsrcExitLockOper(Session* session, const char* operName);

  // All three run with the lock block's mutex held. They stay within the
  // mapping whatever the block says; a count that would wrap is refused
  // (VI_ERROR_SYSTEM_ERROR) or, at zero, frees its entry.
  ViStatus addProcData(ViUInt32 pid, LockTable table, const char** message = nullptr);
  void removeProcData(ViUInt32 pid, LockTable table);
  void purgeDeadProcesses(ViUInt32 callerPid);

  // Writes the lock state to the log as `lockInfoLevel` asks; returns `status`.
  ViStatus logLockInfo(ViInt32 level, ViStatus status, const char* prefix, const char* text);

  // A new GUID's text in `buffer` (zeroed first, truncated to it).
  static void generateSharedLockKey(char* buffer, ViUInt32 size);

  // Lets go of the three lock objects while no session of this process is
  // open on the resource (the next session attaches again), so that a
  // process that has opened many names holds no descriptors for them. The
  // kIdleKept most recently idle resources keep theirs, so that opening and
  // closing the same few instruments does not pay for the objects each time.
  // Not while a step is owed to the block; never for a resource manager.
  void releaseIdleLockObjects();
  static constexpr size_t kIdleKept = 8;
  // At least the one that went idle last: a closing session's own lock
  // releases come after it has left the list.
  static_assert(kIdleKept >= 1);

  // Replace the name with a copy of `name` (null clears it).
  void setMyName(const char* name);
  void setAltName(const char* name);

  char* myName = nullptr;
  char* altName = nullptr;
  RsrcMgr* parent;
  ViUInt16 exportEnabled = 1;
  ViUInt16 discoverable = 1;
  ViUInt16 defined = 0;
  ViUInt16 autoIdentify = 0;
  char idnIdentificationType[256] = {};
  char friendlyName[1024] = {};
  LockDataPerSystem* lockData = nullptr;
  NkoHandleContainer* lockEvent = nullptr;
  SemStructure* lockSem = nullptr;
  NkoHandleContainer* lockShm = nullptr;
  ViInt32 lockInfoLevel = 0;
  List sessions;
  // The open timeout of the viOpen that is making a session now, for a
  // driver whose newSession connects to its device.
  ViUInt32 openTimeout = VI_TMO_IMMEDIATE;

 private:
  class SemHold;
  struct DeferredStep;
  struct DeferredSteps;
  static DeferredSteps& deferredSteps();
  // Keeps `step` for the next holder of the mutex in this process.
  void defer(const DeferredStep& step);
  // Runs, with the mutex held, the steps this process deferred on the block.
  void applyDeferred();
  bool onSessionList(Session* session) const;
  bool hasDeferredSteps();
  struct IdleKept;
  static IdleKept& idleKept();
  void forgetIdle();
  // Lets go of the objects now, unless the resource is in use again or a
  // step is owed to the block.
  void detachIdle();
  bool hasProcEntry(ViUInt32 pid, LockTable table);

  // Creates or opens the event, the mutex and the block.
  ViStatus attachLockObjects();
  ViStatus attachLockShm(ViUInt32 maxProcesses);
  // Waits at most `semWaitMs` for the mutex to do deferred steps first.
  void releaseLockObjects(ViUInt32 semWaitMs);
  // Table slots in the view this process mapped: the bound of every table
  // access, never taken from the block after attaching.
  ViUInt32 lockSlots() const;

  // Bytes of the view at lockData, as this process asked for them.
  size_t lockDataLength = 0;
  // The block's object name, under which deferred steps are kept.
  std::string lockBlockName;
  // initObject made the lock objects: a session may attach them again.
  bool lockObjectsMade = false;
};

// This layer's session link (core/ResourceLink.h), with `removeSession` as the
// resource manager keeps its sessions' list.
ResourceLink makeResourceLink(void (*removeSession)(Session* rmSession, Session* session));
