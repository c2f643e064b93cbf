/*
 * Table-driven checks of the value-name converters. Each Case pairs a label, a call and the
 * expected text, and a null expectation means a null result. Calls that take a buffer go through
 * intoBuffer, which fills a marked buffer first and swaps any returned pointer other than that
 * buffer for a fixed string, so a wrong pointer fails the text comparison with readable output.
 * Widths are checked in bits and bytes over the four VI_WIDTH values and several invalid ones.
 */
#include "rsrc/ValueNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "visa.h"

namespace {

// Each function over a value, with what it must answer; a null expectation
// means a null result.
struct Case {
  // Streamed with every failure so the row in the table can be found.
  const char* what;
  // A std::function, so both plain lambdas and intoBuffer wrappers fit in the same table.
  std::function<const char*()> call;
  const char* expected;
};

// Written into a buffer that starts full of marks, so that a function that
// returns the buffer without writing it is seen.
std::function<const char*()> intoBuffer(std::function<const char*(char*, ViInt32)> f) {
  return [f] {
    // Static, so the pointer that is returned still refers to live memory after the lambda ends.
    // All wrapped calls share it, so each result must be compared before the next call, as the
    // loop below does.
    static char buffer[64];
    // With every byte set to '#' and the last one a terminator, a function that returns the buffer
    // without writing it shows as 63 marks instead of a stale earlier result.
    std::memset(buffer, '#', sizeof buffer);
    buffer[sizeof buffer - 1] = 0;
    const char* result = f(buffer, static_cast<ViInt32>(sizeof buffer));
    // A text marker rather than null, so the ASSERT_NE below does not stop the whole table and
    // EXPECT_STREQ names what went wrong.
    return result == buffer ? result : "<not the buffer>";
  };
}

TEST(ValueNamesTest, NamesFromTheirTablesOrTheFallback) {
  const std::vector<Case> cases = {
      {"memory space 3", [] { return memSpaceToString(3); }, "VI_A32_SPACE"},
      {"memory space 9", [] { return memSpaceToString(9); }, "<Invalid memory space>"},
      {"access privilege", [] { return accessPrivToString(VI_BLCK_PRIV); }, "VI_BLCK_PRIV"},
      {"access privilege unknown", [] { return accessPrivToString(99); }, "<Invalid Bus Type>"},
      {"buffer mode", [] { return bufModeToString(VI_FLUSH_DISABLE); }, "VI_FLUSH_DISABLE"},
      {"buffer mode unknown", [] { return bufModeToString(77); }, "<Invalid buffer mode>"},
      {"byte order", [] { return byteOrderToString(VI_LITTLE_ENDIAN); }, "VI_LITTLE_ENDIAN"},
      {"I/O protocol", [] { return ioProtToString(VI_PROT_4882_STRS); }, "VI_PROT_4882_STRS"},
      {"I/O protocol unknown", [] { return ioProtToString(0x1234); }, "<Invalid I/O protocol>"},
      {"timeout unit", [] { return tmoUnitToString(VI_MILLI_SEC); }, "VI_MILLI_SEC"},
      {"timeout unit unknown", [] { return tmoUnitToString(0xFFFFFFFF); },
       "<Invalid timeout unit parameter>"},
      {"map access", [] { return winAccessToString(VI_DEREF_ADDR); }, "VI_DEREF_ADDR"},
      {"map access unknown", [] { return winAccessToString(8); }, "<Invalid map access mode>"},
      {"Boolean true", [] { return viBoolToString(VI_TRUE); }, "VI_TRUE"},
      {"Boolean false", [] { return viBoolToString(VI_FALSE); }, "VI_FALSE"},
      {"Boolean 2", [] { return viBoolToString(2); }, "<Invalid ViBoolean>"},
      // A trigger identifier is signed: -2 must widen to VI_TRIG_ALL's pattern.
      {"trigger -2", [] { return trigIdToString(static_cast<ViInt16>(-2)); }, "VI_TRIG_ALL"},
      {"trigger -1", [] { return trigIdToString(static_cast<ViInt16>(-1)); }, "VI_TRIG_SW"},
      {"trigger -3", [] { return trigIdToString(static_cast<ViInt16>(-3)); },
       "<Invalid trigger ID>"},
      {"trigger TTL7", [] { return trigIdToString(VI_TRIG_TTL7); }, "VI_TRIG_TTL7"},
      {"trigger 0x7fff", [] { return trigIdToString(0x7fff); }, "<Invalid trigger ID>"},

      // Timeouts: no fallback text; a number when there is no name.
      {"timeout infinite, buffer",
       intoBuffer([](char* b, ViInt32 n) { return tmoToString(0xFFFFFFFF, b, n); }),
       "VI_TMO_INFINITE"},
      {"timeout immediate, buffer",
       intoBuffer([](char* b, ViInt32 n) { return tmoToString(VI_TMO_IMMEDIATE, b, n); }),
       "VI_TMO_IMMEDIATE"},
      {"timeout 2000, buffer",
       intoBuffer([](char* b, ViInt32 n) { return tmoToString(2000, b, n); }), "2000"},
      {"timeout 2000, buffer of 3",
       intoBuffer([](char* b, ViInt32) { return tmoToString(2000, b, 3); }), "20"},
      {"timeout infinite, no buffer", [] { return tmoToString(0xFFFFFFFF, nullptr, 64); },
       "VI_TMO_INFINITE"},
      {"timeout 2000, no buffer", [] { return tmoToString(2000, nullptr, 64); }, nullptr},
      {"timeout 2000, size 0",
       [] {
         // Size 0 takes the no-buffer path, so the unnamed 2000 gives null even though the buffer
         // exists.
         static char buffer[8] = "untouch";
         return tmoToString(2000, buffer, 0);
       },
       nullptr},

      // Termination characters.
      {"term 10", intoBuffer([](char* b, ViInt32 n) { return termCharToString(10, b, n); }),
       "'\\n'"},
      {"term 13", intoBuffer([](char* b, ViInt32 n) { return termCharToString(13, b, n); }),
       "'\\r'"},
      {"term A", intoBuffer([](char* b, ViInt32 n) { return termCharToString('A', b, n); }), "'A'"},
      {"term blank", intoBuffer([](char* b, ViInt32 n) { return termCharToString(' ', b, n); }),
       "' '"},
      {"term 0", intoBuffer([](char* b, ViInt32 n) { return termCharToString(0, b, n); }),
       "'.' (0x0)"},
      {"term 0x7f", intoBuffer([](char* b, ViInt32 n) { return termCharToString(0x7f, b, n); }),
       "'.' (0x7f)"},
      {"term 0x80", intoBuffer([](char* b, ViInt32 n) {
         // Cast so that 0x80 arrives as a negative char and exercises the sign widening.
         return termCharToString(static_cast<char>(0x80), b, n);
       }),
       "'.' (0xffffff80)"},
      {"term, no buffer", [] { return termCharToString('A', nullptr, 64); }, nullptr},
  };
  for (const Case& c : cases) {
    const char* result = c.call();
    if (!c.expected) {
      EXPECT_EQ(result, nullptr) << c.what;
    } else {
      // ASSERT stops here so that EXPECT_STREQ never compares a null pointer.
      ASSERT_NE(result, nullptr) << c.what;
      EXPECT_STREQ(result, c.expected) << c.what;
    }
  }
}

TEST(ValueNamesTest, WidthsInBitsAndBytes) {
  struct Width {
    ViUInt32 width;
    ViInt32 bits;
    ViInt32 bytes;
  };
  // 16 is VI_WIDTH_16's bit count, not a width, and must give 0; 3 lies between valid values, and
  // 0xFFFFFFFF is the extreme case.
  for (const Width& w : std::vector<Width>{{VI_WIDTH_8, 8, 1},
                                           {VI_WIDTH_16, 16, 2},
                                           {VI_WIDTH_32, 32, 4},
                                           {VI_WIDTH_64, 64, 8},
                                           {0, 0, 0},
                                           {3, 0, 0},
                                           {16, 0, 0},
                                           {0xFFFFFFFF, 0, 0}}) {
    // The width is streamed so a failing row can be identified.
    EXPECT_EQ(bitWidth(w.width), w.bits) << w.width;
    EXPECT_EQ(byteWidth(w.width), w.bytes) << w.width;
  }
}

}  // namespace
