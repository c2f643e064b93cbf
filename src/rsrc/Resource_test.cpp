#include "rsrc/Resource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/core_test_util.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "rsrc/rsrc_test_util.h"
#include "support/daemon_fixture.h"

namespace {

using rsrctest::TestResource;
using rsrctest::TestSession;

class RsrcEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    coretest::writeVisaInfo();
    ASSERT_TRUE(daemon.start());
    osCritCreate();
  }
  void TearDown() override { EXPECT_EQ(0, daemon.stop()); }
  cvtest::DaemonProcess daemon;
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new RsrcEnvironment);

template <typename F>
std::ptrdiff_t slotOf(F f) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adjust;
  } rep;
  static_assert(sizeof(F) == sizeof rep);
  std::memcpy(&rep, &f, sizeof rep);
  return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void*));
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex digits.
bool isGuidText(const std::string& text) {
  const std::string shape = "{........-....-....-....-............}";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (shape[i] == '.' ? !hex : c != shape[i]) return false;
  }
  return true;
}

// Lines a message added to this process's event log since construction; the
// log is shared by every test of the binary.
class LogDelta {
 public:
  explicit LogDelta(std::string text)
      : text_(std::move(text)), base_(cvtest::eventLogCount(text_)) {}
  int added() const { return cvtest::eventLogCount(text_) - base_; }

 private:
  std::string text_;
  int base_;
};

// A resource with its lock objects and sessions on it, inside the critical
// section as every library call is.
class ResourceTest : public testing::Test {
 protected:
  void SetUp() override {
    osCritEnter();
    name_ = rsrctest::uniqueRsrcName("GPIB0::");
    rsrc_ = attach(name_);
    ASSERT_NE(rsrc_, nullptr);
  }
  void TearDown() override {
    sessions_.clear();
    others_.clear();
    osCritLeave();
  }
  Resource* attach(const std::string& name) {
    auto* resource = new TestResource(name.c_str());
    others_.emplace_back(resource);
    if (resource->initObject(nullptr) != VI_SUCCESS) return nullptr;
    return resource;
  }
  // Makes as many resources idle after this one as are kept attached.
  void crowdOutIdle() {
    for (size_t i = 0; i < Resource::kIdleKept; ++i) {
      Resource* resource = attach(rsrctest::uniqueRsrcName("GPIB0::"));
      ASSERT_NE(resource, nullptr);
      session(resource);
      sessions_.pop_back();
    }
  }
  Session* session(Resource* resource = nullptr) {
    auto* s = new TestSession(resource ? resource : rsrc_);
    sessions_.emplace_back(s);
    EXPECT_EQ(s->initObject(), VI_SUCCESS);
    return s;
  }
  std::string name_;
  Resource* rsrc_ = nullptr;
  // Sessions go before resources.
  std::vector<std::unique_ptr<Resource>> others_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

TEST(ResourceSlots, OperationsSitInTheirSlots) {
  // The destructor takes entries 0 and 1, so slot n (n >= 1) is entry n + 1.
  EXPECT_EQ(slotOf(&Resource::objType), 2);
  EXPECT_EQ(slotOf(&Resource::dump), 3);
  EXPECT_EQ(slotOf(static_cast<ViStatus (Resource::*)()>(&Resource::initObject)), 4);
  EXPECT_EQ(slotOf(&Resource::enterClose), 9);
  EXPECT_EQ(slotOf(&Resource::setAttribute), 10);
  EXPECT_EQ(slotOf(&Resource::getAttribute), 11);
  EXPECT_EQ(
      slotOf(static_cast<ViStatus (Resource::*)(cvconfig::IOrsaBase*)>(&Resource::initObject)), 12);
  EXPECT_EQ(slotOf(&Resource::newSession), 13);
  EXPECT_EQ(slotOf(&Resource::addSession), 14);
  EXPECT_EQ(slotOf(&Resource::deleteSession), 15);
  EXPECT_EQ(slotOf(&Resource::briskName), 16);
  EXPECT_EQ(slotOf(&Resource::briskIntfName), 17);
}

TEST_F(ResourceTest, BlockIsSharedByNameAndSizedFromTheDefault) {
  EXPECT_EQ(rsrc_->objType(), ObjTypeResource);
  EXPECT_EQ(rsrc_->lockData->maxProcesses, 64u);
  Resource* twin = attach(name_);
  ASSERT_NE(twin, nullptr);
  EXPECT_NE(twin->lockData, rsrc_->lockData);
  Session* s = session();
  ASSERT_EQ(s->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(twin->lockData->exclLocked, 1);
  EXPECT_EQ(twin->lockData->exclProcId, osGetProcessID());
  EXPECT_EQ(twin->lockData->exclSess, reinterpret_cast<uintptr_t>(s));
  // The last table entry of the second process table lies inside the mapping.
  twin->lockData->inLockOperTable()[63] = {1, 1};
  EXPECT_EQ(rsrc_->lockData->inLockOperTable()[63].pid, 1u);
  twin->lockData->inLockOperTable()[63] = {0, 0};
  EXPECT_EQ(s->unlock(), VI_SUCCESS);
  EXPECT_EQ(rsrc_->lockData->exclLocked, 0);
}

// A TCPIP name of exactly `length` characters, unique to this run, padded
// with `fill`; its last host character is `last`.
std::string nameOfLength(size_t length, char last = 'z', char fill = 'x') {
  const std::string tail = "::inst0::INSTR";
  std::string head = rsrctest::uniqueRsrcName("TCPIP0::h");
  head.resize(head.size() - sizeof "::INSTR" + 1);
  head += '_';
  head.resize(length - tail.size() - 1, fill);
  return head + last + tail;
}

// Names whose lock objects worked before keep exactly those objects, so that
// processes of older builds share their locks: the whole object name, cut to
// 1023 characters.
TEST_F(ResourceTest, LockObjectsKeepTheirNamesWhereTheyFit) {
  for (size_t length : {100u, 995u, 996u, 998u}) {
    SCOPED_TRACE(length);
    std::string name = nameOfLength(length);
    ASSERT_NE(attach(name), nullptr);
    auto objectName = [&](const char* kind) {
      return ("Global\\" + name + "__CV__xyyzy" + kind).substr(0, 1023);
    };
    HANDLE handles[] = {
        OpenEventA(EVENT_ALL_ACCESS, FALSE, objectName("_lockEvent").c_str()),
        OpenMutexA(MUTEX_ALL_ACCESS, FALSE, objectName("_lockSem").c_str()),
        OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, objectName("_lockShm").c_str()),
    };
    for (HANDLE h : handles) {
      EXPECT_NE(h, nullptr);
      if (h) CloseHandle(h);
    }
  }
}

// Names that would cut their three object names into one (999 characters and
// more), or whose escaped names would not reach the server whole, still get
// three objects: shared by every resource of the name, apart from those of a
// name that differs only at its end.
TEST_F(ResourceTest, LongNamesGetTheirOwnLockObjects) {
  std::vector<std::string> names;
  for (size_t length : {999u, 1000u, 1010u, 1023u}) names.push_back(nameOfLength(length));
  names.push_back(nameOfLength(990, 'z', '&'));
  names.push_back(nameOfLength(1023, 'z', '"'));
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 12) + "... of " + std::to_string(name.size()));
    std::string neighbour = name;
    neighbour[name.size() - sizeof "::inst0::INSTR"] = 'y';
    Resource* resource = attach(name);
    Resource* twin = attach(name);
    Resource* other = attach(neighbour);
    ASSERT_NE(resource, nullptr);
    ASSERT_NE(twin, nullptr);
    ASSERT_NE(other, nullptr);
    Session* holder = session(resource);
    ASSERT_EQ(holder->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(session(twin)->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
    Session* neighbourSession = session(other);
    EXPECT_EQ(neighbourSession->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(neighbourSession->unlock(), VI_SUCCESS);
    EXPECT_EQ(holder->unlock(), VI_SUCCESS);
  }
}

TEST_F(ResourceTest, UnnamedResourceFailsInit) {
  TestResource nameless(nullptr);
  LogDelta logged("Resource::initObject, No space for myName in constructor");
  EXPECT_EQ(nameless.initObject(nullptr), VI_ERROR_ALLOC);
  EXPECT_EQ(nameless.lockData, nullptr);
  EXPECT_EQ(logged.added(), 1);
}

TEST_F(ResourceTest, Attributes) {
  char text[1024];
  ASSERT_EQ(rsrc_->getAttribute(VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
  EXPECT_EQ(std::string(text), name_);
  struct Flag {
    ViAttr attr;
    ViUInt16 initial;
  };
  for (Flag f : {Flag{VI_CVATTR_EXPORT_ENABLED, 1}, Flag{VI_CVATTR_DISCOVERABLE_RSRC, 1},
                 Flag{VI_CVATTR_DEFINED_RSRC, 0}, Flag{VI_CVATTR_AUTOIDENTIFY_RSRC, 0}}) {
    ViUInt16 value = 77;
    ASSERT_EQ(rsrc_->getAttribute(f.attr, &value), VI_SUCCESS) << f.attr;
    EXPECT_EQ(value, f.initial) << f.attr;
    ASSERT_EQ(rsrc_->setAttribute(f.attr, 0x12340005ull), VI_SUCCESS);
    ASSERT_EQ(rsrc_->getAttribute(f.attr, &value), VI_SUCCESS);
    EXPECT_EQ(value, 5) << f.attr;
  }
  struct Text {
    ViAttr attr;
    size_t size;
  };
  for (Text t :
       {Text{VI_CVATTR_IDN_IDENTIFICATION_TYPE, 256}, Text{VI_CVATTR_FRIENDLY_NAME, 1024}}) {
    std::string longer(t.size + 10, 'x');
    ASSERT_EQ(rsrc_->setAttribute(t.attr, reinterpret_cast<uintptr_t>(longer.c_str())), VI_SUCCESS);
    std::memset(text, 1, sizeof text);
    ASSERT_EQ(rsrc_->getAttribute(t.attr, text), VI_SUCCESS);
    EXPECT_EQ(std::string(text), std::string(t.size - 1, 'x')) << t.attr;
    ASSERT_EQ(rsrc_->setAttribute(t.attr, reinterpret_cast<uintptr_t>("Bench DMM")), VI_SUCCESS);
    ASSERT_EQ(rsrc_->getAttribute(t.attr, text), VI_SUCCESS);
    EXPECT_STREQ(text, "Bench DMM");
  }
  for (ViAttr readOnly : {VI_ATTR_RSRC_NAME, VI_ATTR_RSRC_LOCK_STATE}) {
    EXPECT_EQ(rsrc_->setAttribute(readOnly, 0), VI_ERROR_ATTR_READONLY);
  }
  // Anything else is the Object's.
  ViUInt16 manf = 0;
  EXPECT_EQ(rsrc_->getAttribute(VI_ATTR_RSRC_MANF_ID, &manf), VI_SUCCESS);
  EXPECT_EQ(manf, kCvManufacturerId);
  EXPECT_EQ(rsrc_->getAttribute(VI_ATTR_TMO_VALUE, &manf), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(rsrc_->briskName(), nullptr);
  EXPECT_EQ(rsrc_->briskIntfName(), nullptr);
}

TEST_F(ResourceTest, LockStateAttributeFollowsTheBlock) {
  Session* a = session();
  Session* b = session();
  auto state = [&](Session* s) {
    ViAccessMode mode = 99;
    EXPECT_EQ(s->getAttribute(VI_ATTR_RSRC_LOCK_STATE, &mode), VI_SUCCESS);
    return mode;
  };
  EXPECT_EQ(state(b), VI_NO_LOCK);
  char key[256];
  ASSERT_EQ(a->lock(VI_SHARED_LOCK, 0, nullptr, key), VI_SUCCESS);
  EXPECT_EQ(state(b), VI_SHARED_LOCK);
  ASSERT_EQ(a->unlock(), VI_SUCCESS);
  ASSERT_EQ(a->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(state(b), VI_EXCLUSIVE_LOCK);
  ASSERT_EQ(a->unlock(), VI_SUCCESS);
  EXPECT_EQ(state(b), VI_NO_LOCK);
  TestResource unattached("ASRL1::INSTR");
  ViAccessMode mode = 99;
  EXPECT_EQ(unattached.getAttribute(VI_ATTR_RSRC_LOCK_STATE, &mode), VI_SUCCESS);
  EXPECT_EQ(mode, VI_NO_LOCK);
}

TEST_F(ResourceTest, SessionsJoinAndLeaveTheList) {
  Session* a = session();
  Session* b = session();
  EXPECT_EQ(rsrc_->sessions.Count(), 2u);
  EXPECT_EQ(rsrc_->sessions.First(), a);
  sessions_.erase(sessions_.begin());
  EXPECT_EQ(rsrc_->sessions.Count(), 1u);
  EXPECT_EQ(rsrc_->sessions.First(), b);
}

TEST_F(ResourceTest, ExclusiveAgainstExclusiveAndShared) {
  Session* a = session();
  Session* b = session();
  LogDelta exclusive("Resource::lock: already exclusively locked");
  LogDelta noShare("Resource::lock: can't share lock when already exclusively locked");
  ASSERT_EQ(a->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  char key[256] = "unchanged";
  EXPECT_EQ(b->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, key), VI_ERROR_TMO);
  EXPECT_EQ(b->lock(VI_SHARED_LOCK, 0, nullptr, key), VI_ERROR_TMO);
  EXPECT_EQ(b->exclusiveLockCount + b->sharedLockCount, 0u);
  EXPECT_EQ(exclusive.added(), 1);
  EXPECT_EQ(noShare.added(), 1);
  ASSERT_EQ(a->unlock(), VI_SUCCESS);
  EXPECT_EQ(b->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, key), VI_SUCCESS);
  EXPECT_STREQ(key, "");
  EXPECT_EQ(b->unlock(), VI_SUCCESS);
}

TEST_F(ResourceTest, SharedLocksCarryAGuidKey) {
  Session* a = session();
  Session* b = session();
  Session* c = session();
  char key[256];
  ASSERT_EQ(a->lock(VI_SHARED_LOCK, 0, "", key), VI_SUCCESS);
  EXPECT_TRUE(isGuidText(key)) << key;
  EXPECT_STREQ(a->lockKey, key);
  char bKey[256] = {};
  ASSERT_EQ(b->lock(VI_SHARED_LOCK, 0, key, bKey), VI_SUCCESS);
  EXPECT_STREQ(bKey, key);
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 2u);
  // A wrong key stays wrong however long the caller waits.
  char cKey[256] = "unchanged";
  EXPECT_EQ(c->lock(VI_SHARED_LOCK, 0, "{other}", cKey), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(c->lock(VI_SHARED_LOCK, 150, "{other}", cKey), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(c->lock(VI_SHARED_LOCK, 0, nullptr, cKey), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_STREQ(cKey, "unchanged");
  // Exclusive over others' shared locks waits; a holder of a shared lock may take it.
  EXPECT_EQ(c->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
  ASSERT_EQ(a->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  ASSERT_EQ(a->unlock(), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 2u);
  EXPECT_STREQ(rsrc_->lockData->key, key);
  ASSERT_EQ(a->unlock(), VI_SUCCESS);
  ASSERT_EQ(b->unlock(), VI_SUCCESS);
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 0u);
  EXPECT_STREQ(rsrc_->lockData->key, "");
  // Once the last shared lock is gone any key starts a new one.
  EXPECT_EQ(c->lock(VI_SHARED_LOCK, 0, "{other}", cKey), VI_SUCCESS);
  EXPECT_STREQ(cKey, "{other}");
  EXPECT_EQ(c->unlock(), VI_SUCCESS);
}

TEST_F(ResourceTest, RequestedKeyLength) {
  struct Case {
    size_t length;
    ViStatus status;
  };
  LogDelta tooLong("Resource::lock: requested access key greater or equal to 256");
  for (Case c : {Case{1, VI_SUCCESS}, Case{255, VI_SUCCESS}, Case{256, VI_ERROR_RSRC_LOCKED},
                 Case{300, VI_ERROR_RSRC_LOCKED}}) {
    Session* s = session();
    std::string requested(c.length, 'k');
    char key[256] = "unchanged";
    // Refused for good: no waiting even with a long timeout.
    EXPECT_EQ(s->lock(VI_SHARED_LOCK, 60000, requested.c_str(), key), c.status) << c.length;
    if (c.status == VI_SUCCESS) {
      EXPECT_EQ(std::string(key), requested);
      EXPECT_EQ(std::string(s->lockKey), requested);
      EXPECT_EQ(s->unlock(), VI_SUCCESS);
    } else {
      EXPECT_STREQ(key, "unchanged");
      EXPECT_EQ(rsrc_->lockData->sharedCnt, 0u);
      EXPECT_STREQ(rsrc_->lockData->key, "");
    }
  }
  EXPECT_EQ(tooLong.added(), 2);
}

TEST_F(ResourceTest, RefusedSharedRequestLeavesNoKeyBehind) {
  Session* a = session();
  ViBoolean retry = VI_TRUE;
  const char* message = nullptr;
  // No buffer for the key: refused, and the key this request wrote is gone.
  EXPECT_EQ(rsrc_->lock(a, VI_SHARED_LOCK, "{mine}", nullptr, &retry, &message),
            VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(retry, VI_FALSE);
  EXPECT_STREQ(message, "Resource::lock: key buffer is too small");
  EXPECT_STREQ(rsrc_->lockData->key, "");
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 0u);
  // Process table full: the caller's key is emptied, an existing lock keeps its key.
  coretest::writeVisaInfo("\"MaxNbrOfProcs\"=dword:00000001\n");
  Resource* small = attach(rsrctest::uniqueRsrcName("GPIB0::"));
  coretest::writeVisaInfo();
  ASSERT_NE(small, nullptr);
  Session* b = session(small);
  Session* c = session(small);
  char key[256];
  ASSERT_EQ(b->lock(VI_SHARED_LOCK, 0, "{held}", key), VI_SUCCESS);
  LockProcEntry first = small->lockData->sharedTable()[0];
  small->lockData->sharedTable()[0] = {1, 1};  // another process fills the one slot
  EXPECT_EQ(small->lock(c, VI_SHARED_LOCK, "{held}", key, &retry, &message), VI_ERROR_ALLOC);
  EXPECT_EQ(retry, VI_FALSE);
  EXPECT_STREQ(key, "");
  EXPECT_STREQ(small->lockData->key, "{held}");
  EXPECT_EQ(small->lockData->sharedCnt, 1u);
  small->lockData->sharedTable()[0] = first;
  EXPECT_EQ(b->unlock(), VI_SUCCESS);
}

TEST_F(ResourceTest, InvalidLockTypeIsRefusedForGood) {
  ViBoolean retry = VI_TRUE;
  const char* message = nullptr;
  Session* s = session();
  EXPECT_EQ(rsrc_->lock(s, 3, nullptr, nullptr, &retry, &message), VI_ERROR_INV_LOCK_TYPE);
  EXPECT_EQ(retry, VI_FALSE);
  EXPECT_EQ(s->lock(3, 1000, nullptr, nullptr), VI_ERROR_INV_LOCK_TYPE);
}

TEST_F(ResourceTest, SessionCountsNestAgainstTheBlock) {
  Session* s = session();
  char key[256] = "x";
  EXPECT_EQ(s->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, key), VI_SUCCESS);
  EXPECT_STREQ(key, "");
  EXPECT_EQ(s->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(s->lock(VI_SHARED_LOCK, 0, nullptr, key), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(s->unlock(), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(rsrc_->lockData->exclLocked, 1);
  EXPECT_EQ(s->unlock(), VI_SUCCESS);
  EXPECT_EQ(rsrc_->lockData->exclLocked, 0);
  EXPECT_EQ(s->unlock(), VI_ERROR_SESN_NLOCKED);
  ASSERT_EQ(s->lock(VI_SHARED_LOCK, 0, "{k}", key), VI_SUCCESS);
  EXPECT_EQ(s->lock(VI_SHARED_LOCK, 0, "", key), VI_SUCCESS_NESTED_SHARED);
  EXPECT_STREQ(key, "{k}");
  EXPECT_EQ(s->lock(VI_SHARED_LOCK, 0, "{j}", key), VI_ERROR_INV_ACCESS_KEY);
  // Nesting is the session's: the block counts one lock.
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 1u);
  EXPECT_EQ(s->unlock(), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(s->unlock(), VI_SUCCESS);
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 0u);
}

TEST_F(ResourceTest, DestroyedSessionReleasesItsLocks) {
  Session* a = session();
  Session* b = session();
  char key[256];
  ASSERT_EQ(a->lock(VI_SHARED_LOCK, 0, "{k}", key), VI_SUCCESS);
  ASSERT_EQ(a->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  ASSERT_EQ(a->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS_NESTED_EXCLUSIVE);
  sessions_.erase(sessions_.begin());
  EXPECT_EQ(rsrc_->lockData->exclLocked, 0);
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 0u);
  EXPECT_EQ(rsrc_->lockData->maxSharedLockIndex, 0u);
  EXPECT_EQ(b->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(b->unlock(), VI_SUCCESS);
}

// Holds a resource's lock-block mutex from a thread of its own, as any
// other process may, until destroyed, or for 30 s at most: a wait with no
// bound then ends, and the test fails instead of hanging.
class BlockMutexHolder {
 public:
  explicit BlockMutexHolder(const std::string& rsrcName)
      : thread_([this, rsrcName] {
          SemStructure* sem = nullptr;
          if (osSemCreate(1, (rsrcName + "__CV__xyyzy_lockSem").c_str(), &sem) == VI_SUCCESS) {
            held_ = osSemP(sem) == VI_SUCCESS;
          }
          ready_ = true;
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!release_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (held_) osSemV(sem);
          if (sem) osSemDestroy(sem, 0);
        }) {
    while (!ready_) std::this_thread::yield();
  }
  ~BlockMutexHolder() {
    release_ = true;
    thread_.join();
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool> held_{false}, ready_{false}, release_{false};
  std::thread thread_;
};

bool holdsLockObjects(Resource* r) {
  return r->lockData || r->lockEvent || r->lockSem || r->lockShm;
}

// The lock objects go with the last session, after the closing session's own
// releases, once the resource is no longer among the most recently idle; the
// next session attaches again. Another holder of the block (a twin of the
// resource, as another process would be) sees the locks go and keeps its
// own, which the resource sees while idle and with its next session.
TEST_F(ResourceTest, LastSessionLetsGoOfTheLockObjects) {
  const struct {
    const char* what;
    std::vector<ViAccessMode> locks;  // taken by the only session before it closes
  } cases[] = {
      {"no lock", {}},
      {"exclusive", {VI_EXCLUSIVE_LOCK}},
      {"shared", {VI_SHARED_LOCK}},
      {"shared, then exclusive over it", {VI_SHARED_LOCK, VI_EXCLUSIVE_LOCK}},
      {"exclusive, nested", {VI_EXCLUSIVE_LOCK, VI_EXCLUSIVE_LOCK}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = rsrctest::uniqueRsrcName("GPIB0::");
    Resource* here = attach(name);
    Resource* twin = attach(name);
    ASSERT_NE(here, nullptr);
    ASSERT_NE(twin, nullptr);
    Session* other = session(twin);
    Session* only = session(here);
    char key[256];
    for (ViAccessMode type : c.locks) ASSERT_GE(only->lock(type, 0, "{k}", key), VI_SUCCESS);
    sessions_.pop_back();  // `only`
    EXPECT_EQ(twin->lockData->exclLocked, 0);
    EXPECT_EQ(twin->lockData->sharedCnt, 0u);
    EXPECT_EQ(twin->lockData->maxSharedLockIndex, 0u);
    EXPECT_TRUE(holdsLockObjects(here));  // the most recently idle
    crowdOutIdle();
    EXPECT_FALSE(holdsLockObjects(here));

    ASSERT_EQ(other->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    ViAccessMode mode = VI_NO_LOCK;
    EXPECT_EQ(here->getAttribute(VI_ATTR_RSRC_LOCK_STATE, &mode), VI_SUCCESS);
    EXPECT_EQ(mode, VI_EXCLUSIVE_LOCK);
    crowdOutIdle();
    EXPECT_FALSE(holdsLockObjects(here));
    Session* next = session(here);
    EXPECT_TRUE(holdsLockObjects(here));
    EXPECT_EQ(next->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
    ASSERT_EQ(other->unlock(), VI_SUCCESS);
    EXPECT_EQ(next->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(twin->lockData->exclSess, reinterpret_cast<uintptr_t>(next));
    sessions_.pop_back();  // `next`
    EXPECT_EQ(twin->lockData->exclLocked, 0);
    crowdOutIdle();
    EXPECT_FALSE(holdsLockObjects(here));
  }
}

// Only the most recently idle resources keep their objects; one that comes
// back into use leaves their number.
TEST_F(ResourceTest, MostRecentlyIdleKeepTheirObjects) {
  std::vector<Resource*> made;
  for (size_t i = 0; i < Resource::kIdleKept + 3; ++i) {
    made.push_back(attach(rsrctest::uniqueRsrcName("GPIB0::")));
    ASSERT_NE(made.back(), nullptr);
    session(made.back());
    sessions_.pop_back();
  }
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(holdsLockObjects(made[i]), i >= 3) << i;
  Session* again = session(made[0]);
  EXPECT_TRUE(holdsLockObjects(made[0]));
  EXPECT_TRUE(holdsLockObjects(made[3]));  // still among the kept
  sessions_.pop_back();
  (void)again;
  EXPECT_TRUE(holdsLockObjects(made[0]));
  EXPECT_FALSE(holdsLockObjects(made[3]));  // the oldest idle one goes
}

// A release that finds the mutex held elsewhere gives up after its bound. A
// session still open keeps its lock and may ask again; the release of a
// session being destroyed is done, once, by whoever next has the mutex.
TEST_F(ResourceTest, ReleaseWhileTheMutexIsHeldElsewhere) {
  Session* a = session();
  Session* b = session();
  Session* closing = session();
  char key[256];
  for (Session* s : {a, b, closing}) ASSERT_EQ(s->lock(VI_SHARED_LOCK, 0, "{k}", key), VI_SUCCESS);
  {
    BlockMutexHolder holder(name_);
    ASSERT_TRUE(holder.held());
    LogDelta busy("Resource::unlock: lock block busy");
    EXPECT_EQ(a->unlock(), VI_ERROR_TMO);
    EXPECT_EQ(a->sharedLockCount, 1u);
    sessions_.pop_back();  // `closing`
    EXPECT_EQ(busy.added(), 2);
    EXPECT_EQ(rsrc_->lockData->sharedCnt, 3u);
  }
  // The closed session's release first, then a's own; b's lock stays.
  EXPECT_EQ(a->unlock(), VI_SUCCESS);
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 1u);
  EXPECT_STREQ(rsrc_->lockData->key, "{k}");
  EXPECT_EQ(b->unlock(), VI_SUCCESS);
  EXPECT_EQ(rsrc_->lockData->sharedCnt, 0u);
  EXPECT_EQ(rsrc_->lockData->maxSharedLockIndex, 0u);
}

// A release that must wait for the mutex keeps the objects, also when the
// resource is crowded out of the idle ones: the owed step is done by the next
// holder of the mutex here, and the objects go after.
TEST_F(ResourceTest, OwedReleaseKeepsTheLockObjects) {
  Resource* twin = attach(name_);
  Session* watcher = session(twin);
  Session* only = session();
  char key[256];
  ASSERT_EQ(only->lock(VI_SHARED_LOCK, 0, "{k}", key), VI_SUCCESS);
  {
    BlockMutexHolder holder(name_);
    ASSERT_TRUE(holder.held());
    sessions_.pop_back();  // `only`
    crowdOutIdle();
    EXPECT_TRUE(holdsLockObjects(rsrc_));
  }
  EXPECT_EQ(twin->lockData->sharedCnt, 1u);
  session();
  EXPECT_EQ(watcher->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(watcher->unlock(), VI_SUCCESS);
  sessions_.pop_back();
  crowdOutIdle();
  EXPECT_FALSE(holdsLockObjects(rsrc_));
}

TEST_F(ResourceTest, LockAbidingOperations) {
  Session* a = session();
  Session* b = session();
  struct Case {
    const char* what;
    ViAccessMode aHolds;
    Session* who;
    ViStatus status;
  };
  const Case cases[] = {
      {"no lock", VI_NO_LOCK, b, VI_SUCCESS},
      {"own exclusive", VI_EXCLUSIVE_LOCK, a, VI_SUCCESS},
      {"other's exclusive", VI_EXCLUSIVE_LOCK, b, VI_ERROR_RSRC_LOCKED},
      {"own shared", VI_SHARED_LOCK, a, VI_SUCCESS},
      {"other's shared", VI_SHARED_LOCK, b, VI_ERROR_RSRC_LOCKED},
  };
  char key[256];
  for (const Case& c : cases) {
    if (c.aHolds != VI_NO_LOCK) {
      ASSERT_EQ(a->lock(c.aHolds, 0, nullptr, key), VI_SUCCESS);
    }
    EXPECT_EQ(c.who->enterLockOper("op"), c.status) << c.what;
    if (c.status == VI_SUCCESS) {
      EXPECT_EQ(rsrc_->lockData->inLockOper, 1u) << c.what;
      EXPECT_EQ(rsrc_->lockData->inLockOperTable()[0].pid, osGetProcessID());
      EXPECT_EQ(c.who->exitLockOper("op"), VI_SUCCESS);
    }
    EXPECT_EQ(rsrc_->lockData->inLockOper, 0u) << c.what;
    EXPECT_EQ(rsrc_->lockData->maxInLockOperIndex, 0u) << c.what;
    if (c.aHolds != VI_NO_LOCK) {
      ASSERT_EQ(a->unlock(), VI_SUCCESS);
    }
  }
  LogDelta noOper("Resource::rsrcExitLockOper invalid inLockOper state");
  EXPECT_EQ(b->exitLockOper("op"), VI_ERROR_NOPER_PENDING);
  EXPECT_EQ(noOper.added(), 1);
  // While an operation runs no lock is granted, not even to its own session.
  ASSERT_EQ(b->enterLockOper("op"), VI_SUCCESS);
  EXPECT_EQ(a->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(b->lock(VI_SHARED_LOCK, 0, nullptr, key), VI_ERROR_TMO);
  EXPECT_EQ(b->exitLockOper("op"), VI_SUCCESS);
  EXPECT_EQ(a->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(a->unlock(), VI_SUCCESS);
}

TEST_F(ResourceTest, ProcessTables) {
  LockDataPerSystem* d = rsrc_->lockData;
  ViUInt32 saved = d->maxProcesses;
  d->maxProcesses = 3;
  const char* message = nullptr;
  ASSERT_EQ(rsrc_->addProcData(101, SharedLockTable), VI_SUCCESS);
  ASSERT_EQ(rsrc_->addProcData(102, SharedLockTable), VI_SUCCESS);
  ASSERT_EQ(rsrc_->addProcData(101, SharedLockTable), VI_SUCCESS);
  ASSERT_EQ(rsrc_->addProcData(103, SharedLockTable), VI_SUCCESS);
  EXPECT_EQ(d->maxSharedLockIndex, 3u);
  EXPECT_EQ(d->sharedTable()[0].count, 2u);
  EXPECT_EQ(rsrc_->addProcData(104, SharedLockTable, &message), VI_ERROR_ALLOC);
  EXPECT_STREQ(message,
               "Resource::addProcData: process table full - increase MaxNbrOfProcs in registry");
  // The other table is separate.
  EXPECT_EQ(rsrc_->addProcData(104, InLockOperTable), VI_SUCCESS);
  EXPECT_EQ(d->maxInLockOperIndex, 1u);
  EXPECT_EQ(d->inLockOperTable()[0].pid, 104u);
  // A freed middle entry is reused; freeing the last shrinks the used length.
  rsrc_->removeProcData(102, SharedLockTable);
  EXPECT_EQ(d->maxSharedLockIndex, 3u);
  ASSERT_EQ(rsrc_->addProcData(105, SharedLockTable), VI_SUCCESS);
  EXPECT_EQ(d->sharedTable()[1].pid, 105u);
  rsrc_->removeProcData(103, SharedLockTable);
  EXPECT_EQ(d->maxSharedLockIndex, 2u);
  rsrc_->removeProcData(101, SharedLockTable);
  EXPECT_EQ(d->sharedTable()[0].pid, 101u);
  LogDelta notFound("Resource::removeProcData: pid 0x3e7 not found");
  rsrc_->removeProcData(999, SharedLockTable);
  EXPECT_EQ(notFound.added(), 1);
  std::memset(d->sharedTable(), 0, 3 * sizeof(LockProcEntry));
  d->inLockOperTable()[0] = {0, 0};
  d->maxSharedLockIndex = d->maxInLockOperIndex = 0;
  d->maxProcesses = saved;
}

// Counts in the tables that another process set so that one more lock would
// wrap them: the increment is refused, a release at zero frees the entry.
TEST_F(ResourceTest, TableCountsNeverWrap) {
  LockDataPerSystem* d = rsrc_->lockData;
  ASSERT_EQ(rsrc_->addProcData(101, SharedLockTable), VI_SUCCESS);
  d->sharedTable()[0].count = 0xFFFFFFFF;
  const char* message = nullptr;
  EXPECT_EQ(rsrc_->addProcData(101, SharedLockTable, &message), VI_ERROR_SYSTEM_ERROR);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("lock block damaged (count="), std::string::npos) << message;
  EXPECT_EQ(d->sharedTable()[0].count, 0xFFFFFFFFu);
  d->sharedTable()[0].count = 0;
  rsrc_->removeProcData(101, SharedLockTable);
  EXPECT_EQ(d->sharedTable()[0].pid, 0u);
  EXPECT_EQ(d->sharedTable()[0].count, 0u);
  EXPECT_EQ(d->maxSharedLockIndex, 0u);
}

// Another process's garbage in the tables' sizes refuses every call that
// would read the tables; the release of this session's own exclusive lock
// reads none of them and still goes through.
TEST_F(ResourceTest, OwnExclusiveLockIsReleasedOnADamagedBlock) {
  Session* holder = session();
  Session* other = session();
  ASSERT_EQ(holder->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  LockDataPerSystem* d = rsrc_->lockData;
  d->maxSharedLockIndex = 0xFFFFFFFF;
  LogDelta damaged("Resource::lock: lock block damaged (maxSharedLockIndex=4294967295)");
  EXPECT_EQ(other->lock(VI_EXCLUSIVE_LOCK, 5000, nullptr, nullptr), VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(damaged.added(), 1);
  EXPECT_EQ(holder->unlock(), VI_SUCCESS);
  EXPECT_EQ(d->exclLocked, 0);
  EXPECT_EQ(other->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_SYSTEM_ERROR);
  d->maxSharedLockIndex = 0;
  EXPECT_EQ(other->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(other->unlock(), VI_SUCCESS);
}

// The diagnostics of a damaged block read the key only within its 256 bytes
// and the tables only within the mapping.
TEST_F(ResourceTest, LockInfoOfADamagedBlockStaysInTheMapping) {
  LockDataPerSystem* d = rsrc_->lockData;
  const LockDataPerSystem saved = *d;
  rsrc_->lockInfoLevel = 5;
  // A log message holds 512 bytes: the tables and the long key go in two.
  d->exclLocked = 'X';  // the byte after the key
  d->maxProcesses = 0xFFFFFFFF;
  d->sharedTable()[63] = {4242, 7};
  LogDelta lastSlot("Shared idx=63, pid= 4242, cnt=    7");
  rsrc_->logLockInfo(1, VI_SUCCESS, "", "");
  EXPECT_EQ(lastSlot.added(), 1);
  std::memset(d->key, 'K', sizeof d->key);
  LogDelta wholeKey("key='" + std::string(256, 'K') + "'");
  rsrc_->logLockInfo(1, VI_SUCCESS, "", "");
  EXPECT_EQ(wholeKey.added(), 1);
  rsrc_->lockInfoLevel = 0;
  d->sharedTable()[63] = {0, 0};
  *d = saved;
}

// A block that another user made before any process of the resource, with a
// header that does not fit the memory behind it, is refused when attached;
// once that user's block is gone the resource gets a block of its own.
TEST_F(ResourceTest, PlantedBlockIsCheckedAgainstItsMapping) {
  struct Case {
    const char* what;
    ViUInt32 size;
    ViUInt32 maxProcesses;
    ViStatus status;
  };
  const ViUInt32 sixtyFour = static_cast<ViUInt32>(LockDataPerSystem::sizeFor(64));
  const Case cases[] = {
      {"smaller than its header", 16, 0, VI_ERROR_SYSTEM_ERROR},
      {"header only", sizeof(LockDataPerSystem), 64, VI_ERROR_SYSTEM_ERROR},
      {"one slot more than it has", sixtyFour, 65, VI_ERROR_SYSTEM_ERROR},
      {"far more slots than it has", sixtyFour, 100000, VI_ERROR_SYSTEM_ERROR},
      {"all-ones slots", sixtyFour, 0xFFFFFFFF, VI_ERROR_SYSTEM_ERROR},
      {"fewer slots than it has", sixtyFour, 2, VI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = rsrctest::uniqueRsrcName("GPIB0::");
    const std::string object = "Global\\" + name + "__CV__xyyzy_lockShm";
    HANDLE planted = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.size,
                                        object.c_str());
    ASSERT_NE(planted, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(planted, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    if (c.size >= offsetof(LockDataPerSystem, maxProcesses) + 4) {
      std::memcpy(view + offsetof(LockDataPerSystem, maxProcesses), &c.maxProcesses, 4);
    }
    LogDelta damaged("Resource::initObject: lock block damaged");
    {
      TestResource resource(name.c_str());
      EXPECT_EQ(resource.initObject(nullptr), c.status);
      EXPECT_EQ(damaged.added(), c.status == VI_SUCCESS ? 0 : 1);
      if (c.status == VI_SUCCESS) {
        ASSERT_NE(resource.lockData, nullptr);
        EXPECT_EQ(resource.lockData->maxProcesses, c.maxProcesses);
        TestSession s(&resource);
        ASSERT_EQ(s.initObject(), VI_SUCCESS);
        char key[256];
        EXPECT_EQ(s.lock(VI_SHARED_LOCK, 0, "{planted}", key), VI_SUCCESS);
        EXPECT_EQ(s.unlock(), VI_SUCCESS);
      } else {
        EXPECT_EQ(resource.lockData, nullptr);
      }
    }
    UnmapViewOfFile(view);
    CloseHandle(planted);
    Resource* own = attach(name);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->lockData->maxProcesses, 64u);
    Session* s = session(own);
    EXPECT_EQ(s->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(s->unlock(), VI_SUCCESS);
  }
}

TEST_F(ResourceTest, LockInfoFollowsTheLevel) {
  Session* s = session();
  char key[256];
  ASSERT_EQ(s->lock(VI_SHARED_LOCK, 0, "{info}", key), VI_SUCCESS);
  const std::string marker = "marker-" + name_;
  rsrc_->lockInfoLevel = 1;
  EXPECT_EQ(rsrc_->logLockInfo(1, VI_SUCCESS, marker.c_str(), ""), VI_SUCCESS);
  EXPECT_EQ(cvtest::eventLogCount(marker), 0);
  EXPECT_EQ(rsrc_->logLockInfo(2, VI_ERROR_TMO, marker.c_str(), ""), VI_ERROR_TMO);
  EXPECT_EQ(cvtest::eventLogCount(marker), 0);
  EXPECT_EQ(rsrc_->logLockInfo(1, VI_ERROR_TMO, marker.c_str(), "the text"), VI_ERROR_TMO);
  EXPECT_EQ(cvtest::eventLogCount(marker), 1);
  EXPECT_EQ(cvtest::eventLogCount("the text"), 1);
  EXPECT_EQ(cvtest::eventLogCount("VISA Lock Info: pid=" + std::to_string(osGetProcessID()) +
                                  ", status=0xbfff0015, rsrc=" + name_),
            1);
  EXPECT_EQ(cvtest::eventLogCount("key='{info}'"), 0);
  rsrc_->lockInfoLevel = 5;
  rsrc_->logLockInfo(9, VI_SUCCESS, marker.c_str(), "");
  EXPECT_EQ(cvtest::eventLogCount("key='{info}'"), 1);
  EXPECT_EQ(cvtest::eventLogCount("exclLocked=no , exclSess=0x0, exclProcId=0"), 1);
  EXPECT_EQ(cvtest::eventLogCount("sharedCnt=1, inLockOper=0, waitCount=0"), 1);
  char line[64];
  std::snprintf(line, sizeof line, "   Shared idx= 0, pid=%5d, cnt=    1",
                static_cast<int>(osGetProcessID()));
  EXPECT_EQ(cvtest::eventLogCount(line), 1);
  rsrc_->lockInfoLevel = 0;
  EXPECT_EQ(s->unlock(), VI_SUCCESS);
}

// Each lock count of the block, and the sessions nested under the resource.
TEST_F(ResourceTest, DumpShowsTheBlocksCountsAndTheSessions) {
  using coretest::dumpLines;
  using coretest::ptr;
  Session* a = session();
  Session* b = session();
  TestResource unattached("GPIB0::9::INSTR");
  auto lines = [](Resource* r) {
    return dumpLines([r](DumpDev* dev) { EXPECT_EQ(r->dump(dev), VI_SUCCESS); }, 1);
  };
  auto nested = [](Session* s) { return dumpLines([s](DumpDev* dev) { s->dump(dev); }, 4); };
  auto head = [](Resource* r) {
    return std::vector<std::string>{" Name: " + std::string(r->myName), " Address:  " + ptr(r),
                                    " Parent RsrcMgr: " + ptr(nullptr)};
  };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  char key[256];

  EXPECT_EQ(lines(&unattached),
            join({head(&unattached),
                  {" shared memory segment not allocated:  lock info not available",
                   " Open Sessions:"}}));

  struct Case {
    const char* what;
    ViAccessMode aHolds;
    bool inOperation;
    const char* counts[3];
  };
  const Case cases[] = {
      {"unlocked", VI_NO_LOCK, false, {"0", "0", "0"}},
      {"exclusive", VI_EXCLUSIVE_LOCK, false, {"1", "0", "0"}},
      {"shared, in a lock-abiding operation", VI_SHARED_LOCK, true, {"0", "1", "1"}},
  };
  for (const Case& c : cases) {
    if (c.aHolds != VI_NO_LOCK) {
      ASSERT_EQ(a->lock(c.aHolds, 0, nullptr, key), VI_SUCCESS);
    }
    if (c.inOperation) {
      ASSERT_EQ(rsrc_->rsrcEnterLockOper(a, "dump"), VI_SUCCESS);
    }
    auto expected = join({head(rsrc_),
                          {std::string(" Exclusive lock count = ") + c.counts[0],
                           std::string(" Shared lock count = ") + c.counts[1],
                           std::string(" Access lock count = ") + c.counts[2], " Open Sessions:"},
                          nested(a),
                          nested(b)});
    EXPECT_EQ(lines(rsrc_), expected) << c.what;
    if (c.inOperation) {
      ASSERT_EQ(rsrc_->rsrcExitLockOper(a, "dump"), VI_SUCCESS);
    }
    if (c.aHolds != VI_NO_LOCK) {
      ASSERT_EQ(a->unlock(), VI_SUCCESS);
    }
  }
  // The sessions' own dumps name the resource at their head.
  EXPECT_EQ(nested(b)[0], "    #Session (" + name_ + ")");
}

TEST(SharedLockKey, GuidTextZeroFilledAndTruncated) {
  char buffer[64];
  std::memset(buffer, 'z', sizeof buffer);
  Resource::generateSharedLockKey(buffer, sizeof buffer);
  EXPECT_TRUE(isGuidText(buffer)) << buffer;
  for (size_t i = 38; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0) << i;
  char other[64];
  Resource::generateSharedLockKey(other, sizeof other);
  EXPECT_STRNE(buffer, other);
  char small[10];
  Resource::generateSharedLockKey(small, sizeof small);
  EXPECT_EQ(std::strlen(small), 9u);
  EXPECT_EQ(small[0], '{');
}

TEST_F(ResourceTest, FirstProcessTableSizeWins) {
  coretest::writeVisaInfo("\"MaxNbrOfProcs\"=dword:00000002\n");
  std::string name = rsrctest::uniqueRsrcName("TCPIP0::");
  Resource* first = attach(name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->lockData->maxProcesses, 2u);
  coretest::writeVisaInfo("\"MaxNbrOfProcs\"=dword:00000080\n");
  Resource* second = attach(name);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->lockData->maxProcesses, 2u);
  // A brand-new block takes the new value.
  Resource* fresh = attach(rsrctest::uniqueRsrcName("TCPIP0::"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->lockData->maxProcesses, 128u);
  coretest::writeVisaInfo();
}

}  // namespace

namespace {

// The waiter sleeps with the critical section released, so that the holder's
// thread can enter it and unlock.
TEST_F(ResourceTest, WaiterReleasesTheCriticalSectionForTheHolder) {
  Session* holder = session();
  Session* waiter = session();
  ASSERT_EQ(holder->lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  std::atomic<bool> waiting{false};
  ViStatus unlocked = VI_ERROR_SYSTEM_ERROR;
  std::thread other([&] {
    while (!waiting.load()) std::this_thread::yield();
    osCritEnter();
    unlocked = holder->unlock();
    osCritLeave();
  });
  waiting.store(true);
  EXPECT_EQ(waiter->lock(VI_EXCLUSIVE_LOCK, 30000, nullptr, nullptr), VI_SUCCESS);
  other.join();
  EXPECT_EQ(unlocked, VI_SUCCESS);
  EXPECT_EQ(rsrc_->lockData->exclSess, reinterpret_cast<uintptr_t>(waiter));
  EXPECT_EQ(rsrc_->lockData->waitCount, 0u);
  EXPECT_EQ(waiter->unlock(), VI_SUCCESS);
}

}  // namespace
