// The per-process playback record: what the simulation mode tells the
// playback driver and the name parser while a simulated open or parse runs.
//
// Ownership: the process owns its one record. It will live in the
// per-process shared block that the load hook maps; until that block exists
// the record is process-local memory, which is all its readers need (they only
// look at their own process's record). If the process dies, the record goes
// with it.
// Threads: written and read under the library-wide critical section.
#pragma once

#include <cstdint>

struct PlaybackRecord {
  uint32_t size;       // 2104 while a simulation has filled it
  uint32_t processId;  // the process the record belongs to
  uint32_t reserved;   // 0
  uint32_t active;     // 1 while a simulated open or parse is in progress
  char driver[1024];   // "CVPlaybk"
  char simulationName[1024];
  char intfType[20];
  char rsrcClass[20];
};
static_assert(sizeof(PlaybackRecord) == 2104, "the record's layout is shared with the driver");

// This process's record; never null.
PlaybackRecord* playbackRecord();

// True while the record is active and belongs to this process.
bool playbackActiveForThisProcess();
