// Process-wide table behind HANDLE values.
//
// A HANDLE is a small slot number and the slot's generation (times 4, as
// Windows hands them out), never a pointer, so a stale or forged value is
// caught by a table lookup instead of a wild dereference. Lookups take no
// lock; pages of slots are never freed. A closed handle's slot is reused, but
// not soon, and its value only after the slot has been reused 2048 times.
// Using a handle after another thread closed it is the caller's error (the
// object may already be gone), as on Windows.
#pragma once

#include <cstdint>

#include "win32.h"

namespace cvplat {

class HandleObject {
 public:
  enum class Kind : uint32_t { Event, Mutex, Semaphore, FileMapping, PipeServer, PipeClient, Process, EventSource };

  explicit HandleObject(Kind kind) : kind_(kind) {}
  virtual ~HandleObject() = default;
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  Kind kind() const { return kind_; }

  // Waitable objects override these; the default fails with ERROR_INVALID_HANDLE.
  // `deadlineNs` is CLOCK_MONOTONIC in ns, or -1 for no limit.
  virtual DWORD wait(int64_t deadlineNs);

 private:
  Kind kind_;
};

// Takes ownership; returns the new handle, or null (ERROR_NOT_ENOUGH_MEMORY /
// ERROR_TOO_MANY_OPEN_FILES) when the table is full.
HANDLE registerHandle(HandleObject* object);

// The object behind a handle, or null with ERROR_INVALID_HANDLE.
HandleObject* lookupHandle(HANDLE handle);

// Same, and also null with ERROR_INVALID_HANDLE when the kind differs.
HandleObject* lookupHandle(HANDLE handle, HandleObject::Kind kind);

// Empties the slot and returns the object, which the caller deletes; null with
// ERROR_INVALID_HANDLE for a handle that names nothing.
HandleObject* unregisterHandle(HANDLE handle);

// CLOCK_MONOTONIC deadline for a Windows timeout in ms (INFINITE gives -1).
int64_t deadlineFromTimeout(DWORD milliseconds);

}  // namespace cvplat
