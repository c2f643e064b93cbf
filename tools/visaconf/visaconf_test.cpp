/*
 * Tests run visaconf::run inside the test process and check its effects two ways: by reading the
 * hive back through the cvconfig library (OrsaConfig, OrsaAliases, InstrumentFavoritesInfo) and
 * through the command's own list and get output. Each test starts by deleting the hive file named
 * by CVVISA_REGISTRY and resetting the library's data source. The cases cover edits that round
 * trip, refusals that leave the file byte-identical, ASRL numbering by add-serial-ports, import
 * and export, commands raced across processes spawned through CVTEST_CHILD, and root exporting
 * into a world-writable directory.
 */
#include "Visaconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/InstrumentFavoritesInfo.h"
#include "config/OrsaAliases.h"
#include "config/OrsaConfig.h"
#include "support/child_process.h"

namespace {

// Exit code plus both streams, flattened so assertions can compare each one directly.
struct Result {
  int code;
  std::string text;
  std::string error;
};

// A fresh Output per call keeps text from earlier runs out of later expectations. Taking args by
// value lets callers pass brace lists.
Result visaconfRun(std::vector<std::string> args) {
  visaconf::Output out;
  int code = visaconf::run(args, &out);
  return {code, out.text, out.error};
}

// Returns the whole file as bytes. A missing file gives an empty string, so a hive that was never
// written compares equal to another missing one.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VisaconfTest : public testing::Test {
 protected:
  // Every test begins with no hive file, so interface keys are handed out from the start again.
  // The data source is reset before any command runs in this process.
  void SetUp() override {
    hive_ = getenv("CVVISA_REGISTRY");
    std::remove(hive_.c_str());
    cvconfig::resetOrsaConfigDataSourceForTesting();
  }
  std::string hive_;
};

// Edit commands must write what the library itself reads back. The type spellings "gpib" and
// "TCPIP" and the favorite value "ON" show that input case does not matter.
TEST_F(VisaconfTest, EditsAreWhatTheLibraryReads) {
  for (auto& args : std::vector<std::vector<std::string>>{
           {"add-interface", "GPIB0", "gpib", "Discoverable=no"},
           {"add-interface", "TCPIP0", "TCPIP", "--key", "INTFlan"},
           {"add-device", "GPIB0::22::INSTR", "FriendlyName=My DMM", "FavoriteConnection=off",
            "InstrumentKey=dmm22"},
           {"add-alias", "scope", "TCPIP0::10.0.0.5::INSTR"},
           {"add-alias", "--brisk", "old", "gpib0,22"},
           {"add-favorite", "dmm22", "ON"},
           {"set", "VISAInfo", "Logging", "ods"},
           {"set", "VISAInfo", "MaxSessNbr", "0x20", "--type", "dword"},
       }) {
    // ASSERT stops at the first failed edit, because every later check depends on all of them.
    Result r = visaconfRun(args);
    ASSERT_EQ(r.code, 0) << args[0] << ": " << r.error;
  }

  cvconfig::OrsaConfig config(cvconfig::RegistryDataSource);
  config.loadChildren();
  auto& interfaces = config.getStore()->children;
  // Exactly two entries: the device, aliases, favorite and VISAInfo values are not counted as
  // interfaces.
  ASSERT_EQ(interfaces.size(), 2u);
  cvconfig::IOrsaBase* gpib = interfaces.at("GPIB0");
  // The default passed is 1, so reading 0 proves "no" was stored rather than defaulted. The same
  // holds for FavoriteConnection=off below.
  EXPECT_EQ(gpib->getBool("Discoverable", 1), 0);
  ASSERT_EQ(gpib->children.size(), 1u);
  // With exactly one child, begin() is that device.
  cvconfig::IOrsaBase* dmm = gpib->children.begin()->second;
  EXPECT_EQ(dmm->name, "GPIB0::22::INSTR");
  char text[64];
  dmm->getString("FriendlyName", text, sizeof text, "");
  EXPECT_STREQ(text, "My DMM");
  EXPECT_EQ(dmm->getBool("FavoriteConnection", 1), 0);
  EXPECT_EQ(cvconfig::InstrumentFavoritesInfo().favoriteState("dmm22"), 0);
  EXPECT_EQ(interfaces.count("TCPIP0"), 1u);

  cvconfig::OrsaAliases aliases;
  // A return of 1 means the alias was found. "--brisk" puts an alias in the BriskAlias table
  // instead of VisaAlias.
  EXPECT_EQ(aliases.resolveAlias("VisaAlias", "scope", text, sizeof text), 1);
  EXPECT_STREQ(text, "TCPIP0::10.0.0.5::INSTR");
  EXPECT_EQ(aliases.resolveAlias("BriskAlias", "old", text, sizeof text), 1);

  // GPIB0 got INTF0, the first free key, while TCPIP0 kept the key given by --key. "gpib" is
  // listed as type=GPIB, and "ON" is listed as "On".
  Result list = visaconfRun({"list"});
  EXPECT_EQ(list.code, 0);
  for (const char* expected :
       {"GPIB0  [INTF0]  type=GPIB", "TCPIP0  [INTFlan]  type=TCPIP", "GPIB0::22::INSTR",
        "FriendlyName = My DMM", "scope = TCPIP0::10.0.0.5::INSTR", "old = gpib0,22", "dmm22 = On"})
    EXPECT_NE(list.text.find(expected), std::string::npos) << expected << "\n" << list.text;

  // The value name matches despite its lower case. The stored 0x20 is printed in decimal with its
  // type: 32 (dword).
  Result get = visaconfRun({"get", "VISAInfo", "maxsessnbr"});
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.text, "32 (dword)\n");

  // remove-interface is given the key INTFlan, not the VISA name TCPIP0.
  for (auto& args : std::vector<std::vector<std::string>>{
           {"remove-device", "GPIB0::22::INSTR"},
           {"remove-interface", "INTFlan"},
           {"remove-alias", "scope"},
           {"remove-favorite", "dmm22"},
           {"unset", "VISAInfo", "Logging"},
       }) {
    Result r = visaconfRun(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.error;
  }
  // GPIB0 itself stays, so only "GPIB0::22" is checked to prove the device is gone.
  list = visaconfRun({"list"});
  for (const char* gone : {"TCPIP0", "GPIB0::22", "scope", "dmm22"})
    EXPECT_EQ(list.text.find(gone), std::string::npos) << gone << "\n" << list.text;
}

// Every refused command must leave the hive byte-for-byte unchanged.
TEST_F(VisaconfTest, BadInputIsRefusedAndChangesNothing) {
  // One interface exists first, so the duplicate-name case and the --key INTF0 case have something
  // to collide with.
  ASSERT_EQ(visaconfRun({"add-interface", "GPIB0", "GPIB"}).code, 0);
  std::string before = readFile(hive_);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;  // part of the error text
  };
  // Exit code 2 marks a malformed command line: no command, an unknown command, missing operands,
  // an unknown --type, or a bad --dev form. Exit code 1 marks a well-formed command whose content
  // is refused. Examples are the key GPIBKEY (refused with a message naming INTF), a backslash in
  // a name, 99999999999 as a dword, and a relative or empty DevicePath.
  for (const Case& c : std::vector<Case>{
           {{}, 2, "no command"},
           {{"frobnicate"}, 2, "unknown command"},
           {{"add-interface", "GPIB1"}, 2, "needs VISANAME and TYPE"},
           {{"add-interface", "GPIB1", "FOO"}, 1, "unknown interface type"},
           {{"add-interface", "GPIB0", "GPIB"}, 1, "already exists"},
           {{"add-interface", "GPIB1", "GPIB", "--key", "GPIBKEY"}, 1, "INTF"},
           {{"add-interface", "GPIB1", "GPIB", "--key", "INTF0"}, 1, "already exists"},
           {{"add-interface", "A\\B", "GPIB"}, 1, "invalid interface name"},
           {{"add-interface", "GPIB1", "GPIB", "Discoverable=maybe"}, 1, "boolean"},
           {{"add-interface", "GPIB1", "GPIB", "Colour=red"}, 1, "unknown value name"},
           {{"add-device", "GPIB7::1::INSTR"}, 1, "no interface 'GPIB7'"},
           {{"add-device", "GPIB0"}, 1, "not a resource string"},
           {{"add-device", "GPIB0::1\\2::INSTR"}, 1, "cannot be stored"},
           {{"add-device", "GPIB0::1::INSTR", "FriendlyName"}, 1, "NAME=VALUE"},
           {{"remove-device", "GPIB0::9::INSTR"}, 1, "no device"},
           {{"remove-interface", "VXI0"}, 1, "no interface"},
           {{"add-favorite", "k", "maybe"}, 1, "'on' or 'off'"},
           {{"add-alias", "onlyone"}, 2, "needs ALIAS and ADDRESS"},
           {{"set", "VISAInfo", "X", "12q", "--type", "dword"}, 1, "not a 32-bit number"},
           {{"set", "VISAInfo", "X", "99999999999", "--type", "dword"}, 1, "not a 32-bit number"},
           {{"set", "VISAInfo", "X", "1", "--type", "float"}, 2, "unknown type"},
           {{"get", "NoSuchKey"}, 1, "not found"},
           {{"get", "INTF0", "NoSuchValue"}, 1, "not found"},
           {{"import", "/nonexistent/file.reg"}, 1, "cannot import"},
           {{"add-interface", "ASRL2", "ASRL", "DevicePath=ttyUSB0"}, 1, "absolute path"},
           {{"add-interface", "ASRL2", "ASRL", "DevicePath="}, 1, "absolute path"},
           {{"add-interface", "GPIB1", "GPIB", "DevicePath=/dev/ttyUSB0"}, 1, "only for ASRL"},
           {{"add-serial-ports", "--dev", "/nonexistent/dev"}, 1, "cannot read"},
           {{"add-serial-ports", "--dev"}, 2, "--dev DIR"},
           {{"add-serial-ports", "/dev"}, 2, "--dev DIR"},
       }) {
    Result r = visaconfRun(c.args);
    std::string line;
    // The joined arguments only label failure messages.
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.code, c.code) << line;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << line << "-> " << r.error;
    // Comparing bytes also catches a partial write by a command that still reports failure.
    EXPECT_EQ(readFile(hive_), before) << line;
  }
}

// The configured ASRL interfaces as "VISAName=DevicePath", each followed by
// " +" and the name of every device it has.
std::set<std::string> serialInterfaces() {
  // Loads the hive anew on each call and skips every interface whose type is not ASRL. An ASRL
  // interface without DevicePath gets the default "", so it appears as "ASRL1=".
  cvconfig::OrsaConfig config(cvconfig::RegistryDataSource);
  config.loadChildren();
  std::set<std::string> found;
  for (auto& [name, intf] : config.getStore()->children) {
    char type[16], path[256];
    intf->getString("VISAIntfType", type, sizeof type, "");
    if (std::string(type) != "ASRL") continue;
    intf->getString("DevicePath", path, sizeof path, "");
    std::string entry = name + "=" + path;
    for (auto& device : intf->children) entry += " +" + device.first;
    found.insert(entry);
  }
  return found;
}

// Only nodes named ttyACM or ttyUSB followed by digits are taken. ACM nodes sort before USB nodes,
// and numbers sort by value, so ttyUSB2 precedes ttyUSB10. ttyS0, ttyUSBx, ttyUSB and console are
// ignored. Each taken node gets the lowest unused ASRL number, the next free INTF key and an INSTR
// device.
TEST_F(VisaconfTest, SerialPortsGetTheFirstFreeAsrlNamesOnce) {
  // The nodes made here are plain empty files, so the command must decide by name alone.
  const std::string dev = cvtest::scratchDir() + "/dev";
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> before;  // commands run first
    std::vector<std::string> nodes;                // files made in the directory
    std::vector<std::string> printed;              // lines of the output, in order
    std::set<std::string> configured;              // ASRL interfaces afterwards
  };
  const std::string d = dev + "/";
  // In the second case, the setup commands take INTF0 to INTF2. ttyUSB1 already belongs to ASRL3
  // and is skipped. ttyACM3 then fills the free ASRL2 with INTF3, and ttyUSB0 skips the taken
  // ASRL3 to get ASRL4 with INTF4. Interfaces that already existed gain no device.
  for (const Case& c : std::vector<Case>{
           {"an empty hive numbers from ASRL1, ACM before USB, by number",
            {},
            {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyUSBx", "ttyUSB", "console"},
            {"added ASRL1::INSTR (key INTF0) for " + d + "ttyACM0",
             "added ASRL2::INSTR (key INTF1) for " + d + "ttyUSB2",
             "added ASRL3::INSTR (key INTF2) for " + d + "ttyUSB10"},
            {"ASRL1=" + d + "ttyACM0 +INSTR", "ASRL2=" + d + "ttyUSB2 +INSTR",
             "ASRL3=" + d + "ttyUSB10 +INSTR"}},
           {"names and nodes already configured are skipped",
            {{"add-interface", "ASRL1", "ASRL"},
             {"add-interface", "ASRL3", "ASRL", "DevicePath=" + d + "ttyUSB1"},
             {"add-interface", "GPIB0", "GPIB"}},
            {"ttyUSB0", "ttyUSB1", "ttyACM3"},
            {"added ASRL2::INSTR (key INTF3) for " + d + "ttyACM3",
             "added ASRL4::INSTR (key INTF4) for " + d + "ttyUSB0"},
            {"ASRL1=", "ASRL2=" + d + "ttyACM3 +INSTR", "ASRL3=" + d + "ttyUSB1",
             "ASRL4=" + d + "ttyUSB0 +INSTR"}},
           {"a node named by another spelling of its path is skipped",
            {{"add-interface", "ASRL7", "ASRL", "DevicePath=" + dev + "//ttyUSB0"}},
            {"ttyUSB0"},
            {"no new serial ports in " + dev},
            {"ASRL7=" + dev + "//ttyUSB0"}},
           {"no adapters", {}, {"ttyS0"}, {"no new serial ports in " + dev}, {}},
       }) {
    SCOPED_TRACE(c.what);
    // The hive and the directory are rebuilt for each case, so keys and names start the same way
    // every time.
    std::remove(hive_.c_str());
    std::filesystem::remove_all(dev);
    ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
    for (auto& node : c.nodes) std::ofstream(dev + "/" + node) << "";
    // args[1] is the interface name, which tells which setup command failed.
    for (auto& args : c.before) ASSERT_EQ(visaconfRun(args).code, 0) << args[1];

    Result r = visaconfRun({"add-serial-ports", "--dev", dev});
    ASSERT_EQ(r.code, 0) << r.error;
    std::string expected;
    for (auto& line : c.printed) expected += line + "\n";
    EXPECT_EQ(r.text, expected);
    EXPECT_EQ(serialInterfaces(), c.configured);

    // A second run finds nothing new.
    r = visaconfRun({"add-serial-ports", "--dev", dev});
    EXPECT_EQ(r.code, 0) << r.error;
    // Running again with the same nodes must add nothing and leave the configuration as it was.
    EXPECT_EQ(r.text, "no new serial ports in " + dev + "\n");
    EXPECT_EQ(serialInterfaces(), c.configured);
  }
}

// The registry path in the file ends in INTF3, so the import creates key INTF3, which export then
// selects by name.
TEST_F(VisaconfTest, ImportExportRoundTrip) {
  std::string file = cvtest::scratchDir() + "/in.reg";
  std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\INTF3]\n"
                         "\"VISAName\"=\"ASRL3\"\n\"VISAIntfType\"=\"ASRL\"\n";
  ASSERT_EQ(visaconfRun({"import", file}).code, 0);
  std::string out = cvtest::scratchDir() + "/out.reg";
  Result r = visaconfRun({"export", out, "INTF3"});
  ASSERT_EQ(r.code, 0) << r.error;
  std::string exported = readFile(out);
  EXPECT_NE(exported.find("\"VISAName\"=\"ASRL3\""), std::string::npos) << exported;

  // The first value is valid and the second cannot be parsed. The hive must still be unchanged, so
  // import writes nothing unless the whole file parses, and its error names a line.
  std::string bad = cvtest::scratchDir() + "/bad.reg";
  std::ofstream(bad)
      << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n"
         "\"ok\"=\"1\"\n\"broken\"=hex:zz\n";
  std::string before = readFile(hive_);
  r = visaconfRun({"import", bad});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.error.find("line"), std::string::npos) << r.error;
  EXPECT_EQ(readFile(hive_), before);
}

// Body of each spawned process, which receives the command-line args. A wait that times out
// returns 90, which the parent's check for 0 or 1 counts as a failure.
CVTEST_CHILD(visaconf) {
  // All start together, so that their reads and writes overlap.
  if (!cvtest::waitFlag("go", 60000)) return 90;
  visaconf::Output out;
  int code = visaconf::run(args, &out);
  if (code != 0) fprintf(stderr, "%s", out.error.c_str());
  return code;
}

// Commands that read the hive to decide what to write, run by processes at
// the same moment: every one that reports success is kept.
TEST_F(VisaconfTest, ConcurrentCommandsEachKeepWhatTheyReport) {
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(int)> args;
    int processes;
    int successes;   // exit code 0
    int interfaces;  // configured afterwards
  };
  // With 16 distinct names, all 16 processes succeed and must hold 16 different keys. With 8
  // processes adding one name, exactly one may succeed.
  for (const Case& c : std::vector<Case>{
           {"different interfaces take different free keys",
            [](int i) {
              return std::vector<std::string>{"add-interface", "GPIB" + std::to_string(i), "GPIB"};
            },
            16, 16, 16},
           {"one name is added once",
            [](int) {
              return std::vector<std::string>{"add-interface", "GPIB0", "GPIB"};
            },
            8, 1, 1},
       }) {
    SCOPED_TRACE(c.what);
    std::remove(hive_.c_str());
    // Removing the go flag's file left by the previous case keeps the new children waiting until
    // signalFlag.
    std::remove((cvtest::scratchDir() + "/flag.go").c_str());
    std::vector<pid_t> children;
    for (int i = 0; i < c.processes; ++i)
      children.push_back(cvtest::spawnChild("visaconf", c.args(i)));
    // The flag is signalled only after every child has been spawned, so their reads and writes
    // overlap.
    cvtest::signalFlag("go");
    int successes = 0;
    for (pid_t child : children) {
      int code = cvtest::waitChild(child, 120000);
      // Any code other than 0 or 1, such as 90 from a timeout, fails the test.
      EXPECT_TRUE(code == 0 || code == 1) << code;
      successes += code == 0;
    }
    EXPECT_EQ(successes, c.successes);

    Result list = visaconfRun({"list"});
    ASSERT_EQ(list.code, 0) << list.error;
    std::set<std::string> names, keys;
    std::istringstream lines(list.text);
    // For "  GPIB3  [INTF7]  type=GPIB", open is 7, so the name is substr(2, 5) = "GPIB3". close
    // is 15, so the key is substr(10, 5) = "INTF7".
    for (std::string line; std::getline(lines, line);) {
      // "  GPIB3  [INTF7]  type=GPIB"
      size_t open = line.find("  ["), close = line.find("]  type=GPIB");
      if (open == std::string::npos || close == std::string::npos) continue;
      names.insert(line.substr(2, open - 2));
      keys.insert(line.substr(open + 3, close - open - 3));
    }
    // Counting distinct names and keys catches two processes that both reported success but wrote
    // the same key.
    EXPECT_EQ(names.size(), size_t(c.interfaces)) << list.text;
    EXPECT_EQ(keys.size(), size_t(c.interfaces)) << list.text;
  }
}

// Makes `path` a symbolic link to `target` that belongs to `uid`, as if that
// user had made it.
void plantLink(const std::string& target, const std::string& path, uid_t uid) {
  // lchown changes the owner of the link itself, not of its target. A failing ASSERT returns only
  // from this helper.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// Root exporting into a directory every user may write (as /tmp) never writes
// through what another user put at the name.
TEST_F(VisaconfTest, ExportNeverWritesThroughWhatAnotherUserPlanted) {
  // Only root may give an entry to another uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // Used as both the uid and the gid of everything planted.
  constexpr uid_t kOther = 23456;
  // An interface gives the export content that can be recognised afterwards.
  ASSERT_EQ(visaconfRun({"add-interface", "GPIB0", "GPIB"}).code, 0);
  std::string shared = cvtest::scratchDir() + "/shared-tmp";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // chmod sets the sticky, world-writable mode exactly, because the mode given to mkdir is masked
  // by the umask.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  // The victim and the absent file lie outside the shared directory, so any write through a link
  // would show up there.
  std::string victim = cvtest::scratchDir() + "/victim";
  std::ofstream(victim) << "precious\n";
  std::string absent = cvtest::scratchDir() + "/made-by-root";
  struct Case {
    const char* what;
    std::string file;
    std::function<void()> plant;
    int code;
    const char* message;  // part of the error, when it fails
  };
  // A link, whether dangling or not, is refused with exit 1 and left in place. A regular file of
  // the other user with mode 0666 is replaced, and export succeeds.
  for (const Case& c : std::vector<Case>{
           {"link to a file", shared + "/to-victim.reg",
            [&] { plantLink(victim, shared + "/to-victim.reg", kOther); }, 1, "symbolic link"},
           {"link to nothing yet", shared + "/dangling.reg",
            [&] { plantLink(absent, shared + "/dangling.reg", kOther); }, 1, "symbolic link"},
           {"file of another user", shared + "/planted.reg",
            [&] {
              std::ofstream(shared + "/planted.reg") << "theirs\n";
              ASSERT_EQ(chown((shared + "/planted.reg").c_str(), kOther, kOther), 0);
              ASSERT_EQ(chmod((shared + "/planted.reg").c_str(), 0666), 0);
            },
            0, ""},
       }) {
    SCOPED_TRACE(c.what);
    c.plant();
    Result r = visaconfRun({"export", c.file});
    EXPECT_EQ(r.code, c.code) << r.error;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_EQ(readFile(victim), "precious\n");
    // In the dangling case, export must not create the link's target.
    EXPECT_NE(access(absent.c_str(), F_OK), 0) << "root created the file a link named";
    struct stat st;
    // lstat inspects the name itself rather than anything a link points to.
    ASSERT_EQ(lstat(c.file.c_str(), &st), 0);
    if (c.code == 0) {
      // A new file of root's took the name: the other user cannot change what root wrote.
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      // Neither group nor others may write the new file.
      EXPECT_EQ(st.st_mode & 022, 0u);
      EXPECT_NE(readFile(c.file).find("\"VISAName\"=\"GPIB0\""), std::string::npos);
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced or removed";
    }
  }
}

// Each command must start a line after a two-space indent and be followed by a space or a newline.
// The leading "\n  " stops "unset" from counting as "set".
TEST_F(VisaconfTest, HelpDocumentsEveryCommand) {
  Result r = visaconfRun({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* command :
       {"list", "add-interface", "add-serial-ports", "remove-interface", "add-device",
        "remove-device", "add-alias", "remove-alias", "add-favorite", "remove-favorite", "get",
        "set", "unset", "import", "export"})
    EXPECT_TRUE(r.text.find(std::string("\n  ") + command + " ") != std::string::npos ||
                r.text.find(std::string("\n  ") + command + "\n") != std::string::npos)
        << command;
}

}  // namespace
