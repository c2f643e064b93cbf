// Where objects write a readable, indented picture of themselves for
// diagnosis: a text file and an indentation level that nested parts raise by
// 3 and restore.
//
// Ownership: a device made on a file name owns the file and closes it when
// destroyed; one made on a stream borrows it. Threads: one device belongs to
// one thread at a time; dumps run under the library-wide critical section.
#pragma once

#include <cstdio>

#include "core/Export.h"
#include "visa.h"

class CVVISA_CLASS_EXPORT DumpDev {
 public:
  // Opens `fileName` for writing, replacing it, and writes the dump time.
  // When it cannot be opened the device writes nothing and status() says so.
  explicit DumpDev(const char* fileName);
  // Writes to `stream` (borrowed; null writes nothing), with no header.
  explicit DumpDev(FILE* stream);
  ~DumpDev();
  DumpDev(const DumpDev&) = delete;
  DumpDev& operator=(const DumpDev&) = delete;

  // One line: the indentation, the formatted text and a newline. From level
  // 40 on the indentation is 40 blanks and " ###", so that a runaway nesting
  // stays readable.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  ViStatus status() const { return status_; }

  ViInt32 indent = 0;

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
  ViStatus status_ = VI_SUCCESS;
};

// The process-wide dump file, for drivers and tools that decide when to dump.
CVVISA_CLASS_EXPORT ViStatus openDumpFile(const char* fileName);
CVVISA_CLASS_EXPORT DumpDev* dumpFile();
CVVISA_CLASS_EXPORT void closeDumpFile();
