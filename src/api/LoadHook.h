// The library's load and unload hook, run from libvisa.so's ELF constructor
// and destructor: it waits for the machine's I/O-ready event and sets up the
// process's trace objects. A Linux library cannot refuse to load, so a hook
// that fails leaves the library inert: every export then answers
// VI_ERROR_SYSTEM_ERROR, and the reason is in the event log and on standard
// error.
//
// Threads: the hook runs once, before any export can be called; the inert
// flag is read by every export without a lock.
#pragma once

#include "visa.h"

// The hook's entry: 1 process attach, 0 process detach; other reasons are
// accepted and ignored. 1 when the library may be used.
ViInt32 libraryLoadHook(ViInt32 reason);

// Why the last hook call failed, for standard error; null when none did.
const char* libraryLoadFailure();

// Called by the library's constructor when the hook failed: from then on
// every export answers VI_ERROR_SYSTEM_ERROR and does nothing.
void markLibraryInert();

// True once a load hook failed in this process.
bool libraryInert();
