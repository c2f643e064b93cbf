// Where named objects come from: machine-wide names ("Global\...", prefix
// tested without regard to case) from cvvisad's object socket, other names
// from this process's private ObjectStore.
//
// One connection per process to <runtime dir>/objects, opened on first need.
// It is the process's standing with the daemon: the daemon drops the
// process's holds when it closes (exit, crash, exec). Before trusting it the
// client checks that the peer runs as the owner of the runtime directory and
// that nobody else may write that directory. Every exchange is
// bounded; a daemon that does not answer in time fails the call with
// ERROR_SEM_TIMEOUT. A forked child gets a connection of its own, holding
// what its parent held, before fork() returns (pthread_atfork).
//
// Holds outlive the connection: the client keeps a descriptor of each
// machine-wide object it holds, and when the connection closes (the daemon
// restarted) a watcher thread hands them all back to the next daemon as soon
// as it answers. A forked child that has not exec'd has no watcher: it hands
// back at its next call that needs the daemon. A daemon that is still taking objects back answers
// ERROR_RETRY for their names; creating or opening one waits for that within
// the exchange's bound.
//
// Every descriptor handed out here was checked first: a regular file of the
// size the reply gives, sealed against shrinking and growing.
//
// Threads: any thread; exchanges with the daemon are serialised.
#pragma once

#include <cstdint>
#include <string_view>

#include "object_protocol.h"

namespace cvplat {

struct ObjectParams;
struct ObjectGrant;
class ObjectStore;

// Private: this process's own names. MachineWide: held through cvvisad.
// InProcess: machine-wide, from the store useInProcessObjectStore installed.
enum class ObjectNamespace : uint8_t { None, Private, MachineWide, InProcess };

// The hold one handle has of a named object.
struct ObjectRef {
  ObjectNamespace ns = ObjectNamespace::None;
  uint64_t objectId = 0;
  // The standing the hold belongs to; a hold of a lost connection is not
  // given back on a new one.
  uint64_t epoch = 0;
};

bool isMachineWideName(std::string_view name);

// Creates (mayCreate) or opens `name`. On success fills `grant` (its fd is
// the caller's, already checked) and `ref`; on failure returns false with the
// last error set and nothing to release.
bool acquireNamedObject(objproto::Kind kind, std::string_view name, const ObjectParams& params,
                        bool mayCreate, ObjectGrant* grant, ObjectRef* ref);

// Gives the hold back (nothing for ObjectNamespace::None).
void releaseNamedObject(const ObjectRef& ref);

// Serve machine-wide names from `store` inside this process instead of
// asking cvvisad (the daemon itself, and tests that drive its parts without
// a socket); null goes back to asking cvvisad. Handles made through a store
// must be closed before the store goes.
void useInProcessObjectStore(ObjectStore* store);

// The bound on one exchange with the daemon (default 20 s).
void setObjectServiceTimeoutForTesting(uint32_t milliseconds);

}  // namespace cvplat
