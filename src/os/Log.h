// Logging: errLog, warnLog and infoLog record through the destination the
// "Logging" value picks once per process (event log, debugger output or
// nothing); eventLogWrite and eventLogWritef write to the event log whatever
// that value says.
//
// Threads: all may be called from any thread, inside or outside the
// library-wide critical section; they take no lock. None of them changes the
// calling thread's last-error value.
#pragma once

#include <cstdint>

#include "config/VisaInfo.h"
#include "os/osExport.h"
#include "visatype.h"

extern "C" {
// Records a message when `status` is an error other than
// VI_ERROR_ATTR_READONLY; always returns `status`.
OS_EXPORT ViStatus errLog(ViStatus status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
OS_EXPORT void warnLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
OS_EXPORT void infoLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

// Sends one finished message (event type 1, 2 or 4) to the destination.
void logWrite(const char* message, ViUInt16 eventType);

// One event under `source`; types other than 1, 2 and 4 are written as 4.
void eventLogWrite(const char* source, ViUInt16 eventType, const char* text);
// Formats into 5120 bytes and writes it; returns the characters kept.
int eventLogWritef(const char* source, ViUInt16 eventType, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Same, always type 4 (information).
int eventLogWritef(const char* source, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The local time as 15 characters ("Dec  4 17:27:35"); returns `buffer`.
char* logTimeStamp(char* buffer, int size);

// The process-wide destination, reading the setting on first use.
LogDestination logDestination();
