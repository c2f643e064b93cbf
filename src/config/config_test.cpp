/*
 * Tests the configuration readers against a registry hive whose file is named by the
 * CVVISA_REGISTRY environment variable. SetUp deletes that file, so each test sees only the .reg
 * text it imports through load. Tests build fixtures from kRoot section headers and value lines,
 * then read them back through VisaInfo, OrsaConfig, OrsaAliases, InstrumentFavoritesInfo, OrsaInfo
 * and the install-path functions. Some tests also check the raw registry with RegOpenKeyExA and
 * RegQueryValueExA. The data-source choice and the install paths are reset in SetUp, and again
 * inside loops, so that no earlier read decides them for the next fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/InstallPaths.h"
#include "config/InstrumentFavoritesInfo.h"
#include "config/OrsaAliases.h"
#include "config/OrsaConfig.h"
#include "config/OrsaInfo.h"
#include "config/OrsaRegistry.h"
#include "config/VisaInfo.h"
#include "platform/win32.h"
#include "support/child_process.h"

namespace cvconfig {
namespace {

// The header lacks its closing bracket on purpose: each fixture appends "]" for the root key
// itself, or "\\Sub]" for a subkey.
const std::string kRoot = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion";

// Each test starts from a hive holding exactly `body`.
class ConfigTest : public testing::Test {
 protected:
  // CVVISA_REGISTRY must be set by the test runner. Removing the file leaves the next import
  // writing into an empty hive.
  void SetUp() override {
    hive_ = std::string(getenv("CVVISA_REGISTRY"));
    std::remove(hive_.c_str());
    // Both resets clear process-wide choices, so a test's first read makes them again from its own
    // fixture.
    resetOrsaConfigDataSourceForTesting();
    resetInstallPathsForTesting();
  }

  // Writes the header line a .reg file needs, then `body`, into a scratch file and imports it. An
  // ASSERT in a void helper only returns from the helper, so a failed import is reported and the
  // calling test goes on.
  void load(const std::string& body) {
    std::string path = cvtest::scratchDir() + "/fixture.reg";
    std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n" << body;
    std::string error;
    ASSERT_EQ(cvplat::regImportFile(path, &error), LSTATUS(ERROR_SUCCESS)) << error;
  }

  std::string hive_;
};

// Pins how getInt and getBool read each stored form. A dword comes back as decimal text, so
// ffffffff is seen as "-1". Text is read by its leading digits: "12abc" gives 12, and any leading
// sign gives 0. "yes" and "true" give 1 in any case, but "on" gives 0. Binary 2a,01 reads as 42.
// getBool gives 1 for every nonzero getInt result.
TEST_F(ConfigTest, ValueConversions) {
  load(kRoot + "\\VISAInfo]\n"
               "\"AllOnes\"=dword:ffffffff\n"
               "\"Seven\"=dword:00000007\n"
               "\"Yes\"=\"Yes\"\n"
               "\"YesLower\"=\"yes\"\n"
               "\"TrueMixed\"=\"TrUe\"\n"
               "\"On\"=\"on\"\n"
               "\"Mixed\"=\"12abc\"\n"
               "\"Negative\"=\"-5\"\n"
               "\"Zero\"=\"0\"\n"
               "\"Empty\"=\"\"\n"
               "\"Binary\"=hex:2a,01\n"
               "\"Multi\"=hex(7):41,00,00,00,00,00\n"
               "\"Expand\"=hex(2):41,00,00,00\n"
               "\"Quad\"=hex(b):05,00,00,00,00,00,00,00\n");
  VisaInfo info;
  struct Case {
    const char* name;
    int intValue;   // getInt with default 7
    int boolValue;  // getBool with default 1
  };
  // Every case whose value is absent, empty or of an unread type returns the defaults, 7 and 1.
  // Only present values produce the other pairs.
  for (const Case& c : std::vector<Case>{
           {"AllOnes", 0, 0},  // stored as "-1": a leading sign reads as 0
           {"Seven", 7, 1},
           {"Yes", 1, 1},
           {"YesLower", 1, 1},
           {"TrueMixed", 1, 1},
           {"On", 0, 0},
           {"Mixed", 12, 1},
           {"Negative", 0, 0},
           {"Zero", 0, 0},
           {"Empty", 7, 1},  // empty text is a missing value
           {"Binary", 42, 1},
           {"Multi", 7, 1},  // types other than text, number and binary are invisible
           {"Expand", 7, 1},
           {"Quad", 7, 1},
           {"Missing", 7, 1},
       }) {
    EXPECT_EQ(info.getInt(c.name, 7), c.intValue) << c.name;
    EXPECT_EQ(info.getBool(c.name, 1), c.boolValue) << c.name;
  }
  // Reads of missing values leave nothing behind in the cache.
  for (const char* name : {"Missing", "Empty", "Multi"})
    EXPECT_EQ(info.getStore()->values.count(name), 0u) << name;
}

// "Long" has 30 characters and cannot fit the 16-byte buffer, so the buffer gets "" rather than a
// prefix. The default must fit whole as well: "default" needs 8 bytes, so a 4-byte buffer also
// ends up "".
TEST_F(ConfigTest, GetStringCopiesOnlyWholeTexts) {
  load(kRoot + "\\VISAInfo]\n\"Long\"=\"abcdefghijklmnopqrstuvwxyz0123\"\n\"Short\"=\"abc\"\n");
  VisaInfo info;
  char buffer[16];
  std::strcpy(buffer, "junk");
  info.getString("Long", buffer, sizeof buffer, "default");
  EXPECT_STREQ(buffer, "");
  info.getString("Short", buffer, sizeof buffer, "default");
  EXPECT_STREQ(buffer, "abc");
  info.getString("Missing", buffer, sizeof buffer, "default");
  EXPECT_STREQ(buffer, "default");
  info.getString("Missing", buffer, 4, "default");
  EXPECT_STREQ(buffer, "");
}

// setBool stores 5 as the text "True" (REG_SZ). setInt stores -3 as a REG_DWORD whose bits read
// back as -3, yet getInt on the cached value gives 0. The inner block ends `info` before the raw
// registry check.
TEST_F(ConfigTest, SettersWriteTheRegistryThenTheCache) {
  load(kRoot + "\\VISAInfo]\n");
  {
    VisaInfo info;
    EXPECT_EQ(info.setBool("Flag", 5), 1);
    EXPECT_EQ(info.setInt("Number", -3), 1);
    EXPECT_EQ(info.setString("Text", "hello"), 1);
    // The cache holds the number as signed text, so the same leading-sign rule that reads "-5" as
    // 0 applies here.
    EXPECT_EQ(info.getInt("Number", 0), 0);  // "-3" reads as 0, as any signed text does
    char text[32];
    info.getString("Flag", text, sizeof text, "");
    EXPECT_STREQ(text, "True");
  }
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo", 0,
                          KEY_READ, &key),
            LSTATUS(ERROR_SUCCESS));
  DWORD type = 0, number = 0, len = sizeof number;
  EXPECT_EQ(RegQueryValueExA(key, "Number", nullptr, &type, reinterpret_cast<BYTE*>(&number), &len),
            LSTATUS(ERROR_SUCCESS));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(int32_t(number), -3);
  char text[32];
  len = sizeof text;
  EXPECT_EQ(RegQueryValueExA(key, "Flag", nullptr, &type, reinterpret_cast<BYTE*>(text), &len),
            LSTATUS(ERROR_SUCCESS));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(text, "True");
  RegCloseKey(key);

  // A second object proves the setters reached the registry, not just the first object's cache.
  // Deleting "Text" through null drops it from the cache, and a direct deleteValue afterwards
  // returns 0.
  VisaInfo again;
  EXPECT_EQ(again.setString("Text", nullptr), 1);  // null text deletes
  EXPECT_EQ(again.getStore()->values.count("Text"), 0u);
  EXPECT_EQ(again.getStore()->deleteValue("Text"), 0);
}

// Interface children are keyed by VISAName, else by Name, else by their key name, and kept in name
// order. The Supports flags follow VISAIntfType: gpib sets SupportsIntfc, PXI sets SupportsMemacc
// and SupportsBackplane, and TCPIP sets none. "Interface" is read through the Aliases section.
TEST_F(ConfigTest, InterfaceTree) {
  load(kRoot + "]\n" + kRoot + "\\intf3]\n"
               "\"VISAName\"=\"GPIB3\"\n\"VISAIntfType\"=\"gpib\"\n\"Interface\"=\"gpib-x\"\n" +
       kRoot + "\\intf3\\DEV1]\n\"FriendlyName\"=\"Scope\"\n" + kRoot +
       "\\INTF0]\n\"Name\"=\"PXI0\"\n\"VISAIntfType\"=\"PXI\"\n" + kRoot +
       "\\INTF9]\n\"VISAIntfType\"=\"TCPIP\"\n" + kRoot + "\\GPIB0]\n\"VISAName\"=\"GPIB0\"\n" + kRoot +
       "\\Aliases]\n\"gpib-x\"=\"GPIB-ALIASED\"\n");
  OrsaConfig config(RegistryDataSource);
  ASSERT_NE(config.getStore(), nullptr);
  config.loadChildren();
  auto& children = config.getStore()->children;
  std::vector<std::string> names;
  for (auto& [name, store] : children) names.push_back(name);
  // GPIB0 sits directly below the root: not an interface. INTF9 has no name: its key name stands in.
  EXPECT_EQ(names, (std::vector<std::string>{"GPIB3", "INTF9", "PXI0"}));

  struct Case {
    const char* intf;
    const char* intfc;
    const char* memacc;
  };
  for (const Case& c : std::vector<Case>{{"GPIB3", "True", "False"},
                                         {"PXI0", "False", "True"},
                                         {"INTF9", "False", "False"}}) {
    // children.at throws if a name is missing, which fails the test rather than dereferencing
    // null.
    IOrsaBase* intf = children.at(c.intf);
    EXPECT_EQ(intf->recordType, "Interface");
    char text[16];
    intf->getString("SupportsIntfc", text, sizeof text, "");
    EXPECT_STREQ(text, c.intfc) << c.intf;
    intf->getString("SupportsMemacc", text, sizeof text, "");
    EXPECT_STREQ(text, c.memacc) << c.intf;
    intf->getString("SupportsBackplane", text, sizeof text, "");
    EXPECT_STREQ(text, c.memacc) << c.intf;
  }

  IOrsaBase* gpib = children.at("gpib3");  // lookups ignore case
  char text[64];
  gpib->getString("Interface", text, sizeof text, "");
  EXPECT_STREQ(text, "GPIB-ALIASED");
  ASSERT_EQ(gpib->children.size(), 1u);
  // A subkey of an interface becomes an Instrument named "<interface>::<key>", with parentName and
  // the parent pointer set to that interface.
  IOrsaBase* device = gpib->children.begin()->second;
  EXPECT_EQ(device->name, "GPIB3::DEV1");
  EXPECT_EQ(device->recordType, "Instrument");
  EXPECT_EQ(device->parentName, "GPIB3");
  EXPECT_EQ(device->parent, gpib);
  device->getString("FriendlyName", text, sizeof text, "");
  EXPECT_STREQ(text, "Scope");

  // The Supports values landed in the registry, the alias did not.
  OrsaConfig fresh(RegistryDataSource);
  fresh.loadChildren();
  IOrsaBase* again = fresh.getStore()->children.at("GPIB3");
  again->loadValues();
  EXPECT_EQ(again->values.at("SupportsIntfc"), "True");
}

// "ASRL1" and "asrl1" collide because names compare without case. INTF2 is read after INTF1 and
// replaces it, as its Marker "second" shows.
TEST_F(ConfigTest, DuplicateVisaNamesKeepTheLaterInterface) {
  load(kRoot + "\\INTF1]\n\"VISAName\"=\"ASRL1\"\n\"Marker\"=\"first\"\n" + kRoot +
       "\\INTF2]\n\"VISAName\"=\"asrl1\"\n\"Marker\"=\"second\"\n");
  OrsaConfig config(RegistryDataSource);
  config.loadChildren();
  auto& children = config.getStore()->children;
  ASSERT_EQ(children.size(), 1u);
  char text[16];
  children.begin()->second->getString("Marker", text, sizeof text, "");
  EXPECT_STREQ(text, "second");
}

// The "VisaAlias" section reads VisaDevices and "BriskAlias" reads Devices. aliasAt walks entries
// in case-insensitive order; the loop stops at the first index that returns 0.
TEST_F(ConfigTest, Aliases) {
  load(kRoot + "\\VisaDevices]\n\"scope\"=\"TCPIP0::1.2.3.4::INSTR\"\n\"Dmm\"=\"GPIB0::22::INSTR\"\n"
               "\"blank\"=\"\"\n\"alpha\"=\"ASRL1::INSTR\"\n" +
       kRoot + "\\Devices]\n\"brisk1\"=\"gpib0,5\"\n");
  OrsaAliases aliases;
  char alias[64], address[64];
  std::vector<std::string> order;
  int i = 0;
  while (aliases.aliasAt("VisaAlias", i++, alias, sizeof alias, address, sizeof address))
    order.push_back(std::string(alias) + "=" + address);
  // Case-insensitive alphabetical, not registry order.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha=ASRL1::INSTR", "blank=", "Dmm=GPIB0::22::INSTR",
                                             "scope=TCPIP0::1.2.3.4::INSTR"}));
  std::strcpy(alias, "x");
  std::strcpy(address, "y");
  // With four aliases, index 4 is past the end: the call returns 0 and empties both buffers
  // instead of leaving "x" and "y".
  EXPECT_EQ(aliases.aliasAt("VisaAlias", 4, alias, sizeof alias, address, sizeof address), 0);
  EXPECT_STREQ(alias, "");
  EXPECT_STREQ(address, "");
  EXPECT_EQ(aliases.aliasAt("NoSuchSection", 0, alias, sizeof alias, address, sizeof address), 0);

  char out[64];
  // Matching ignores case. A hit returns 1 and copies the address. An empty address or an unknown
  // name returns 0 and copies the input unchanged.
  EXPECT_EQ(aliases.resolveAlias("VisaAlias", "SCOPE", out, sizeof out), 1);
  EXPECT_STREQ(out, "TCPIP0::1.2.3.4::INSTR");
  EXPECT_EQ(aliases.resolveAlias("VisaAlias", "blank", out, sizeof out), 0);
  EXPECT_STREQ(out, "blank");
  EXPECT_EQ(aliases.resolveAlias("VisaAlias", "GPIB0::1::INSTR", out, sizeof out), 0);
  EXPECT_STREQ(out, "GPIB0::1::INSTR");
  EXPECT_EQ(aliases.resolveAlias("BriskAlias", "brisk1", out, sizeof out), 1);
  EXPECT_STREQ(out, "gpib0,5");
}

// favoriteState gives 0 for "on" in any case, 1 for "OFF", and 2 for other text or no value.
// MaxSessNbr 3 is raised to the floor of 10.
TEST_F(ConfigTest, FavoritesAndVisaInfoReaders) {
  load(kRoot + "\\InstrumentFavorites]\n\"a\"=\"On\"\n\"b\"=\"on\"\n\"c\"=\"OFF\"\n\"d\"=\"maybe\"\n" +
       kRoot + "\\VISAInfo]\n\"MaxSessNbr\"=dword:00000003\n");
  InstrumentFavoritesInfo favorites;
  for (auto [name, state] : std::vector<std::pair<const char*, int>>{
           {"a", 0}, {"b", 0}, {"c", 1}, {"d", 2}, {"missing", 2}})
    EXPECT_EQ(favorites.favoriteState(name), state) << name;
  EXPECT_EQ(VisaInfo().getMaxSessNbr(), 10);
}

TEST_F(ConfigTest, LoggingDestination) {
  struct Case {
    const char* line;  // the "Logging" value as a .reg line, or empty for none
    int destination;
  };
  // No value, an empty or unknown word, or a dword all give LogOff. Each other destination is
  // reached by several words, compared without case.
  for (const Case& c : std::vector<Case>{
           {"", LogOff},
           {"\"Logging\"=\"OFF\"", LogOff},
           {"\"Logging\"=\"\"", LogOff},
           {"\"Logging\"=\"verbose\"", LogOff},
           {"\"Logging\"=dword:00000002", LogOff},
           {"\"Logging\"=\"eventviewer\"", LogEventViewer},
           {"\"Logging\"=\"BRISK\"", LogEventViewer},
           {"\"Logging\"=\"Standard\"", LogEventViewer},
           {"\"Logging\"=\"DEFAULT\"", LogEventViewer},
           {"\"Logging\"=\"ods\"", LogDebugger},
           {"\"Logging\"=\"Debugger\"", LogDebugger},
           {"\"Logging\"=\"OutputDebugString\"", LogDebugger},
       }) {
    // load only adds values, so the hive is removed first. Otherwise the previous case's Logging
    // value would still be there.
    std::remove(hive_.c_str());
    load(kRoot + "\\VISAInfo]\n" + c.line + "\n");
    EXPECT_EQ(VisaInfo().getLogDestination(), c.destination) << c.line;
  }
}

// The account decides which flag counts: root (euid 0) follows UseRegistryForOrsaConfigSystemUser,
// and other users follow UseRegistryForOrsaConfig. A flag of 1 selects the registry and 0 selects
// LumenDataSource. The Lumen source has no store, yet loadChildren and getString still work, and
// getString returns the default.
TEST_F(ConfigTest, DataSourceChoice) {
  bool root = geteuid() == 0;
  struct Case {
    const char* users;
    const char* system;
    int source;  // for the account this test runs as
  };
  for (const Case& c : std::vector<Case>{
           {"dword:00000000", "dword:00000001", root ? RegistryDataSource : LumenDataSource},
           {"dword:00000001", "dword:00000000", root ? LumenDataSource : RegistryDataSource},
       }) {
    std::remove(hive_.c_str());
    // Without this reset, the choice made by the first case would carry into the second.
    resetOrsaConfigDataSourceForTesting();
    load(kRoot + "]\n\"UseRegistryForOrsaConfig\"=" + c.users +
         "\n\"UseRegistryForOrsaConfigSystemUser\"=" + c.system + "\n" + kRoot +
         "\\INTF0]\n\"VISAName\"=\"GPIB0\"\n");
    OrsaConfig config;
    EXPECT_EQ(config.getDataSource(), c.source);
    EXPECT_EQ(config.getStore() != nullptr, c.source == RegistryDataSource);
    config.loadChildren();
    char text[16];
    config.getString("Anything", text, sizeof text, "dflt");
    EXPECT_STREQ(text, "dflt");
  }
  // An explicit source sets the choice for the process.
  OrsaConfig explicitChoice(LumenDataSource);
  EXPECT_EQ(orsaConfigDataSource(), LumenDataSource);
}

// Without the right to write the hive, reading the tree must not invent values.
CVTEST_CHILD(readTreeWithoutWriteAccess) {
  // File modes do not stop root, so a root child first switches to fixed unprivileged group and
  // user ids. The group is set first, while the process still has the right to change it.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
  OrsaConfig config(RegistryDataSource);
  config.loadChildren();
  auto& children = config.getStore()->children;
  if (children.size() != 1) return 3;
  IOrsaBase* intf = children.begin()->second;
  intf->loadValues();
  if (intf->values.count("SupportsIntfc") || intf->values.count("SupportsMemacc") ||
      intf->values.count("SupportsBackplane"))
    return 4;
  return intf->setString("X", "y") == 0 ? 0 : 5;
}

TEST_F(ConfigTest, NoWriteAccessLeavesSupportsValuesOut) {
  load(kRoot + "\\INTF0]\n\"VISAName\"=\"GPIB0\"\n\"VISAIntfType\"=\"GPIB\"\n");
  // The child may run as nobody: let it reach the hive but not write it or its folder.
  chmod(cvtest::scratchDir().c_str(), 0555);
  chmod(hive_.c_str(), 0444);
  int code = cvtest::waitChild(cvtest::spawnChild("readTreeWithoutWriteAccess"));
  chmod(cvtest::scratchDir().c_str(), 0700);
  EXPECT_EQ(code, 0);
}

// FrameworkPath is normalized: backslashes become slashes and a trailing slash is added, so all
// three spellings give "/opt/vxipnp/". A missing or empty value falls back to the directory of the
// running executable.
TEST_F(ConfigTest, InstallPaths) {
  struct Case {
    const char* framework;  // .reg line for FrameworkPath, empty for none
    std::string expected;   // empty: the directory holding this code
  };
  for (const Case& c : std::vector<Case>{
           {"\"FrameworkPath\"=\"/opt/vxipnp\"", "/opt/vxipnp/"},
           {"\"FrameworkPath\"=\"/opt/vxipnp/\"", "/opt/vxipnp/"},
           {"\"FrameworkPath\"=\"\\\\opt\\\\vxipnp\"", "/opt/vxipnp/"},
           {"", ""},
           {"\"FrameworkPath\"=\"\"", ""},
       }) {
    std::remove(hive_.c_str());
    resetInstallPathsForTesting();
    load("[HKEY_LOCAL_MACHINE\\SOFTWARE\\VXIPNP_Alliance\\VXIPNP\\CurrentVersion]\n" +
         std::string(c.framework) + "\n");
    std::string dir = visaFrameworkDir();
    if (c.expected.empty()) {
      char self[4096];
      // readlink does not terminate the text, so the string is built from the returned length n.
      // Keeping through the last '/' gives the directory with its trailing slash.
      ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      ASSERT_GT(n, 0);
      std::string exe(self, n);
      EXPECT_EQ(dir, exe.substr(0, exe.rfind('/') + 1)) << c.framework;
    } else {
      EXPECT_EQ(dir, c.expected) << c.framework;
    }
    EXPECT_EQ(dir.front(), '/');  // never relative to the current directory
  }
  // With no BaseDir value, orsaBaseDir is "."; after a reset it picks up the imported BaseDir.
  resetInstallPathsForTesting();
  EXPECT_STREQ(orsaBaseDir(), ".");
  resetInstallPathsForTesting();
  load("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa Suite\\CurrentVersion]\n\"BaseDir\"=\"/opt/corvane\"\n");
  EXPECT_STREQ(orsaBaseDir(), "/opt/corvane");
  EXPECT_STREQ(orsaRegPath(), "SOFTWARE\\Corvane\\Orsa\\CurrentVersion");
}

// The hive the product installs: the interfaces it promises, and VISAInfo values equal to the
// defaults the library would use anyway.
TEST_F(ConfigTest, InstalledHive) {
  // Imports the packaged hive itself. The -12345 default differs from every expected value, so
  // each passing check shows the value is stored in the hive, not supplied by the reader.
  std::string error;
  ASSERT_EQ(cvplat::regImportFile(CVVISA_SOURCE_DIR "/packaging/registry.reg", &error),
            LSTATUS(ERROR_SUCCESS))
      << error;
  OrsaConfig config(RegistryDataSource);
  config.loadChildren();
  std::vector<std::string> names;
  for (auto& [name, store] : config.getStore()->children) {
    names.push_back(name);
    EXPECT_EQ(store->getBool("SupportsIntfc", 1), 0) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ASRL1", "ASRL2", "ASRL3", "ASRL4", "TCPIP0", "USB0"}));
  char text[64];
  config.getStore()->children.at("TCPIP0")->getString("VISAIntfType", text, sizeof text, "");
  EXPECT_STREQ(text, "TCPIP");

  VisaInfo info;
  EXPECT_EQ(info.getLogDestination(), LogOff);
  struct Default {
    const char* name;
    int value;
  };
  for (const Default& d : std::vector<Default>{{"LoggingVerboseLevel", 0}, {"MaxNbrOfProcs", 64},
                                               {"CreateOnOpen", 1}, {"DefaultQSize", 50},
                                               {"MaxSessNbr", 256}})
    EXPECT_EQ(info.getInt(d.name, -12345), d.value) << d.name;
  OrsaInfo root;
  EXPECT_GT(root.getInt("WaitForIOReadyMilliseconds", 0), 0);
  EXPECT_EQ(root.getBool("UseLegacyPxiInstrFormat", 0), 1);
  EXPECT_EQ(root.getInt("VisaPxiImplementation", 0), 2);
}

// Kinds 1 to 6 each yield a new store that the caller deletes. 0, 7 and -1 yield null.
TEST(CreateOrsaStore, KindsOutsideTheTableGiveNull) {
  for (int kind : {0, 7, -1}) EXPECT_EQ(createOrsaStore(kind), nullptr) << kind;
  for (int kind = 1; kind <= 6; ++kind) {
    IOrsaBase* store = createOrsaStore(kind);
    EXPECT_NE(store, nullptr) << kind;
    delete store;
  }
}

}  // namespace
}  // namespace cvconfig
