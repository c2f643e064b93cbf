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
// setViewerFlag are serialised by the named mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "visa.h"

// The block, little-endian, 420 bytes at fixed offsets.
struct TraceControlBlock {
  uint32_t version;        // 20090923, written by the creator
  uint32_t maxArraySize;   // array bytes recorded per parameter
  uint32_t sessionCounter; // raised each time tracing is switched on
  uint8_t flags[18];       // offsets 12..29: one byte per mask bit
  char logFileName[256];   // offset 30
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

  // Opens the block once per process; true when it is open.
  static bool ensureOpen();
  // The mapped block, or null when it is not open.
  static TraceControlBlock* block();
  // Byte 12 of the block (tracing on), or a process-local zero byte.
  static volatile const uint8_t* tracingFlag();
  // Both tracing on (byte 12) and VISA call tracing (byte 26).
  static bool apiTracing();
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
  static void getAttribute(ViAttr attribute, void* value);
  static void setAttribute(ViAttr attribute, ViAttrState value);
};
