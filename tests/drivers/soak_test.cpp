// What a process that lives for weeks does over and over, each loop long
// enough to show a trend: the heap in use (the allocator's own count) and the
// open descriptors must not grow beyond a small constant once the loop has
// warmed up. A few bytes left behind per pass show as tens of kilobytes here.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "drivers/driver_hive.h"
#include "drivers/instr_events.h"
#include "rsrc/Resource.h"
#include "visa.h"

namespace {

// GPIB0 with one instrument; any other name is probed present and made by
// INSTR32, as for an address scan.
std::string hiveText() {
  return cvtestdrv::kOrsaRoot + "\\INTF0]\n\"VISAName\"=\"GPIB0\"\n\"VISAIntfType\"=\"GPIB\"\n" +
         cvtestdrv::kOrsaRoot + "\\INTF0\\7::INSTR]\n";
}

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new cvtestdrv::DriverEnvironment(hiveText, "present"));

size_t heapInUse() { return mallinfo2().uordblks; }

int openDescriptors() {
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

// A distinct instrument name for each `n` below 31 * 1000.
std::string scanName(int n) {
  return "GPIB" + std::to_string(n / 31 + 1) + "::" + std::to_string(n % 31) + "::INSTR";
}

ViStatus _VI_FUNCH quietHandler(ViSession, ViEventType, ViEvent, ViAddr) { return VI_SUCCESS; }

class SoakTest : public testing::Test {
 protected:
  void SetUp() override {
    cvtestdrv::writeHive(hiveText());
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &vi_), VI_SUCCESS);
  }
  void TearDown() override {
    if (rm_) {
      EXPECT_EQ(viClose(rm_), VI_SUCCESS);
    }
  }
  ViSession rm_ = VI_NULL;
  ViSession vi_ = VI_NULL;
};

// Heap and descriptors may move by this much over a whole loop: allocator
// bookkeeping and the odd buffer that grows once, never a per-pass cost. The
// most recently idle resources keep their three lock objects each, which
// take five descriptors (the mutex and the mapping two each).
constexpr long kHeapSlack = 16 * 1024;
constexpr int kDescriptorSlack = 2 + 5 * static_cast<int>(Resource::kIdleKept);

TEST_F(SoakTest, NoGrowthOverLongLoops) {
  ViSession other = VI_NULL;
  ViEvent context = VI_NULL;
  ViEventType type = 0;
  int scanned = 0;
  constexpr int kScanNames = 600;
  const struct {
    const char* what;
    int passes;  // measured, after as many again to warm up
    std::function<void()> setUp;
    std::function<void()> pass;
    std::function<void()> tearDown;
  } loops[] = {
      {"resource manager made and torn down", 4000, [] {},
       [&] {
         ASSERT_EQ(viOpenDefaultRM(&other), VI_SUCCESS);
         ASSERT_EQ(viClose(other), VI_SUCCESS);
       },
       [] {}},
      {"last manager session closed, so the manager goes", 4000,
       [&] { ASSERT_EQ(viClose(rm_), VI_SUCCESS); },
       [&] {
         ASSERT_EQ(viOpenDefaultRM(&other), VI_SUCCESS);
         ASSERT_EQ(viClose(other), VI_SUCCESS);
       },
       [&] {
         ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
         ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &vi_), VI_SUCCESS);
       }},
      // Its only session each time, so its lock objects come and go.
      {"open and close of one resource", 4000, [&] { ASSERT_EQ(viClose(vi_), VI_SUCCESS); },
       [&] {
         ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &other), VI_SUCCESS);
         ASSERT_EQ(viClose(other), VI_SUCCESS);
       },
       [&] { ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &vi_), VI_SUCCESS); }},
      // The names made while warming up are opened again and again.
      {"open and close of many names on one manager", kScanNames * 4, [] {},
       [&] {
         ASSERT_EQ(viOpen(rm_, scanName(scanned++ % kScanNames).c_str(), VI_NULL, 0, &other),
                   VI_SUCCESS);
         ASSERT_EQ(viClose(other), VI_SUCCESS);
       },
       [] {}},
      {"lock and unlock", 20000, [] {},
       [&] {
         char key[256];
         ASSERT_EQ(viLock(vi_, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
         ASSERT_EQ(viUnlock(vi_), VI_SUCCESS);
         ASSERT_EQ(viLock(vi_, VI_SHARED_LOCK, 0, VI_NULL, key), VI_SUCCESS);
         ASSERT_EQ(viUnlock(vi_), VI_SUCCESS);
       },
       [] {}},
      {"event enable, wait and discard", 20000, [] {},
       [&] {
         ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
         ASSERT_EQ(viSetAttribute(vi_, cvtestdrv::kServiceRequestTag, 7), VI_SUCCESS);
         ASSERT_EQ(viSetAttribute(vi_, cvtestdrv::kServiceRequestTag, 8), VI_SUCCESS);
         // The second request is still queued.
         ASSERT_EQ(viWaitOnEvent(vi_, VI_EVENT_SERVICE_REQ, 1000, &type, &context),
                   VI_SUCCESS_QUEUE_NEMPTY);
         ASSERT_EQ(viClose(context), VI_SUCCESS);
         ASSERT_EQ(viDiscardEvents(vi_, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
         ASSERT_EQ(viDisableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
       },
       [] {}},
      {"failing call with an exception handler", 20000,
       [&] {
         ASSERT_EQ(viInstallHandler(vi_, VI_EVENT_EXCEPTION, quietHandler, VI_NULL), VI_SUCCESS);
         ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
       },
       [&] { ASSERT_LT(viClear(vi_), VI_SUCCESS); },
       [&] {
         ASSERT_EQ(viDisableEvent(vi_, VI_EVENT_EXCEPTION, VI_HNDLR), VI_SUCCESS);
         ASSERT_EQ(viUninstallHandler(vi_, VI_EVENT_EXCEPTION, quietHandler, VI_NULL),
                   VI_SUCCESS);
       }},
  };
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.what);
    loop.setUp();
    if (HasFatalFailure()) return;
    const int descriptorsBefore = openDescriptors();
    for (int i = 0; i < loop.passes && !HasFatalFailure(); ++i) loop.pass();
    const size_t heapBefore = heapInUse();
    const int descriptorsWarm = openDescriptors();
    for (int i = 0; i < loop.passes && !HasFatalFailure(); ++i) loop.pass();
    if (HasFatalFailure()) return;
    const long heapGrowth = static_cast<long>(heapInUse()) - static_cast<long>(heapBefore);
    EXPECT_LE(heapGrowth, kHeapSlack) << loop.passes << " passes";
    // The warm-up too: a name opened for the first time leaves no descriptor.
    EXPECT_LE(descriptorsWarm - descriptorsBefore, kDescriptorSlack);
    EXPECT_LE(openDescriptors() - descriptorsWarm, kDescriptorSlack);
    loop.tearDown();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
