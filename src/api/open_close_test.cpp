// The exports that make and destroy objects: viOpenDefaultRM, viOpen and
// viFindRsrc through a stand-in resource manager, and viClose racing a call
// that released the critical section. These need the real critical section,
// which is made under a named semaphore the daemon hands out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/Frame.h"
#include "rsrc/RsrcMgrLink.h"
#include "api/api_test_util.h"
#include "core/ViTable.h"
#include "support/daemon_fixture.h"

namespace {

using apitest::BaseSession;
using apitest::lastLogEndsWith;
using apitest::Raised;
using apitest::TestFind;

// AddGlobalTestEnvironment takes ownership of the environment. Keeping its result in a
// namespace-scope constant makes the registration run during static initialisation, before any
// test starts.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// A resource manager session: opens BaseSessions that ask for handle 7 and
// finds a TestFind list.
class ManagerSession : public BaseSession {
 public:
  // Ignores the resource name, access mode and timeout. Each call hands the caller a new
  // PreferringSession through *session, and the caller then owns it.
  ViStatus open(ViConstRsrc, ViAccessMode, ViUInt32, Session** session) override {
    auto* opened = new PreferringSession;
    *session = opened;
    return VI_SUCCESS;
  }
  ViStatus findRsrc(ViConstString, Find** findList, ViPUInt32 retCount,
                    ViChar* instrDesc) override {
    // The flag pointer is copied into the list when the list is made. A test must therefore set
    // findDestroyed before calling viFindRsrc if it wants to see the list destroyed.
    auto* list = new TestFind;
    list->destroyed = findDestroyed;
    *findList = reinterpret_cast<Find*>(list);
    *retCount = 1;
    // Writes only a terminating null, so the caller's instrDesc must hold at least one byte.
    instrDesc[0] = 0;
    return VI_SUCCESS;
  }
  // Null until a test sets it through the object it looks up from the manager's handle.
  bool* findDestroyed = nullptr;

 private:
  class PreferringSession : public BaseSession {
   public:
    // Every PreferringSession asks for 7. Only the first one registered gets it, and a later one
    // falls back to a dynamic handle of 256 or more, as the open test checks.
    ViSession preferredHandle() override { return 7; }
  };
};

// Makes a new ManagerSession on every call, which is why each viOpenDefaultRM in these tests
// yields a distinct manager handle.
ViStatus openManager(Session** session) {
  *session = new ManagerSession;
  return VI_SUCCESS;
}
// Writes the two-byte string "x" whatever the list holds, so desc needs at least two bytes.
// viFindNext in the find test sees exactly "x".
ViStatus findNext(Object*, ViChar* desc) {
  desc[0] = 'x';
  desc[1] = 0;
  return VI_SUCCESS;
}
// Reverses the reinterpret_cast in findRsrc. This holds only because every Find handed out by
// ManagerSession is really a TestFind.
Object* findObject(Find* list) { return reinterpret_cast<TestFind*>(list); }
// Positional initialisation: the three hooks must appear in the member order of RsrcMgrLink.
const cvapi::RsrcMgrLink kManager = {openManager, findNext, findObject};

class OpenCloseTest : public testing::Test {
 protected:
  // One daemon serves the whole suite, because the named semaphore behind the critical section
  // comes from it. If start fails, the ASSERT stops the suite setup.
  static void SetUpTestSuite() {
    daemon_ = new cvtest::DaemonProcess;
    ASSERT_TRUE(daemon_->start());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // Every test starts with an empty handle table, the boost off and no resource manager. That
  // keeps handle 7 free and makes viOpenDefaultRM fail until a test installs kManager.
  void SetUp() override {
    deleteViTable();
    setPerformanceBoost(0);
    cvapi::setRsrcMgrLink(nullptr);
  }
  // Repeats the reset, so a test that fails midway leaks neither the link nor registered handles
  // into the next one.
  void TearDown() override {
    cvapi::setRsrcMgrLink(nullptr);
    setPerformanceBoost(0);
    deleteViTable();
  }
  static cvtest::DaemonProcess* daemon_;
};
cvtest::DaemonProcess* OpenCloseTest::daemon_ = nullptr;

TEST_F(OpenCloseTest, WithoutAResourceManagerOpenDefaultRMFailsAndClearsTheHandle) {
  // The non-zero start value shows that the failure writes 0 rather than leaving the handle as it
  // was.
  ViSession rm = 1234;
  EXPECT_EQ(viOpenDefaultRM(&rm), VI_ERROR_ALLOC);
  EXPECT_EQ(rm, 0u);
  EXPECT_TRUE(lastLogEndsWith("RsrcMgr::openDefaultRM, defaultRM=0"));
  // A null output pointer gives INV_OBJECT instead of ALLOC and logs its own message.
  EXPECT_EQ(viOpenDefaultRM(nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_TRUE(lastLogEndsWith("viOpenDefaultRM: vi is not writable"));
}

TEST_F(OpenCloseTest, EachOpenDefaultRMRegistersANewManagerSession) {
  cvapi::setRsrcMgrLink(&kManager);
  ViSession first = 0, second = 0;
  ASSERT_EQ(viOpenDefaultRM(&first), VI_SUCCESS);
  ASSERT_EQ(viGetDefaultRM(&second), VI_SUCCESS);
  // viGetDefaultRM registers a second manager here rather than returning the first, so both
  // handles must be closed.
  EXPECT_NE(first, second);
  for (ViSession rm : {first, second}) {
    Object* object = nullptr;
    const char* name = nullptr;
    ASSERT_EQ(getViTable()->lookup(rm, &object, &name), VI_SUCCESS);
    EXPECT_STREQ(name, "defaultRM");
    EXPECT_EQ(object->objType(), ObjTypeSession);
  }
  EXPECT_EQ(viClose(first), VI_SUCCESS);
  EXPECT_EQ(viClose(second), VI_SUCCESS);
}

TEST_F(OpenCloseTest, OpenRegistersTheNewSessionUnderItsPreferredHandle) {
  cvapi::setRsrcMgrLink(&kManager);
  // The 999 sentinels prove that each viOpen call writes its output handle.
  ViSession rm = 0, vi = 999, again = 999;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, "GPIB0::1::INSTR", VI_NULL, 0, &vi), VI_SUCCESS);
  EXPECT_EQ(vi, 7u);
  // Handle 7 is taken now, so the next session gets a dynamic one.
  ASSERT_EQ(viOpen(rm, "GPIB0::1::INSTR", VI_NULL, 0, &again), VI_SUCCESS);
  EXPECT_GE(again, 256u);
  EXPECT_EQ(viClose(again), VI_SUCCESS);
  // An open that fails leaves the handle 0.
  EXPECT_EQ(viOpen(vi, "GPIB0::2::INSTR", VI_NULL, 0, &again), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
}

TEST_F(OpenCloseTest, FindRsrcRegistersTheFindListForFindNextAndClose) {
  cvapi::setRsrcMgrLink(&kManager);
  ViSession rm = 0;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  Object* object = nullptr;
  ASSERT_EQ(getViTable()->lookup(rm, &object), VI_SUCCESS);
  bool destroyed = false;
  // The cast holds because openManager only ever makes ManagerSession objects. The flag must be
  // set here, before viFindRsrc copies the pointer into the new list.
  static_cast<ManagerSession*>(object)->findDestroyed = &destroyed;

  ViFindList list = 0;
  ViUInt32 count = 0;
  // Sized VI_FIND_BUFLEN, the buffer size viFindRsrc and viFindNext write descriptions into.
  char desc[VI_FIND_BUFLEN];
  ASSERT_EQ(viFindRsrc(rm, "?*INSTR", &list, &count, desc), VI_SUCCESS);
  EXPECT_EQ(count, 1u);
  const char* name = nullptr;
  ASSERT_EQ(getViTable()->lookup(list, &object, &name), VI_SUCCESS);
  EXPECT_STREQ(name, "findRsrc");
  EXPECT_EQ(viFindNext(list, desc), VI_SUCCESS);
  EXPECT_STREQ(desc, "x");
  EXPECT_EQ(viClose(list), VI_SUCCESS);
  // Closing the list destroys the TestFind, which sets the flag wired in above.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
}

// A driver whose read releases the critical section, as blocking I/O does,
// and waits until the test lets it go on.
class BlockingSession : public BaseSession {
 public:
  // Leaves the critical section before spinning, so viClose on the other thread can enter it. It
  // re-enters before touching order, which is only written under the section.
  ViStatus read(ViPBuf, ViUInt32, ViPUInt32 retCount) override {
    osCritLeave();
    // Set only after leaving the section, so once the test sees it the section is free for the
    // closer.
    inside = true;
    while (!release) std::this_thread::yield();
    osCritEnter();
    order->push_back("read returns");
    *retCount = 3;
    return VI_SUCCESS;
  }
  // Records destruction. Its position after "read returns" shows that close deferred the delete
  // until the read was back inside the section.
  ~BlockingSession() override { order->push_back("destroyed"); }

  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::vector<std::string>* order = nullptr;  // written under the critical section
};

TEST_F(OpenCloseTest, CloseWaitsForACallThatReleasedTheSectionThenDestroys) {
  // Creates the critical section that viRead and viClose enter, which depends on the daemon's
  // semaphore.
  osCritCreate();
  std::vector<std::string> order;
  auto* session = new BlockingSession;
  session->order = &order;
  ASSERT_EQ(session->initObject(), VI_SUCCESS);
  ViSession vi = 0;
  ASSERT_EQ(session->addToViTable(&vi, "blocking", 0), VI_SUCCESS);

  static ViByte buffer[8];
  ViUInt32 count = 0;
  ViStatus readStatus = VI_ERROR_SYSTEM_ERROR;
  std::thread reader([&] { readStatus = viRead(vi, buffer, 8, &count); });
  while (!session->inside) std::this_thread::yield();

  ViStatus closeStatus = VI_ERROR_SYSTEM_ERROR;
  std::thread closer([&] { closeStatus = viClose(vi); });
  // Wait (bounded, only against a hang) until the close is waiting for the call.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls closing under the section, where viClose changes it. The loop normally ends when closing
  // reaches 1, and the 60-second deadline only limits a hang.
  for (bool waiting = false; !waiting && std::chrono::steady_clock::now() < deadline;) {
    osCritEnter();
    waiting = session->closing == 1;
    osCritLeave();
    std::this_thread::yield();
  }
  osCritEnter();
  // Close is now waiting, yet neither the read's return nor the destructor has run.
  EXPECT_TRUE(order.empty());
  osCritLeave();
  // Lets the read re-enter the section and return. Only after that can the pending close finish
  // and delete the session.
  session->release = true;
  reader.join();
  closer.join();

  EXPECT_EQ(readStatus, VI_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(closeStatus, VI_SUCCESS);
  // The required order shows that the object was destroyed only after the blocked call left it.
  EXPECT_EQ(order, (std::vector<std::string>{"read returns", "destroyed"}));
  // The close removed the handle from the table, so closing it again reports INV_OBJECT.
  EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
}

}  // namespace
