// The operating-system primitives the library and its interface drivers use:
// the library-wide critical section, named events, named semaphores (named
// mutexes), named shared memory, delays, pointer probes and identities.
//
// Every named object is made in the global namespace ("Global\" prefix) with
// the open security descriptor, through the named-kernel-object client, so
// that processes of every user share it. Failures are logged through errLog
// and returned as VI_ERROR_SYSTEM_ERROR.
//
// Threads: all functions may be called from any thread. A named semaphore is
// a mutex: osSemV must run on the thread that called osSemP. If a process
// dies, its handles close; a semaphore it held is handed to the next waiter
// (osSemP then succeeds and logs an information message).
#pragma once

#include "os/NkoClient.h"
#include "os/osExport.h"
#include "visa.h"

struct SECURITY_ATTRIBUTES;

// A named cross-process semaphore (a named mutex). Created by osSemCreate,
// freed by osSemDestroy.
struct SemStructure {
  NkoHandleContainer* mutex = nullptr;
};

// Filled by osGetTime from the millisecond tick count.
struct OsTimeValue {
  ViUInt32 seconds;
  ViUInt32 microseconds;
};

extern "C" {
// Makes the library-wide critical section once. Its named semaphore's name
// is public (it holds the pid), so it is waited for only briefly; without it
// a guard of this process's own serves, as only its threads race here.
OS_EXPORT void osCritCreate();
OS_EXPORT void osCritEnter();
OS_EXPORT void osCritLeave();

OS_EXPORT ViStatus osEventCreate(ViUInt16 manualReset, ViUInt16 initialState, const char* name,
                                 NkoHandleContainer** event);
OS_EXPORT ViStatus osEventDestroy(NkoHandleContainer* event, ViUInt16 flag);
OS_EXPORT ViStatus osEventSet(NkoHandleContainer* event);
OS_EXPORT ViStatus osEventReset(NkoHandleContainer* event);
OS_EXPORT ViStatus osEventPulse(NkoHandleContainer* event);
// timeout in ms, 0xFFFFFFFF for ever; VI_ERROR_TMO (not logged) on timeout.
OS_EXPORT ViStatus osEventWaitForSingle(NkoHandleContainer* event, ViUInt32 timeout);

OS_EXPORT ViStatus osSemCreate(ViInt32 count, const char* name, SemStructure** sem);
OS_EXPORT ViStatus osSemDestroy(SemStructure* sem, ViUInt16 flag);
OS_EXPORT ViStatus osSemP(SemStructure* sem);
OS_EXPORT ViStatus osSemV(SemStructure* sem);

// *created is 1 for a new (zero-filled) object, 0 when an existing one was opened.
OS_EXPORT ViStatus osShmCreate(const char* name, ViUInt32 size, NkoHandleContainer** shm,
                               ViUInt16* created);
OS_EXPORT ViStatus osShmAttach(NkoHandleContainer* shm, ViByte** address);
OS_EXPORT ViStatus osShmDetach(void* address);
OS_EXPORT ViStatus osShmDestroy(NkoHandleContainer* shm);

// Sleeps with the library-wide critical section released.
OS_EXPORT ViStatus osLongDelay(ViUInt32 milliseconds);
OS_EXPORT ViUInt32 osGetProcessID();
OS_EXPORT ViUInt32 osGetThreadID();
// Non-zero means the memory cannot be used; the probes never fault.
OS_EXPORT ViUInt16 osIsBadWritePtr(void* pointer, ViUInt32 length);
OS_EXPORT ViInt32 osIsBadReadPtr(const void* pointer, ViUInt32 length);
OS_EXPORT ViInt32 osIsBadCodePtr(const void* pointer);
OS_EXPORT ViStatus osGetTime(OsTimeValue* time);
OS_EXPORT ViInt32 osIsProcessAlive(ViUInt32 pid);
// Prefix and name into buffer (at most size - 1 characters); null for a null name.
OS_EXPORT char* osMakeObjectName(ViInt32 global, const char* name, char* buffer, ViUInt32 size);
}

// osSemP with a bound, for the library's own waits on public mutexes: any
// local user may take such a mutex and hold it for ever, and no call may then
// outlast its timeout or, without one, block for ever. Results as osSemP,
// except that a mutex not had within `milliseconds` (0 tries once) returns
// VI_ERROR_TMO with an errLog line. Not exported: osSemP keeps its behaviour
// for drivers.
ViStatus osSemPTimeout(SemStructure* sem, ViUInt32 milliseconds);

// The Windows version code (8 or 9 on the platform layer: NT 6.x).
int osWindowsVersion();
const char* osGlobalPrefix();
const char* osLocalPrefix();
// The open security descriptor (null DACL), built once; null when not used.
SECURITY_ATTRIBUTES* osSecurityAttributes();
