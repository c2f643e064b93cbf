// The call frame across the exports: handle lookup and type check, pointer
// checks at each performance level, the exception event, out counts, peek and
// poke, close, the process-wide attributes and viStatusDesc.
#include "api/Frame.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "api/ProcessAttributes.h"
#include "api/api_test_util.h"
#include "core/ViTable.h"
#include "os/StatusDesc.h"
#include "support/text_at_page_end.h"

namespace {

using apitest::BaseSession;
using apitest::GuardedPages;
using apitest::lastLogEndsWith;
using apitest::Raised;
using apitest::TestFind;

// Registered during static initialisation, so the environment is in place before any test in this
// binary runs; gtest takes ownership of the object and deletes it at exit.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// Arguments that pass every check.
ViByte gBuf[256];
// Each buffer is larger than any count the cases below pass (at most 8 elements or 16 bytes), so a
// pointer taken from these globals always passes its check and the call goes on to lookup or to
// the operation.
ViUInt16 gU16[64];
ViUInt32 gU32[64];
ViUInt64 gU64[64];
ViUInt8 gU8;
ViAddr gAddr;
// Sized to the find buffer length because the resource, lock key and status description exports
// write strings of up to that length into it.
ViChar gText[VI_FIND_BUFLEN];
// viPxiReserveTriggers takes three separate out pointers; these are given consecutive elements of
// this array.
ViInt16 gI16[8];
// Two elements, matching the count of 2 that the viCVMacro case passes.
ViCVMacroElem gMacro[2];

// A real function, so its address lies in executable memory and passes the handler check that
// AHandlerOutsideExecutableMemoryIsRefusedAtEveryLevel shows refusing a data address.
ViStatus testHandler(ViSession, ViEventType, ViEvent, ViAddr) { return VI_SUCCESS; }

// Peek and poke return nothing; the table reports this stand-in for them.
constexpr ViStatus kNoStatus = 0x7EADBEEF;

// One entry per export that takes a session handle, so each test can run the same check over all
// of them.
struct ExportCase {
  // Export name as it appears before the colon in log lines and as the function recorded in the
  // exception event.
  const char* name;
  // Calls the export with the given handle and arguments that pass every pointer check, so only
  // the handle decides how the call ends.
  std::function<ViStatus(ViSession)> call;
  // The base class's message when the export reaches an operation a driver
  // must supply; null when the base implements the operation.
  const char* nsupMessage;
  // False only for peek and poke, whose exports return void; the tests then skip the status
  // comparison and expect no exception event.
  bool returnsStatus = true;
};

// Built fresh on each call so every test gets its own lambdas; the handle is the only input that
// varies.
std::vector<ExportCase> sessionExports() {
  // Captured by copy into the lambdas; 4 bytes or elements fits every buffer it is paired with.
  ViUInt32 n = 4;
  return {
      {"viRead", [=](ViSession vi) { return viRead(vi, gBuf, n, gU32); }, "Session::read"},
      {"viBufRead", [=](ViSession vi) { return viBufRead(vi, gBuf, n, gU32); }, "Session::bufRead"},
      {"viWrite", [=](ViSession vi) { return viWrite(vi, gBuf, n, gU32); }, "Session::write"},
      {"viBufWrite", [=](ViSession vi) { return viBufWrite(vi, gBuf, n, gU32); },
       "Session::bufWrite"},
      {"viReadAsync", [=](ViSession vi) { return viReadAsync(vi, gBuf, n, gU32); },
       "Session::readAsync"},
      {"viWriteAsync", [=](ViSession vi) { return viWriteAsync(vi, gBuf, n, gU32); },
       "Session::writeAsync"},
      {"viReadToFile", [=](ViSession vi) { return viReadToFile(vi, "f", n, gU32); },
       "Session::readToFile"},
      {"viWriteFromFile", [=](ViSession vi) { return viWriteFromFile(vi, "f", n, gU32); },
       "Session::writeFromFile"},
      {"viReadSTB", [](ViSession vi) { return viReadSTB(vi, gU16); }, "Session::readSTB"},
      {"viClear", [](ViSession vi) { return viClear(vi); }, "Session::clear"},
      {"viAssertTrigger", [](ViSession vi) { return viAssertTrigger(vi, 0); },
       "Session::assertTrigger"},
      {"viTerminate", [](ViSession vi) { return viTerminate(vi, 0, 1); }, "Session::terminate"},
      {"viSetBuf", [](ViSession vi) { return viSetBuf(vi, 1, 8); }, "Session::setBuf"},
      {"viFlush", [](ViSession vi) { return viFlush(vi, 1); }, "Session::flush"},
      {"viPrintf", [](ViSession vi) { return viPrintf(vi, "%d", 1); }, "Session::vPrintf"},
      {"viScanf", [](ViSession vi) { return viScanf(vi, "%d", gU32); }, "Session::vScanf"},
      {"viQueryf", [](ViSession vi) { return viQueryf(vi, "a", "%d", gU32); }, "Session::vQueryf"},
      {"viSPrintf", [](ViSession vi) { return viSPrintf(vi, gBuf, "%d", 1); }, "Session::vSPrintf"},
      {"viSScanf", [](ViSession vi) { return viSScanf(vi, gBuf, "%d", gU32); }, "Session::vSScanf"},
      {"viVPrintf", [](ViSession vi) { return apitest::vPrintfThrough(vi, "%d", 1); },
       "Session::vPrintf"},
      {"viVScanf", [](ViSession vi) { return apitest::vScanfThrough(vi, "%d", gU32); },
       "Session::vScanf"},
      {"viVQueryf", [](ViSession vi) { return apitest::vQueryfThrough(vi, "a", "%d", gU32); },
       "Session::vQueryf"},
      {"viVSPrintf", [](ViSession vi) { return apitest::vSPrintfThrough(vi, gBuf, "%d", 1); },
       "Session::vSPrintf"},
      {"viVSScanf", [](ViSession vi) { return apitest::vSScanfThrough(vi, gBuf, "%d", gU32); },
       "Session::vSScanf"},
      {"viGpibCommand", [=](ViSession vi) { return viGpibCommand(vi, gBuf, n, gU32); },
       "Session::gpibCommand"},
      {"viGpibControlREN", [](ViSession vi) { return viGpibControlREN(vi, 1); },
       "Session::gpibControlREN"},
      {"viGpibControlATN", [](ViSession vi) { return viGpibControlATN(vi, 1); },
       "Session::gpibControlATN"},
      {"viGpibSendIFC", [](ViSession vi) { return viGpibSendIFC(vi); }, "Session::gpibSendIFC"},
      {"viGpibPassControl", [](ViSession vi) { return viGpibPassControl(vi, 1, 2); },
       "Session::gpibPassControl"},
      {"viVxiCommandQuery", [](ViSession vi) { return viVxiCommandQuery(vi, 1, 2, gU32); },
       "Session::vxiCommandQuery"},
      {"viAssertUtilSignal", [](ViSession vi) { return viAssertUtilSignal(vi, 1); },
       "Session::assertUtilSignal"},
      {"viAssertIntrSignal", [](ViSession vi) { return viAssertIntrSignal(vi, 1, 2); },
       "Session::assertIntrSignal"},
      {"viMapTrigger", [](ViSession vi) { return viMapTrigger(vi, 1, 2, 0); },
       "Session::mapTrigger"},
      {"viUnmapTrigger", [](ViSession vi) { return viUnmapTrigger(vi, 1, 2); },
       "Session::unmapTrigger"},
      {"viIn8", [](ViSession vi) { return viIn8(vi, 1, 0, &gU8); }, "Session::in"},
      {"viIn16", [](ViSession vi) { return viIn16(vi, 1, 0, gU16); }, "Session::in16"},
      {"viIn32", [](ViSession vi) { return viIn32(vi, 1, 0, gU32); }, "Session::in32"},
      {"viIn64", [](ViSession vi) { return viIn64(vi, 1, 0, gU64); }, "Session::in64"},
      {"viIn8Ex", [](ViSession vi) { return viIn8Ex(vi, 1, 0, &gU8); }, "Session::in"},
      {"viIn16Ex", [](ViSession vi) { return viIn16Ex(vi, 1, 0, gU16); }, "Session::in16"},
      {"viIn32Ex", [](ViSession vi) { return viIn32Ex(vi, 1, 0, gU32); }, "Session::in32"},
      {"viIn64Ex", [](ViSession vi) { return viIn64Ex(vi, 1, 0, gU64); }, "Session::in64"},
      {"viOut8", [](ViSession vi) { return viOut8(vi, 1, 0, 1); }, "Session::out8"},
      {"viOut16", [](ViSession vi) { return viOut16(vi, 1, 0, 1); }, "Session::out16"},
      {"viOut32", [](ViSession vi) { return viOut32(vi, 1, 0, 1); }, "Session::out32"},
      {"viOut64", [](ViSession vi) { return viOut64(vi, 1, 0, 1); }, "Session::out64"},
      {"viOut8Ex", [](ViSession vi) { return viOut8Ex(vi, 1, 0, 1); }, "Session::out8"},
      {"viOut16Ex", [](ViSession vi) { return viOut16Ex(vi, 1, 0, 1); }, "Session::out16"},
      {"viOut32Ex", [](ViSession vi) { return viOut32Ex(vi, 1, 0, 1); }, "Session::out32"},
      {"viOut64Ex", [](ViSession vi) { return viOut64Ex(vi, 1, 0, 1); }, "Session::out64"},
      {"viMoveIn8", [](ViSession vi) { return viMoveIn8(vi, 1, 0, 4, gBuf); }, "Session::moveIn8"},
      {"viMoveIn16", [](ViSession vi) { return viMoveIn16(vi, 1, 0, 4, gU16); },
       "Session::moveIn16"},
      {"viMoveIn32", [](ViSession vi) { return viMoveIn32(vi, 1, 0, 4, gU32); },
       "Session::moveIn32"},
      {"viMoveIn64", [](ViSession vi) { return viMoveIn64(vi, 1, 0, 4, gU64); },
       "Session::moveIn64"},
      {"viMoveIn8Ex", [](ViSession vi) { return viMoveIn8Ex(vi, 1, 0, 4, gBuf); },
       "Session::moveIn8Ex"},
      {"viMoveIn16Ex", [](ViSession vi) { return viMoveIn16Ex(vi, 1, 0, 4, gU16); },
       "Session::moveIn16Ex"},
      {"viMoveIn32Ex", [](ViSession vi) { return viMoveIn32Ex(vi, 1, 0, 4, gU32); },
       "Session::moveIn32Ex"},
      {"viMoveIn64Ex", [](ViSession vi) { return viMoveIn64Ex(vi, 1, 0, 4, gU64); },
       "Session::moveIn64Ex"},
      {"viMoveOut8", [](ViSession vi) { return viMoveOut8(vi, 1, 0, 4, gBuf); },
       "Session::moveOut8"},
      {"viMoveOut16", [](ViSession vi) { return viMoveOut16(vi, 1, 0, 4, gU16); },
       "Session::moveOut16"},
      {"viMoveOut32", [](ViSession vi) { return viMoveOut32(vi, 1, 0, 4, gU32); },
       "Session::moveOut32"},
      {"viMoveOut64", [](ViSession vi) { return viMoveOut64(vi, 1, 0, 4, gU64); },
       "Session::moveOut64"},
      {"viMoveOut8Ex", [](ViSession vi) { return viMoveOut8Ex(vi, 1, 0, 4, gBuf); },
       "Session::moveOut8Ex"},
      {"viMoveOut16Ex", [](ViSession vi) { return viMoveOut16Ex(vi, 1, 0, 4, gU16); },
       "Session::moveOut16Ex"},
      {"viMoveOut32Ex", [](ViSession vi) { return viMoveOut32Ex(vi, 1, 0, 4, gU32); },
       "Session::moveOut32Ex"},
      {"viMoveOut64Ex", [](ViSession vi) { return viMoveOut64Ex(vi, 1, 0, 4, gU64); },
       "Session::moveOut64Ex"},
      {"viMove", [](ViSession vi) { return viMove(vi, 1, 0, 1, 1, 8, 1, 4); }, "Session::move"},
      {"viMoveEx", [](ViSession vi) { return viMoveEx(vi, 1, 0, 1, 1, 8, 1, 4); },
       "Session::moveEx"},
      {"viMoveAsync", [](ViSession vi) { return viMoveAsync(vi, 1, 0, 1, 1, 8, 1, 4, gU32); },
       "Session::moveAsync"},
      {"viMoveAsyncEx", [](ViSession vi) { return viMoveAsyncEx(vi, 1, 0, 1, 1, 8, 1, 4, gU32); },
       "Session::moveAsyncEx"},
      {"viMapAddress", [](ViSession vi) { return viMapAddress(vi, 1, 0, 8, 0, nullptr, &gAddr); },
       "Session::mapAddress"},
      {"viMapAddressEx",
       [](ViSession vi) { return viMapAddressEx(vi, 1, 0, 8, 0, nullptr, &gAddr); },
       "Session::mapAddressEx"},
      {"viUnmapAddress", [](ViSession vi) { return viUnmapAddress(vi); }, "Session::unmapAddress"},
      {"viMemAlloc", [](ViSession vi) { return viMemAlloc(vi, 8, gU64); }, "Session::memAlloc"},
      {"viMemAllocEx", [](ViSession vi) { return viMemAllocEx(vi, 8, gU64); },
       "Session::memAllocEx"},
      {"viMemFree", [](ViSession vi) { return viMemFree(vi, 8); }, "Session::memFree"},
      {"viMemFreeEx", [](ViSession vi) { return viMemFreeEx(vi, 8); }, "Session::memFreeEx"},
      {"viUsbControlOut", [](ViSession vi) { return viUsbControlOut(vi, 1, 2, 3, 4, 4, gBuf); },
       "Session::viUsbControlOut"},
      {"viUsbControlIn", [](ViSession vi) { return viUsbControlIn(vi, 1, 2, 3, 4, 4, gBuf, gU16); },
       "Session::viUsbControlIn"},
      {"viPxiReserveTriggers",
       [](ViSession vi) { return viPxiReserveTriggers(vi, 1, gI16, gI16 + 1, gI16 + 2); },
       "Session::pxiReserveTriggers"},
      {"viCVMacro", [](ViSession vi) { return viCVMacro(vi, gMacro, 2); }, "Session::macro"},
      {"viParseRsrc", [](ViSession vi) { return viParseRsrc(vi, "GPIB::1", gU16, gU16 + 1); },
       "Session::parseRsrc"},
      {"viParseRsrcEx",
       [](ViSession vi) {
         // All three out strings share gText; the tests look only at the status and the log, never
         // at what is written there.
         return viParseRsrcEx(vi, "GPIB::1", gU16, gU16 + 1, gText, gText, gText);
       },
       "Session::viparseRsrcEx"},
      {"viFindRsrc", [](ViSession vi) { return viFindRsrc(vi, "?*", gU32, gU32 + 1, gText); },
       "Session::findRsrc"},
      {"viOpen", [](ViSession vi) { return viOpen(vi, "GPIB::1", 0, 0, gU32); }, "Session::open"},
      {"viInstallHandler",
       [](ViSession vi) { return viInstallHandler(vi, VI_EVENT_EXCEPTION, testHandler, nullptr); },
       nullptr},
      {"viUninstallHandler",
       [](ViSession vi) {
         // A null message here, as for the other event, lock and status entries, means the base
         // implements the operation, so the unsupported-operation test skips them.
         return viUninstallHandler(vi, VI_EVENT_EXCEPTION, testHandler, nullptr);
       },
       nullptr},
      {"viEnableEvent",
       [](ViSession vi) { return viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_QUEUE, VI_NULL); },
       nullptr},
      {"viDisableEvent",
       [](ViSession vi) { return viDisableEvent(vi, VI_EVENT_EXCEPTION, VI_QUEUE); }, nullptr},
      {"viDiscardEvents",
       [](ViSession vi) { return viDiscardEvents(vi, VI_EVENT_EXCEPTION, VI_QUEUE); }, nullptr},
      {"viWaitOnEvent",
       [](ViSession vi) { return viWaitOnEvent(vi, VI_EVENT_EXCEPTION, 0, gU32, gU32 + 1); },
       nullptr},
      {"viLock", [](ViSession vi) { return viLock(vi, 7, 0, nullptr, gText); }, nullptr},
      {"viUnlock", [](ViSession vi) { return viUnlock(vi); }, nullptr},
      {"viStatusDesc", [](ViSession vi) { return viStatusDesc(vi, VI_ERROR_TMO, gText); }, nullptr},
      {"viPeek8",
       [](ViSession vi) {
         // The null address is never dereferenced by the base peek8, which only logs its message;
         // the lambda returns kNoStatus because the export itself gives no status.
         viPeek8(vi, nullptr, &gU8);
         return kNoStatus;
       },
       "Session::peek8", false},
      {"viPeek16",
       [](ViSession vi) {
         viPeek16(vi, nullptr, gU16);
         return kNoStatus;
       },
       "Session::peek16", false},
      {"viPeek32",
       [](ViSession vi) {
         viPeek32(vi, nullptr, gU32);
         return kNoStatus;
       },
       "Session::peek32", false},
      {"viPeek64",
       [](ViSession vi) {
         viPeek64(vi, nullptr, gU64);
         return kNoStatus;
       },
       "Session::peek64", false},
      {"viPoke8",
       [](ViSession vi) {
         // As with peek, the base poke8 ignores the address and value and only logs, so a null
         // address is acceptable here.
         viPoke8(vi, nullptr, 1);
         return kNoStatus;
       },
       "Session::poke8", false},
      {"viPoke16",
       [](ViSession vi) {
         viPoke16(vi, nullptr, 1);
         return kNoStatus;
       },
       "Session::poke16", false},
      {"viPoke32",
       [](ViSession vi) {
         viPoke32(vi, nullptr, 1);
         return kNoStatus;
       },
       "Session::poke32", false},
      {"viPoke64",
       [](ViSession vi) {
         viPoke64(vi, nullptr, 1);
         return kNoStatus;
       },
       "Session::poke64", false},
  };
}

// Each test starts from an empty handle table at level 0 with one session of type 0 (vi_) and one
// find list of type 1 (findVi_).
class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clears the table so handles from earlier tests cannot name objects in this one.
    deleteViTable();
    // Level 0 turns every pointer check on; tests that need another level set it themselves.
    setPerformanceBoost(0);
    session_ = new BaseSession;
    // The fixture's handles are only usable if registration succeeded, so the test stops here
    // otherwise.
    ASSERT_EQ(session_->addToViTable(&vi_, "sessionName", 0), VI_SUCCESS);
    find_ = new TestFind;
    // The find list gets the second handle; tests use it wherever an export expects a session and
    // must reject another object type.
    ASSERT_EQ(find_->addToViTable(&findVi_, "findRsrc", 0), VI_SUCCESS);
  }
  // Deletes the fixture objects and resets the level, then clears the table, so no state carries
  // into the next test.
  void TearDown() override {
    delete session_;
    delete find_;
    setPerformanceBoost(0);
    deleteViTable();
  }

  BaseSession* session_ = nullptr;
  // May be set to null by a test that closes the find list itself, so the delete in TearDown does
  // nothing.
  TestFind* find_ = nullptr;
  ViSession vi_ = 0;
  ViSession findVi_ = 0;
};

// Each export is called with three kinds of dead handle: zero, one past the end of the table, and
// a slot whose object has already been destroyed.
TEST_F(FrameTest, HandlesThatNameNothingFailTheLookupWithoutAnExceptionEvent) {
  ViSession freed = 0;
  {
    // Registered and then destroyed at the end of this block, so its handle names no live object;
    // lookup reports it as not found rather than out of range.
    BaseSession gone;
    ASSERT_EQ(gone.addToViTable(&freed, "gone", 0), VI_SUCCESS);
  }
  // The table size is one past the largest valid index; for example, with three slots in use the
  // handle 3 is out of range.
  const ViSession beyond = static_cast<ViSession>(getViTable()->size);
  for (const ExportCase& c : sessionExports()) {
    for (ViSession handle : {ViSession{0}, beyond, freed}) {
      // viStatusDesc answers handle 0 itself.
      if (handle == 0 && std::string(c.name) == "viStatusDesc") continue;
      ViStatus status = c.call(handle);
      // Peek and poke return no status, so only their log line is checked.
      if (c.returnsStatus) {
        EXPECT_EQ(status, VI_ERROR_INV_OBJECT) << c.name << " " << handle;
      }
      // Out-of-range and empty-slot handles produce different lookup messages; the handle number
      // is included in both.
      EXPECT_TRUE(lastLogEndsWith(std::string("ViTable::lookup - session ") +
                                  std::to_string(handle) +
                                  (handle == freed ? " not found" : " is out of range)")))
          << c.name << " " << handle << ": " << coretest::lastEventLogLine();
    }
  }
  // With no object found, there is no object to raise the exception event on, so neither fixture
  // object records one.
  EXPECT_TRUE(session_->raised.empty());
  EXPECT_TRUE(find_->raised.empty());
}

// Passing a find list to a session export fails the type check after a successful lookup, and
// because an object now exists the event goes to it.
TEST_F(FrameTest, AFindListOnASessionExportGivesTheTypeMessage) {
  for (const ExportCase& c : sessionExports()) {
    // Cleared per case so the comparison below sees only this export's event.
    find_->raised.clear();
    ViStatus status = c.call(findVi_);
    // The message names the export and both types: 0 expected, 1 found.
    EXPECT_TRUE(lastLogEndsWith(std::string(c.name) + ": Expected session type=0, got 1"))
        << c.name << ": " << coretest::lastEventLogLine();
    if (c.returnsStatus) {
      EXPECT_EQ(status, VI_ERROR_INV_OBJECT) << c.name;
      // The event is raised on the find list itself, with the export name as the function, exactly
      // once.
      EXPECT_EQ(find_->raised, (std::vector<Raised>{{VI_ERROR_INV_OBJECT, c.name}})) << c.name;
    } else {
      // Peek and poke fail the same type check but raise nothing.
      EXPECT_TRUE(find_->raised.empty()) << c.name;
    }
  }
  EXPECT_TRUE(session_->raised.empty());
}

// Run at level 0 and level 2, showing that an operation the base does not supply fails the same
// way whether pointer checks are on or off.
TEST_F(FrameTest, UnsupportedOperationsRaiseTheExceptionEventUnderTheExportName) {
  for (ViUInt16 level : {0, 2}) {
    setPerformanceBoost(level);
    for (const ExportCase& c : sessionExports()) {
      // Exports that the base implements have no unsupported message and are skipped.
      if (!c.nsupMessage) continue;
      session_->raised.clear();
      ViStatus status = c.call(vi_);
      // The last log line is the base operation's own message, so the frame reached the operation
      // instead of failing earlier.
      EXPECT_TRUE(lastLogEndsWith(c.nsupMessage))
          << c.name << " at " << level << ": " << coretest::lastEventLogLine();
      if (c.returnsStatus) {
        EXPECT_EQ(status, VI_ERROR_NSUP_OPER) << c.name;
        // The event carries the export name, not the base method name, even though the failure
        // happens inside the operation.
        EXPECT_EQ(session_->raised, (std::vector<Raised>{{VI_ERROR_NSUP_OPER, c.name}})) << c.name;
      } else {
        // Peek and poke report nothing, not even through the exception event.
        EXPECT_TRUE(session_->raised.empty()) << c.name;
      }
      // The frame has closed its in-use bracket after the call, leaving the count where it
      // started.
      EXPECT_EQ(session_->inUseCount, 0) << c.name;
    }
  }
}

// One refused pointer per case; `safeUnchecked` when nothing writes through
// it once checks are off, so the same call can show the pointer passed on.
struct PointerCase {
  // Export name recorded in the exception event; several cases share a name when they test
  // different arguments.
  const char* name;
  // Receives the guarded pages so each case can place its bad pointer right before memory that
  // faults.
  std::function<ViStatus(ViSession, const GuardedPages&)> call;
  // The status the check returns; it differs by argument kind, not by export.
  ViStatus code;
  // Compared exactly against the end of the last log line, spacing and punctuation included.
  const char* message;  // with the function name filled in
  // False where something would write through the pointer even with checks off: a count or value
  // the frame or a base-implemented operation stores.
  bool safeUnchecked;
};

// `text` without a terminator, right before memory that faults.
const char* runsIntoNoAccess(const char* text) {
  // Static, so the faulting page outlives each call and the returned text stays valid while the
  // export reads it.
  static cvtest::TextAtPageEnd page;
  return page.unterminated(text);
}

std::vector<PointerCase> pointerCases() {
  using G = const GuardedPages&;
  // Buffers and out pointers are refused with the buffer status; format strings and argument lists
  // with the format status. The exceptions are written out in place: viVSPrintf, expressions,
  // resource names and lock keys.
  const ViStatus U = VI_ERROR_USER_BUF;
  const ViStatus F = VI_ERROR_INV_FMT;
  // Lengths are one unit short of what the check needs. For example, viRead with 16 writable bytes
  // and a length of 17 is refused, because byte 17 lies in the faulting page.
  return {
      {"viRead", [](ViSession vi, G g) { return viRead(vi, gBuf, 4, g.readOnly<ViUInt32>()); }, U,
       "viRead: return count is not writable", false},
      {"viRead", [](ViSession vi, G g) { return viRead(vi, g.writableTail<ViByte>(16), 17, gU32); },
       U, "viRead:  read buffer not writable", true},
      {"viRead", [](ViSession vi, G g) { return viRead(vi, g.readOnly<ViByte>(), 1, nullptr); }, U,
       "viRead:  read buffer not writable", true},
      {"viBufRead",
       [](ViSession vi, G g) { return viBufRead(vi, g.writableTail<ViByte>(16), 17, nullptr); }, U,
       "viBufRead:  read buffer not writable", true},
      {"viWrite",
       [](ViSession vi, G g) { return viWrite(vi, g.readableTail<ViByte>(16), 17, gU32); }, U,
       "viWrite:  write buffer not readable", true},
      {"viBufWrite",
       [](ViSession vi, G g) { return viBufWrite(vi, gBuf, 4, g.readOnly<ViUInt32>()); }, U,
       "viBufWrite: return count is not writable", false},
      {"viGpibCommand",
       [](ViSession vi, G g) { return viGpibCommand(vi, g.noAccess<ViByte>(), 1, gU32); }, U,
       "viGpibCommand:  cmd buffer not readable", true},
      {"viReadAsync",
       [](ViSession vi, G g) { return viReadAsync(vi, gBuf, 4, g.writableTail<ViUInt32>(3)); }, U,
       "viReadAsync:  jobId parameter not writeable", true},
      {"viWriteAsync",
       [](ViSession vi, G g) { return viWriteAsync(vi, gBuf, 4, g.readOnly<ViUInt32>()); }, U,
       "viWriteAsync:  jobId parameter not writable", true},
      {"viReadSTB", [](ViSession vi, G g) { return viReadSTB(vi, g.writableTail<ViUInt16>(1)); }, U,
       "viReadSTB: status is not writable", true},
      {"viPrintf", [](ViSession vi, G) { return viPrintf(vi, nullptr); }, F,
       "viPrintf:  writeFmt string not readable", true},
      {"viScanf", [](ViSession vi, G g) { return viScanf(vi, g.noAccess<ViChar>()); }, F,
       "viScanf:  readFmt string not readable", true},
      {"viQueryf", [](ViSession vi, G) { return viQueryf(vi, "ok", nullptr); }, F,
       "viQueryf:  readFmt string not readable", true},
      {"viSPrintf", [](ViSession vi, G) { return viSPrintf(vi, gBuf, nullptr); }, F,
       "viSPrintf:  writeFmt string not readable", true},
      {"viSScanf", [](ViSession vi, G) { return viSScanf(vi, gBuf, nullptr); }, F,
       "viSScanf:  readFmt string not readable", true},
      {"viVPrintf",
       [](ViSession vi, G g) { return viVPrintf(vi, "x", apitest::unreadableList(g)); }, F,
       "viVPrintf:  ViVAList not readable", true},
      {"viVQueryf",
       [](ViSession vi, G g) { return viVQueryf(vi, "x", "y", apitest::unreadableList(g)); }, F,
       "viVQueryf:  ViVAList not readable", true},
      {"viVSPrintf",
       [](ViSession vi, G g) { return viVSPrintf(vi, gBuf, "x", apitest::unreadableList(g)); },
       VI_ERROR_INV_PARAMETER, "viVSPrintf:  ViVAList not readable", true},
      {"viVSScanf",
       [](ViSession vi, G g) { return viVSScanf(vi, gBuf, "x", apitest::unreadableList(g)); }, F,
       "viVSScanf:  ViVAList not readable", true},
      // Values are checked for 8 bytes whatever their width.
      {"viIn8", [](ViSession vi, G g) { return viIn8(vi, 1, 0, g.writableTail<ViUInt8>(7)); }, U,
       "viIn8: value is not writable", true},
      {"viIn16Ex",
       [](ViSession vi, G g) { return viIn16Ex(vi, 1, 0, g.writableTail<ViUInt16>(7)); }, U,
       "viIn16Ex: value is not writable", true},
      {"viMoveIn8",
       [](ViSession vi, G g) { return viMoveIn8(vi, 1, 0, 4, g.writableTail<ViUInt8>(3)); }, U,
       "viMoveIn8: buf is not writable", true},
      {"viMoveIn16Ex",
       [](ViSession vi, G g) { return viMoveIn16Ex(vi, 1, 0, 4, g.writableTail<ViUInt16>(7)); }, U,
       "viMoveIn16Ex: buf is not writable", true},
      {"viMoveIn32",
       [](ViSession vi, G g) { return viMoveIn32(vi, 1, 0, 4, g.writableTail<ViUInt32>(15)); }, U,
       "viMoveIn32 buf is not writable", true},
      // Length 4 of 64-bit elements is 32 bytes.
      {"viMoveIn64",
       [](ViSession vi, G g) { return viMoveIn64(vi, 1, 0, 4, g.writableTail<ViUInt64>(24)); }, U,
       "viMoveIn64 buf is not writable", true},
      {"viMoveOut8",
       [](ViSession vi, G g) { return viMoveOut8(vi, 1, 0, 4, g.readableTail<ViUInt8>(3)); }, U,
       "viMoveOut8, buf is not readable", true},
      {"viMoveOut64",
       [](ViSession vi, G g) { return viMoveOut64(vi, 1, 0, 4, g.readableTail<ViUInt64>(31)); }, U,
       "viMoveOut64: buf is not readable", true},
      {"viMoveOut32Ex",
       [](ViSession vi, G g) { return viMoveOut32Ex(vi, 1, 0, 4, g.readableTail<ViUInt32>(15)); },
       U, "viMoveOut32Ex: buf is not readable", true},
      {"viMapAddressEx",
       [](ViSession vi, G g) {
         // A read-only out pointer for the mapped address; the base mapAddressEx never writes it,
         // so the case is safe with checks off.
         return viMapAddressEx(vi, 1, 0, 8, 0, nullptr, g.readOnly<ViAddr>());
       },
       U, "viMapAddressEx: value is not writable", true},
      {"viUsbControlOut",
       [](ViSession vi, G g) {
         // Three readable bytes followed by the faulting page, with a length of 4, so the last
         // byte cannot be read.
         return viUsbControlOut(vi, 1, 2, 3, 4, 4, g.readableTail<ViByte>(3));
       },
       U, "viUsbControlOut:  write buffer not readable", true},
      {"viUsbControlIn",
       [](ViSession vi, G g) {
         // Seven writable bytes are refused for a ViUInt16 count, so this check covers more than
         // the two bytes the type needs.
         return viUsbControlIn(vi, 1, 2, 3, 4, 4, gBuf, g.writableTail<ViUInt16>(7));
       },
       U, "viUsbControlIn: retCount not writable", true},
      {"viUsbControlIn",
       [](ViSession vi, G g) {
         // Three writable bytes for a length of 4; the count pointer is null, so only the buffer
         // is checked.
         return viUsbControlIn(vi, 1, 2, 3, 4, 4, g.writableTail<ViByte>(3), nullptr);
       },
       U, "viUsbControlIn:  buffer not writable", true},
      {"viPxiReserveTriggers",
       [](ViSession vi, G g) {
         // Only the third out pointer is bad, so the earlier two must pass before this one is
         // refused.
         return viPxiReserveTriggers(vi, 1, gI16, gI16, g.readOnly<ViInt16>());
       },
       U, "viPxiReserveTriggers: retCount not writable", true},
      {"viWaitOnEvent",
       [](ViSession vi, G g) {
         // The base implements waitOnEvent, so with checks off it would store the event type into
         // the read-only page; the case is therefore excluded at level 2.
         return viWaitOnEvent(vi, VI_EVENT_EXCEPTION, 0, g.readOnly<ViEventType>(), nullptr);
       },
       U, "viWaitOnEvent: outEventType is not writable", false},
      {"viWaitOnEvent",
       [](ViSession vi, G g) {
         // Same as the previous case, but for the event out pointer, with the type pointer null.
         return viWaitOnEvent(vi, VI_EVENT_EXCEPTION, 0, nullptr, g.readOnly<ViEvent>());
       },
       U, "viWaitOnEvent: outContext is not writable", false},
      {"viFindRsrc", [](ViSession vi, G) { return viFindRsrc(vi, nullptr, gU32, gU32, gText); },
       VI_ERROR_INV_EXPR, "viFindRsrc: expr is not readable", true},
      {"viFindRsrc", [](ViSession vi, G) { return viFindRsrc(vi, "?*", nullptr, gU32, gText); }, U,
       "viFindRsrc: vi is not writable", true},
      {"viFindRsrc", [](ViSession vi, G) { return viFindRsrc(vi, "?*", gU32, nullptr, gText); }, U,
       "viFindRsrc: retCnt is not writable", true},
      {"viFindRsrc", [](ViSession vi, G) { return viFindRsrc(vi, "?*", gU32, gU32, nullptr); }, U,
       "viFindRsrc:, desc is not writable", true},
      {"viOpen", [](ViSession vi, G) { return viOpen(vi, nullptr, 0, 0, gU32); },
       VI_ERROR_INV_RSRC_NAME, "viOpen: name is not readable", true},
      // Caller strings are probed up to their terminator.
      {"viOpen",
       [](ViSession vi, G) { return viOpen(vi, runsIntoNoAccess("GPIB0::7::INSTR"), 0, 0, gU32); },
       VI_ERROR_INV_RSRC_NAME, "viOpen: name is not readable", true},
      {"viParseRsrc",
       [](ViSession vi, G) {
         // The name has no terminator before the faulting page, so a probe that follows the string
         // up to its terminator hits the fault and refuses the name.
         return viParseRsrc(vi, runsIntoNoAccess("GPIB0::7::INSTR"), gU16, gU16 + 1);
       },
       VI_ERROR_INV_RSRC_NAME, "viParseRsrc: name is not readable", true},
      {"viParseRsrcEx",
       [](ViSession vi, G) {
         // Refused on the name before any of the three out strings is looked at.
         return viParseRsrcEx(vi, runsIntoNoAccess("GPIB0::7::INSTR"), gU16, gU16 + 1, gText, gText,
                              gText);
       },
       VI_ERROR_INV_RSRC_NAME, "viParseRsrcEx: name is not readable", true},
      {"viLock",
       [](ViSession vi, G) {
         // The key runs into the faulting page; the base implements lock, so with checks off it
         // would read past the end, and the case is excluded at level 2.
         return viLock(vi, VI_SHARED_LOCK, 0, runsIntoNoAccess("key"), gText);
       },
       VI_ERROR_INV_ACCESS_KEY, "viLock: requestedKey is not readable", false},
      {"viOpen", [](ViSession vi, G g) { return viOpen(vi, "x", 0, 0, g.readOnly<ViSession>()); },
       U, "viOpen: vi is not writable", false},
      {"viStatusDesc", [](ViSession vi, G) { return viStatusDesc(vi, VI_ERROR_TMO, nullptr); }, U,
       "viStatusDesc: desc is not writable", false},
  };
}

// At levels 0 and 1 every bad pointer is caught by the frame, before the operation runs.
TEST_F(FrameTest, RefusedPointersFailAtLevelsZeroAndOneWithoutCallingTheOperation) {
  GuardedPages pages;
  // The cases depend on faulting pages, so nothing runs if they could not be set up.
  ASSERT_TRUE(pages.ok());
  for (ViUInt16 level : {0, 1}) {
    setPerformanceBoost(level);
    for (const PointerCase& c : pointerCases()) {
      session_->raised.clear();
      // Each case returns its own refusal code, not the operation's.
      EXPECT_EQ(c.call(vi_, pages), c.code) << c.message << " at " << level;
      // The check's message is the last: the operation, which would log its
      // own, never ran.
      EXPECT_TRUE(lastLogEndsWith(c.message)) << c.message << ": " << coretest::lastEventLogLine();
      // The refusal is raised on the session under the export name, once per call.
      EXPECT_EQ(session_->raised, (std::vector<Raised>{{c.code, c.name}})) << c.message;
      // The check happens before the in-use bracket opens, or closes it again, so the count stays
      // at zero.
      EXPECT_EQ(session_->inUseCount, 0);
    }
  }
}

// At level 2 the checks are off, so a bad pointer reaches the operation unchanged.
TEST_F(FrameTest, AtLevelTwoRefusedPointersArePassedOnToTheOperation) {
  GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  setPerformanceBoost(2);
  for (const PointerCase& c : pointerCases()) {
    // Cases where the base operation would touch the pointer would fault, so they are left out.
    if (!c.safeUnchecked) continue;
    session_->raised.clear();
    // Every operation here is the base's, which touches no pointer.
    EXPECT_EQ(c.call(vi_, pages), VI_ERROR_NSUP_OPER) << c.message;
    // The check's message is absent, which shows the check did not run.
    EXPECT_FALSE(lastLogEndsWith(c.message)) << c.message;
    // The only event is the operation's own unsupported status.
    EXPECT_EQ(session_->raised, (std::vector<Raised>{{VI_ERROR_NSUP_OPER, c.name}})) << c.message;
  }
}

// Each pointer here has exactly the room its check needs. For example, viMoveIn64 with 3 elements
// needs 24 bytes, and viIn8 needs the full 8.
TEST_F(FrameTest, PointersExactlyLargeEnoughPassTheirChecks) {
  GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  // Strings are probed no further than their longest legal length.
  cvtest::TextAtPageEnd text;
  // Like the guarded pages, the text page must be set up before the string cases can run.
  ASSERT_TRUE(text.ok());
  // Since every operation here is the base's, reaching it shows up as the unsupported status plus
  // its log line.
  struct Case {
    const char* nsupMessage;
    std::function<ViStatus()> call;
  };
  const std::vector<Case> cases = {
      {"Session::read", [&] { return viRead(vi_, pages.writableTail<ViByte>(16), 16, nullptr); }},
      {"Session::write", [&] { return viWrite(vi_, pages.readableTail<ViByte>(16), 16, nullptr); }},
      {"Session::in", [&] { return viIn8(vi_, 1, 0, pages.writableTail<ViUInt8>(8)); }},
      {"Session::readSTB", [&] { return viReadSTB(vi_, pages.writableTail<ViUInt16>(2)); }},
      {"Session::readAsync",
       [&] { return viReadAsync(vi_, gBuf, 1, pages.writableTail<ViUInt32>(4)); }},
      {"Session::moveIn64",
       [&] { return viMoveIn64(vi_, 1, 0, 3, pages.writableTail<ViUInt64>(24)); }},
      {"Session::moveOut16Ex",
       [&] { return viMoveOut16Ex(vi_, 1, 0, 4, pages.readableTail<ViUInt16>(8)); }},
      {"Session::vPrintf", [&] { return viPrintf(vi_, pages.readableTail<ViChar>(1)); }},
      {"Session::open", [&] { return viOpen(vi_, text.tail(1024), 0, 0, gU32); }},
      {"Session::open",
       [&] { return viOpen(vi_, text.terminated("GPIB0::7::INSTR"), 0, 0, gU32); }},
      {"Session::parseRsrc", [&] { return viParseRsrc(vi_, text.tail(1024), gU16, gU16 + 1); }},
  };
  // Passing the check means the base operation ran, so both its status and its message appear.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), VI_ERROR_NSUP_OPER) << c.nsupMessage;
    EXPECT_TRUE(lastLogEndsWith(c.nsupMessage))
        << c.nsupMessage << ": " << coretest::lastEventLogLine();
  }
}

// The handler check runs at every level, including levels above 2, unlike the buffer checks.
TEST_F(FrameTest, AHandlerOutsideExecutableMemoryIsRefusedAtEveryLevel) {
  // Static data, so the address lies in a data section and not in executable code.
  static ViUInt64 data[4] = {};
  for (ViUInt16 level : {0, 1, 2, 9}) {
    setPerformanceBoost(level);
    session_->raised.clear();
    // A data address cast to a handler type; it is never called, only checked.
    auto handler = reinterpret_cast<ViHndlr>(reinterpret_cast<void*>(data));
    EXPECT_EQ(viInstallHandler(vi_, VI_EVENT_EXCEPTION, handler, nullptr), VI_ERROR_INV_HNDLR_REF)
        << level;
    EXPECT_TRUE(
        lastLogEndsWith("viInstallHandler:  handler pointer doesn't point to executable memory"));
    // The refusal raises the exception event on the session under the export name, as the pointer
    // checks do.
    EXPECT_EQ(session_->raised,
              (std::vector<Raised>{{VI_ERROR_INV_HNDLR_REF, "viInstallHandler"}}));
  }
}

// ---- Out counts ----------------------------------------------------------------

// A driver whose transfers answer at once with a count of 5.
class CountingSession : public BaseSession {
 public:
  // Each transfer override stores 5 and returns whatever status the test has placed in result.
  ViStatus read(ViPBuf, ViUInt32, ViPUInt32 retCount) override { return answer(retCount); }
  ViStatus write(ViConstBuf, ViUInt32, ViPUInt32 retCount) override { return answer(retCount); }
  ViStatus bufRead(ViPBuf, ViUInt32, ViPUInt32 retCount) override { return answer(retCount); }
  ViStatus bufWrite(ViConstBuf, ViUInt32, ViPUInt32 retCount) override { return answer(retCount); }
  ViStatus gpibCommand(ViConstBuf, ViUInt32, ViPUInt32 retCount) override {
    return answer(retCount);
  }
  // Set before each call to choose between success, a success warning, or an error.
  ViStatus result = VI_SUCCESS;

 private:
  // Writes through retCount without a null test, so the frame must always pass a usable pointer,
  // which the null-count call in CountsAreCopiedOutAfterSuccessAndFailureAlike relies on.
  ViStatus answer(ViPUInt32 retCount) {
    *retCount = 5;
    return result;
  }
};

using CountedExport = ViStatus (*)(ViSession, ViPBuf, ViUInt32, ViPUInt32);
// Write-side exports take a const buffer; these wrappers give them the same signature as viRead so
// all five fit one function pointer type.
ViStatus writeCounted(ViSession vi, ViPBuf b, ViUInt32 n, ViPUInt32 r) {
  return viWrite(vi, b, n, r);
}
ViStatus bufWriteCounted(ViSession vi, ViPBuf b, ViUInt32 n, ViPUInt32 r) {
  return viBufWrite(vi, b, n, r);
}
ViStatus gpibCommandCounted(ViSession vi, ViPBuf b, ViUInt32 n, ViPUInt32 r) {
  return viGpibCommand(vi, b, n, r);
}

// The five exports that report a transfer count, each paired with the name used in failure
// messages.
const std::vector<std::pair<const char*, CountedExport>> kCounted = {
    {"viRead", viRead},
    {"viBufRead", viBufRead},
    {"viWrite", writeCounted},
    {"viBufWrite", bufWriteCounted},
    {"viGpibCommand", gpibCommandCounted},
};

// A separate session type registered next to the fixture's, so its overrides answer instead of the
// base.
TEST_F(FrameTest, CountsAreCopiedOutAfterSuccessAndFailureAlike) {
  CountingSession counting;
  ViSession vi = 0;
  ASSERT_EQ(counting.addToViTable(&vi, "counting", 0), VI_SUCCESS);
  for (const auto& [name, call] : kCounted) {
    // A plain success, a success warning and an error; the count must be copied out in all three
    // cases.
    for (ViStatus result : {VI_SUCCESS, VI_SUCCESS_TERM_CHAR, VI_ERROR_TMO}) {
      counting.result = result;
      // Neither 0 nor 5, so the check after the call shows that the export stored the count.
      ViUInt32 count = 0xDEADBEEF;
      EXPECT_EQ(call(vi, gBuf, 8, &count), result) << name;
      EXPECT_EQ(count, 5u) << name << " " << result;
    }
    // Without a count pointer the operation still gets somewhere to write.
    EXPECT_EQ(call(vi, gBuf, 8, nullptr), VI_ERROR_TMO) << name;
  }
}

// The base operations never write a count, so a count of 0 shows the frame sets it before or
// around the call.
TEST_F(FrameTest, AnOperationThatWritesNoCountReportsZero) {
  for (const auto& [name, call] : kCounted) {
    ViUInt32 count = 0xDEADBEEF;
    EXPECT_EQ(call(vi_, gBuf, 8, &count), VI_ERROR_NSUP_OPER) << name;
    EXPECT_EQ(count, 0u) << name;
    // A refused buffer also stores the zero count.
    count = 0xDEADBEEF;
    // A null buffer at level 0 is refused by the check, and the count is still set to zero.
    EXPECT_EQ(call(vi_, nullptr, 8, &count), VI_ERROR_USER_BUF) << name;
    EXPECT_EQ(count, 0u) << name;
  }
}

// When lookup fails, the zero count is stored only where the pointer can be written.
TEST_F(FrameTest, AFailedLookupNeverWritesThroughAnUncheckedCount) {
  GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  for (const auto& [name, call] : kCounted) {
    // The read-only page would fault if the zero count went there.
    EXPECT_EQ(call(0, gBuf, 8, pages.readOnly<ViUInt32>()), VI_ERROR_INV_OBJECT) << name;
    ViUInt32 count = 0xDEADBEEF;
    // A writable count still gets the zero even though the handle names nothing.
    EXPECT_EQ(call(0, gBuf, 8, &count), VI_ERROR_INV_OBJECT) << name;
    EXPECT_EQ(count, 0u) << name;
  }
}

// ---- Operations that throw -------------------------------------------------------------

class ThrowingSession : public BaseSession {
 public:
  // The frame maps a bad_alloc to the allocation status and its out-of-memory message.
  ViStatus read(ViPBuf, ViUInt32, ViPUInt32) override { throw std::bad_alloc(); }
  // A non-standard exception type maps to the system error status with a generic message.
  ViStatus write(ViConstBuf, ViUInt32, ViPUInt32) override { throw 42; }
};

// Each exception is caught inside the frame, so the test itself sees only a status.
TEST_F(FrameTest, AnExceptionBecomesAStatusAndClosesTheInUseBracket) {
  ThrowingSession throwing;
  ViSession vi = 0;
  ASSERT_EQ(throwing.addToViTable(&vi, "throwing", 0), VI_SUCCESS);
  ViUInt32 count = 0;
  EXPECT_EQ(viRead(vi, gBuf, 1, &count), VI_ERROR_ALLOC);
  EXPECT_TRUE(lastLogEndsWith("viRead: out of memory"));
  // The in-use count returns to zero even though the operation never returned normally.
  EXPECT_EQ(throwing.inUseCount, 0);
  EXPECT_EQ(viWrite(vi, gBuf, 1, &count), VI_ERROR_SYSTEM_ERROR);
  EXPECT_TRUE(lastLogEndsWith("viWrite: unexpected failure"));
  EXPECT_EQ(throwing.inUseCount, 0);
}

// ---- Formatted I/O --------------------------------------------------------------------

// Reads an int and a string from whatever list it is handed.
class FormattingSession : public BaseSession {
 public:
  // Every formatted-I/O override passes its strings and list to take, which records what arrived.
  ViStatus vPrintf(ViConstString fmt, ViVAList params) override {
    return take("printf", fmt, nullptr, params);
  }
  ViStatus vScanf(ViConstString fmt, ViVAList params) override {
    return take("scanf", nullptr, fmt, params);
  }
  ViStatus vQueryf(ViConstString w, ViConstString r, ViVAList params) override {
    return take("queryf", w, r, params);
  }
  ViStatus vSPrintf(ViPBuf buf, ViConstString fmt, ViVAList params) override {
    // Records the buffer pointer so the test can check that the caller's buffer reached the
    // driver.
    lastBuf = buf;
    return take("sprintf", fmt, nullptr, params);
  }
  ViStatus vSScanf(ViConstBuf buf, ViConstString fmt, ViVAList params) override {
    lastBuf = buf;
    return take("sscanf", nullptr, fmt, params);
  }

  // One line per call: the operation, the write and read formats ("-" when absent), then the int
  // and string taken from the list.
  std::string seen;
  const void* lastBuf = nullptr;

 private:
  // Reads an int and then a string from the list whatever the format says; this is why the test
  // passes plain values, not pointers, to the scanf exports too.
  ViStatus take(const char* op, ViConstString w, ViConstString r, ViVAList params) {
    int number = va_arg(params, int);
    const char* text = va_arg(params, const char*);
    seen = std::string(op) + " " + (w ? w : "-") + " " + (r ? r : "-") + " " +
           std::to_string(number) + " " + text;
    return VI_SUCCESS;
  }
};

// These helpers build a real va_list so that viVPrintf and its relatives receive the caller's own
// list rather than one built by the export.
ViStatus vprintfList(ViSession vi, const char* fmt, ...) {
  va_list list;
  // Starts after the last named parameter, so the list begins with the first variadic argument.
  va_start(list, fmt);
  ViStatus status = viVPrintf(vi, fmt, list);
  va_end(list);
  return status;
}
// Starts the list after the read format, the last named parameter.
ViStatus vqueryfList(ViSession vi, const char* w, const char* r, ...) {
  va_list list;
  va_start(list, r);
  ViStatus status = viVQueryf(vi, w, r, list);
  va_end(list);
  return status;
}
// Same pattern for viVSScanf, whose buffer comes before the format.
ViStatus vsscanfList(ViSession vi, ViConstBuf buf, const char* r, ...) {
  va_list list;
  va_start(list, r);
  ViStatus status = viVSScanf(vi, buf, r, list);
  va_end(list);
  return status;
}

// Variadic and va_list exports alike must hand the driver a list whose values come out in the
// order the caller passed them.
TEST_F(FrameTest, ArgumentListsReachTheDriverUnchanged) {
  FormattingSession formatting;
  ViSession vi = 0;
  ASSERT_EQ(formatting.addToViTable(&vi, "formatting", 0), VI_SUCCESS);
  struct Case {
    std::function<ViStatus()> call;
    const char* seen;
  };
  const std::vector<Case> cases = {
      {[&] { return viPrintf(vi, "%d %s", 42, "volts"); }, "printf %d %s - 42 volts"},
      {[&] { return viScanf(vi, "%d %s", 7, "amps"); }, "scanf - %d %s 7 amps"},
      {[&] { return viQueryf(vi, "MEAS?", "%d%s", -3, "ohms"); }, "queryf MEAS? %d%s -3 ohms"},
      {[&] { return viSPrintf(vi, gBuf, "%d %s", 8, "hz"); }, "sprintf %d %s - 8 hz"},
      {[&] { return viSScanf(vi, gBuf, "%d %s", 9, "s"); }, "sscanf - %d %s 9 s"},
      {[&] { return vprintfList(vi, "v", 10, "a"); }, "printf v - 10 a"},
      {[&] { return vqueryfList(vi, "w", "r", 11, "b"); }, "queryf w r 11 b"},
      {[&] { return vsscanfList(vi, gBuf, "r", 12, "c"); }, "sscanf - r 12 c"},
  };
  // Cleared per case, so a call that never reached the driver cannot pass on the text left by an
  // earlier one.
  for (const Case& c : cases) {
    formatting.seen.clear();
    EXPECT_EQ(c.call(), VI_SUCCESS) << c.seen;
    EXPECT_EQ(formatting.seen, c.seen);
  }
  // The last case is sscanf; its buffer must be the caller's gBuf, passed on as the same pointer.
  EXPECT_EQ(formatting.lastBuf, gBuf);
}

// ---- Close -----------------------------------------------------------------------------

TEST_F(FrameTest, CloseOfNothingWarnsAndCloseOfAClosedHandleFails) {
  // VI_NULL names no object and gets a warning, not an error.
  EXPECT_EQ(viClose(VI_NULL), VI_WARN_NULL_OBJECT);
  bool destroyed = false;
  auto* other = new BaseSession;
  // Set by the object when it is destroyed, so the test can observe the deletion done by close.
  other->destroyed = &destroyed;
  ViSession vi = 0;
  ASSERT_EQ(other->addToViTable(&vi, "other", 0), VI_SUCCESS);
  // Close destroys the object and frees its handle.
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_TRUE(destroyed);
  // The freed handle now fails lookup like any other dead handle.
  EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
  EXPECT_TRUE(lastLogEndsWith("ViTable::lookup - session " + std::to_string(vi) + " not found"));
  // Closing raises no exception event, whatever happens.
  EXPECT_TRUE(session_->raised.empty());
}

// Close accepts a find list even though other session exports reject type 1.
TEST_F(FrameTest, CloseTakesAnyObjectType) {
  bool destroyed = false;
  find_->destroyed = &destroyed;
  EXPECT_EQ(viClose(findVi_), VI_SUCCESS);
  EXPECT_TRUE(destroyed);
  // Already deleted by close; the null makes the fixture's delete do nothing.
  find_ = nullptr;
  // The handle is gone, so even an attribute every object answers fails lookup.
  EXPECT_EQ(viGetAttribute(findVi_, VI_ATTR_RSRC_SPEC_VERSION, gU32), VI_ERROR_INV_OBJECT);
}

// Levels 1 and 2 both destroy the object at close even while its in-use count is nonzero.
TEST_F(FrameTest, AtLevelOneAndAboveCloseDestroysAtOnceWithCallsInProgress) {
  for (ViUInt16 level : {1, 2}) {
    setPerformanceBoost(level);
    bool destroyed = false;
    auto* busy = new BaseSession;
    busy->destroyed = &destroyed;
    ViSession vi = 0;
    ASSERT_EQ(busy->addToViTable(&vi, "busy", 0), VI_SUCCESS);
    busy->inUseCount = 1;  // as if a call had entered before the level changed
    // Returns success without waiting for the in-use count to drop.
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_TRUE(destroyed) << level;
  }
}

TEST_F(FrameTest, ASecondCloserLeavesTheSessionToTheFirst) {
  // A nonzero closing flag makes a second viClose return at once.
  session_->closing = 1;  // another thread waits in enterClose
  // The second closer gets a nested-exclusive success and leaves the object to the first.
  EXPECT_EQ(viClose(vi_), VI_SUCCESS_NESTED_EXCLUSIVE);
  session_->closing = 0;
  Object* still = nullptr;
  // The object is still registered under the same handle after the second close.
  EXPECT_EQ(getViTable()->lookup(vi_, &still), VI_SUCCESS);
  EXPECT_EQ(still, session_);
}

// ---- Attributes ------------------------------------------------------------------------

TEST_F(FrameTest, ProcessWideAttributesNeedNoHandle) {
  // Handle 0, an out-of-range handle and a live one give the same result, so process-wide
  // attributes are answered before any lookup.
  for (ViObject handle : {ViObject{0}, ViObject{99999}, vi_}) {
    ViAttrState value = 0;
    // Only the low 16 bits are kept: 0x10002 becomes 2.
    EXPECT_EQ(viSetAttribute(handle, VI_CVATTR_PERFORMANCE_BOOST, 0x10002), VI_SUCCESS);
    EXPECT_EQ(performanceBoost(), 2);
    EXPECT_EQ(viGetAttribute(handle, VI_CVATTR_PERFORMANCE_BOOST, &value), VI_SUCCESS);
    EXPECT_EQ(value, 2u);  // written as 16 bits
    // Puts the level back at 0 before the next handle, so each round starts from the checked
    // state.
    EXPECT_EQ(viSetAttribute(handle, VI_CVATTR_PERFORMANCE_BOOST, 0), VI_SUCCESS);
    EXPECT_EQ(performanceBoost(), 0);
  }
  // Without a trace control block the trace settings read as a new block's.
  ViUInt32 mask = 99, arraySize = 0;
  // Filled with text so that the empty result shows the export wrote the name, not that the buffer
  // was already empty.
  char name[256] = "junk";
  // Handle 0 works for the trace attributes too, since they are process-wide.
  EXPECT_EQ(viGetAttribute(0, VI_CVATTR_TRACE, &mask), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(0, VI_CVATTR_TRACE_MAX_ARRAY_SIZE, &arraySize), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(0, VI_CVATTR_TRACE_LOG_FILE_NAME, name), VI_SUCCESS);
  EXPECT_EQ(mask, 0u);
  // The new block's default array size, as read back here.
  EXPECT_EQ(arraySize, 32u);
  EXPECT_STREQ(name, "");
  EXPECT_TRUE(session_->raised.empty());
}

TEST_F(FrameTest, OtherAttributesGoToTheObject) {
  ViUInt64 value = 0;
  // A per-object attribute on handle 0 fails lookup, since only process-wide attributes skip it.
  EXPECT_EQ(viGetAttribute(0, VI_ATTR_TMO_VALUE, &value), VI_ERROR_INV_OBJECT);
  // A 64-bit value set and read back intact through the session.
  EXPECT_EQ(viSetAttribute(vi_, VI_ATTR_USER_DATA_64, 0x1122334455667788ULL), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(vi_, VI_ATTR_USER_DATA_64, &value), VI_SUCCESS);
  EXPECT_EQ(value, 0x1122334455667788ULL);
  // A find list answers what every object does.
  ViUInt32 version = 0;
  // A find list is not a session but still answers the attributes common to every object.
  EXPECT_EQ(viGetAttribute(findVi_, VI_ATTR_RSRC_SPEC_VERSION, &version), VI_SUCCESS);
  EXPECT_EQ(version, 0x00500100u);
  // Read-only attributes refuse a set, and the refusal is raised on the find list.
  EXPECT_EQ(viSetAttribute(findVi_, VI_ATTR_RSRC_SPEC_VERSION, 1), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(find_->raised, (std::vector<Raised>{{VI_ERROR_ATTR_READONLY, "viSetAttribute"}}));
  EXPECT_TRUE(session_->raised.empty());
  // An attribute id the object does not support gives the unsupported-attribute status and raises
  // it on the session.
  EXPECT_EQ(viGetAttribute(vi_, 0x3FFF0FFF, &value), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(session_->raised, (std::vector<Raised>{{VI_ERROR_NSUP_ATTR, "viGetAttribute"}}));
}

// The value pointer is checked first, so a bad pointer fails even for attributes that need no
// object.
TEST_F(FrameTest, AnUnwritableAttributeValueIsRefusedBeforeTheLookup) {
  GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  // Seven writable bytes for a 64-bit value, one short.
  EXPECT_EQ(viGetAttribute(vi_, VI_ATTR_USER_DATA_64, pages.writableTail(7)), VI_ERROR_USER_BUF);
  EXPECT_TRUE(lastLogEndsWith("viGetAttribute: attrValue is not writable"));
  // A null pointer is refused for a process-wide attribute as well, with no object to raise on.
  EXPECT_EQ(viGetAttribute(0, VI_CVATTR_PERFORMANCE_BOOST, nullptr), VI_ERROR_USER_BUF);
  EXPECT_TRUE(session_->raised.empty());
}

// ---- viStatusDesc ---------------------------------------------------------------------

TEST_F(FrameTest, StatusDescCopiesTheTableTextAndFlagsUnknownCodes) {
  // Pairs each status code with what viStatusDesc returns for it.
  struct Case {
    ViStatus code;
    ViStatus expected;
  };
  // Handle 0 and a live session both get the description; the session is used for nothing more.
  for (ViObject handle : {ViObject{0}, vi_}) {
    // Known codes, success and warnings included, return success; codes outside the table return
    // an unknown-status warning but still fill in the text.
    for (const Case& c : {Case{VI_ERROR_TMO, VI_SUCCESS}, Case{VI_SUCCESS, VI_SUCCESS},
                          Case{VI_WARN_NULL_OBJECT, VI_SUCCESS},
                          Case{static_cast<ViStatus>(0xBFFF7777), VI_WARN_UNKNOWN_STATUS},
                          Case{12345, VI_WARN_UNKNOWN_STATUS}}) {
      char desc[VI_FIND_BUFLEN];
      // Fills the buffer with 'x' so the string comparison shows the terminator was copied.
      std::memset(desc, 'x', sizeof desc);
      EXPECT_EQ(viStatusDesc(handle, c.code, desc), c.expected) << std::hex << c.code;
      // The copied text always matches the table's, including for unknown codes.
      EXPECT_STREQ(desc, statusDescription(c.code));
    }
  }
  EXPECT_TRUE(session_->raised.empty());
}

TEST_F(FrameTest, StatusDescChecksItsHandleAndBuffer) {
  char desc[VI_FIND_BUFLEN] = "";
  // A find list fails viStatusDesc's session type check, which applies whenever the handle is not
  // 0.
  EXPECT_EQ(viStatusDesc(findVi_, VI_ERROR_TMO, desc), VI_ERROR_INV_OBJECT);
  EXPECT_TRUE(lastLogEndsWith("viStatusDesc: Expected session type=0, got 1"));
  // A handle past the table fails lookup, and the buffer is left untouched.
  EXPECT_EQ(viStatusDesc(99999, VI_ERROR_TMO, desc), VI_ERROR_INV_OBJECT);
  EXPECT_STREQ(desc, "");
  // Without an object there is no exception event to raise.
  EXPECT_EQ(viStatusDesc(0, VI_ERROR_TMO, nullptr), VI_ERROR_USER_BUF);
  // The buffer check applies with handle 0 too.
  EXPECT_TRUE(lastLogEndsWith("viStatusDesc: desc is not writable"));
  // Neither refusal raises on the fixture session, whose handle was never passed.
  EXPECT_TRUE(session_->raised.empty());
}

// At levels 0 and 1 the whole text, terminator included, must fit before anything is written.
TEST_F(FrameTest, StatusDescProbesAllItWritesAtLevelsZeroAndOne) {
  GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  // A mix of codes whose descriptions differ in length.
  const ViStatus codes[] = {VI_SUCCESS, VI_ERROR_TMO, VI_ERROR_FILE_ACCESS,
                            static_cast<ViStatus>(0xBFFF0014)};
  for (ViStatus code : codes) {
    // Counts the terminator; a description of 3 characters needs 4 bytes.
    const size_t size = std::strlen(statusDescription(code)) + 1;
    // Level 2 is left out because without checks the short buffer would fault.
    for (ViUInt16 level : {0, 1}) {
      setPerformanceBoost(level);
      for (ViObject handle : {ViObject{0}, vi_}) {
        // One byte short of the terminator: refused, and nothing written.
        char* shortDesc = pages.writableTail(size - 1);
        // Marks the short buffer so the test can show it was left untouched.
        std::memset(shortDesc, 'x', size - 1);
        // A buffer one byte short of the terminator is refused.
        EXPECT_EQ(viStatusDesc(handle, code, shortDesc), VI_ERROR_USER_BUF) << std::hex << code;
        EXPECT_TRUE(lastLogEndsWith("viStatusDesc: desc is not writable"));
        // Nothing was written, not even a partial copy.
        EXPECT_EQ(std::string(shortDesc, size - 1), std::string(size - 1, 'x'));
        // Exactly enough room, ending right at the faulting page.
        char* exact = pages.writableTail(size);
        // Any non-negative status is accepted; what is checked is the copied text.
        EXPECT_GE(viStatusDesc(handle, code, exact), VI_SUCCESS) << std::hex << code;
        EXPECT_STREQ(exact, statusDescription(code));
      }
    }
  }
  // Only the refusals on a session raise its exception event.
  EXPECT_EQ(session_->raised,
            std::vector<Raised>(std::size(codes) * 2, Raised{VI_ERROR_USER_BUF, "viStatusDesc"}));
}

// ---- Resource manager entry points without a manager -------------------------------------

TEST_F(FrameTest, FindNextWithoutAResourceManagerIsUnsupported) {
  // Never filled; the calls fail before any write.
  char desc[VI_FIND_BUFLEN];
  // The find list has no resource manager behind it, so finding the next resource is unsupported,
  // and this is raised on the find list.
  EXPECT_EQ(viFindNext(findVi_, desc), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(find_->raised, (std::vector<Raised>{{VI_ERROR_NSUP_OPER, "viFindNext"}}));
  // viFindNext expects a find list, type 1, so a session handle fails the type check.
  EXPECT_EQ(viFindNext(vi_, desc), VI_ERROR_INV_OBJECT);
  EXPECT_TRUE(lastLogEndsWith("viFindNext: Expected session type=1, got 0"));
  // A null description buffer is refused before the find list is asked for anything.
  EXPECT_EQ(viFindNext(findVi_, nullptr), VI_ERROR_USER_BUF);
  EXPECT_TRUE(lastLogEndsWith("viFindNext: desc is not writable"));
}

}  // namespace
