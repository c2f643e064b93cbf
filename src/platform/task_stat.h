// What /proc says of a task (a thread, or a process by its pid): whether it
// lives and when it started, which tells a task from a later one that got
// the same id.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace cvplat {

enum class TaskLookup { Found, Missing, Unknown };

// The state letter and start time (clock ticks since boot) of a task, from
// /proc/TID/stat; TIDs of other threads of any process work there too.
// Unknown when /proc would not tell (hidepid, a malformed line).
TaskLookup readTaskStat(pid_t tid, char* state, uint64_t* startTicks);

// Whether the task that started at `startTicks` with this id has ended
// (gone, a zombie, or the id now names a later task). A task /proc hides
// from us counts as alive; a start of 0 (unknown) is not compared.
bool taskEnded(pid_t tid, uint64_t startTicks);

}  // namespace cvplat
