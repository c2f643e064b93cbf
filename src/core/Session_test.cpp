/*
 * Google Test checks for the Session base class that every driver session builds on. They cover
 * where its virtual operations sit in the vtable, what the base versions of unimplemented
 * operations return and log, and how closing behaves while a call is in progress under the library
 * critical section. They also cover session attributes, lock counting, the dump text, the contexts
 * a session hands out, and event queueing. A fake resource layer installed with setResourceLink
 * records each call into a vector, so tests can compare exact call sequences. Each fixture resets
 * the global handle table, resource link and performance boost before and after every test.
 */
#include "core/Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/PerformanceBoost.h"
#include "core/ResourceLink.h"
#include "core/ViTable.h"
#include "core/core_test_util.h"
#include "os/osPrimitives.h"
#include "support/daemon_fixture.h"

namespace {

// Registers the logging environment once for the whole test binary; every check that reads
// coretest::lastEventLogLine or counts log lines relies on this logging being in place.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// Never started with va_start; it is passed only to the printf and scanf style operations whose
// base versions the tests expect to return VI_ERROR_NSUP_OPER.
va_list gList;

// What a driver's session must add to the base.
class TestSession : public Session {
 public:
  // The resource defaults to null, so no resource link is consulted. The log, when given, receives
  // "destroyed" from the destructor, which lets close tests see when destruction happened relative
  // to other logged steps.
  explicit TestSession(Resource* resource = nullptr, std::vector<std::string>* log = nullptr)
      : Session(resource), log_(log) {}
  // Runs when closeObject or delete destroys the session, so the "destroyed" entry marks that
  // exact moment.
  ~TestSession() override {
    if (log_) log_->push_back("destroyed");
  }
  // Both replay hooks report success without doing anything, so no test below depends on driver
  // replay behaviour.
  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }

 private:
  // Not owned and may be null; when set it must outlive the session, because the destructor writes
  // to it.
  std::vector<std::string>* log_;
};

// A context that counts the live instances, so that a test sees who destroyed what.
class CountingContext : public Context {
 public:
  // Every construction, including copies made by duplicate, raises live, and every destruction
  // lowers it, so live always equals the number of CountingContext objects in existence.
  explicit CountingContext(int tag) : tag_(tag) { ++live; }
  ~CountingContext() override { --live; }
  // The copy keeps the tag, so a test cannot tell a duplicate from its source by tag alone.
  Context* duplicate() override { return new CountingContext(tag_); }
  int tag() const { return tag_; }
  // Shared by every test in the binary; checks of its absolute value assume that earlier tests
  // destroyed every CountingContext they made.
  static int live;

 private:
  int tag_;
};
int CountingContext::live = 0;

// Matches the newest log line against a space followed by the message. The leading space means
// "Session::in" matches "... Session::in" but not a line ending in a longer name such as
// "XSession::in".
bool lastLogEndsWith(const std::string& message) {
  return coretest::endsWith(coretest::lastEventLogLine(), " " + message);
}

// The vtable index a pointer to a virtual member names (Itanium C++ ABI: the
// byte offset in the vtable plus one).
template <typename F>
std::ptrdiff_t slotOf(F f) {
  // Mirrors the two words of an Itanium pointer to member function: for a virtual member, ptr
  // holds the vtable byte offset plus one, and adjust holds the this-adjustment.
  struct {
    uintptr_t ptr;
    ptrdiff_t adjust;
  } rep;
  // Fails the build unless F has exactly that two-word layout, so the memcpy below fills rep
  // completely and reads nothing past f.
  static_assert(sizeof(F) == sizeof rep);
  std::memcpy(&rep, &f, sizeof rep);
  // Removes the +1 and divides by the pointer size. For example, on a 64-bit build an entry at
  // byte offset 24 gives ptr 25, and (25 - 1) / 8 = 3.
  return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void*));
}

// Base fixture: clears the handle table, resource link and performance boost, so each test starts
// with no handles, no resource layer and boost level 0.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    deleteViTable();
    setResourceLink(nullptr);
    setPerformanceBoost(0);
  }
  // Undoes the same global state afterwards, so a test that changed the boost or the link cannot
  // leak that change into the next suite.
  void TearDown() override {
    setResourceLink(nullptr);
    setPerformanceBoost(0);
    deleteViTable();
  }
};

// Drivers are compiled against these positions. The destructor takes the two
// entries 0 and 1, so slot n (n >= 1) is vtable entry n + 1.
TEST_F(SessionTest, OperationsSitInTheirSlots) {
  // slot is the number a driver is built against; index is the vtable entry measured from the
  // compiled class.
  struct Case {
    int slot;
    const char* name;
    std::ptrdiff_t index;
  };
  // The last two rows check Context's vtable: duplicate must be slot 11, and getAttribute, read
  // through ExceptionContext, must be slot 10, which is also where Session's getAttribute sits.
  const std::vector<Case> cases = {
      {1, "objType", slotOf(&Session::objType)},
      {2, "dump", slotOf(&Session::dump)},
      {3, "initObject", slotOf(&Session::initObject)},
      {4, "addToViTable", slotOf(&Session::addToViTable)},
      {5, "checkExceptionEvent", slotOf(&Session::checkExceptionEvent)},
      {6, "enterFunc", slotOf(&Session::enterFunc)},
      {7, "exitFunc", slotOf(&Session::exitFunc)},
      {8, "enterClose", slotOf(&Session::enterClose)},
      {9, "setAttribute", slotOf(&Session::setAttribute)},
      {10, "getAttribute", slotOf(&Session::getAttribute)},
      {11, "sendToHdlr", slotOf(&Session::sendToHdlr)},
      {12, "interruptOccurred", slotOf(&Session::interruptOccurred)},
      {13, "preferredHandle", slotOf(&Session::preferredHandle)},
      {14, "getIntrData", slotOf(&Session::getIntrData)},
      {15, "installHandler", slotOf(&Session::installHandler)},
      {16, "uninstallHandler", slotOf(&Session::uninstallHandler)},
      {17, "waitOnEvent", slotOf(&Session::waitOnEvent)},
      {18, "mechEnableEvent", slotOf(&Session::mechEnableEvent)},
      {19, "mechDisableEvent", slotOf(&Session::mechDisableEvent)},
      {20, "mechDiscardEvents", slotOf(&Session::mechDiscardEvents)},
      {21, "afterHandlerReplay", slotOf(&Session::afterHandlerReplay)},
      {22, "beforeHandlerReplay", slotOf(&Session::beforeHandlerReplay)},
      {23, "enableEvent", slotOf(&Session::enableEvent)},
      {24, "disableEvent", slotOf(&Session::disableEvent)},
      {25, "discardEvents", slotOf(&Session::discardEvents)},
      {26, "noWaitOnSingleEvent", slotOf(&Session::noWaitOnSingleEvent)},
      {27, "read", slotOf(&Session::read)},
      {28, "readAsync", slotOf(&Session::readAsync)},
      {29, "write", slotOf(&Session::write)},
      {30, "writeAsync", slotOf(&Session::writeAsync)},
      {31, "terminate", slotOf(&Session::terminate)},
      {32, "assertTrigger", slotOf(&Session::assertTrigger)},
      {33, "readSTB", slotOf(&Session::readSTB)},
      {34, "clear", slotOf(&Session::clear)},
      {35, "setBuf", slotOf(&Session::setBuf)},
      {36, "vPrintf", slotOf(&Session::vPrintf)},
      {37, "vScanf", slotOf(&Session::vScanf)},
      {38, "vQueryf", slotOf(&Session::vQueryf)},
      {39, "flush", slotOf(&Session::flush)},
      {40, "bufWrite", slotOf(&Session::bufWrite)},
      {41, "bufRead", slotOf(&Session::bufRead)},
      {42, "vSScanf", slotOf(&Session::vSScanf)},
      {43, "vSPrintf", slotOf(&Session::vSPrintf)},
      {44, "in", slotOf(&Session::in)},
      {45, "in8", slotOf(&Session::in8)},
      {46, "in16", slotOf(&Session::in16)},
      {47, "in32", slotOf(&Session::in32)},
      {48, "in64", slotOf(&Session::in64)},
      {49, "inEx", slotOf(&Session::inEx)},
      {50, "in8Ex", slotOf(&Session::in8Ex)},
      {51, "in16Ex", slotOf(&Session::in16Ex)},
      {52, "in32Ex", slotOf(&Session::in32Ex)},
      {53, "in64Ex", slotOf(&Session::in64Ex)},
      {54, "out", slotOf(&Session::out)},
      {55, "out8", slotOf(&Session::out8)},
      {56, "out16", slotOf(&Session::out16)},
      {57, "out32", slotOf(&Session::out32)},
      {58, "out64", slotOf(&Session::out64)},
      {59, "outEx", slotOf(&Session::outEx)},
      {60, "out8Ex", slotOf(&Session::out8Ex)},
      {61, "out16Ex", slotOf(&Session::out16Ex)},
      {62, "out32Ex", slotOf(&Session::out32Ex)},
      {63, "out64Ex", slotOf(&Session::out64Ex)},
      {64, "macro", slotOf(&Session::macro)},
      {65, "move", slotOf(&Session::move)},
      {66, "moveEx", slotOf(&Session::moveEx)},
      {67, "moveAsync", slotOf(&Session::moveAsync)},
      {68, "moveAsyncEx", slotOf(&Session::moveAsyncEx)},
      {69, "moveIn8", slotOf(&Session::moveIn8)},
      {70, "moveIn16", slotOf(&Session::moveIn16)},
      {71, "moveIn32", slotOf(&Session::moveIn32)},
      {72, "moveIn64", slotOf(&Session::moveIn64)},
      {73, "moveIn8Ex", slotOf(&Session::moveIn8Ex)},
      {74, "moveIn16Ex", slotOf(&Session::moveIn16Ex)},
      {75, "moveIn32Ex", slotOf(&Session::moveIn32Ex)},
      {76, "moveIn64Ex", slotOf(&Session::moveIn64Ex)},
      {77, "moveOut8", slotOf(&Session::moveOut8)},
      {78, "moveOut16", slotOf(&Session::moveOut16)},
      {79, "moveOut32", slotOf(&Session::moveOut32)},
      {80, "moveOut64", slotOf(&Session::moveOut64)},
      {81, "moveOut8Ex", slotOf(&Session::moveOut8Ex)},
      {82, "moveOut16Ex", slotOf(&Session::moveOut16Ex)},
      {83, "moveOut32Ex", slotOf(&Session::moveOut32Ex)},
      {84, "moveOut64Ex", slotOf(&Session::moveOut64Ex)},
      {85, "mapAddress", slotOf(&Session::mapAddress)},
      {86, "mapAddressEx", slotOf(&Session::mapAddressEx)},
      {87, "unmapAddress", slotOf(&Session::unmapAddress)},
      {88, "peek", slotOf(&Session::peek)},
      {89, "peek8", slotOf(&Session::peek8)},
      {90, "peek16", slotOf(&Session::peek16)},
      {91, "peek32", slotOf(&Session::peek32)},
      {92, "peek64", slotOf(&Session::peek64)},
      {93, "poke", slotOf(&Session::poke)},
      {94, "poke8", slotOf(&Session::poke8)},
      {95, "poke16", slotOf(&Session::poke16)},
      {96, "poke32", slotOf(&Session::poke32)},
      {97, "poke64", slotOf(&Session::poke64)},
      {98, "memAlloc", slotOf(&Session::memAlloc)},
      {99, "memAllocEx", slotOf(&Session::memAllocEx)},
      {100, "memFree", slotOf(&Session::memFree)},
      {101, "memFreeEx", slotOf(&Session::memFreeEx)},
      {102, "findRsrc", slotOf(&Session::findRsrc)},
      {103, "open", slotOf(&Session::open)},
      {104, "lock", slotOf(&Session::lock)},
      {105, "unlock", slotOf(&Session::unlock)},
      {106, "enterLockOper", slotOf(&Session::enterLockOper)},
      {107, "exitLockOper", slotOf(&Session::exitLockOper)},
      {108, "gpibControlREN", slotOf(&Session::gpibControlREN)},
      {109, "vxiCommandQuery", slotOf(&Session::vxiCommandQuery)},
      {110, "parseRsrc", slotOf(&Session::parseRsrc)},
      {111, "readToFile", slotOf(&Session::readToFile)},
      {112, "writeFromFile", slotOf(&Session::writeFromFile)},
      {113, "gpibControlATN", slotOf(&Session::gpibControlATN)},
      {114, "gpibSendIFC", slotOf(&Session::gpibSendIFC)},
      {115, "gpibCommand", slotOf(&Session::gpibCommand)},
      {116, "gpibPassControl", slotOf(&Session::gpibPassControl)},
      {117, "assertUtilSignal", slotOf(&Session::assertUtilSignal)},
      {118, "assertIntrSignal", slotOf(&Session::assertIntrSignal)},
      {119, "mapTrigger", slotOf(&Session::mapTrigger)},
      {120, "unmapTrigger", slotOf(&Session::unmapTrigger)},
      {121, "parseRsrcEx", slotOf(&Session::parseRsrcEx)},
      {122, "usbControlOut", slotOf(&Session::usbControlOut)},
      {123, "usbControlIn", slotOf(&Session::usbControlIn)},
      {124, "pxiReserveTriggers", slotOf(&Session::pxiReserveTriggers)},
      {11, "Context::duplicate", slotOf(&Context::duplicate)},
      {10, "Context::getAttribute", slotOf(&ExceptionContext::getAttribute)},
  };
  // Each slot n must be vtable entry n + 1. For example, objType at slot 1 must measure index 2,
  // because the destructor pair fills entries 0 and 1.
  for (const Case& c : cases) EXPECT_EQ(c.index, c.slot + 1) << c.name;
}

// Calls each operation that the base class does not implement, through a Session pointer, with
// null or zero arguments.
TEST_F(SessionTest, BaseOperationsAreNotSupported) {
  struct Case {
    // The text the newest log line must end with after that call.
    const char* message;
    std::function<ViStatus(Session*)> call;
  };
  const std::vector<Case> cases = {
      {"Session::read", [](Session* s) { return s->read(nullptr, 0, nullptr); }},
      {"Session::readAsync", [](Session* s) { return s->readAsync(nullptr, 0, nullptr); }},
      {"Session::write", [](Session* s) { return s->write(nullptr, 0, nullptr); }},
      {"Session::writeAsync", [](Session* s) { return s->writeAsync(nullptr, 0, nullptr); }},
      {"Session::terminate", [](Session* s) { return s->terminate(0, 0); }},
      {"Session::assertTrigger", [](Session* s) { return s->assertTrigger(0); }},
      {"Session::readSTB", [](Session* s) { return s->readSTB(nullptr); }},
      {"Session::clear", [](Session* s) { return s->clear(); }},
      {"Session::setBuf", [](Session* s) { return s->setBuf(0, 0); }},
      {"Session::vPrintf", [](Session* s) { return s->vPrintf(nullptr, gList); }},
      {"Session::vScanf", [](Session* s) { return s->vScanf(nullptr, gList); }},
      {"Session::vQueryf", [](Session* s) { return s->vQueryf(nullptr, nullptr, gList); }},
      {"Session::flush", [](Session* s) { return s->flush(0); }},
      {"Session::bufWrite", [](Session* s) { return s->bufWrite(nullptr, 0, nullptr); }},
      {"Session::bufRead", [](Session* s) { return s->bufRead(nullptr, 0, nullptr); }},
      {"Session::vSScanf", [](Session* s) { return s->vSScanf(nullptr, nullptr, gList); }},
      {"Session::vSPrintf", [](Session* s) { return s->vSPrintf(nullptr, nullptr, gList); }},
      {"Session::in", [](Session* s) { return s->in(0, 0, 0, nullptr); }},
      {"Session::in", [](Session* s) { return s->in8(0, 0, nullptr); }},
      {"Session::in16", [](Session* s) { return s->in16(0, 0, nullptr); }},
      {"Session::in32", [](Session* s) { return s->in32(0, 0, nullptr); }},
      {"Session::in64", [](Session* s) { return s->in64(0, 0, nullptr); }},
      {"Session::in", [](Session* s) { return s->inEx(0, 0, 0, nullptr); }},
      {"Session::in", [](Session* s) { return s->in8Ex(0, 0, nullptr); }},
      {"Session::in16", [](Session* s) { return s->in16Ex(0, 0, nullptr); }},
      {"Session::in32", [](Session* s) { return s->in32Ex(0, 0, nullptr); }},
      {"Session::in64", [](Session* s) { return s->in64Ex(0, 0, nullptr); }},
      {"Session::out", [](Session* s) { return s->out(0, 0, 0, nullptr); }},
      {"Session::out8", [](Session* s) { return s->out8(0, 0, 0); }},
      {"Session::out16", [](Session* s) { return s->out16(0, 0, 0); }},
      {"Session::out32", [](Session* s) { return s->out32(0, 0, 0); }},
      {"Session::out64", [](Session* s) { return s->out64(0, 0, 0); }},
      {"Session::out", [](Session* s) { return s->outEx(0, 0, 0, nullptr); }},
      {"Session::out8", [](Session* s) { return s->out8Ex(0, 0, 0); }},
      {"Session::out16", [](Session* s) { return s->out16Ex(0, 0, 0); }},
      {"Session::out32", [](Session* s) { return s->out32Ex(0, 0, 0); }},
      {"Session::out64", [](Session* s) { return s->out64Ex(0, 0, 0); }},
      {"Session::macro", [](Session* s) { return s->macro(nullptr, 0); }},
      {"Session::move", [](Session* s) { return s->move(0, 0, 0, 0, 0, 0, 0); }},
      {"Session::moveEx", [](Session* s) { return s->moveEx(0, 0, 0, 0, 0, 0, 0); }},
      {"Session::moveAsync", [](Session* s) { return s->moveAsync(0, 0, 0, 0, 0, 0, 0, nullptr); }},
      {"Session::moveAsyncEx",
       [](Session* s) { return s->moveAsyncEx(0, 0, 0, 0, 0, 0, 0, nullptr); }},
      {"Session::moveIn8", [](Session* s) { return s->moveIn8(0, 0, 0, nullptr); }},
      {"Session::moveIn16", [](Session* s) { return s->moveIn16(0, 0, 0, nullptr); }},
      {"Session::moveIn32", [](Session* s) { return s->moveIn32(0, 0, 0, nullptr); }},
      {"Session::moveIn64", [](Session* s) { return s->moveIn64(0, 0, 0, nullptr); }},
      {"Session::moveIn8Ex", [](Session* s) { return s->moveIn8Ex(0, 0, 0, nullptr); }},
      {"Session::moveIn16Ex", [](Session* s) { return s->moveIn16Ex(0, 0, 0, nullptr); }},
      {"Session::moveIn32Ex", [](Session* s) { return s->moveIn32Ex(0, 0, 0, nullptr); }},
      {"Session::moveIn64Ex", [](Session* s) { return s->moveIn64Ex(0, 0, 0, nullptr); }},
      {"Session::moveOut8", [](Session* s) { return s->moveOut8(0, 0, 0, nullptr); }},
      {"Session::moveOut16", [](Session* s) { return s->moveOut16(0, 0, 0, nullptr); }},
      {"Session::moveOut32", [](Session* s) { return s->moveOut32(0, 0, 0, nullptr); }},
      {"Session::moveOut64", [](Session* s) { return s->moveOut64(0, 0, 0, nullptr); }},
      {"Session::moveOut8Ex", [](Session* s) { return s->moveOut8Ex(0, 0, 0, nullptr); }},
      {"Session::moveOut16Ex", [](Session* s) { return s->moveOut16Ex(0, 0, 0, nullptr); }},
      {"Session::moveOut32Ex", [](Session* s) { return s->moveOut32Ex(0, 0, 0, nullptr); }},
      {"Session::moveOut64Ex", [](Session* s) { return s->moveOut64Ex(0, 0, 0, nullptr); }},
      {"Session::mapAddress",
       [](Session* s) { return s->mapAddress(0, 0, 0, 0, nullptr, nullptr); }},
      {"Session::mapAddressEx",
       [](Session* s) { return s->mapAddressEx(0, 0, 0, 0, nullptr, nullptr); }},
      {"Session::unmapAddress", [](Session* s) { return s->unmapAddress(); }},
      {"Session::peek", [](Session* s) { return s->peek(nullptr, 0, nullptr); }},
      {"Session::peek8", [](Session* s) { return s->peek8(nullptr, nullptr); }},
      {"Session::peek16", [](Session* s) { return s->peek16(nullptr, nullptr); }},
      {"Session::peek32", [](Session* s) { return s->peek32(nullptr, nullptr); }},
      {"Session::peek64", [](Session* s) { return s->peek64(nullptr, nullptr); }},
      {"Session::poke", [](Session* s) { return s->poke(nullptr, 0, nullptr); }},
      {"Session::poke8", [](Session* s) { return s->poke8(nullptr, 0); }},
      {"Session::poke16", [](Session* s) { return s->poke16(nullptr, 0); }},
      {"Session::poke32", [](Session* s) { return s->poke32(nullptr, 0); }},
      {"Session::poke64", [](Session* s) { return s->poke64(nullptr, 0); }},
      {"Session::memAlloc", [](Session* s) { return s->memAlloc(0, nullptr); }},
      {"Session::memAllocEx", [](Session* s) { return s->memAllocEx(0, nullptr); }},
      {"Session::memFree", [](Session* s) { return s->memFree(0); }},
      {"Session::memFreeEx", [](Session* s) { return s->memFreeEx(0); }},
      {"Session::findRsrc",
       [](Session* s) { return s->findRsrc(nullptr, nullptr, nullptr, nullptr); }},
      {"Session::open", [](Session* s) { return s->open(nullptr, 0, 0, nullptr); }},
      {"Session::gpibControlREN", [](Session* s) { return s->gpibControlREN(0); }},
      {"Session::vxiCommandQuery", [](Session* s) { return s->vxiCommandQuery(0, 0, nullptr); }},
      {"Session::parseRsrc", [](Session* s) { return s->parseRsrc(nullptr, nullptr, nullptr); }},
      {"Session::readToFile", [](Session* s) { return s->readToFile(nullptr, 0, nullptr); }},
      {"Session::writeFromFile", [](Session* s) { return s->writeFromFile(nullptr, 0, nullptr); }},
      {"Session::gpibControlATN", [](Session* s) { return s->gpibControlATN(0); }},
      {"Session::gpibSendIFC", [](Session* s) { return s->gpibSendIFC(); }},
      {"Session::gpibCommand", [](Session* s) { return s->gpibCommand(nullptr, 0, nullptr); }},
      {"Session::gpibPassControl", [](Session* s) { return s->gpibPassControl(0, 0); }},
      {"Session::assertUtilSignal", [](Session* s) { return s->assertUtilSignal(0); }},
      {"Session::assertIntrSignal", [](Session* s) { return s->assertIntrSignal(0, 0); }},
      {"Session::mapTrigger", [](Session* s) { return s->mapTrigger(0, 0, 0); }},
      {"Session::unmapTrigger", [](Session* s) { return s->unmapTrigger(0, 0); }},
      {"Session::viparseRsrcEx",
       [](Session* s) {
         return s->parseRsrcEx(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"Session::viUsbControlOut",
       [](Session* s) { return s->usbControlOut(0, 0, 0, 0, 0, nullptr); }},
      {"Session::viUsbControlIn",
       [](Session* s) { return s->usbControlIn(0, 0, 0, 0, 0, nullptr, nullptr); }},
      {"Session::pxiReserveTriggers",
       [](Session* s) { return s->pxiReserveTriggers(0, nullptr, nullptr, nullptr); }},
  };
  // TestSession overrides none of the listed operations, so calling through base runs the Session
  // versions themselves; with no resource, nothing is forwarded.
  TestSession session;
  Session* base = &session;
  for (const Case& c : cases) {
    // Each call must both return VI_ERROR_NSUP_OPER and leave its own line as the newest in the
    // log; checking right after each call ties every log line to a single case.
    EXPECT_EQ(c.call(base), VI_ERROR_NSUP_OPER) << c.message;
    EXPECT_TRUE(lastLogEndsWith(c.message)) << c.message << " vs " << coretest::lastEventLogLine();
  }
  // The base reports object type 0 and preferred handle 0; drivers are expected to override both.
  EXPECT_EQ(base->objType(), 0);
  EXPECT_EQ(base->preferredHandle(), 0u);
}

// ---- Calls in progress and closing -----------------------------------------

class SessionCloseTest : public SessionTest {
 protected:
  // Runs once before the close tests. The daemon must be running before osCritCreate, and
  // ASSERT_TRUE stops the suite setup if it cannot start.
  static void SetUpTestSuite() {
    // The library-wide critical section is made under a global named
    // semaphore, which the daemon hands out.
    daemon_ = new cvtest::DaemonProcess;
    ASSERT_TRUE(daemon_->start());
    osCritCreate();
  }
  // Deletes the suite's daemon object after the last close test and clears the pointer, so a later
  // run of the suite starts fresh.
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // Shared by all tests in this suite; created in SetUpTestSuite.
  static cvtest::DaemonProcess* daemon_;
};
cvtest::DaemonProcess* SessionCloseTest::daemon_ = nullptr;

// A call is counted in with enterFunc, then releases the section the way a blocking driver does.
// closeObject must not destroy the session until that call has run exitFunc.
TEST_F(SessionCloseTest, CloseWaitsForACallThatReleasedTheSection) {
  std::vector<std::string> log;  // written under the critical section only
  // Allocated with new, because a successful closeObject destroys the session itself.
  auto* session = new TestSession(nullptr, &log);
  // initObject creates the session's closeEvent and eventIntrOccurred, so it has to come before
  // any close.
  ASSERT_EQ(session->initObject(), VI_SUCCESS);

  // The main thread starts closing only once the caller has counted itself in with enterFunc;
  // otherwise the close could find no call in progress.
  std::atomic<bool> callStarted{false};
  std::thread caller([&] {
    osCritEnter();
    session->enterFunc();
    callStarted = true;
    // A driver blocking in I/O: the section is released while it waits.
    osCritLeave();
    // Polls, under the section, for closing == 1, meaning the closer has entered closeObject. This
    // can only happen if closeObject releases the section while it waits. The 300000-iteration
    // bound lets the thread finish even if the close never waits.
    for (int i = 0; i < 300000; ++i) {
      osCritEnter();
      bool closeWaiting = session->closing == 1;
      osCritLeave();
      if (closeWaiting) break;
      std::this_thread::yield();
    }
    osCritEnter();
    // Logged before exitFunc, so if the close waited for the call, "call ends" always comes before
    // "destroyed".
    log.push_back("call ends");
    // Ending the call is what allows the waiting closeObject to go on and destroy the session.
    session->exitFunc();
    osCritLeave();
  });
  while (!callStarted) std::this_thread::yield();

  // closeObject is entered holding the section, as library callers do. If it kept the section
  // while waiting, the caller thread's osCritEnter would block and the test would hang.
  osCritEnter();
  EXPECT_EQ(closeObject(session), VI_SUCCESS);
  osCritLeave();
  caller.join();
  // The order proves destruction came after the call ended, not while it was in progress.
  EXPECT_EQ(log, (std::vector<std::string>{"call ends", "destroyed"}));
}

// closing == 1 stands for another close already under way. A second closeObject then returns
// VI_SUCCESS_NESTED_EXCLUSIVE and leaves the session alive for the first closer.
TEST_F(SessionCloseTest, SecondCloserLeavesTheSessionToTheFirst) {
  std::vector<std::string> log;
  auto* session = new TestSession(nullptr, &log);
  ASSERT_EQ(session->initObject(), VI_SUCCESS);
  osCritEnter();
  session->closing = 1;
  EXPECT_EQ(closeObject(session), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_TRUE(log.empty());
  // With the flag cleared, the session is closable again and this close destroys it.
  session->closing = 0;
  EXPECT_EQ(closeObject(session), VI_SUCCESS);
  osCritLeave();
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed"}));
}

// With any nonzero boost level (1, 2 or 7 here), closeObject destroys the session at once, even
// though enterFunc counted a call that never ran exitFunc.
TEST_F(SessionCloseTest, AtLevelOneAndAboveCloseDestroysAtOnce) {
  for (ViUInt16 level : {1, 2, 7}) {
    // Each iteration overwrites the level; TearDown returns it to 0 after the test.
    setPerformanceBoost(level);
    std::vector<std::string> log;
    auto* session = new TestSession(nullptr, &log);
    ASSERT_EQ(session->initObject(), VI_SUCCESS);
    osCritEnter();
    session->enterFunc();
    EXPECT_EQ(closeObject(session), VI_SUCCESS);
    osCritLeave();
    EXPECT_EQ(log, (std::vector<std::string>{"destroyed"})) << level;
  }
}

// exitFunc without a matching enterFunc still returns success, logs the count it found, and leaves
// inUseCount at 0 rather than going negative. A later close therefore finds no call in progress
// and destroys the session.
TEST_F(SessionCloseTest, UnbalancedExitIsReportedAndDoesNotBlockAClose) {
  std::vector<std::string> log;
  auto* session = new TestSession(nullptr, &log);
  ASSERT_EQ(session->initObject(), VI_SUCCESS);
  osCritEnter();
  EXPECT_EQ(session->exitFunc(), VI_SUCCESS);
  EXPECT_TRUE(lastLogEndsWith("Warning, inUseCount (0) invalid in Object::exitFunc"))
      << coretest::lastEventLogLine();
  EXPECT_EQ(session->inUseCount, 0);
  EXPECT_EQ(closeObject(session), VI_SUCCESS);
  osCritLeave();
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed"}));
}

// ---- Session attributes -----------------------------------------------------

TEST_F(SessionTest, MaxQueueLength) {
  // A new session reports a maximum queue length of 50 when no configuration value is given.
  TestSession session;
  ViUInt32 length = 0;
  ASSERT_EQ(session.getAttribute(VI_ATTR_MAX_QUEUE_LENGTH, &length), VI_SUCCESS);
  EXPECT_EQ(length, 50u);
  struct Case {
    ViAttrState value;
    ViStatus status;
    const char* message;  // logged on failure
    // The value read back after the set; a refused set leaves the previous value in place.
    ViUInt32 after;
  };
  // The rows run in order on one session. 32767 is the largest accepted value and 0 is too small.
  // 32768 is refused and leaves 32767. 0x100000000 has low word 0 and is refused. 0x100000007 has
  // low word 7 and is stored as 7.
  for (const Case& c : std::vector<Case>{
           {32767, VI_SUCCESS, nullptr, 32767},
           {32768, VI_ERROR_NSUP_ATTR_STATE,
            "Session::setAttribute: VI_ATTR_QUEUE_LENGTH: value is too large", 32767},
           {0, VI_ERROR_NSUP_ATTR_STATE,
            "Session::setAttribute: VI_ATTR_MAX_QUEUE_LENGTH: value is too small", 32767},
           {1, VI_SUCCESS, nullptr, 1},
           // Only the low 32 bits count.
           {0x100000000ULL, VI_ERROR_NSUP_ATTR_STATE,
            "Session::setAttribute: VI_ATTR_MAX_QUEUE_LENGTH: value is too small", 1},
           {0x100000007ULL, VI_SUCCESS, nullptr, 7}}) {
    EXPECT_EQ(session.setAttribute(VI_ATTR_MAX_QUEUE_LENGTH, c.value), c.status) << c.value;
    if (c.message) {
      EXPECT_TRUE(lastLogEndsWith(c.message)) << coretest::lastEventLogLine();
    }
    ASSERT_EQ(session.getAttribute(VI_ATTR_MAX_QUEUE_LENGTH, &length), VI_SUCCESS);
    EXPECT_EQ(length, c.after) << c.value;
  }
  // Once events have ever been enabled, the length becomes read-only and a nonzero value such as
  // 10 is refused with VI_ERROR_ATTR_READONLY.
  session.eventsEverEnabled = 1;
  EXPECT_EQ(session.setAttribute(VI_ATTR_MAX_QUEUE_LENGTH, 10), VI_ERROR_ATTR_READONLY);
  // The range checks come in their order: zero is refused as too small first.
  EXPECT_EQ(session.setAttribute(VI_ATTR_MAX_QUEUE_LENGTH, 0), VI_ERROR_NSUP_ATTR_STATE);
  ASSERT_EQ(session.getAttribute(VI_ATTR_MAX_QUEUE_LENGTH, &length), VI_SUCCESS);
  // Neither refused set changed the stored length, so it is still the 7 from the last row.
  EXPECT_EQ(length, 7u);
}

TEST_F(SessionTest, DefaultQueueSizeComesFromTheConfiguration) {
  // The configuration entry holds hex 00000011, which is 17. The constructor reads it; the
  // configuration is restored right away, so later tests see the default while this session keeps
  // 17.
  coretest::writeVisaInfo("\"DefaultQSize\"=dword:00000011\n");
  TestSession session;
  coretest::writeVisaInfo();
  EXPECT_EQ(session.maxQueueLength, 17u);
}

TEST_F(SessionTest, UserData) {
  TestSession session;
  // Starts at 1, so reading 0 proves the getter wrote the default user data.
  ViUInt64 wide = 1;
  ASSERT_EQ(session.getAttribute(VI_ATTR_USER_DATA_64, &wide), VI_SUCCESS);
  EXPECT_EQ(wide, 0u);
  EXPECT_EQ(session.setAttribute(VI_ATTR_USER_DATA_64, 0x1234567890ABCDEFULL), VI_SUCCESS);
  ViUInt32 narrow = 0;
  // The 32-bit getter must fill only the first word with the low half of the 64-bit value,
  // 0x90ABCDEF from 0x1234567890ABCDEF; the second guard word must keep its pattern.
  ViUInt32 guard[2] = {0xAAAAAAAA, 0xAAAAAAAA};
  ASSERT_EQ(session.getAttribute(VI_ATTR_USER_DATA_32, guard), VI_SUCCESS);
  EXPECT_EQ(guard[0], 0x90ABCDEFu);
  EXPECT_EQ(guard[1], 0xAAAAAAAAu);
  // A 32-bit set keeps only the low 32 bits and clears the upper half, so all-ones reads back as
  // 0x00000000FFFFFFFF through the 64-bit attribute.
  EXPECT_EQ(session.setAttribute(VI_ATTR_USER_DATA_32, 0xFFFFFFFFFFFFFFFFULL), VI_SUCCESS);
  ASSERT_EQ(session.getAttribute(VI_ATTR_USER_DATA_64, &wide), VI_SUCCESS);
  EXPECT_EQ(wide, 0x00000000FFFFFFFFULL);
  ASSERT_EQ(session.getAttribute(VI_ATTR_USER_DATA_32, &narrow), VI_SUCCESS);
  EXPECT_EQ(narrow, 0xFFFFFFFFu);
}

TEST_F(SessionTest, RmSessionIsTheOpenersHandleAndReadOnly) {
  TestSession rm;
  TestSession session;
  // Starts at 99, so reading 0 proves the getter reports 0 when no resource-manager session is
  // set.
  ViSession value = 99;
  ASSERT_EQ(session.getAttribute(VI_ATTR_RM_SESSION, &value), VI_SUCCESS);
  EXPECT_EQ(value, 0u);
  ViSession rmHandle = 0;
  // The attribute reports rm's handle from the handle table, not its address, so rm must be
  // registered first.
  ASSERT_EQ(rm.addToViTable(&rmHandle, "defaultRM", 0), VI_SUCCESS);
  session.rmSession = &rm;
  ASSERT_EQ(session.getAttribute(VI_ATTR_RM_SESSION, &value), VI_SUCCESS);
  EXPECT_EQ(value, rmHandle);
  EXPECT_EQ(session.setAttribute(VI_ATTR_RM_SESSION, 5), VI_ERROR_ATTR_READONLY);
  // Detaches rm before both sessions go out of scope; session is declared after rm, so it is
  // destroyed first.
  session.rmSession = nullptr;
}

// With no resource, attributes the session does not own fall to the object layer: the spec version
// reads back and is read-only, and the timeout is not supported.
TEST_F(SessionTest, WithoutAResourceOtherAttributesAreTheObjectOnes) {
  TestSession session;
  ViUInt32 version = 0;
  EXPECT_EQ(session.getAttribute(VI_ATTR_RSRC_SPEC_VERSION, &version), VI_SUCCESS);
  EXPECT_EQ(version, 0x00500100u);
  EXPECT_EQ(session.setAttribute(VI_ATTR_RSRC_SPEC_VERSION, 1), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(session.getAttribute(VI_ATTR_TMO_VALUE, &version), VI_ERROR_NSUP_ATTR);
}

// ---- The resource side, through a fake resource layer ----------------------

struct FakeResource {
  // Each fake link callback appends one entry here, so tests can compare the exact sequence the
  // session caused.
  std::vector<std::string> calls;
  // These statuses are returned by the matching callbacks; tests change them to drive failure
  // paths.
  ViStatus addStatus = VI_SUCCESS;
  ViStatus enterStatus = VI_SUCCESS;
  ViStatus lockStatus = VI_SUCCESS;
  ViStatus unlockStatus = VI_SUCCESS;
  // Copied into the caller's key buffer when a shared lock is granted.
  std::string grantedKey = "{KEY-1}";
  bool isManager = false;
  std::string name = "GPIB0::7::INSTR";
};

// The link callbacks are captureless lambdas, so they reach the fake through this global;
// LinkedSessionTest points it at its member for the length of each test.
FakeResource* fake = nullptr;

// Positional initialisation, so the lambdas must follow the field order of ResourceLink. Every
// callback ignores its Resource argument and uses fake instead.
const ResourceLink kFakeLink = {
    [](Resource*, Session*) -> ViStatus {
      fake->calls.push_back("addSession");
      return fake->addStatus;
    },
    [](Resource*, Session*) -> ViStatus {
      fake->calls.push_back("deleteSession");
      return VI_SUCCESS;
    },
    [](Resource*, ViAttr attribute, void* value) -> ViStatus {
      fake->calls.push_back("getAttribute " + std::to_string(attribute));
      *static_cast<ViUInt32*>(value) = 4242;
      return static_cast<ViStatus>(VI_SUCCESS);
    },
    [](Resource*, ViAttr attribute, ViAttrState value) -> ViStatus {
      fake->calls.push_back("setAttribute " + std::to_string(attribute) + "=" +
                            std::to_string(value));
      // Returns a warning so the tests can check that setAttribute passes the resource's status
      // through to its caller.
      return static_cast<ViStatus>(VI_WARN_NSUP_ATTR_STATE);
    },
    [](Resource*, Session*, const char* name) -> ViStatus {
      fake->calls.push_back(std::string("enter ") + name);
      return fake->enterStatus;
    },
    [](Resource*, Session*, const char* name) -> ViStatus {
      fake->calls.push_back(std::string("exit ") + name);
      return VI_SUCCESS;
    },
    [](Resource*, Session*, ViAccessMode type, ViUInt32, const char* requested,
       char* key) -> ViStatus {
      // Records the lock type as a number and the requested key, or "<null>" when none is passed.
      fake->calls.push_back("waitForLock " + std::to_string(type) + " " +
                            (requested ? requested : "<null>"));
      // The key is written only for a granted shared lock. For an exclusive lock the link leaves
      // the buffer alone, so the "" the tests see comes from the session.
      if (fake->lockStatus >= 0 && type == VI_SHARED_LOCK) strcpy(key, fake->grantedKey.c_str());
      return fake->lockStatus;
    },
    [](Resource*, Session*) -> ViStatus {
      fake->calls.push_back("unlock");
      return fake->unlockStatus;
    },
    [](Resource*) { return fake->name.c_str(); },
    [](Session*, Session*) { fake->calls.push_back("removeSession"); },
    [](Resource*) { return fake->isManager; },
};

class LinkedSessionTest : public SessionTest {
 protected:
  // The base SetUp clears the globals first; then the fake is wired in, so every session made in
  // the test uses kFakeLink.
  void SetUp() override {
    SessionTest::SetUp();
    fake = &resource_;
    setResourceLink(&kFakeLink);
  }
  // The base TearDown removes the link before fake is cleared, so no callback can run against a
  // null fake.
  void TearDown() override {
    SessionTest::TearDown();
    fake = nullptr;
  }
  // Gives the fake to sessions as an opaque Resource pointer; only its non-null identity matters,
  // because the callbacks use fake.
  Resource* rsrc() { return reinterpret_cast<Resource*>(&resource_); }
  FakeResource resource_;
};

// init registers with addSession. On delete: deleteSession, then removeSession because rmSession
// is set, then one unlock per lock kind held, not per count. Both unlocks fail, so each kind is
// logged exactly once.
TEST_F(LinkedSessionTest, InitRegistersWithTheResourceAndDestructionUndoesIt) {
  TestSession rm;
  auto* session = new TestSession(rsrc());
  ASSERT_EQ(session->initObject(), VI_SUCCESS);
  // initObject is what creates both events; they are checked before any other step.
  EXPECT_NE(session->closeEvent, nullptr);
  EXPECT_NE(session->eventIntrOccurred, nullptr);
  session->rmSession = &rm;
  session->exclusiveLockCount = 2;
  session->sharedLockCount = 3;
  resource_.unlockStatus = VI_ERROR_SYSTEM_ERROR;
  delete session;
  EXPECT_EQ(resource_.calls, (std::vector<std::string>{"addSession", "deleteSession",
                                                       "removeSession", "unlock", "unlock"}));
  EXPECT_EQ(cvtest::eventLogCount("Session::~Session: Could not release exclusive lock"), 1);
  EXPECT_EQ(cvtest::eventLogCount("Session::~Session: Could not release shared lock"), 1);
}

// An error from addSession is returned by initObject unchanged.
TEST_F(LinkedSessionTest, RefusedRegistrationFailsInit) {
  resource_.addStatus = VI_ERROR_ALLOC;
  TestSession session(rsrc());
  EXPECT_EQ(session.initObject(), VI_ERROR_ALLOC);
}

// Reads go straight to the resource. Writes are bracketed by enter and exit, which carry the
// operation name. A failed enter stops the write before setAttribute and exit run.
TEST_F(LinkedSessionTest, OtherAttributesGoToTheResourceUnderTheLockBracket) {
  TestSession session(rsrc());
  ViUInt32 value = 0;
  EXPECT_EQ(session.getAttribute(VI_ATTR_TMO_VALUE, &value), VI_SUCCESS);
  EXPECT_EQ(value, 4242u);
  EXPECT_EQ(session.setAttribute(VI_ATTR_TMO_VALUE, 2000), VI_WARN_NSUP_ATTR_STATE);
  std::string tmo = std::to_string(VI_ATTR_TMO_VALUE);
  EXPECT_EQ(resource_.calls, (std::vector<std::string>{
                                 "getAttribute " + tmo, "enter Session::setAttribute",
                                 "setAttribute " + tmo + "=2000", "exit Session::setAttribute"}));
  resource_.calls.clear();
  resource_.enterStatus = VI_ERROR_RSRC_LOCKED;
  EXPECT_EQ(session.setAttribute(VI_ATTR_TMO_VALUE, 3000), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(resource_.calls, (std::vector<std::string>{"enter Session::setAttribute"}));
  // A lock check that answers with a warning is a refusal too.
  resource_.calls.clear();
  resource_.enterStatus = VI_SUCCESS_NESTED_SHARED;
  EXPECT_EQ(session.setAttribute(VI_ATTR_TMO_VALUE, 3000), VI_ERROR_RSRC_LOCKED);
  // The session's own attributes never ask the resource.
  resource_.calls.clear();
  // The user data write is handled by the session alone, so the call list stays empty.
  EXPECT_EQ(session.setAttribute(VI_ATTR_USER_DATA_64, 1), VI_SUCCESS);
  EXPECT_TRUE(resource_.calls.empty());
}

// The first exclusive lock asks the link once, with a null key, and the session clears the key
// buffer to "". Later exclusive locks nest without asking. A shared request while exclusive is
// held is refused. Only the final unlock reaches the link.
TEST_F(LinkedSessionTest, ExclusiveLocksNest) {
  TestSession session(rsrc());
  char key[256] = "garbage";
  EXPECT_EQ(session.lock(VI_EXCLUSIVE_LOCK, 0, nullptr, key), VI_SUCCESS);
  EXPECT_STREQ(key, "");
  EXPECT_EQ(session.lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(session.lock(VI_SHARED_LOCK, 0, nullptr, key), VI_ERROR_RSRC_LOCKED);
  EXPECT_TRUE(lastLogEndsWith("Session::lock: shared lock requested when exlusive lock owned"));
  // Two granted exclusive locks; the refused shared request is not counted.
  EXPECT_EQ(session.exclusiveLockCount, 2u);
  EXPECT_EQ(session.unlock(), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(session.unlock(), VI_SUCCESS);
  // A third unlock with no locks held is refused and logged, and it does not reach the link.
  EXPECT_EQ(session.unlock(), VI_ERROR_SESN_NLOCKED);
  EXPECT_TRUE(lastLogEndsWith("Session::lock: unlock called when no locks owned"));
  EXPECT_EQ(resource_.calls, (std::vector<std::string>{"waitForLock 1 <null>", "unlock"}));
}

// The link is asked once, for the first shared lock. Later requests with an empty key, the held
// key, or no key buffer nest and get the held key back. A different key is refused and not
// counted, so three grants give a count of 3.
TEST_F(LinkedSessionTest, SharedLocksKeepTheirKey) {
  TestSession session(rsrc());
  char key[256] = {};
  EXPECT_EQ(session.lock(VI_SHARED_LOCK, 0, "", key), VI_SUCCESS);
  EXPECT_STREQ(key, "{KEY-1}");
  EXPECT_STREQ(session.lockKey, "{KEY-1}");
  char again[256] = "xxxxxxxxxxxxxxxxx";
  EXPECT_EQ(session.lock(VI_SHARED_LOCK, 0, "", again), VI_SUCCESS_NESTED_SHARED);
  EXPECT_STREQ(again, "{KEY-1}");
  EXPECT_EQ(session.lock(VI_SHARED_LOCK, 0, "{KEY-1}", nullptr), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(session.lock(VI_SHARED_LOCK, 0, "{OTHER}", again), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(session.sharedLockCount, 3u);
  EXPECT_EQ(session.unlock(), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(session.unlock(), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(session.unlock(), VI_SUCCESS);
  EXPECT_EQ(resource_.calls, (std::vector<std::string>{"waitForLock 2 ", "unlock"}));
}

// Failed lock requests leave both counts at 0. A failed release keeps the shared count at 1, so
// the following unlock can still succeed. A lock type of 3 is rejected and logged.
TEST_F(LinkedSessionTest, FailedLockRequestsAndReleasesLeaveTheCounts) {
  TestSession session(rsrc());
  resource_.lockStatus = VI_ERROR_TMO;
  EXPECT_EQ(session.lock(VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(session.lock(VI_SHARED_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(session.exclusiveLockCount, 0u);
  EXPECT_EQ(session.sharedLockCount, 0u);
  resource_.lockStatus = VI_SUCCESS;
  // A first shared lock without a key buffer still learns the key.
  EXPECT_EQ(session.lock(VI_SHARED_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_STREQ(session.lockKey, "{KEY-1}");
  resource_.unlockStatus = VI_ERROR_SYSTEM_ERROR;
  EXPECT_EQ(session.unlock(), VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(session.sharedLockCount, 1u);
  resource_.unlockStatus = VI_SUCCESS;
  EXPECT_EQ(session.unlock(), VI_SUCCESS);
  EXPECT_EQ(session.lock(3, 0, nullptr, nullptr), VI_ERROR_INV_LOCK_TYPE);
  EXPECT_TRUE(lastLogEndsWith("Session::lock: invalid lock type specifier"));
}

// ---- The dump -------------------------------------------------------------------

// A session's dump lines at level 0, with its resource and parent as given.
std::vector<std::string> sessionDump(Session& session) {
  return coretest::dumpLines([&](DumpDev* dev) { EXPECT_EQ(session.dump(dev), VI_SUCCESS); });
}

// A manager with an empty name is headed "defaultRM", while the resource line still shows the
// empty name. A named manager, or any non-manager, shows its own name. An unlinked session shows
// "<null>".
TEST_F(LinkedSessionTest, DumpHeadNamesTheResourceOrTheDefaultManager) {
  struct Case {
    bool linked;
    bool isManager;
    const char* name;
    const char* head;
    const char* resource;
  };
  for (const Case& c : std::vector<Case>{
           {true, false, "GPIB0::7::INSTR", "#Session (GPIB0::7::INSTR)", "GPIB0::7::INSTR"},
           {true, true, "", "#Session (defaultRM)", ""},
           {true, true, "RM1", "#Session (RM1)", "RM1"},
           {true, false, "", "#Session ()", ""},
           {false, false, "", "#Session (<null>)", "<null>"},
       }) {
    resource_.isManager = c.isManager;
    resource_.name = c.name;
    TestSession session(c.linked ? rsrc() : nullptr);
    auto lines = sessionDump(session);
    ASSERT_GE(lines.size(), 3u) << c.head;
    EXPECT_EQ(lines[0], c.head);
    // The third line always names the resource's address and the same name lookup, but without the
    // "defaultRM" substitution.
    EXPECT_EQ(lines[2],
              "   Associated Resource: " + coretest::ptr(session.rsrc) + " (" + c.resource + ")")
        << c.head;
  }
}

// A fresh session has no ViSession line, because it is not in the handle table, and shows "<null>"
// as its parent. Its queue length is RW because events were never enabled.
TEST_F(SessionTest, DumpShowsCountsAttributesAndTheContextsHandedOut) {
  using coretest::ptr;
  TestSession rm;
  ViSession rmHandle = 0;
  ASSERT_EQ(rm.addToViTable(&rmHandle, "rm", 0), VI_SUCCESS);

  TestSession fresh;
  const std::vector<std::string> freshLines = {
      "#Session (<null>)",
      "   Address:  " + ptr(&fresh),
      "   Associated Resource: " + ptr(nullptr) + " (<null>)",
      "   Parent Session: <null>",
      "   Exclusive lock count = 0",
      "   Shared lock count = 0",
      "   Attributes:",
      "",
      "      User data:      0",
      "      Max Queue Length: 50 (RW)",
      "   Delivered Contexts (that have not been closed):",
      "      Number of Contexts = 0",
  };
  EXPECT_EQ(sessionDump(fresh), freshLines);

  TestSession busy;
  ViSession busyHandle = 0;
  // Registering busy in the table is what adds the ViSession line to its dump.
  ASSERT_EQ(busy.addToViTable(&busyHandle, "busy", 0), VI_SUCCESS);
  busy.rmSession = &rm;
  busy.exclusiveLockCount = 2;
  busy.sharedLockCount = 3;
  // 0x123456789 prints in decimal as 4886718345.
  busy.userData = 0x123456789ull;
  busy.maxQueueLength = 7;
  // Makes the queue length show as RO in the dump.
  busy.eventsEverEnabled = 1;
  // The ExceptionContext dumps its event type, its status (VI_ERROR_TMO) in hex, and its operation
  // name. The CountingContext adds only its address and parent lines.
  auto* first = new ExceptionContext(VI_ERROR_TMO, "viRead");
  auto* second = new CountingContext(2);
  for (Context* c : std::initializer_list<Context*>{first, second}) {
    c->parent = &busy;
    busy.contexts.Insert(c);
  }
  // A walk of the session's own list is under way; the dump leaves its cursor alone.
  busy.contexts.First();
  busy.contexts.Next();
  const std::vector<std::string> busyLines = {
      "#Session (<null>)",
      "   ViSession: " + std::to_string(busyHandle),
      "   Address:  " + ptr(&busy),
      "   Associated Resource: " + ptr(nullptr) + " (<null>)",
      "   Parent Session: " + std::to_string(rmHandle) + " (" + ptr(&rm) + ")",
      "   Exclusive lock count = 2",
      "   Shared lock count = 3",
      "   Attributes:",
      "",
      "      User data:      4886718345",
      "      Max Queue Length: 7 (RO)",
      "   Delivered Contexts (that have not been closed):",
      "      Number of Contexts = 2",
      "      #Context",
      "         Address:  " + ptr(first),
      "         Parent = " + ptr(&busy),
      "         Attributes:",
      "            VI_ATTR_EVENT_TYPE:     VI_EVENT_EXCEPTION",
      "            VI_ATTR_STATUS:         0xbfff0015",
      "            VI_ATTR_OPERNAME:       'viRead'",
      "      Address:  " + ptr(second),
      "      Parent = " + ptr(&busy),
  };
  EXPECT_EQ(sessionDump(busy), busyLines);
  // The dump walked the list without moving its cursor, which stays on second where Next left it.
  EXPECT_EQ(busy.contexts.Current(), second);
  EXPECT_EQ(busy.contexts.Count(), 2u);
}

// ---- Contexts a session handed out -------------------------------------------

TEST_F(SessionTest, DestroyingASessionDestroysItsOutstandingContexts) {
  // Each context is on the session's list and in the handle table. Deleting the session destroys
  // both contexts, so live drops from 2 to 0 and neither handle can be looked up any more.
  auto* session = new TestSession;
  ViSession handles[2] = {};
  for (int i = 0; i < 2; ++i) {
    auto* context = new CountingContext(i);
    context->parent = session;
    ASSERT_EQ(session->contexts.Insert(context), 0);
    ASSERT_EQ(context->addToViTable(&handles[i], "ctx", 0), VI_SUCCESS);
  }
  EXPECT_EQ(CountingContext::live, 2);
  delete session;
  EXPECT_EQ(CountingContext::live, 0);
  for (ViSession handle : handles) {
    Object* object = nullptr;
    EXPECT_EQ(getViTable()->lookup(handle, &object), VI_ERROR_INV_OBJECT);
  }
}

// Deleting a context removes it from its parent session's list; after the first deletion the list
// starts at second.
TEST_F(SessionTest, ClosingAContextTakesItOffItsSessionsList) {
  TestSession session;
  auto* first = new CountingContext(1);
  auto* second = new CountingContext(2);
  for (CountingContext* c : {first, second}) {
    c->parent = &session;
    session.contexts.Insert(c);
  }
  delete first;
  EXPECT_EQ(session.contexts.Count(), 1u);
  EXPECT_EQ(session.contexts.First(), second);
  delete second;
  EXPECT_EQ(session.contexts.Count(), 0u);
}

// ---- The exception event with nothing installed -------------------------------

TEST_F(SessionTest, ExceptionEventWithoutHandlers) {
  // With no handler installed, the exception event cannot be queued and cannot use handler
  // delivery. Context 5 and an unknown event type are refused, and discard finds nothing. Waiting
  // on the exception event alone is invalid, while waiting on all enabled events times out at 0
  // and sets the type to 0.
  TestSession session;
  ASSERT_EQ(session.initObject(), VI_SUCCESS);
  EXPECT_EQ(session.enableEvent(VI_EVENT_EXCEPTION, VI_QUEUE, VI_NULL), VI_ERROR_NSUP_MECH);
  EXPECT_EQ(session.enableEvent(VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_ERROR_HNDLR_NINSTALLED);
  EXPECT_EQ(session.enableEvent(VI_EVENT_EXCEPTION, VI_HNDLR, 5), VI_ERROR_INV_CONTEXT);
  EXPECT_EQ(session.enableEvent(0x3FFF200B, VI_QUEUE, VI_NULL), VI_ERROR_INV_EVENT);
  EXPECT_EQ(session.uninstallHandler(VI_EVENT_EXCEPTION, VI_ANY_HNDLR, nullptr),
            VI_ERROR_HNDLR_NINSTALLED);
  EXPECT_EQ(session.disableEvent(VI_EVENT_EXCEPTION, VI_HNDLR), VI_SUCCESS_EVENT_DIS);
  EXPECT_EQ(session.discardEvents(VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS_QUEUE_EMPTY);
  ViEventType type = 1;
  ViEvent context = 1;
  EXPECT_EQ(session.waitOnEvent(VI_EVENT_EXCEPTION, 0, &type, &context), VI_ERROR_INV_EVENT);
  EXPECT_EQ(session.waitOnEvent(VI_ALL_ENABLED_EVENTS, 0, &type, &context), VI_ERROR_TMO);
  EXPECT_EQ(type, 0u);
  // A failure raises the event even when nobody listens; its context goes away.
  EXPECT_EQ(session.checkExceptionEvent(VI_ERROR_TMO, "viRead"), VI_SUCCESS);
  EXPECT_EQ(session.checkExceptionEvent(VI_SUCCESS_MAX_CNT, "viRead"), VI_SUCCESS);
}

// ---- A driver's event type queued for waitOnEvent ----------------------------

constexpr ViEventType kDriverEvent = VI_EVENT_SERVICE_REQ;

// Supplies interrupt data only for the service-request event and leaves every other type to the
// base version, so only that event can be enabled for queueing.
class QueueingSession : public TestSession {
 public:
  ViStatus getIntrData(ViEventType eventType, TypeIntrData** data) override {
    if (eventType != kDriverEvent) return Session::getIntrData(eventType, data);
    *data = &serviceRequest;
    return VI_SUCCESS;
  }
  // One default-constructed record per session, handed out by address for each service-request
  // query.
  TypeIntrData serviceRequest;
};

// The length is set to 2 before enabling, because afterwards it is read-only. The first enable
// reports wasDisabled = 1; enabling again returns VI_SUCCESS_EVENT_EN with 0.
TEST_F(SessionTest, QueuedEventsAreTakenOldestFirstAndTheNewestIsLostWhenFull) {
  QueueingSession session;
  ASSERT_EQ(session.initObject(), VI_SUCCESS);
  ASSERT_EQ(session.setAttribute(VI_ATTR_MAX_QUEUE_LENGTH, 2), VI_SUCCESS);
  ViUInt16 wasDisabled = 0;
  EXPECT_EQ(session.mechEnableEvent(kDriverEvent, VI_QUEUE, VI_NULL, &wasDisabled), VI_SUCCESS);
  EXPECT_EQ(wasDisabled, 1);
  EXPECT_EQ(session.mechEnableEvent(kDriverEvent, VI_QUEUE, VI_NULL, &wasDisabled),
            VI_SUCCESS_EVENT_EN);
  EXPECT_EQ(wasDisabled, 0);
  EXPECT_EQ(session.setAttribute(VI_ATTR_MAX_QUEUE_LENGTH, 5), VI_ERROR_ATTR_READONLY);

  // Three deliveries into a queue of 2: the third context is destroyed, so live is 2, and "Full"
  // is logged once.
  for (int tag = 1; tag <= 3; ++tag)
    session.interruptOccurred(kDriverEvent, new CountingContext(tag));
  EXPECT_EQ(CountingContext::live, 2);
  EXPECT_EQ(cvtest::eventLogCount("Queue:q:  Full"), 1);

  struct Step {
    ViStatus status;
    int tag;
  };
  // The oldest event comes out first. Tag 1 returns VI_SUCCESS_QUEUE_NEMPTY because tag 2 is still
  // queued; tag 2 empties the queue. Each delivered context gets the session as its parent and
  // joins its list.
  for (const Step& step : std::vector<Step>{{VI_SUCCESS_QUEUE_NEMPTY, 1}, {VI_SUCCESS, 2}}) {
    ViEventType type = 0;
    ViEvent handle = 0;
    ASSERT_EQ(session.waitOnEvent(kDriverEvent, 0, &type, &handle), step.status);
    EXPECT_EQ(type, kDriverEvent);
    Object* object = getViTable()->lookupObject(handle);
    ASSERT_NE(object, nullptr);
    auto* context = static_cast<CountingContext*>(object);
    EXPECT_EQ(context->tag(), step.tag);
    EXPECT_EQ(context->parent, &session);
  }
  EXPECT_EQ(session.contexts.Count(), 2u);
  ViEventType type = 1;
  // With the queue empty and a timeout of 0, the wait fails with VI_ERROR_TMO and clears the type.
  EXPECT_EQ(session.waitOnEvent(kDriverEvent, 0, &type, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(type, 0u);

  // Without a place for the context the event is taken and its context destroyed.
  session.interruptOccurred(kDriverEvent, new CountingContext(4));
  // A null handle pointer still takes the event; its context is destroyed, so live stays at the
  // two contexts handed out.
  EXPECT_EQ(session.waitOnEvent(kDriverEvent, 0, &type, nullptr), VI_SUCCESS);
  EXPECT_EQ(CountingContext::live, 2);

  // Disabled: deliveries are dropped, what was queued stays.
  session.interruptOccurred(kDriverEvent, new CountingContext(5));
  ViUInt16 nowDisabled = 0;
  EXPECT_EQ(session.mechDisableEvent(kDriverEvent, VI_QUEUE, &nowDisabled), VI_SUCCESS);
  EXPECT_EQ(nowDisabled, 1);
  session.interruptOccurred(kDriverEvent, new CountingContext(6));
  // Tag 5 was queued before the disable and tag 6 was dropped after it, so live is 2 + 1 = 3.
  // Discarding then removes tag 5, and a second discard finds the queue empty.
  EXPECT_EQ(CountingContext::live, 3);
  EXPECT_EQ(session.mechDiscardEvents(kDriverEvent, VI_QUEUE), VI_SUCCESS);
  EXPECT_EQ(session.mechDiscardEvents(kDriverEvent, VI_QUEUE), VI_SUCCESS_QUEUE_EMPTY);
  EXPECT_EQ(CountingContext::live, 2);
}

// Invalid mechanisms are refused by each call before anything changes. 0 and 8 fail everywhere.
// The suspend-handler combination and VI_ALL_MECH can be disabled but not enabled. VI_HNDLR
// without a handler is not installed, and discard accepts only queue mechanisms.
TEST_F(SessionTest, MechanismArgumentChecks) {
  QueueingSession session;
  struct Case {
    ViUInt16 mechanism;
    ViStatus enable;
    ViStatus disable;
    ViStatus discard;
  };
  for (const Case& c : std::vector<Case>{
           {0, VI_ERROR_INV_MECH, VI_ERROR_INV_MECH, VI_ERROR_INV_MECH},
           {VI_HNDLR | VI_SUSPEND_HNDLR, VI_ERROR_INV_MECH, VI_SUCCESS_EVENT_DIS,
            VI_ERROR_INV_MECH},
           {8, VI_ERROR_INV_MECH, VI_ERROR_INV_MECH, VI_ERROR_INV_MECH},
           {VI_ALL_MECH, VI_ERROR_INV_MECH, VI_SUCCESS_EVENT_DIS, VI_SUCCESS_QUEUE_EMPTY},
           {VI_HNDLR, VI_ERROR_HNDLR_NINSTALLED, VI_SUCCESS_EVENT_DIS, VI_ERROR_INV_MECH}}) {
    ViUInt16 flag = 0;
    EXPECT_EQ(session.mechEnableEvent(kDriverEvent, c.mechanism, VI_NULL, &flag), c.enable)
        << c.mechanism;
    EXPECT_EQ(session.mechDisableEvent(kDriverEvent, c.mechanism, &flag), c.disable) << c.mechanism;
    EXPECT_EQ(session.mechDiscardEvents(kDriverEvent, c.mechanism), c.discard) << c.mechanism;
  }
  // None of these calls counts as enabling an event, so the flag that makes the queue length
  // read-only stays 0.
  EXPECT_EQ(session.eventsEverEnabled, 0u);
}

}  // namespace
