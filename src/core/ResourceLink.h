// How a session reaches the resource it belongs to and the resource manager
// session that opened it. Both live in the resource layer above this one, so
// that layer installs the table once (setResourceLink) before it makes its
// first session.
//
// Without a table, or for a session whose `rsrc` is null, a session acts as if
// its resource had nothing to add: registration and lock brackets succeed,
// attributes are the ones every Object answers, lock requests are granted at
// once with an empty key, and the resource name is null.
//
// Threads: every function runs under the library-wide critical section. The
// table is borrowed and must outlive every session.
#pragma once

#include "visa.h"

class Resource;
class Session;

struct ResourceLink {
  ViStatus (*addSession)(Resource* rsrc, Session* session);
  ViStatus (*deleteSession)(Resource* rsrc, Session* session);
  ViStatus (*getAttribute)(Resource* rsrc, ViAttr attribute, void* value);
  ViStatus (*setAttribute)(Resource* rsrc, ViAttr attribute, ViAttrState value);
  ViStatus (*rsrcEnterLockOper)(Resource* rsrc, Session* session, const char* operName);
  ViStatus (*rsrcExitLockOper)(Resource* rsrc, Session* session, const char* operName);
  // Leaves the library-wide critical section while it waits.
  ViStatus (*waitForLock)(Resource* rsrc, Session* session, ViAccessMode lockType, ViUInt32 timeout,
                          const char* requestedKey, char* accessKey);
  ViStatus (*unlock)(Resource* rsrc, Session* session);
  // The resource's name (owned by the resource), or null.
  const char* (*name)(Resource* rsrc);
  // Takes `session` off the list of sessions its resource manager session owns.
  void (*removeSession)(Session* rmSession, Session* session);
  // Whether the resource is a resource manager (the dump names its sessions apart).
  bool (*isManager)(Resource* rsrc);
};

void setResourceLink(const ResourceLink* link);
const ResourceLink* resourceLink();
