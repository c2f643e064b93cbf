// The per-process playback block and the playback critical section: made
// once, found by a second opener, refused when someone made it too short,
// and a section that excludes threads only once it is set up.
#include "trace/TraceProcessShm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "trace/trace_test_util.h"

namespace {

testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new tracetest::DaemonEnvironment);

std::string blockName(uint32_t pid) {
  return "Global\\" + std::string(TraceProcessShm::kBaseName) + std::to_string(pid);
}

uint32_t wordAt(const uint8_t* block, size_t offset) {
  uint32_t word;
  std::memcpy(&word, block + offset, sizeof word);
  return word;
}

// Adds under the playback section from two threads; true when no update was
// lost.
bool sectionExcludes() {
  constexpr int kRounds = 100000;
  long total = 0;
  auto add = [&] {
    for (int i = 0; i < kRounds; ++i) {
      osCritPlaybackEnter();
      total = total + 1;
      osCritPlaybackLeave();
    }
  };
  std::thread other(add);
  add();
  other.join();
  return total == 2 * kRounds;
}

// args: pid of the block's process, held flag, release flag. Opens that
// process's block by name, checks what its owner wrote, writes at 1040 and
// keeps the block open until released.
CVTEST_CHILD(openOthersBlock) {
  NkoHandleContainer* shm = nullptr;
  ViUInt16 created = 9;
  std::string name = std::string(TraceProcessShm::kBaseName) + args[0];
  CHILD_CHECK(osShmCreate(name.c_str(), TraceProcessShm::kSize, &shm, &created) == VI_SUCCESS);
  CHILD_CHECK(created == 0);
  auto* block = static_cast<uint8_t*>(
      MapViewOfFile(shm->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, TraceProcessShm::kSize));
  CHILD_CHECK(block);
  CHILD_CHECK(wordAt(block, 0) == TraceProcessShm::kPlaybackVersion);
  CHILD_CHECK(std::strcmp(reinterpret_cast<char*>(block + 16), "CVPlaybk") == 0);
  std::strcpy(reinterpret_cast<char*>(block + 1040), "from the child");
  cvtest::signalFlag(args[1]);
  CHILD_CHECK(cvtest::waitFlag(args[2]));
  UnmapViewOfFile(block);
  NkoCloseHandle(shm);
  return 0;
}

// args: tag, size of a block made first under this process's name ("0":
// none), its fill byte, output file. With a daemon of its own: writes
// "<setUp result> <word at 0> <byte at 2103>" ("-" for no block).
CVTEST_CHILD(setUpAfterOther) {
  cvtest::DaemonProcess daemon;
  CHILD_CHECK(tracetest::useOwnDaemon(daemon, args[0]));
  uint32_t size = std::stoul(args[1]);
  std::unique_ptr<tracetest::NamedMemory> other;
  if (size) {
    other = std::make_unique<tracetest::NamedMemory>(blockName(GetCurrentProcessId()), size);
    CHILD_CHECK(other->view());
    std::memset(other->view(), std::stoi(args[2]), size);
  }
  int result = TraceProcessShm::setUp();
  std::ofstream out(args[3]);
  out << result << " ";
  if (uint8_t* block = TraceProcessShm::block()) {
    out << wordAt(block, 0) << " " << int(block[TraceProcessShm::kSize - 1]);
  } else {
    out << "-";
  }
  // The section is made even without a block.
  CHILD_CHECK(sectionExcludes());
  return 0;
}

// Before set-up the section is no lock at all: a second thread gets in while
// the first is inside. Then set-up makes it a recursive lock.
CVTEST_CHILD(sectionBeforeAndAfterSetUp) {
  osCritPlaybackEnter();
  std::thread([] {
    osCritPlaybackEnter();
    osCritPlaybackLeave();
  }).join();
  osCritPlaybackLeave();
  CHILD_CHECK(TraceProcessShm::setUp() == 1);
  osCritPlaybackEnter();
  osCritPlaybackEnter();
  osCritPlaybackLeave();
  osCritPlaybackLeave();
  CHILD_CHECK(sectionExcludes());
  return 0;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(TraceProcessShmTest, MadeOnceAndFoundAsLeftByASecondOpener) {
  ASSERT_EQ(TraceProcessShm::setUp(), 1);
  uint8_t* block = TraceProcessShm::block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(wordAt(block, 0), TraceProcessShm::kPlaybackVersion);
  for (size_t i = 4; i < TraceProcessShm::kSize; ++i) ASSERT_EQ(block[i], 0) << i;
  std::strcpy(reinterpret_cast<char*>(block + 16), "CVPlaybk");
  EXPECT_EQ(TraceProcessShm::setUp(), 0);  // already there
  EXPECT_EQ(TraceProcessShm::block(), block);

  std::string held = tracetest::unique("blockHeld"), release = tracetest::unique("blockRelease");
  pid_t child =
      cvtest::spawnChild("openOthersBlock", {std::to_string(GetCurrentProcessId()), held, release});
  ASSERT_TRUE(cvtest::waitFlag(held));
  EXPECT_STREQ(reinterpret_cast<char*>(block + 1040), "from the child");

  // While the child holds it, a new set-up opens the same block, as it is.
  TraceProcessShm::tearDown();
  EXPECT_EQ(TraceProcessShm::block(), nullptr);
  ASSERT_EQ(TraceProcessShm::setUp(), 0);
  block = TraceProcessShm::block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(wordAt(block, 0), TraceProcessShm::kPlaybackVersion);
  EXPECT_STREQ(reinterpret_cast<char*>(block + 16), "CVPlaybk");
  EXPECT_STREQ(reinterpret_cast<char*>(block + 1040), "from the child");
  cvtest::signalFlag(release);
  EXPECT_EQ(cvtest::waitChild(child), 0);

  // With the last holder gone the next set-up makes a new block.
  TraceProcessShm::tearDown();
  ASSERT_EQ(TraceProcessShm::setUp(), 1);
  EXPECT_EQ(TraceProcessShm::block()[16], 0);
  TraceProcessShm::tearDown();
}

TEST(TraceProcessShmTest, ABlockSomeoneElseMadeIsUsedOnlyWhenItIsWhole) {
  struct Case {
    const char* size;
    const char* fill;
    const char* printed;
  } cases[] = {
      {"0", "0", "1 1361381330 0"},  {"2104", "171", "0 2880154539 171"},  // kept as found
      {"8192", "1", "0 16843009 1"}, {"2103", "171", "-1 -"},  // one byte short: refused
      {"16", "0", "-1 -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string out = cvtest::scratchDir() + "/" + tracetest::unique("setUp");
    pid_t child =
        cvtest::spawnChild("setUpAfterOther", {tracetest::unique("shm"), c.size, c.fill, out});
    EXPECT_EQ(cvtest::waitChild(child), 0);
    EXPECT_EQ(fileText(out), c.printed);
  }
}

TEST(TraceProcessShmTest, ThePlaybackSectionLocksOnlyOnceSetUp) {
  EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("sectionBeforeAndAfterSetUp")), 0);
}

}  // namespace
