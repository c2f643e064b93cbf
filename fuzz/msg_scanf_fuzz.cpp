// The read side of the format language: an arbitrary format and arbitrary
// input bytes. The data is the format up to its first NUL, then one byte that
// says how the input ends (odd: END on its last byte; even: asking for more
// times out), then the input.
//
// The argument list holds 64 pointers, each to a 64 KB region of its own on
// the heap, so that a store past a region is an ASan report. A region starts
// zeroed except for its first int, 64, so that "#" widths and "%,#" counts
// read a useful size. One conversion takes at most 3 arguments ("%#,#d": the
// width pointer, the count pointer, the target), so the format is cut before
// its 22nd "%". The input is cut to 4 KB: no conversion stores more than
// 16 bytes plus 8 per input byte (a "%,N" array of 16-byte long doubles read
// from "1,1,..."), so no store can pass 64 KB unless the formatter ignores a
// bound.
//
// Beyond not crashing:
// - the status is one the formatter may return;
// - the source is never asked past its input, nor past the message's end;
// - the formatter takes a prefix of what the trace scanner takes from the
//   same list (it may stop early at input that does not match).
#include <stdlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "msg/Formatter.h"
#include "trace/TraceFmt.h"

namespace {

constexpr int kMaxPercents = 21;
constexpr size_t kMaxInput = 4096;
constexpr size_t kRegion = 64 * 1024;
constexpr int kPointers = 64;

uint8_t* gRegions[kPointers + 1];  // the last one is the tail marker

[[noreturn]] void fail(const char* what, const std::string& format) {
  fprintf(stderr, "%s\n  format: '%s'\n", what, format.c_str());
  abort();
}

class Source : public cvmsg::FormatSource {
 public:
  Source(const uint8_t* data, size_t size, bool end) : data_(data), size_(size), end_(end) {}
  ViStatus peek(uint8_t* byte) override {
    if (atMessageEnd()) misuse = true;
    if (at_ >= size_) return VI_ERROR_TMO;
    *byte = data_[at_];
    return VI_SUCCESS;
  }
  void take() override {
    if (at_ >= size_ || atMessageEnd()) misuse = true;
    ++at_;
  }
  bool atMessageEnd() const override { return end_ && size_ && at_ == size_; }
  bool misuse = false;

 private:
  const uint8_t* data_;
  size_t size_;
  bool end_;
  size_t at_ = 0;
};

// The index of the region the next argument points to: how many arguments
// were taken before it.
int nextIndex(va_list* args) {
  const void* next = va_arg(*args, void*);
  for (int i = 0; i <= kPointers; ++i) {
    if (gRegions[i] == next) return i;
  }
  return -1;
}

struct Taken {
  ViStatus status;
  int formatter;
  int trace;
  bool misuse;
};

#define P4(i) gRegions[i], gRegions[i + 1], gRegions[i + 2], gRegions[i + 3]
#define P16(i) P4(i), P4(i + 4), P4(i + 8), P4(i + 12)
#define P64 P16(0), P16(16), P16(32), P16(48)

Taken scan(TraceFmt* trace, Source* source, const char* format, ...) {
  va_list args, copy;
  va_start(args, format);
  va_copy(copy, args);
  Taken t;
  trace->startPacket(0, "VISA");
  trace->readFormatArgs(1, 3, format, &copy);
  t.trace = nextIndex(&copy);
  t.status = cvmsg::formatRead(*source, format, &args);
  t.formatter = nextIndex(&args);
  t.misuse = source->misuse;
  va_end(copy);
  va_end(args);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No daemon here: the trace scanner runs without a control block.
  char dir[] = "/tmp/cvvisa-fuzz.XXXXXX";
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    abort();
  }
  setenv("CVVISA_RUNTIME_DIR", dir, 1);
  setenv("CVVISA_EVENTLOG", (std::string(dir) + "/eventlog").c_str(), 1);
  for (uint8_t*& region : gRegions) region = static_cast<uint8_t*>(malloc(kRegion));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TraceFmt* trace = new TraceFmt;

  const void* nul = memchr(data, 0, size);
  const size_t formatLength = nul ? static_cast<const uint8_t*>(nul) - data : size;
  std::string format(reinterpret_cast<const char*>(data), formatLength);
  int percents = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && ++percents > kMaxPercents) {
      format.resize(i);
      break;
    }
  }
  const uint8_t* input = data + formatLength;
  size_t inputSize = size - formatLength;
  bool end = true;
  if (inputSize >= 2) {  // the NUL, then the mode byte
    end = input[1] & 1;
    input += 2;
    inputSize -= 2;
  } else {
    input += inputSize;
    inputSize = 0;
  }
  if (inputSize > kMaxInput) inputSize = kMaxInput;

  // Only what this input can have stored needs clearing.
  const size_t dirty = std::min(kRegion, 8 * inputSize + 64);
  for (int i = 0; i < kPointers; ++i) {
    memset(gRegions[i], 0, dirty);
    const int32_t size64 = 64;
    memcpy(gRegions[i], &size64, sizeof size64);
  }

  Source source(input, inputSize, end);
  const Taken t = scan(trace, &source, format.c_str(), P64, gRegions[kPointers]);
  if (t.status != VI_SUCCESS && t.status != VI_ERROR_TMO && t.status != VI_ERROR_INV_FMT &&
      t.status != VI_ERROR_NSUP_FMT) {
    fail("unexpected status", format);
  }
  if (t.misuse) fail("the source was read past its end", format);
  if (t.formatter < 0 || t.trace < 0) fail("an argument outside the list was taken", format);
  if (t.formatter > t.trace) fail("the formatter took more than the trace scanner", format);
  return 0;
}
