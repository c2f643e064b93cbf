// The trace pipe: a one-slot mailbox in named shared memory, with a mutex for
// writers and four named events for the hand-shake, that carries finished
// trace messages (UTF-16 XML) from every process to the trace viewer and the
// trace file writer.
//
// The memory and the events are public: any local user may write anything
// into the header, hold the writer mutex or never answer. No size read from
// the memory is trusted beyond what this process mapped, and no write waits
// without a bound.
//
// Ownership: one instance per process, made by CreateInstance and held in a
// process-wide pointer until destroyInstance. Threads: writers of all
// processes are serialised by the writer mutex, which a writer waits for at
// most the write time-out (5000 ms) before it drops its message. If a process
// dies, its handles go; a mutex it held passes to the next writer.
#pragma once

#include <cstdint>

class TracePipe {
 public:
  // Results of a write.
  static constexpr int kDelivered = 0;
  static constexpr int kCut = 1;
  static constexpr int kTimedOut = 2;
  static constexpr int kFailed = 100;

  // Results of waitForData.
  static constexpr int kData = 0;
  static constexpr int kWaitTimedOut = 2;
  static constexpr int kAborted = 3;

  // The memory: a 16-byte header (capacity word, actualSize at 8) and the
  // data area.
  static constexpr uint32_t kDataBytes = 0x40000;
  static constexpr uint32_t kMemoryBytes = 0x40010;
  static constexpr uint32_t kActualSizeOffset = 8;
  static constexpr uint32_t kDataOffset = 16;
  // The objects' names: the global prefix, this base and a suffix.
  static constexpr const char* kBaseName = "IOTrace_Event_Pipe_011030";

  // Makes this process's pipe if it has none; the pipe, or null on failure.
  static TracePipe* CreateInstance();
  // This process's pipe, or null.
  static TracePipe* instance();
  static void destroyInstance();

  // One message: kDelivered, kCut (longer than the data area, cut to it and
  // no reader waited for), kTimedOut, kFailed. kTimedOut is either the
  // write time-out passing while a reader did not answer (tracing is then
  // switched off for every process), the caller's own `timeoutMs` running
  // out first, or the writer mutex not being free within the write time-out
  // (the message is then dropped).
  int WriteTraceDataTimeout(const void* data, uint32_t size, uint32_t* written, uint32_t timeoutMs);
  int writeTraceData(const void* data, uint32_t size, uint32_t* written);

  // Tests only: the write time-out (5000 ms in the product), which also
  // bounds the wait for the writer mutex.
  static void setWriteTimeoutForTesting(uint32_t milliseconds);

  // The viewer's side. waitForData: 0 data (size set), 2 timed out, 3
  // aborted, 100 failed. readTraceData: 1 when the message was cut to the
  // buffer, else 0. Sizes read from the memory are taken as at most this
  // process's capacity, which is at most the data area it mapped.
  int waitForData(uint32_t* size, uint32_t timeoutMs);
  int readTraceData(void* buffer, uint32_t bufferSize, uint32_t* copied);
  void readDone();
  void abort();

  ~TracePipe();

 private:
  TracePipe() = default;
  struct Impl;
  Impl* impl_ = nullptr;
};
