// The name table behind named objects, driven directly: who may open what,
// what a creation fixes, how long an object lives, what the memory is like
// before anyone maps it, and the quotas.
#include "object_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_object.h"
#include "win32.h"

namespace {

using cvplat::ObjectGrant;
using cvplat::ObjectParams;
using cvplat::ObjectStore;
using cvplat::ObjectStoreLimits;
using Kind = cvplat::objproto::Kind;

// Neither id is root (uid 0), so both fall under the store's quotas and its check on opening
// another user's private object.
constexpr uid_t kAlice = 40001;
constexpr uid_t kBob = 40002;

// Valid creation parameters for each kind: a manual-reset event created signaled, a semaphore at 2
// of a maximum of 5, and a 10000-byte mapping. A mutex needs none. The memory test checks exactly
// these values back.
ObjectParams paramsFor(Kind kind, bool world = false) {
  ObjectParams p;
  p.worldOpenable = world;
  switch (kind) {
    case Kind::Event:
      p.manualReset = 1;
      p.initialState = 1;
      break;
    case Kind::Mutex:
      break;
    case Kind::Semaphore:
      p.initialCount = 2;
      p.maximumCount = 5;
      break;
    case Kind::FileMapping:
      p.dataSize = 10000;
      break;
  }
  return p;
}

// Closes the descriptor of a grant when it goes.
struct Granted {
  ObjectGrant g;
  // A refused grant keeps fd at -1, so only real descriptors are closed. Each grant's descriptor
  // belongs to the caller, so without this every case would leak one.
  ~Granted() {
    if (g.fd >= 0) close(g.fd);
  }
};

// The case "another user's private one, as another kind" expects ERROR_ACCESS_DENIED rather than
// ERROR_INVALID_HANDLE: another user is refused before the kind is compared. Names of 32767
// characters are accepted, and 32768 is the first length refused.
TEST(ObjectStore, WhoMayCreateAndOpenWhat) {
  struct Case {
    const char* what;
    bool existing;   // an event "Global\\x" made by Alice first
    bool world;      // ... with the open security descriptor
    uid_t uid;       // who asks
    Kind kind;       // for what
    bool mayCreate;  // Create or Open
    std::string name;
    uint32_t error;
    bool existed;
  } cases[] = {
      {"create new", false, false, kAlice, Kind::Event, true, "Global\\x", 0, false},
      {"create existing", true, false, kAlice, Kind::Event, true, "Global\\x", 0, true},
      {"open existing", true, false, kAlice, Kind::Event, false, "Global\\x", 0, true},
      {"open missing", false, false, kAlice, Kind::Event, false, "Global\\x", ERROR_FILE_NOT_FOUND,
       false},
      {"open as another kind", true, false, kAlice, Kind::Mutex, false, "Global\\x",
       ERROR_INVALID_HANDLE, false},
      {"create as another kind", true, false, kAlice, Kind::FileMapping, true, "Global\\x",
       ERROR_INVALID_HANDLE, false},
      {"another user opens a private one", true, false, kBob, Kind::Event, false, "Global\\x",
       ERROR_ACCESS_DENIED, false},
      {"another user creates over a private one", true, false, kBob, Kind::Event, true, "Global\\x",
       ERROR_ACCESS_DENIED, false},
      {"another user's private one, as another kind", true, false, kBob, Kind::Mutex, false,
       "Global\\x", ERROR_ACCESS_DENIED, false},
      {"another user opens an open one", true, true, kBob, Kind::Event, false, "Global\\x", 0,
       true},
      {"root opens a private one", true, false, 0, Kind::Event, false, "Global\\x", 0, true},
      {"names are kept whole: case", true, false, kAlice, Kind::Event, false, "global\\X",
       ERROR_FILE_NOT_FOUND, false},
      {"names are kept whole: prefix", true, false, kAlice, Kind::Event, false, "x",
       ERROR_FILE_NOT_FOUND, false},
      {"empty name", false, false, kAlice, Kind::Event, true, "", ERROR_INVALID_NAME, false},
      {"longest name", false, false, kAlice, Kind::Event, true, std::string(32767, 'n'), 0, false},
      {"name too long", false, false, kAlice, Kind::Event, true, std::string(32768, 'n'),
       ERROR_FILENAME_EXCED_RANGE, false},
      {"name holding a NUL", false, false, kAlice, Kind::Event, true, std::string("a\0b", 3),
       ERROR_INVALID_NAME, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case, so one case's objects never meet another's.
    ObjectStore store;
    Granted first;
    if (c.existing) {
      ObjectParams p = paramsFor(Kind::Event, c.world);
      // Alice makes the event as holder 1. The case's own request always comes from holder 2, so
      // its holds can be counted apart from hers.
      first.g = store.createOrOpen(1, kAlice, Kind::Event, "Global\\x", p, true);
      ASSERT_EQ(first.g.error, 0u);
    }
    Granted got;
    // The requester passes valid parameters of its own kind, so any refusal comes from the name,
    // the kind or access, never from the parameters.
    got.g = store.createOrOpen(2, c.uid, c.kind, c.name, paramsFor(c.kind), c.mayCreate);
    EXPECT_EQ(got.g.error, c.error);
    if (c.error != 0) {
      EXPECT_EQ(got.g.fd, -1);
      EXPECT_EQ(store.holdsOf(2), 0u) << "a refusal holds nothing";
      continue;
    }
    EXPECT_EQ(got.g.existed, c.existed);
    EXPECT_EQ(store.holdsOf(2), 1u);
    // An opened object is the very one Alice made, with the same id.
    if (c.existed) {
      EXPECT_EQ(got.g.objectId, first.g.objectId);
    }
  }
}

TEST(ObjectStore, BadCreationParametersAreRefused) {
  struct Case {
    const char* what;
    Kind kind;
    ObjectParams params;
  } cases[] = {
      {"semaphore maximum 0", Kind::Semaphore,
       [] {
         ObjectParams p;
         p.maximumCount = 0;
         return p;
       }()},
      {"semaphore count above maximum", Kind::Semaphore,
       [] {
         ObjectParams p;
         p.initialCount = 3;
         p.maximumCount = 2;
         return p;
       }()},
      {"semaphore count below 0", Kind::Semaphore,
       [] {
         ObjectParams p;
         p.initialCount = -1;
         p.maximumCount = 2;
         return p;
       }()},
      {"event flag not 0 or 1", Kind::Event,
       [] {
         ObjectParams p;
         p.manualReset = 2;
         return p;
       }()},
      {"mapping of 0 bytes", Kind::FileMapping, ObjectParams{}},
      {"mapping beyond a file's size", Kind::FileMapping,
       [] {
         ObjectParams p;
         // 2^63, one more than the largest size a signed 64-bit file offset can give the memfd.
         p.dataSize = uint64_t(INT64_MAX) + 1;
         return p;
       }()},
      {"unknown kind", static_cast<Kind>(4), ObjectParams{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectStore store;
    ObjectGrant g = store.createOrOpen(1, kAlice, c.kind, "Global\\p", c.params, true);
    EXPECT_EQ(g.error, ERROR_INVALID_PARAMETER);
    // A refused creation leaves nothing in the table.
    EXPECT_EQ(store.objectCount(), 0u);
  }
}

// What a caller gets is a sealed memfd of the size the grant says, with the
// creation's state already in it; nobody can resize or unseal it.
TEST(ObjectStore, MemoryIsSizedFilledAndSealedBeforeAnyoneSeesIt) {
  // One store serves all cases. Each case gets a new name (Global\m1 to Global\m4), so every call
  // creates rather than opens.
  ObjectStore store;
  struct Case {
    Kind kind;
    ObjectParams params;
    uint64_t size;
  } cases[] = {
      {Kind::Event, paramsFor(Kind::Event), cvplat::kSyncObjectBytes},
      {Kind::Mutex, ObjectParams{}, cvplat::kSyncObjectBytes},
      {Kind::Semaphore, paramsFor(Kind::Semaphore), cvplat::kSyncObjectBytes},
      {Kind::FileMapping, paramsFor(Kind::FileMapping), 10000},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Granted got;
    got.g = store.createOrOpen(1, kAlice, c.kind, "Global\\m" + std::to_string(++serial), c.params,
                               true);
    ASSERT_EQ(got.g.error, 0u);
    EXPECT_EQ(got.g.memSize, c.size);
    struct stat st;
    ASSERT_EQ(fstat(got.g.fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(uint64_t(st.st_size), c.size);
    // st_blocks counts 512-byte units whatever the filesystem. Blocks covering the whole size show
    // the memory was allocated when created, not left sparse to fault later.
    EXPECT_GE(uint64_t(st.st_blocks) * 512, c.size) << "allocated up front";
    int seals = fcntl(got.g.fd, F_GET_SEALS);
    // F_SEAL_SEAL forbids adding seals, which is why adding F_SEAL_WRITE must fail below. Writes
    // themselves stay allowed, since every holder may write.
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // The descriptor is close-on-exec, so an exec'd program does not inherit it.
    EXPECT_EQ(fcntl(got.g.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Both shrinking to 0 and growing to twice the size fail because of the shrink and grow seals.
    EXPECT_NE(ftruncate(got.g.fd, 0), 0);
    EXPECT_NE(ftruncate(got.g.fd, static_cast<off_t>(c.size) * 2), 0);
    EXPECT_NE(fcntl(got.g.fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    auto* p =
        static_cast<unsigned char*>(mmap(nullptr, c.size, PROT_READ, MAP_SHARED, got.g.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    switch (c.kind) {
      case Kind::Event:
        // An event created with initialState 1 reads signaled in its memory, and its manualReset
        // comes back in the grant rather than being read from memory.
        EXPECT_EQ(reinterpret_cast<cvplat::EventState*>(p)->word.load(), cvplat::kEventSignaled);
        EXPECT_EQ(got.g.manualReset, 1u);
        break;
      case Kind::Mutex:
        EXPECT_EQ(reinterpret_cast<cvplat::MutexState*>(p)->held.load(), 0u);
        break;
      case Kind::Semaphore:
        EXPECT_EQ(reinterpret_cast<cvplat::SemaphoreState*>(p)->count.load(), 2u);
        EXPECT_EQ(got.g.maximumCount, 5);
        break;
      case Kind::FileMapping:
        EXPECT_EQ(got.g.dataSize, 10000u);
        // A new mapping reads all zeros over every one of its 10000 bytes.
        for (uint64_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << i;
        break;
    }
    munmap(p, c.size);
  }
}

// An existing object is opened as it was made: the second creation's
// parameters change nothing.
TEST(ObjectStore, ExistingObjectKeepsItsCreationParameters) {
  ObjectStore store;
  Granted a, b;
  a.g = store.createOrOpen(1, kAlice, Kind::FileMapping, "Global\\f", paramsFor(Kind::FileMapping),
                           true);
  // The charge is page-rounded and includes the name, so it exceeds the 10000 data bytes. With
  // 4096-byte pages the data alone costs 12288.
  uint64_t charged = store.bytesOfUser(kAlice);
  EXPECT_GT(charged, 10000u);
  ObjectParams bigger = paramsFor(Kind::FileMapping);
  // A 1 MiB request against an existing 10000-byte mapping. The object keeps its own size and the
  // request is ignored.
  bigger.dataSize = 1 << 20;
  b.g = store.createOrOpen(2, kAlice, Kind::FileMapping, "Global\\f", bigger, true);
  ASSERT_EQ(b.g.error, 0u);
  EXPECT_TRUE(b.g.existed);
  EXPECT_EQ(b.g.objectId, a.g.objectId);
  EXPECT_EQ(b.g.dataSize, 10000u);
  // memSize equals dataSize here. The memfd is not page-rounded, only the quota charge is.
  EXPECT_EQ(b.g.memSize, 10000u);
  EXPECT_EQ(store.bytesOfUser(kAlice), charged) << "an open is not charged";
}

TEST(ObjectStore, ObjectGoesWithItsLastHoldAndItsMemoryWithTheLastMapping) {
  ObjectStore store;
  Granted a, b;
  a.g = store.createOrOpen(1, kAlice, Kind::FileMapping, "Global\\life",
                           paramsFor(Kind::FileMapping), true);
  b.g = store.createOrOpen(2, kAlice, Kind::FileMapping, "Global\\life",
                           paramsFor(Kind::FileMapping), false);
  ASSERT_EQ(b.g.error, 0u);
  // The view is made through the second holder's descriptor, and its last byte is written so it
  // can be checked after the object is gone.
  auto* view = static_cast<unsigned char*>(
      mmap(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_SHARED, b.g.fd, 0));
  ASSERT_NE(view, MAP_FAILED);
  view[9999] = 7;

  auto holders = store.holdersOf("Global\\life");
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, (std::vector<ObjectStore::HolderId>{1, 2}));
  // release returns false and changes nothing in three cases: an unknown holder, an id the holder
  // does not hold, and a hold already given back.
  EXPECT_FALSE(store.release(3, a.g.objectId)) << "not a holder";
  EXPECT_FALSE(store.release(2, a.g.objectId + 1)) << "not held";
  EXPECT_TRUE(store.release(1, a.g.objectId));
  EXPECT_FALSE(store.release(1, a.g.objectId)) << "released once";
  EXPECT_EQ(store.objectCount(), 1u);
  EXPECT_EQ(store.holdersOf("Global\\life"), (std::vector<ObjectStore::HolderId>{2}));
  store.dropHolder(2);  // the second holder's process died
  EXPECT_EQ(store.objectCount(), 0u);
  EXPECT_TRUE(store.holdersOf("Global\\life").empty());
  EXPECT_EQ(store.holdsOfUser(kAlice), 0u);
  EXPECT_EQ(store.bytesOfUser(kAlice), 0u);
  // The name went with the last hold, so a new holder finds nothing. The earlier view still reads
  // the byte written through it.
  ObjectGrant again = store.createOrOpen(4, kAlice, Kind::FileMapping, "Global\\life",
                                         paramsFor(Kind::FileMapping), false);
  EXPECT_EQ(again.error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(view[9999], 7) << "a mapping outlives the name";
  munmap(view, 10000);
}

TEST(ObjectStore, HoldTakesOverAllOrNothing) {
  // At most 4 holds per user and no byte limit. Before the cases run, Alice holds 2 (mine and
  // open, both through holder 1) and Bob holds 1 (hers).
  ObjectStore store(ObjectStoreLimits{4, UINT64_MAX});
  Granted mine, open, hers;
  mine.g = store.createOrOpen(1, kAlice, Kind::Event, "Global\\mine", paramsFor(Kind::Event), true);
  open.g = store.createOrOpen(1, kAlice, Kind::Event, "Global\\open", paramsFor(Kind::Event, true),
                              true);
  hers.g = store.createOrOpen(9, kBob, Kind::Event, "Global\\hers", paramsFor(Kind::Event), true);
  using Entry = cvplat::objproto::HoldEntry;
  // An id far past the three objects just made, used as an object that no longer exists.
  uint64_t missing = hers.g.objectId + 1000;
  struct Case {
    const char* what;
    uid_t uid;
    std::vector<Entry> entries;
    uint32_t error;
  } cases[] = {
      {"one gone", kAlice, {{mine.g.objectId, 1, 0}, {missing, 1, 0}}, ERROR_FILE_NOT_FOUND},
      {"another user's private one",
       kAlice,
       {{mine.g.objectId, 1, 0}, {hers.g.objectId, 1, 0}},
       ERROR_ACCESS_DENIED},
      {"a count of 0", kAlice, {{mine.g.objectId, 0, 0}}, ERROR_INVALID_PARAMETER},
      {"over the quota", kAlice, {{mine.g.objectId, 3, 0}}, ERROR_NOT_ENOUGH_QUOTA},
      {"another user, an open one", kBob, {{open.g.objectId, 1, 0}}, 0},
      {"own ones", kAlice, {{mine.g.objectId, 1, 0}, {open.g.objectId, 1, 0}}, 0},
  };
  // Each case uses its own holder (101 onward), so holdsOf counts only what that case took.
  ObjectStore::HolderId holder = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++holder;
    EXPECT_EQ(store.hold(holder, c.uid, c.entries.data(), c.entries.size()), c.error);
    uint64_t expected = 0;
    // A refused hold takes nothing, not even its valid entries. In "one gone", the good entry for
    // mine is not held either. Expected stays 0.
    if (c.error == 0) {
      for (const auto& e : c.entries) expected += e.count;
    }
    EXPECT_EQ(store.holdsOf(holder), expected);
  }
  // The first holder goes; what the last one took over stays.
  store.dropHolder(1);
  EXPECT_EQ(store.objectCount(), 3u);
  // Dropping 106 removes mine. Dropping 105, Bob's hold on open, removes open. Only Bob's object,
  // held by holder 9, remains.
  store.dropHolder(holder);
  store.dropHolder(holder - 1);
  EXPECT_EQ(store.objectCount(), 1u) << "only Bob's own one is left";
}

TEST(ObjectStore, QuotasOfHoldsAndBytesSpareRoot) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t plenty = uint64_t(1) << 40;
  // Names count towards the bytes: 64 bytes of room for them.
  const ObjectStoreLimits holds3{3, plenty};
  // Each creation of page - 64 data bytes is charged one page plus its short name. Two fit under 2
  // pages + 64, and the third does not. A single mapping of 3 pages exceeds the limit on its own.
  const ObjectStoreLimits twoPages{100, 2 * page + 64};
  struct Case {
    const char* what;
    ObjectStoreLimits limits;
    uid_t uid;
    uint64_t dataSize;  // 0: events
    int count;          // creations of distinct names
    int granted;        // how many succeed
  } cases[] = {
      {"holds: three of four", holds3, kAlice, 0, 4, 3},
      {"bytes: two pages of three", twoPages, kAlice, page - 64, 3, 2},
      {"bytes: one mapping above the limit", twoPages, kAlice, 3 * page, 1, 0},
      {"root has no quota of holds", holds3, 0, 0, 5, 5},
      {"root has no quota of bytes", twoPages, 0, 3 * page, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectStore store(c.limits);
    // Grants are kept alive so their holds, and the quota they use, stay counted across the loop.
    std::vector<Granted> held(c.count);
    int granted = 0;
    for (int i = 0; i < c.count; ++i) {
      Kind kind = c.dataSize ? Kind::FileMapping : Kind::Event;
      ObjectParams p = paramsFor(kind);
      p.dataSize = c.dataSize;
      held[i].g = store.createOrOpen(1, c.uid, kind, "Global\\q" + std::to_string(i), p, true);
      if (held[i].g.error == 0) {
        ++granted;
      } else {
        EXPECT_EQ(held[i].g.error, ERROR_NOT_ENOUGH_QUOTA);
      }
    }
    EXPECT_EQ(granted, c.granted);
    // Runs only for a non-root user's events, where Alice already holds 3 of 3 through holder 1.
    if (c.uid != 0 && c.dataSize == 0) {
      // Opening counts as a hold too; giving one back makes room again.
      ObjectGrant more =
          store.createOrOpen(2, c.uid, Kind::Event, "Global\\q0", ObjectParams{}, false);
      EXPECT_EQ(more.error, ERROR_NOT_ENOUGH_QUOTA);
      // q0 had only this one hold, so releasing it destroys q0 and frees one hold. That is why the
      // next open asks for q1 rather than q0.
      EXPECT_TRUE(store.release(1, held[0].g.objectId));
      Granted after;
      after.g = store.createOrOpen(2, c.uid, Kind::Event, "Global\\q1", ObjectParams{}, false);
      EXPECT_EQ(after.g.error, 0u);
    }
    // Another user is not charged for what this one holds.
    Granted other;
    // Bob's tallies start at zero under the same limits, so his creation succeeds whatever Alice
    // or root used.
    other.g = store.createOrOpen(3, kBob, Kind::Event, "Global\\bob", paramsFor(Kind::Event), true);
    EXPECT_EQ(other.g.error, 0u);
  }
}

}  // namespace
