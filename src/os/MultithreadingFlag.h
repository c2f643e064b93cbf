// The process's multithreading flag: one byte of named shared memory, guarded
// by a named mutex while it is first set up, both named after the process id
// so that each process has its own. The resource manager's
// VI_CVATTR_MULTITHREADING_EN reads and writes it.
//
// The names hold the pid, so any local user may open the byte and change it:
// it is a hint, never trusted for memory safety.
//
// Threads: get and set may be called from any thread; the first call opens
// the block, later reads and writes are plain byte accesses. Close runs at
// unload. If the process dies, its handles go and the block with them.
#pragma once

#include "visatype.h"

// The flag (0 or 1 as set; 0 when the block is not available).
ViUInt8 multithreadingFlagGet();
// Stores `value`; does nothing when the block is not available.
void multithreadingFlagSet(ViUInt8 value);
// Unmaps and closes the block and its mutex; the next get or set opens them
// again.
void multithreadingFlagClose();
