// Tracing of the variable arguments of the formatted-I/O calls: scans a VISA
// format string the way the formatter does, only far enough to know which
// arguments each conversion consumes, and records each consumed argument as
// one parameter numbered after the call's fixed parameters. Nothing is
// formatted and the caller's output is never touched.
//
// The scan consumes the argument list exactly as the formatter would, so a
// trace never misreads an argument: a conversion the scanner does not know
// ends the scan (the records made so far stay), since what follows it cannot
// be located. The format is read only as far as it is readable.
//
// Ownership and threads: as Trace; one scan belongs to one traced call.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "trace/Trace.h"

class TraceFmt : public Trace {
 public:
  TraceFmt() = default;

  // The write side (the printf family and the write half of a query).
  // Consumes from *args what `format` consumes, records the arguments from
  // parameter `firstParam` on, and returns the number of the next free
  // parameter.
  virtual uint8_t writeFormatArgs(uint32_t enter, uint8_t firstParam, const char* format,
                                  va_list* args);
  // The read side (the scanf family and the read half of a query): the same,
  // returning the count of arguments consumed.
  virtual uint32_t readFormatArgs(uint32_t enter, uint8_t firstParam, const char* format,
                                  va_list* args);
};
