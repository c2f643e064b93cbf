// The VISA format language: formatted output into a sink and formatted
// input from a source, consuming the caller's argument list conversion by
// conversion. Shared by every message-based session (viPrintf, viScanf,
// viQueryf, viSPrintf, viSScanf and their argument-list forms).
//
// The argument list is consumed exactly as the trace of the call reads it, so
// that what a trace shows is what was formatted.
//
// Threads: stateless; a sink or source belongs to one call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "visa.h"

namespace cvmsg {

// Where formatted output goes: the session's write buffer, or a caller's
// string for viSPrintf.
class FormatSink {
 public:
  virtual ~FormatSink() = default;
  // Appends bytes; a failure (a write error of the transport, a time-out)
  // ends the format with that status.
  virtual ViStatus put(const void* data, size_t length) = 0;
  // The format is done: a message-based session flushes what it holds per
  // its write-buffer mode, with END when the format's last conversion asked
  // for it ("\n" in the format sends END only when the session says so).
  virtual ViStatus end() = 0;
};

// Where formatted input comes from: the session's read buffer, filled from
// the transport as it empties, or a caller's string for viSScanf.
class FormatSource {
 public:
  virtual ~FormatSource() = default;
  // The next byte without taking it: VI_SUCCESS and the byte, or the status
  // that ended the input (VI_ERROR_TMO, a transport error). The end of a
  // message is no error: it shows through atMessageEnd().
  virtual ViStatus peek(uint8_t* byte) = 0;
  // Takes the byte peek() showed.
  virtual void take() = 0;
  // Whether the message ended with the last byte taken (END or the
  // termination character): a scan does not read past a message's end.
  virtual bool atMessageEnd() const = 0;
};

// Writes `format` with the arguments it names. VI_ERROR_INV_FMT for a format
// that is not well formed, VI_ERROR_NSUP_FMT for a conversion this
// implementation does not support; the sink's status when it fails.
ViStatus formatWrite(FormatSink& sink, const char* format, va_list* args);

// Reads what `format` describes, storing through the argument pointers.
// Returns VI_SUCCESS when every conversion was satisfied; a time-out or
// transport error of the source; VI_ERROR_INV_FMT / VI_ERROR_NSUP_FMT as
// above. Conversions that matched before a failure keep their values.
ViStatus formatRead(FormatSource& source, const char* format, va_list* args);

}  // namespace cvmsg
