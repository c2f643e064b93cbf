// The resource manager's and its sessions' dumps, on objects made by hand:
// no lock objects, no drivers. The live tree through viOpenDefaultRM is in
// tests/drivers/dump_test.cpp.
#include "rsrc/RsrcMgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_test_util.h"
#include "rsrc/Find.h"
#include "rsrc/RsrcMgrSession.h"
#include "rsrc/rsrc_test_util.h"

namespace {

using coretest::dumpLines;
using coretest::ptr;

// Registered during static initialisation, so gtest sets the logging environment up before the
// first test runs.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// Concatenates the groups in order, so an expected dump can be built from literal lines and from
// the nested dumps the parent should contain.
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Captures the object's dump at the given indent and also expects that dump to return VI_SUCCESS,
// so every nested dump used in an expectation is checked too.
std::vector<std::string> dumped(Object* object, ViInt32 indent) {
  return dumpLines([object](DumpDev* dev) { EXPECT_EQ(object->dump(dev), VI_SUCCESS); }, indent);
}

TEST(RsrcMgrDumpTest, ManagerThenItsSessionsThenTheResourceList) {
  // A manager separate from the default one, so its dump holds only the session and the two
  // resources added here.
  auto* mgr = new RsrcMgr(nullptr, "");
  ASSERT_NE(mgr, defaultRsrcMgr());
  auto* rmSession = new RsrcMgrSession(mgr);
  // addSession is what makes the session appear under "Open Sessions"; its own dump is nested
  // there at indent 6.
  ASSERT_EQ(mgr->addSession(rmSession), VI_SUCCESS);
  auto* gpib = new rsrctest::TestResource("GPIB0::7::INSTR");
  auto* serial = new rsrctest::TestResource("ASRL1::INSTR");
  mgr->rsrcList.Insert(gpib);
  mgr->rsrcList.Insert(serial);

  // Expected order: the manager's header lines, the session at indent 6, the resource heading,
  // then each resource at indent 6 in insertion order. The parent is null, and with no lock
  // objects the shared memory line reports that lock info is missing.
  const auto expected = join(
      {{"#RsrcMgr", "   Name: ", "   Address:  " + ptr(mgr), "   Parent RsrcMgr: " + ptr(nullptr),
        "   shared memory segment not allocated:  lock info not available", "   Open Sessions:"},
       dumped(rmSession, 6),
       {"   Resource List:"},
       dumped(gpib, 6),
       dumped(serial, 6)});
  EXPECT_EQ(dumped(mgr, 0), expected);
  // Shows that the nested dumps compared above are not empty and start with the resource name.
  EXPECT_EQ(dumped(gpib, 6)[0], "      Name: GPIB0::7::INSTR");

  // The session holds the manager, so it is deleted first while the list it leaves still exists.
  delete rmSession;  // leaves the manager's list
  delete mgr;
}

TEST(RsrcMgrDumpTest, SessionListsWhatWasOpenedWithIt) {
  RsrcMgr mgr(nullptr, "");
  auto* rmSession = new RsrcMgrSession(&mgr);
  auto* rsrc = new rsrctest::TestResource("GPIB0::7::INSTR");
  mgr.rsrcList.Insert(rsrc);
  // Each session is linked both ways, through its rmSession pointer and through the manager
  // session's list, and the dump prints them by address in insertion order.
  Session* opened[2];
  for (Session*& s : opened) {
    s = new rsrctest::TestSession(rsrc);
    s->rmSession = rmSession;
    rmSession->openedSessions.Insert(s);
  }
  auto* find = new Find("GPIB?*");
  find->parentSession = rmSession;
  // The find is inserted as an Object, the type openFinds holds.
  rmSession->openFinds.Insert(static_cast<Object*>(find));

  const auto lines = dumped(rmSession, 2);
  ASSERT_FALSE(lines.empty());
  // The manager's session of the default manager is named apart from any resource.
  EXPECT_EQ(lines[0], "  #Session (defaultRM)");
  // Only the base Session part, called by qualified name to bypass the override, so the
  // expectation is that part followed by the lines the manager session adds.
  const auto sessionPart = dumpLines([&](DumpDev* dev) { rmSession->Session::dump(dev); }, 2);
  const auto expected = join(
      {sessionPart,
       {"  Sessions opened with this Resource Manager Session:", "     Session: " + ptr(opened[0]),
        "     Session: " + ptr(opened[1]), "  Finds opened with this Resource Manager Session:"},
       dumped(find, 5)});
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(dumped(find, 5)[0], "     #Find: \"GPIB?*\" (Filling)");

  delete rmSession;  // and with it what it opened
}

}  // namespace
