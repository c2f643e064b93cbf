#include "rsrc/PlaybackRecord.h"

#include "platform/win32.h"

namespace {
PlaybackRecord record;  // zeroed: no simulation until the resource manager fills it
}  // namespace

PlaybackRecord* playbackRecord() { return &record; }

bool playbackActiveForThisProcess() {
  const PlaybackRecord* r = playbackRecord();
  return r->active != 0 && r->processId == GetCurrentProcessId();
}
