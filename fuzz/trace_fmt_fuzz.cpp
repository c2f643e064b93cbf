// Formatted-I/O argument tracing: arbitrary format bytes scanned as a write
// format and as a read format, in both phases, against a real argument list
// of 128 pointers to a zeroed 64 KB buffer. No control block exists, so the
// trace records up to 1024 array bytes per parameter. Beyond not crashing:
// - the packet is whole: every record well-formed, array data right behind
//   its parameter and numbered as it;
// - both phases take the same share of the list and number alike;
// - numbers rise from the first one; the write side records only in values on
//   entry, and on return only its "n_arg"; the read side records nothing as
//   plain in except "array_size" on entry.
//
// One conversion takes at most 5 argument slots ("%*.*Lf": two ints and a
// 16-byte aligned long double), so the format is cut before its 25th "%":
// the scan can never read past the 128 arguments.
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "trace/TraceFmt.h"
#include "trace/TraceRecords.h"

namespace {

constexpr int kMaxPercents = 24;
constexpr uint8_t kFirstParam = 3;

uint8_t gBuffer[64 * 1024];

struct Result {
  uint8_t next = 0;
  uint32_t consumed = 0;
};

[[noreturn]] void fail(const char* what, const std::string& format, uint32_t enter, bool read) {
  fprintf(stderr, "%s (%s side, %s)\n  format: '%s'\n", what, read ? "read" : "write",
          enter ? "entry" : "return", format.c_str());
  abort();
}

Result scan(TraceFmt* trace, bool read, uint32_t enter, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result r;
  if (read) {
    r.consumed = trace->readFormatArgs(enter, kFirstParam, format, &args);
  } else {
    r.next = trace->writeFormatArgs(enter, kFirstParam, format, &args);
  }
  va_end(args);
  return r;
}

#define P4 gBuffer, gBuffer, gBuffer, gBuffer
#define P16 P4, P4, P4, P4
#define P128 P16, P16, P16, P16, P16, P16, P16, P16

void checkPacket(const TraceFmt& trace, const std::string& format, uint32_t enter, bool read) {
  const uint8_t* at = trace.packet() + sizeof(uint32_t);
  const uint8_t* end = trace.packet() + trace.packetLength();
  int lastNumber = kFirstParam - 1;
  int lastType = 0;
  int lastVarNumber = -1;
  while (at < end) {
    TraceObject header;
    if (end - at < static_cast<ptrdiff_t>(sizeof header)) fail("torn record", format, enter, read);
    std::memcpy(&header, at, sizeof header);
    if (header.recordMagic != kTraceRecordMagic || header.recordLength < sizeof header ||
        header.recordLength > static_cast<size_t>(end - at)) {
      fail("damaged record", format, enter, read);
    }
    if (header.recordType == kTraceVarTypeRecord) {
      TraceVarType var;
      if (header.recordLength != sizeof var) fail("parameter record length", format, enter, read);
      std::memcpy(&var, at, sizeof var);
      if (var.paramNumber < lastNumber) fail("numbers go back", format, enter, read);
      lastNumber = var.paramNumber;
      lastVarNumber = var.paramNumber;
      const bool onEntry = var.varFlags & kVarOnEnter;
      if (onEntry != (enter != 0)) fail("phase bit", format, enter, read);
      const bool in = var.varFlags & kVarIn, out = var.varFlags & kVarOut;
      const std::string name(var.paramName, strnlen(var.paramName, sizeof var.paramName));
      if (!read) {
        if (name == "n_arg" ? !out || in : !enter || !in || out) {
          fail("write side record in the wrong phase or direction", format, enter, read);
        }
      } else if (in && !out && (name != "array_size" || !enter)) {
        fail("read side in record", format, enter, read);
      }
    } else if (header.recordType == kTraceArrayDataRecord) {
      TraceArrayData data;
      std::memcpy(&data, at, sizeof data);
      if (lastType != kTraceVarTypeRecord || data.paramNumber != lastVarNumber ||
          header.recordLength != sizeof data + data.arraySize || data.arraySize > 1024) {
        fail("array data", format, enter, read);
      }
    } else if (header.recordType != kTraceNameRecord) {
      fail("unexpected record type", format, enter, read);
    }
    lastType = static_cast<int>(header.recordType);
    at += header.recordLength;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No daemon here: the trace runs without a control block.
  char dir[] = "/tmp/cvvisa-fuzz.XXXXXX";
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    abort();
  }
  setenv("CVVISA_RUNTIME_DIR", dir, 1);
  setenv("CVVISA_EVENTLOG", (std::string(dir) + "/eventlog").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TraceFmt* trace = new TraceFmt;

  std::string format(reinterpret_cast<const char*>(data), size);
  format.resize(std::strlen(format.c_str()));
  int percents = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && ++percents > kMaxPercents) {
      format.resize(i);
      break;
    }
  }

  for (bool read : {false, true}) {
    Result phase[2];
    for (uint32_t enter : {1u, 0u}) {
      trace->startPacket(0, "VISA");
      phase[enter] = scan(trace, read, enter, format.c_str(), P128);
      checkPacket(*trace, format, enter, read);
      if (!read && phase[enter].next < kFirstParam) fail("next number", format, enter, read);
    }
    if (phase[0].next != phase[1].next || phase[0].consumed != phase[1].consumed) {
      fail("phases consume differently", format, 0, read);
    }
    if (phase[0].consumed > 5u * kMaxPercents) fail("consumed too much", format, 0, read);
  }
  return 0;
}
