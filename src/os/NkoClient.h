// Client of the named-kernel-object server (cvvisad).
//
// Objects whose name starts with "Global\" (any case) are created by the
// server, which hands them out with the open security descriptor; the client
// then opens its own handle by name and tells the server to drop its handle.
// Other names, and unnamed objects, are created directly.
//
// The pipe's server is trusted only when it runs as the owner of the runtime
// directory (cvvisad's user); a request finding another server there fails at
// once with ERROR_ACCESS_DENIED and sends it nothing.
//
// Threads: every function may be called from any thread; each server request
// uses its own pipe connection. If the process dies, its handles go with it;
// a server handle it had not yet released is dropped by the server when it
// notices that the process is gone.
//
// Not for drivers: drivers see only the container type through osPrimitives.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct SECURITY_ATTRIBUTES;

// One kernel handle of a named object. Owned by whoever created it until
// NkoCloseHandle.
struct NkoHandleContainer {
  void* handle = nullptr;    // this process's own handle; 0 when none
  int64_t serverHandle = 0;  // the server's handle while a creation is in progress
};

// The one process-wide container that every failed creation returns.
NkoHandleContainer* NkoInvalidContainer();

bool NkoIsValid(const NkoHandleContainer* container);

// Each returns a new container, the invalid container on failure (with the
// last-error value of the failure), or null when no container could be
// allocated. The last-error value is ERROR_ALREADY_EXISTS (183) when an
// existing object was opened.
NkoHandleContainer* NkoCreateEvent(SECURITY_ATTRIBUTES* sa, int manualReset, int initialState,
                                   const char* name);
NkoHandleContainer* NkoCreateMutex(SECURITY_ATTRIBUTES* sa, int initialOwner, const char* name);
NkoHandleContainer* NkoCreateSemaphore(SECURITY_ATTRIBUTES* sa, int32_t initialCount,
                                       int32_t maximumCount, const char* name);
NkoHandleContainer* NkoCreateFileMapping(void* file, SECURITY_ATTRIBUTES* sa, uint32_t protect,
                                         uint32_t sizeHigh, uint32_t sizeLow, const char* name);

// Closes the handle and frees the container. Non-zero on success; 0 for a
// null or invalid container or a failed close.
int NkoCloseHandle(NkoHandleContainer* container);

// One exchange with the server: the reply's leading number (0 on any
// failure); a ",<error>" part of the reply becomes the last-error value.
int NkoServerCommunicate(const char* text);

// NkoServerCommunicate with the start-up retry rule: only the first request of
// the process retries (10 attempts, a pause after each failure).
int NkoRequest(const char* text);

// Escapes an object name for the lpName attribute into at most 1023
// characters plus the NUL (out must hold 1024 bytes); an entity that would not
// fit whole is dropped with the rest of the name.
void NkoEscapeName(const char* name, char* out);
// The length of `name` escaped as above, uncut; the server receives the whole
// name only when this is at most 1023.
size_t NkoEscapedLength(const char* name);

// Tests only: the pause between start-up attempts (1000 ms in the product).
void NkoSetRetryDelayForTesting(uint32_t milliseconds);

// Tests only: how long one exchange may take once the pipe is open (20000 ms
// in the product); past it the request fails as with an absent server.
void NkoSetReplyTimeoutForTesting(uint32_t milliseconds);
