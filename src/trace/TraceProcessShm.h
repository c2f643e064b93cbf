// The per-process playback block: 2104 bytes of named shared memory
// "_Corvane_Orsa_Process_Shm_<pid>" (global prefix) that the resource
// manager's simulation fills for the playback driver, and the playback
// critical section (osCritPlayback) that keeps one simulation at a time.
//
// The block's name holds the process id, so any local user can find it and
// write it: its readers treat it as public memory.
//
// Ownership: the process holds one mapping from setUp to tearDown (the load
// hook and the unload). Threads: setUp and tearDown run while no other thread
// uses the block; osCritPlaybackEnter and Leave may be called from any thread.
// If the process dies, its handle goes and the block with the last holder.
#pragma once

#include <cstdint>

class TraceProcessShm {
 public:
  static constexpr uint32_t kSize = 2104;
  // The u32 at offset 0 of a new block.
  static constexpr uint32_t kPlaybackVersion = 1361381330;
  static constexpr const char* kBaseName = "_Corvane_Orsa_Process_Shm_";

  // Maps this process's block, creating it if needed, and sets up the
  // playback critical section. 1 created (zeroed, version written), 0 an
  // existing block was opened, -1 failure (no block). A process that already
  // has its block gets 0.
  static int setUp();
  // Unmaps the block and closes its handle; the critical section stays.
  static void tearDown();
  // The mapped block (kSize bytes), or null when it is not set up.
  static uint8_t* block();
};

// The playback critical section: recursive, this process only. Both do
// nothing until setUp has made it.
void osCritPlaybackEnter();
void osCritPlaybackLeave();
