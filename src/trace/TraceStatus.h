// The machine-wide switchboard of API tracing: one named block of shared
// memory (TraceControlBlock) with a named mutex and two named events that
// mirror the on/off state. Switching tracing on in one process switches it
// on in all; every exported call reads the block to decide whether to record
// itself.
//
// The block is public: any local user may write anything into it. Nothing
// read from it is trusted beyond the bytes this process mapped.
//
// Threads: any thread may read or write the block; opening, setTracing and
// setViewerFlag are serialised by the named mutex. That mutex is public too,
// so they wait for it only for a bounded time (5000 ms) and then go on
// without it: a process that holds it for ever cannot stall a call. If a
// process dies, its handles go; the block lives while any process holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "visa.h"

// The block, little-endian, 420 bytes at fixed offsets.
struct TraceControlBlock {
  uint32_t version;         // 20090923, written by the creator
  uint32_t maxArraySize;    // array bytes recorded per parameter
  uint32_t sessionCounter;  // raised each time tracing is switched on
  uint8_t flags[18];        // offsets 12..29: one byte per mask bit
  char logFileName[256];    // offset 30
  uint8_t reserved[134];
};
static_assert(offsetof(TraceControlBlock, maxArraySize) == 4);
static_assert(offsetof(TraceControlBlock, sessionCounter) == 8);
static_assert(offsetof(TraceControlBlock, flags) == 12);
static_assert(offsetof(TraceControlBlock, logFileName) == 30);
static_assert(sizeof(TraceControlBlock) == 420);

class TraceStatus {
 public:
  static constexpr uint32_t kVersion = 20090923;
  static constexpr uint32_t kDefaultMaxArraySize = 32;

  // The block's byte offsets that this library reads.
  static constexpr size_t kTracingByte = 12;      // mask bit 31, the master switch
  static constexpr size_t kViewerByte = 13;       // mask bit 30, the viewer reads the pipe
  static constexpr size_t kFileWriterByte = 14;   // mask bit 29, the file writer reads it
  static constexpr size_t kFileWriter2Byte = 15;  // mask bit 28, the same
  static constexpr size_t kApiCallsByte = 26;     // mask bit 3, trace this library's calls

  // The named objects.
  static constexpr const char* kMutexName =
      "Global\\Corvane_Shared_Trace_Mutex_{923C0762-076A-427a-91C4-35E39C12B8D7}";
  static constexpr const char* kMemoryName =
      "Global\\Corvane_Shared_Trace_Memory_{D5E05FB0-FF1C-446d-A87D-91C0675F6783}";
  static constexpr const char* kTracingEventName =
      "Global\\Corvane_Tracing_Event_{923C0762-076A-427a-91C4-35E39C12B8D9}";
  static constexpr const char* kNotTracingEventName =
      "Global\\Corvane_NotTracing_Event_{923C0762-076A-427a-91C4-35E39C12B8DA}";

  // Opens the block once per process; true when it is open.
  static bool ensureOpen();
  // The mapped block, or null when it is not open.
  static TraceControlBlock* block();
  // Byte 12 of the block (tracing on), or a process-local zero byte.
  static volatile const uint8_t* tracingFlag();
  // Both tracing on (byte 12) and VISA call tracing (byte 26). Two byte
  // reads, no lock: every export asks.
  static bool apiTracing();
  // The flag byte at `offset` (12 to 29) read once, or 0 when the block is
  // not open. Any non-zero value means set.
  static uint8_t flag(size_t offset);
  static void setTracing(bool on);
  static void setViewerFlag(uint8_t value);
  // 0 signalled, 2 timed out, 99 the event is not open, 100 other failures.
  static int WaitForTracingEnabled(uint32_t timeoutMs);
  static int WaitForTracingNotEnabled(uint32_t timeoutMs);
  static void closeSharedMemory();
  // "TraceStatus(pid=%d): " and the message to the event log under "Spyglass".
  static void statusLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // The three trace attributes, as viGetAttribute and viSetAttribute answer
  // them for any handle.
  // Both open the block first if this process has not. Without a block a
  // get answers a new block's values (tracing off, 32, no name) and a set
  // does nothing. A log file name is cut to 255 characters.
  static void getAttribute(ViAttr attribute, void* value);
  static void setAttribute(ViAttr attribute, ViAttrState value);

  // Tests only: the bound on waits for the named mutex (5000 ms in the product).
  static void setMutexWaitForTesting(uint32_t milliseconds);
};
