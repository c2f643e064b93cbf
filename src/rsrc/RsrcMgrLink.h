// How the exports reach the resource manager and its find lists, which live
// in the resource layer. That layer installs the table once, before the first
// viOpenDefaultRM can need it.
//
// Without a table no resource manager exists: viOpenDefaultRM fails as an
// allocation failure of the default manager would, and find lists cannot
// exist (viFindNext on a find-list handle reports VI_ERROR_NSUP_OPER).
//
// Threads: every function runs under the library-wide critical section. The
// table is borrowed and must outlive every call.
#pragma once

#include "visa.h"

class Find;
class Object;
class Session;

namespace cvapi {

struct RsrcMgrLink {
  // Makes the default manager if needed and a new, initialised resource
  // manager session on it; the caller registers the session.
  ViStatus (*openDefaultRM)(Session** session);
  // The find list's findNext.
  ViStatus (*findNext)(Object* findList, ViChar* desc);
  // A find list as the object the handle table keeps.
  Object* (*findObject)(Find* findList);
};

void setRsrcMgrLink(const RsrcMgrLink* link);
const RsrcMgrLink* rsrcMgrLink();

}  // namespace cvapi
