#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Visaconf.h"
#include "config/InstrumentFavoritesInfo.h"
#include "config/OrsaAliases.h"
#include "config/OrsaConfig.h"
#include "support/child_process.h"

namespace {

struct Result {
  int code;
  std::string text;
  std::string error;
};

Result visaconfRun(std::vector<std::string> args) {
  visaconf::Output out;
  int code = visaconf::run(args, &out);
  return {code, out.text, out.error};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VisaconfTest : public testing::Test {
 protected:
  void SetUp() override {
    hive_ = getenv("CVVISA_REGISTRY");
    std::remove(hive_.c_str());
    cvconfig::resetOrsaConfigDataSourceForTesting();
  }
  std::string hive_;
};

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
    Result r = visaconfRun(args);
    ASSERT_EQ(r.code, 0) << args[0] << ": " << r.error;
  }

  cvconfig::OrsaConfig config(cvconfig::RegistryDataSource);
  config.loadChildren();
  auto& interfaces = config.getStore()->children;
  ASSERT_EQ(interfaces.size(), 2u);
  cvconfig::IOrsaBase* gpib = interfaces.at("GPIB0");
  EXPECT_EQ(gpib->getBool("Discoverable", 1), 0);
  ASSERT_EQ(gpib->children.size(), 1u);
  cvconfig::IOrsaBase* dmm = gpib->children.begin()->second;
  EXPECT_EQ(dmm->name, "GPIB0::22::INSTR");
  char text[64];
  dmm->getString("FriendlyName", text, sizeof text, "");
  EXPECT_STREQ(text, "My DMM");
  EXPECT_EQ(dmm->getBool("FavoriteConnection", 1), 0);
  EXPECT_EQ(cvconfig::InstrumentFavoritesInfo().favoriteState("dmm22"), 0);
  EXPECT_EQ(interfaces.count("TCPIP0"), 1u);

  cvconfig::OrsaAliases aliases;
  EXPECT_EQ(aliases.resolveAlias("VisaAlias", "scope", text, sizeof text), 1);
  EXPECT_STREQ(text, "TCPIP0::10.0.0.5::INSTR");
  EXPECT_EQ(aliases.resolveAlias("BriskAlias", "old", text, sizeof text), 1);

  Result list = visaconfRun({"list"});
  EXPECT_EQ(list.code, 0);
  for (const char* expected : {"GPIB0  [INTF0]  type=GPIB", "TCPIP0  [INTFlan]  type=TCPIP",
                               "GPIB0::22::INSTR", "FriendlyName = My DMM", "scope = TCPIP0::10.0.0.5::INSTR",
                               "old = gpib0,22", "dmm22 = On"})
    EXPECT_NE(list.text.find(expected), std::string::npos) << expected << "\n" << list.text;

  Result get = visaconfRun({"get", "VISAInfo", "maxsessnbr"});
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.text, "32 (dword)\n");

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
  list = visaconfRun({"list"});
  for (const char* gone : {"TCPIP0", "GPIB0::22", "scope", "dmm22"})
    EXPECT_EQ(list.text.find(gone), std::string::npos) << gone << "\n" << list.text;
}

TEST_F(VisaconfTest, BadInputIsRefusedAndChangesNothing) {
  ASSERT_EQ(visaconfRun({"add-interface", "GPIB0", "GPIB"}).code, 0);
  std::string before = readFile(hive_);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;  // part of the error text
  };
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
       }) {
    Result r = visaconfRun(c.args);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.code, c.code) << line;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << line << "-> " << r.error;
    EXPECT_EQ(readFile(hive_), before) << line;
  }
}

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

  std::string bad = cvtest::scratchDir() + "/bad.reg";
  std::ofstream(bad) << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n"
                        "\"ok\"=\"1\"\n\"broken\"=hex:zz\n";
  std::string before = readFile(hive_);
  r = visaconfRun({"import", bad});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.error.find("line"), std::string::npos) << r.error;
  EXPECT_EQ(readFile(hive_), before);
}

TEST_F(VisaconfTest, HelpDocumentsEveryCommand) {
  Result r = visaconfRun({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* command : {"list", "add-interface", "remove-interface", "add-device", "remove-device",
                              "add-alias", "remove-alias", "add-favorite", "remove-favorite", "get",
                              "set", "unset", "import", "export"})
    EXPECT_TRUE(r.text.find(std::string("\n  ") + command + " ") != std::string::npos ||
                r.text.find(std::string("\n  ") + command + "\n") != std::string::npos)
        << command;
}

}  // namespace
