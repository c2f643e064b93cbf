// Driver loading and the resource list of one interface, with the entry
// points served by this test program itself: the framework directory named in
// the hive holds no driver files, so the loader falls back to the "VISA32"
// module, which for a statically linked program is the program.
#include "rsrc/DriverLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/IOrsaBase.h"
#include "config/InstallPaths.h"
#include "os/osPrimitives.h"
#include "rsrc/IoParms.h"
#include "rsrc/RsrcMgr.h"
#include "rsrc/rsrc_test_util.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

// What the entry points below were asked for: "<CLASS> <name>".
std::vector<std::string> created;

ViStatus makeTestResource(const char* kind, const char* name, Resource** out) {
  created.push_back(std::string(kind) + " " + name);
  *out = new rsrctest::TestResource(name);
  return VI_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"), used)) ViStatus INSTR_newRsrc(const char* name,
                                                                               RsrcMgr*,
                                                                               cvconfig::IOrsaBase*,
                                                                               Resource** out) {
  return makeTestResource("INSTR", name, out);
}
extern "C" __attribute__((visibility("default"), used)) ViStatus INTFC_newRsrc(const char* name,
                                                                               RsrcMgr*,
                                                                               cvconfig::IOrsaBase*,
                                                                               Resource** out) {
  return makeTestResource("INTFC", name, out);
}
extern "C" __attribute__((visibility("default"), used)) ViStatus MEMACC_newRsrc(
    const char* name, RsrcMgr*, cvconfig::IOrsaBase*, Resource** out) {
  return makeTestResource("MEMACC", name, out);
}

namespace {

class LoaderEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string empty = cvtest::scratchDir() + "/framework/";
    std::filesystem::create_directories(empty + "cvvisa");
    std::ofstream(getenv("CVVISA_REGISTRY"))
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VXIPNP_Alliance\\VXIPNP\\CurrentVersion]\n"
        << "\"FrameworkPath\"=\"" << empty << "\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo]\n"
        << "\"Logging\"=\"EVENTVIEWER\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\InstrumentFavorites]\n"
        << "\"on-key\"=\"On\"\n\"off-key\"=\"off\"\n\"odd-key\"=\"maybe\"\n";
    ASSERT_TRUE(daemon_.start());
    osCritCreate();
  }
  void TearDown() override { daemon_.stop(); }

 private:
  cvtest::DaemonProcess daemon_;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new LoaderEnvironment);

// A configuration record held in memory: values are set directly; the base
// deletes the children.
class MemoryStore : public cvconfig::IOrsaBase {
 public:
  MemoryStore(std::string storeName, std::string type) {
    name = std::move(storeName);
    recordType = std::move(type);
  }
  void sync() override {}
  void loadChildren() override {}
  void loadValues() override {}
  MemoryStore* add(const std::string& key, const std::string& childName, const std::string& type) {
    auto* child = new MemoryStore(childName, type);
    children[key] = child;
    return child;
  }
};

TEST(OsLoadEntryPoint, FallsBackToTheModulesOfTheProcess) {
  osCritEnter();
  void* entry = nullptr;
  EXPECT_EQ(osLoadEntryPoint("INSTR", "INSTR_newRsrc", &entry, 1), VI_SUCCESS);
  EXPECT_EQ(entry, reinterpret_cast<void*>(&INSTR_newRsrc));

  entry = &entry;
  EXPECT_EQ(osLoadEntryPoint("INSTR", "NOSUCH_newRsrc", &entry, 1), VI_ERROR_LIBRARY_NFOUND);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(cvtest::eventLogCount("osLoadEntryPoint: Can't find 'NOSUCH_newRsrc'"), 1);
  const std::string file = std::string(cvconfig::visaFrameworkDir()) + "cvvisa/INSTR32.so";
  EXPECT_EQ(cvtest::eventLogCount("osLoadEntryPoint: dllName='" + file + "'"), 1);
  // Nothing was loaded for a file that is not there.
  EXPECT_EQ(loadedDriverCount(), 0u);
  osCritLeave();
}

TEST(OsLoadEntryPoint, LoadsEachFileOnceUntilUnloaded) {
  osCritEnter();
  // Any library the loader can map will do; the C math library is always there.
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&std::cos)), &info), 0);
  const std::string libm = info.dli_fname;
  ASSERT_EQ(libm.front(), '/') << libm;
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(osLoadEntryPoint(libm.c_str(), "cos", &first, 0), VI_SUCCESS);
  ASSERT_EQ(osLoadEntryPoint(libm.c_str(), "sin", &second, 0), VI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(first)(0.0), 1.0);
  EXPECT_EQ(loadedDriverCount(), 1u);
  unloadDriverLibraries();
  EXPECT_EQ(loadedDriverCount(), 0u);
  osCritLeave();
}

class DoRsrcListTest : public testing::Test {
 protected:
  void SetUp() override {
    osCritEnter();
    created.clear();
    mgr_ = new RsrcMgr(nullptr, "");
  }
  void TearDown() override {
    delete mgr_;
    osCritLeave();
  }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    for (void* item = mgr_->rsrcList.First(); item; item = mgr_->rsrcList.Next()) {
      names.push_back(static_cast<Resource*>(item)->myName);
    }
    return names;
  }
  // A board unique to this run, so that the lock objects of runs never meet;
  // VXI, whose interface has a MEMACC resource.
  std::string board_ = "VXI" + std::to_string(getpid() % 1000);
  RsrcMgr* mgr_ = nullptr;
};

TEST_F(DoRsrcListTest, DevicesAreCreatedSkippedOrFilteredByTheirRecords) {
  MemoryStore intf(board_, "Interface");
  intf.values["VISAName"] = board_;
  intf.values["SupportsIntfc"] = "True";
  intf.values["SupportsMemacc"] = "True";
  intf.values["Discoverable"] = "False";
  struct Device {
    const char* key;  // address part of the name; "" gives an empty name
    const char* type;
    const char* instrumentKey;
    const char* favourite;  // FavoriteConnection, or null for the default
    bool listed;
    bool listedWithReturnAll;
  };
  const Device devices[] = {
      {"1", "Instrument", nullptr, nullptr, true, true},
      {"2", "interface", nullptr, nullptr, true, true},
      {"3", "Gadget", nullptr, nullptr, false, false},
      {"", "Instrument", nullptr, nullptr, false, false},
      {"4", "Instrument", "on-key", "False", true, true},
      {"5", "Instrument", "off-key", "True", false, true},
      {"6", "Instrument", "odd-key", "False", false, true},
      {"7", "Instrument", nullptr, "False", false, true},
      {"8", "INSTRUMENT", "no-such-key", "True", true, true},
  };
  for (const Device& d : devices) {
    std::string name = *d.key ? board_ + "::" + d.key + "::INSTR" : "";
    MemoryStore* device = intf.add(std::string("k") + d.key, name, d.type);
    if (d.instrumentKey) device->values["InstrumentKey"] = d.instrumentKey;
    if (d.favourite) device->values["FavoriteConnection"] = d.favourite;
    device->values["FriendlyName"] = std::string("friend") + d.key;
  }

  EXPECT_EQ(doRsrcList(mgr_, &intf, nullptr), VI_SUCCESS);
  std::vector<std::string> names = listed();
  // Both Supports flags: the MEMACC resource alone.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), board_ + "::MEMACC");
  EXPECT_EQ(std::count(names.begin(), names.end(), board_ + "::INTFC"), 0);
  for (const Device& d : devices) {
    std::string name = board_ + "::" + d.key + "::INSTR";
    EXPECT_EQ(std::count(names.begin(), names.end(), name), d.listed ? 1 : 0) << d.key;
  }
  EXPECT_EQ(cvtest::eventLogCount("doRsrcList: Invalid resource type Gadget found in " + board_ +
                                  "::3::INSTR, skipping"),
            1);
  EXPECT_EQ(cvtest::eventLogCount("doRsrcList: Invalid resource name for " + board_ + ", skipping"),
            1);
  // A device record of type Interface is made as an INSTR resource.
  EXPECT_EQ(std::count(created.begin(), created.end(), "INSTR " + board_ + "::2::INSTR"), 1);

  Resource* interfaceRsrc = mgr_->findInList((board_ + "::MEMACC").c_str());
  ASSERT_NE(interfaceRsrc, nullptr);
  EXPECT_EQ(interfaceRsrc->discoverable, 0);
  EXPECT_EQ(interfaceRsrc->defined, 1);
  Resource* device1 = mgr_->findInList((board_ + "::1::INSTR").c_str());
  ASSERT_NE(device1, nullptr);
  EXPECT_STREQ(device1->friendlyName, "friend1");
  EXPECT_EQ(device1->defined, 1);

  // A second pass adds only what is missing: the instruments switched off.
  size_t before = created.size();
  mgr_->returnAll = 1;
  EXPECT_EQ(doRsrcList(mgr_, &intf, nullptr), VI_SUCCESS);
  names = listed();
  for (const Device& d : devices) {
    std::string name = board_ + "::" + d.key + "::INSTR";
    EXPECT_EQ(std::count(names.begin(), names.end(), name), d.listedWithReturnAll ? 1 : 0) << d.key;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), board_ + "::MEMACC"), 1);
  // Only the three instruments: neither the interface resource nor any device is made twice.
  EXPECT_EQ(created.size() - before, 3u);
}

TEST_F(DoRsrcListTest, CallNewRsrcTakesTheOverrideThenTheParsedClass) {
  struct Case {
    const char* name;
    const char* override;
    const char* expected;
  };
  const Case cases[] = {
      {"::1::INSTR", "intfc", "INTFC"},
      {"::1::INSTR", "", "INSTR"},
      {"::MEMACC", nullptr, "MEMACC"},
  };
  for (const Case& c : cases) {
    IoParms parms;
    std::string name = board_ + c.name;
    ASSERT_GE(parms.parse(name.c_str()), VI_SUCCESS) << name;
    Resource* rsrc = nullptr;
    created.clear();
    ASSERT_EQ(callNewRsrc("INSTR", c.override, &parms, nullptr, mgr_, &rsrc), VI_SUCCESS);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], std::string(c.expected) + " " + parms.getCanonicalName());
    delete rsrc;
  }
}

}  // namespace
