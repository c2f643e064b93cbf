// The playback record is the per-process block once that is set up, and a
// record of the process's own before and after.
#include "rsrc/PlaybackRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "trace/TraceProcessShm.h"
#include "trace/trace_test_util.h"

namespace {

testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new tracetest::DaemonEnvironment);

// args: pid, simulation name. Opens that process's block by name and checks
// the record its resource manager filled, at the offsets the driver reads.
CVTEST_CHILD(readRecord) {
  std::string name = std::string(TraceProcessShm::kBaseName) + args[0];
  NkoHandleContainer* shm = nullptr;
  ViUInt16 created = 9;
  CHILD_CHECK(osShmCreate(name.c_str(), TraceProcessShm::kSize, &shm, &created) == VI_SUCCESS);
  CHILD_CHECK(created == 0);
  auto* block = static_cast<const uint8_t*>(
      MapViewOfFile(shm->handle, FILE_MAP_READ, 0, 0, TraceProcessShm::kSize));
  CHILD_CHECK(block);
  uint32_t words[4];
  std::memcpy(words, block, sizeof words);
  CHILD_CHECK(words[0] == 2104 && words[1] == std::stoul(args[0]) && words[3] == 1);
  CHILD_CHECK(std::strcmp(reinterpret_cast<const char*>(block + 16), "CVPlaybk") == 0);
  CHILD_CHECK(args[1] == reinterpret_cast<const char*>(block + 1040));
  CHILD_CHECK(std::strcmp(reinterpret_cast<const char*>(block + 2064), "GPIB") == 0);
  CHILD_CHECK(std::strcmp(reinterpret_cast<const char*>(block + 2084), "INSTR") == 0);
  UnmapViewOfFile(block);
  NkoCloseHandle(shm);
  return 0;
}

TEST(PlaybackRecordTest, TheRecordIsTheProcessBlockWhileThatIsSetUp) {
  PlaybackRecord* local = playbackRecord();
  ASSERT_NE(local, nullptr);
  local->active = 1;
  local->processId = GetCurrentProcessId();

  ASSERT_EQ(TraceProcessShm::setUp(), 1);
  PlaybackRecord* record = playbackRecord();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(record), TraceProcessShm::block());
  EXPECT_EQ(record->size, TraceProcessShm::kPlaybackVersion);
  EXPECT_FALSE(playbackActiveForThisProcess());  // the block's record, not the local one

  // Filled as a simulated open fills it.
  record->size = sizeof(PlaybackRecord);
  record->processId = GetCurrentProcessId();
  record->active = 1;
  std::strcpy(record->driver, "CVPlaybk");
  std::strcpy(record->simulationName, "bench-7");
  std::strcpy(record->intfType, "GPIB");
  std::strcpy(record->rsrcClass, "INSTR");
  EXPECT_TRUE(playbackActiveForThisProcess());
  EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild(
                "readRecord", {std::to_string(GetCurrentProcessId()), "bench-7"})),
            0);

  TraceProcessShm::tearDown();
  EXPECT_EQ(playbackRecord(), local);
  EXPECT_TRUE(playbackActiveForThisProcess());
  *local = PlaybackRecord{};
  EXPECT_FALSE(playbackActiveForThisProcess());
}

}  // namespace
