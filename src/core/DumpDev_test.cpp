/*
 * Tests the indentation rule, the dump-time header and replacement of an existing file, the logged
 * error when a file cannot be opened, and the title line of the process-wide dump. File output is
 * read back line by line and compared. The indentation cases go through coretest::dumpLines, which
 * runs a callback against a device starting at a given indent.
 */
#include "core/DumpDev.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/core_test_util.h"

namespace {

testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// 39 blanks are printed as they are. 40 and 42 both give 40 blanks plus " ###". -3 gives none.
TEST(DumpDevTest, IndentationIsBlanksUpTo40ThenMarked) {
  struct Case {
    ViInt32 indent;
    std::string line;
  } cases[] = {
      {0, "x=7"},
      {3, "   x=7"},
      {39, std::string(39, ' ') + "x=7"},
      {40, std::string(40, ' ') + " ###x=7"},
      {42, std::string(40, ' ') + " ###x=7"},
      {-3, "x=7"},
  };
  for (const Case& c : cases) {
    auto lines = coretest::dumpLines([](DumpDev* dev) { dev->printf("x=%d", 7); }, c.indent);
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.indent;
  }
}

TEST(DumpDevTest, FileStartsWithTheDumpTime) {
  const std::string path = cvtest::scratchDir() + "/dumpdev_test.txt";
  {
    // The older two-line content must vanish: the file is truncated, so only the header and "body"
    // remain.
    std::ofstream(path) << "an older dump that is replaced\nsecond line\n";
    DumpDev dev(path.c_str());
    EXPECT_EQ(dev.status(), VI_SUCCESS);
    dev.indent = 3;
    dev.printf("%s", "body");
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // Month, day and time of day: 15 characters, as in "Dec  4 17:27:20".
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Dump Time:  [A-Z][a-z]{2} [ 123][0-9] "
                                                    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
      << lines[0];
  EXPECT_EQ(lines[1], "   body");
}

TEST(DumpDevTest, UnopenableFileWritesNothingAndSaysSo) {
  // A missing directory makes open fail. Both the device and openDumpFile log their own messages,
  // and no process dump is left behind.
  const std::string path = cvtest::scratchDir() + "/no such dir/dump.txt";
  DumpDev dev(path.c_str());
  EXPECT_EQ(dev.status(), VI_ERROR_SYSTEM_ERROR);
  dev.printf("nothing");
  EXPECT_TRUE(coretest::endsWith(coretest::lastEventLogLine(),
                                 "Can't open dump file '" + path + "' for writing"));
  EXPECT_EQ(openDumpFile(path.c_str()), VI_ERROR_SYSTEM_ERROR);
  EXPECT_TRUE(
      coretest::endsWith(coretest::lastEventLogLine(), "Can't open dumpfile '" + path + "'"));
  EXPECT_EQ(dumpFile(), nullptr);
}

// The process dump holds the time header, the title, then the caller's line, and closing it clears
// dumpFile().
TEST(DumpDevTest, ProcessDumpFileHasItsTitle) {
  const std::string path = cvtest::scratchDir() + "/process_dump.txt";
  ASSERT_EQ(openDumpFile(path.c_str()), VI_SUCCESS);
  ASSERT_NE(dumpFile(), nullptr);
  dumpFile()->printf("entry");
  closeDumpFile();
  EXPECT_EQ(dumpFile(), nullptr);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Dump Time:  ", 0), 0u);
  EXPECT_EQ(lines[1], "ZAZ Data Structures Dump File");
  EXPECT_EQ(lines[2], "entry");
}

}  // namespace
