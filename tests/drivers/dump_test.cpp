// The debug dump of a live object tree, made through the exports with the
// test drivers: a manager session with two instrument sessions, one holding
// a lock, a delivered event context and a queued event, and a find list. The
// dump is written as a driver or a diagnostic tool would: DumpDev on a file,
// and each object's own dump, under the library-wide critical section.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/DumpDev.h"
#include "core/Session.h"
#include "core/TypeIntrData.h"
#include "core/ViTable.h"
#include "drivers/driver_hive.h"
#include "drivers/instr_events.h"
#include "os/osPrimitives.h"
#include "rsrc/Resource.h"
#include "support/child_process.h"
#include "visa.h"

namespace {

// Dumps a live tree of library objects and checks the text line by line. A global environment
// writes a hive with GPIB0 and two instruments, sets the auto-configuration answer to "absent" and
// starts the daemon. The fixture builds the objects through the exports, then resolves their
// handles to internal objects through the handle table. Each test dumps one object with
// dumpFileLines, under the critical section, and compares the result through find, expectInOrder
// and count. Only each object's own dump method is called; DumpTreeTest's members tie the expected
// lines to the real handles and addresses.
const std::string& kRoot = cvtestdrv::kOrsaRoot;
constexpr ViEventType kSrq = VI_EVENT_SERVICE_REQ;

// GPIB0 with two instruments.
std::string hiveText() {
  // kRoot has no closing bracket, so each key here adds "]". INTF0 names the interface, and its
  // subkeys 7::INSTR and 8::INSTR are the two instruments.
  return kRoot + "\\INTF0]\n\"VISAName\"=\"GPIB0\"\n\"VISAIntfType\"=\"GPIB\"\n" + kRoot +
         "\\INTF0\\7::INSTR]\n" + kRoot + "\\INTF0\\8::INSTR]\n";
}

// Registered during static initialisation, so the hive, the answer file and the daemon exist
// before the first test runs.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new cvtestdrv::DriverEnvironment(hiveText, "absent"));

// Formats an address with %p, the same text the expected dump lines are built from.
std::string ptr(const void* address) {
  char text[32];
  snprintf(text, sizeof text, "%p", address);
  return text;
}

std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

// The lines `write` puts in a dump file, after the file's time line.
std::vector<std::string> dumpFileLines(const std::string& name,
                                       const std::function<void(DumpDev*)>& write) {
  // The inner block ends the DumpDev's life before the file is opened again for reading.
  const std::string path = cvtest::scratchDir() + "/" + name;
  {
    DumpDev dev(path.c_str());
    EXPECT_EQ(dev.status(), VI_SUCCESS);
    // The library-wide critical section is held around the whole dump. The indent must be back at
    // 0 afterwards, which shows that every nested level was closed.
    osCritEnter();
    write(&dev);
    osCritLeave();
    EXPECT_EQ(dev.indent, 0) << name;
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << name;
  if (lines.empty()) return lines;
  // rfind at position 0 is a prefix test. The time line changes on every run, so it is checked and
  // then dropped.
  EXPECT_EQ(lines[0].rfind("Dump Time:  ", 0), 0u) << lines[0];
  lines.erase(lines.begin());
  return lines;
}

// Index of the first line at or after `from` equal to `line`, or -1.
int find(const std::vector<std::string>& lines, const std::string& line, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i] == line) return i;
  }
  return -1;
}

// Each of `keys` appears, in this order, from `from` on; the first line that
// does not is reported. Returns the index after the last one found.
int expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& keys,
                  int from = 0) {
  // Each key is searched from just after the previous match, so other lines may sit between keys.
  // For keys A, B over lines [A, x, B], A matches at 0 and B at 2, and 3 is returned. On a miss it
  // stops, so later keys are not reported as well.
  int at = from;
  for (const std::string& key : keys) {
    int found = find(lines, key, at);
    EXPECT_NE(found, -1) << "missing, in this order: \"" << key << "\"";
    if (found < 0) return at;
    at = found + 1;
  }
  return at;
}

int count(const std::vector<std::string>& lines, const std::regex& pattern) {
  int n = 0;
  // regex_match needs the whole line to match, not a substring.
  for (const std::string& line : lines) n += std::regex_match(line, pattern) ? 1 : 0;
  return n;
}

class DumpTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &scope_), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm_, "GPIB0::8::INSTR", VI_NULL, 0, &dmm_), VI_SUCCESS);
    // 0x1234 is 4660, which the resource-manager dump shows as "User data:      4660".
    ASSERT_EQ(viSetAttribute(scope_, VI_ATTR_USER_DATA_64, 0x1234), VI_SUCCESS);
    // The exclusive lock makes both the resource's and the session's exclusive lock count 1.
    ASSERT_EQ(viLock(scope_, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
    // Two service requests: one taken (a context handed out), one left queued.
    ASSERT_EQ(viEnableEvent(scope_, kSrq, VI_QUEUE, VI_NULL), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(scope_, cvtestdrv::kServiceRequestTag, 1), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(scope_, cvtestdrv::kServiceRequestTag, 2), VI_SUCCESS);
    ViEventType type = 0;
    // VI_SUCCESS_QUEUE_NEMPTY means a second request is still queued after this one is taken. That
    // request becomes the single queued element the SRQ record test expects.
    ASSERT_EQ(viWaitOnEvent(scope_, kSrq, 0, &type, &event_), VI_SUCCESS_QUEUE_NEMPTY);
    ViUInt32 found = 0;
    // first_ receives the first match. The find list keeps its read position on the other name.
    ASSERT_EQ(viFindRsrc(rm_, "GPIB0::?*INSTR", &find_, &found, first_), VI_SUCCESS);
    ASSERT_EQ(found, 2u);

    // Handles map to internal objects here. The manager resource is the rsrc of the
    // resource-manager session.
    ViTable* table = getViTable();
    ASSERT_NE(table, nullptr);
    rmObject_ = table->lookupObject(rm_);
    scopeSession_ = static_cast<Session*>(table->lookupObject(scope_));
    dmmSession_ = static_cast<Session*>(table->lookupObject(dmm_));
    eventObject_ = table->lookupObject(event_);
    findObject_ = table->lookupObject(find_);
    ASSERT_TRUE(rmObject_ && scopeSession_ && dmmSession_ && eventObject_ && findObject_);
    manager_ = static_cast<Session*>(rmObject_)->rsrc;
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // Closing the resource-manager session ends the sessions, event and find list opened under it,
    // so only rm_ is closed.
    if (rm_) {
      EXPECT_EQ(viClose(rm_), VI_SUCCESS);
    }
  }

  ViSession rm_ = VI_NULL, scope_ = VI_NULL, dmm_ = VI_NULL;
  ViEvent event_ = VI_NULL;
  ViFindList find_ = VI_NULL;
  char first_[VI_FIND_BUFLEN] = {};
  Object* rmObject_ = nullptr;
  Session* scopeSession_ = nullptr;
  Session* dmmSession_ = nullptr;
  Object* eventObject_ = nullptr;
  Object* findObject_ = nullptr;
  Resource* manager_ = nullptr;
};

TEST_F(DumpTreeTest, ManagerSessionListsItsSessionsAndFinds) {
  auto lines = dumpFileLines("rm_session.txt", [&](DumpDev* dev) { rmObject_->dump(dev); });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "#Session (defaultRM)");
  expectInOrder(
      lines,
      {"   ViSession: " + std::to_string(rm_), "   Associated Resource: " + ptr(manager_) + " ()",
       "   Parent Session: <null>", "   Exclusive lock count = 0",
       "   Delivered Contexts (that have not been closed):", "      Number of Contexts = 0",
       "Sessions opened with this Resource Manager Session:", "   Session: " + ptr(scopeSession_),
       "   Session: " + ptr(dmmSession_), "Finds opened with this Resource Manager Session:",
       "   #Find: \"GPIB0::?*INSTR\"", "      ViSession: " + std::to_string(find_),
       "      Parent Session: " + ptr(rmObject_), "      Matching Resources"});
  // The first name was handed out; the read position is on the second.
  const std::string second =
      std::string(first_) == "GPIB0::7::INSTR" ? "GPIB0::8::INSTR" : "GPIB0::7::INSTR";
  // After the header come exactly two lines, and they are the last ones. The handed-out name is
  // indented by 9 blanks, and the pending one is marked " ->" after 6.
  int matches = find(lines, "      Matching Resources");
  ASSERT_GE(matches, 0);
  ASSERT_EQ(static_cast<int>(lines.size()), matches + 3);
  EXPECT_EQ(lines[matches + 1], blanks(9) + "\"" + first_ + "\"");
  EXPECT_EQ(lines[matches + 2], blanks(6) + " ->\"" + second + "\"");
}

// Checks the manager's dump: its own lock block and session, then every resource in its list with
// the sessions opened on it.
TEST_F(DumpTreeTest, ManagerNestsItsSessionsAndEveryResourceWithItsSessions) {
  auto lines = dumpFileLines("rsrc_mgr.txt", [&](DumpDev* dev) { manager_->dump(dev); });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "#Default RsrcMgr");
  // The manager's own lock block exists, unlocked; its session nests at 6.
  int list = expectInOrder(
      lines, {"   Name: ", "   Parent RsrcMgr: " + ptr(nullptr), "   Exclusive lock count = 0",
              "   Shared lock count = 0", "   Access lock count = 0",
              "   Open Sessions:", "      #Session (defaultRM)", "   Resource List:"});
  // The locked instrument, its one session with the lock, its attributes and
  // the context it handed out.
  int scope = find(lines, "      Name: GPIB0::7::INSTR", list);
  // The search starts at the scope's name line, so the expected lines are matched inside that
  // resource's block.
  ASSERT_GE(scope, 0);
  // The scope's queue length shows as read-only, while the dmm's shows RW. Its one delivered
  // context points back to the scope session.
  expectInOrder(
      lines,
      {"      Address:  " + ptr(scopeSession_->rsrc),
       "      Exclusive lock count = 1",
       "      Shared lock count = 0",
       "      Access lock count = 0",
       "      Open Sessions:",
       "         #Session (GPIB0::7::INSTR)",
       "            ViSession: " + std::to_string(scope_),
       "            Address:  " + ptr(scopeSession_),
       "            Associated Resource: " + ptr(scopeSession_->rsrc) + " (GPIB0::7::INSTR)",
       "            Parent Session: " + std::to_string(rm_) + " (" + ptr(rmObject_) + ")",
       "            Exclusive lock count = 1",
       "            Shared lock count = 0",
       "            Attributes:",
       "",
       "               User data:      4660",
       "               Max Queue Length: 50 (RO)",
       "            Delivered Contexts (that have not been closed):",
       "               Number of Contexts = 1",
       "               ViSession: " + std::to_string(event_),
       "               Address:  " + ptr(eventObject_),
       "               Parent = " + ptr(scopeSession_)},
      scope);
  // The search starts again from the list header, so the order of the two resources in the list is
  // not fixed.
  int dmm = find(lines, "      Name: GPIB0::8::INSTR", list);
  ASSERT_GE(dmm, 0);
  expectInOrder(
      lines,
      {"      Exclusive lock count = 0", "         #Session (GPIB0::8::INSTR)",
       "            Parent Session: " + std::to_string(rm_) + " (" + ptr(rmObject_) + ")",
       "               Max Queue Length: 50 (RW)", "               Number of Contexts = 0"},
      dmm);
  // Every session shows once: the manager's under the manager, each
  // instrument's under its resource.
  EXPECT_EQ(count(lines, std::regex(" *#Session .*")), 3);
}

// Checks that the handle table lists exactly the five handles this process opened, each followed
// by that object's own dump.
TEST_F(DumpTreeTest, HandleTableShowsEveryEntryOfThisProcess) {
  ViTable* table = getViTable();
  auto lines = dumpFileLines("vi_table.txt", [&](DumpDev* dev) { table->dump(dev); });
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "#Vi Table:");
  EXPECT_EQ(lines[1], "   Table Size = " + std::to_string(table->size));
  EXPECT_EQ(lines[2], "   Next Index = " + std::to_string(table->nextIndex));
  char pid[16];
  // The task ID is the pid in eight hex digits, for example pid 4660 gives 0x00001234.
  snprintf(pid, sizeof pid, "0x%08lx", static_cast<unsigned long>(getpid()));
  auto entry = [&](ViSession handle, const char* name) {
    return "   --- Index=" + std::to_string(handle) + ", TaskID=" + pid + ", string='" + name +
           "': my task";
  };
  struct Entry {
    ViSession handle;
    const char* name;
    std::string firstLine;
  };
  const std::vector<Entry> entries = {
      {rm_, "defaultRM", "      #Session (defaultRM)"},
      {scope_, "GPIB0::7::INSTR", "      #Session (GPIB0::7::INSTR)"},
      {dmm_, "GPIB0::8::INSTR", "      #Session (GPIB0::8::INSTR)"},
      {event_, "GPIB0::7::INSTR", "      ViSession: " + std::to_string(event_)},
      {find_, "findRsrc", "      #Find: \"GPIB0::?*INSTR\""},
  };
  // The line after each table entry is the first line of that object's dump, indented by 6.
  for (const Entry& e : entries) {
    int at = find(lines, entry(e.handle, e.name));
    ASSERT_GE(at, 0) << entry(e.handle, e.name);
    ASSERT_LT(at + 1, static_cast<int>(lines.size()));
    EXPECT_EQ(lines[at + 1], e.firstLine) << e.name;
  }
  // No entries other than the five, and none owned by another task.
  EXPECT_EQ(count(lines, std::regex("   --- Index=.*")), static_cast<int>(entries.size()));
  EXPECT_EQ(count(lines, std::regex(".*: another task")), 0);
}

TEST_F(DumpTreeTest, EventRecordShowsItsMechanismAndTheQueuedContext) {
  TypeIntrData* record = nullptr;
  // getIntrData reads the session's event data, so it runs under the same critical section as the
  // dumps.
  osCritEnter();
  ViStatus status = scopeSession_->getIntrData(kSrq, &record);
  osCritLeave();
  ASSERT_EQ(status, VI_SUCCESS);
  // The record holds the service-request mechanism and its queue: two requests were queued and one
  // taken, leaving one element out of 50.
  auto lines = dumpFileLines("srq_record.txt", [&](DumpDev* dev) { record->dump(dev); });
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Mechanisms: VI_QUEUE ");
  EXPECT_EQ(lines[1], "Queued Contexts");
  EXPECT_EQ(lines[2], "   Number of Elements = 1, Max Size = 50");
  EXPECT_EQ(lines[3], "   Head Pointer = 2, Tail Pointer = 1");
  EXPECT_EQ(lines[4].rfind("   Address:  ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "   Parent = " + ptr(nullptr));
}

}  // namespace
