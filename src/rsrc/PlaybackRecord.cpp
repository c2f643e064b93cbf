/*
 * Resolves the playback record to the mapped per-process block when one exists, else to a zeroed
 * local record, and checks that it is active and belongs to this process.
 */
#include "rsrc/PlaybackRecord.h"

#include "platform/win32.h"
#include "trace/TraceProcessShm.h"

static_assert(sizeof(PlaybackRecord) == TraceProcessShm::kSize,
              "the record fills the per-process block");

namespace {
PlaybackRecord localRecord;  // zeroed: no simulation until the resource manager fills it
}  // namespace

PlaybackRecord* playbackRecord() {
  uint8_t* block = TraceProcessShm::block();
  return block ? reinterpret_cast<PlaybackRecord*>(block) : &localRecord;
}

bool playbackActiveForThisProcess() {
  const PlaybackRecord* r = playbackRecord();
  return r->active != 0 && r->processId == GetCurrentProcessId();
}
