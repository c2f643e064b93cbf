// The per-process playback record: what the simulation mode tells the
// playback driver and the name parser while a simulated open or parse runs.
//
// Ownership: the process owns its one record. It is the per-process shared
// block (TraceProcessShm) once the load hook has mapped it; until then, and
// in programs that never map it, it is process-local memory, which is all its
// readers need (they only look at their own process's record). The block's
// name holds the process id, so another local user may write it: readers act
// only on a record whose process id is their own, and then only on the
// active flag. If the process dies, the record goes with it.
// Threads: written and read under the library-wide critical section.
#pragma once

#include <cstdint>

struct PlaybackRecord {
  // The block's creator writes playbackVersion (1361381330) here; a
  // simulation that fills the record writes 2104. Nobody reads it back.
  uint32_t size;
  uint32_t processId;  // the process the record belongs to
  uint32_t reserved;   // 0
  uint32_t active;     // 1 while a simulated open or parse is in progress
  char driver[1024];   // "CVPlaybk"
  char simulationName[1024];
  char intfType[20];
  char rsrcClass[20];
};
static_assert(sizeof(PlaybackRecord) == 2104, "the record's layout is shared with the driver");

// This process's record: the mapped block when there is one, else a
// process-local record; never null.
PlaybackRecord* playbackRecord();

// True while the record is active and belongs to this process.
bool playbackActiveForThisProcess();
