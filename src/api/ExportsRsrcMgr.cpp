// Opening, finding, closing, attributes and status descriptions: the exports
// that do more than run one slot.
#include <cstring>

#include "api/Frame.h"
#include "api/ProcessAttributes.h"
#include "api/VTrace.h"
#include "core/ResourceLink.h"
#include "core/ViTable.h"
#include "os/StatusDesc.h"
#include "rsrc/Find.h"
#include "rsrc/IoParms.h"
#include "rsrc/RsrcMgrLink.h"

using namespace cvapi;

namespace {

// The name a session registers under: its resource's, owned by the resource.
const char* resourceName(Session* session) {
  const ResourceLink* link = resourceLink();
  return (link && session->rsrc) ? link->name(session->rsrc) : nullptr;
}

}  // namespace

extern "C" {

// Opens the default resource manager session and publishes its handle through vi. It needs no
// existing handle, so it creates the critical section itself before run() first enters it.
ViStatus _VI_FUNC viOpenDefaultRM(ViPSession vi) {
  // An inert library must not reach for the daemon either.
  if (libraryInert()) return VI_ERROR_SYSTEM_ERROR;
  // The critical section is made here, before the first frame enters it.
  osCritCreate();
  return run("viOpenDefaultRM", traceWith(traceViOpenDefaultRM, vi), [&](Frame& f) {
    // The out pointer is probed before anything else is done. With checks off (level 2 and up) it
    // is written without a probe.
    if (f.checking() && osIsBadWritePtr(vi, 8)) {
      f.fail(VI_ERROR_INV_OBJECT, "%s: vi is not writable");
      return;
    }
    *vi = VI_NULL;
    // Because vi is cleared first, every later failure leaves VI_NULL in it. A missing handle
    // table is reported as an allocation failure.
    if (!getViTable()) {
      f.status = VI_ERROR_ALLOC;
      return;
    }
    const RsrcMgrLink* link = rsrcMgrLink();
    // With no resource-manager link, nothing can open the session, so the call logs and reports
    // VI_ERROR_ALLOC.
    if (!link) {
      f.status = errLog(VI_ERROR_ALLOC, "RsrcMgr::openDefaultRM, defaultRM=0");
      return;
    }
    Session* session = nullptr;
    f.status = link->openDefaultRM(&session);
    if (f.status < 0) return;
    // The session becomes reachable only once the table gives it a handle under the name
    // defaultRM. If that fails, the session is deleted so that nothing holds it, and vi is reset.
    ViStatus added = session->addToViTable(vi, "defaultRM", 0);
    if (added < 0) {
      delete session;
      *vi = VI_NULL;
      f.status = added;
    }
  });
}

// An alias that takes the same path, including the inert check and the creation of the critical
// section.
ViStatus _VI_FUNC viGetDefaultRM(ViPSession vi) { return viOpenDefaultRM(vi); }

ViStatus _VI_FUNC viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                         ViPSession vi) {
  return run("viOpen", traceWith(traceViOpen, sesn, name, mode, timeout, vi), [&](Frame& f) {
    // Each step below is skipped once an earlier one has failed, so a bad rm handle stops the name
    // and vi probes from running.
    f.find(sesn, ObjTypeSession);
    // The manager reads no further than the longest name and its terminator.
    f.readableString(name, IoParms::kNameSize, VI_ERROR_INV_RSRC_NAME, "%s: name is not readable");
    f.writable(vi, 8, VI_ERROR_USER_BUF, "%s: vi is not writable");
    // vi is cleared only when the probes passed or were skipped, so a refused pointer is never
    // written.
    if (!f.failed()) *vi = VI_NULL;
    f.call([&](Session* s) {
      Session* opened = nullptr;
      ViStatus status = s->open(name, mode, timeout, &opened);
      // A failed open, or an open that produced no session, returns the open's status untouched
      // and leaves vi as VI_NULL.
      if (status < 0 || !opened) return status;
      // The new session gets a table handle named after its resource, and asks for the handle it
      // prefers.
      ViStatus added = opened->addToViTable(vi, resourceName(opened), opened->preferredHandle());
      if (added < 0) {
        delete opened;
        *vi = VI_NULL;
        return added;
      }
      // On success the open's own status is returned, so a warning from the open reaches the
      // caller in place of the table's result.
      return status;
    });
    f.finish();
  });
}

ViStatus _VI_FUNC viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList findList,
                             ViPUInt32 retCnt, ViChar desc[]) {
  return run("viFindRsrc", traceWith(traceViFindRsrc, sesn, expr, findList, retCnt, desc),
             [&](Frame& f) {
               f.find(sesn, ObjTypeSession);
               // The expression is probed up to Find::kMaxExpressionSize bytes. Each out pointer,
               // desc included, is probed for 8 bytes.
               f.readableString(expr, Find::kMaxExpressionSize, VI_ERROR_INV_EXPR,
                                "%s: expr is not readable");
               f.writable(findList, 8, VI_ERROR_USER_BUF, "%s: vi is not writable");
               f.writable(retCnt, 8, VI_ERROR_USER_BUF, "%s: retCnt is not writable");
               f.writable(desc, 8, VI_ERROR_USER_BUF, "%s:, desc is not writable");
               f.call([&](Session* s) {
                 Find* found = nullptr;
                 ViStatus status = s->findRsrc(expr, &found, retCnt, desc);
                 // With no find object there is no list to register, so the search status is
                 // returned as it is.
                 if (status < 0 || !found) return status;
                 const RsrcMgrLink* link = rsrcMgrLink();
                 // The resource manager maps the find result to the table object that viFindNext
                 // later looks up with type ObjTypeFind.
                 Object* list = link ? link->findObject(found) : nullptr;
                 if (!list) {
                   return errLog(VI_ERROR_SYSTEM_ERROR,
                                 "viFindRsrc: find list without a resource manager");
                 }
                 ViStatus added = list->addToViTable(findList, "findRsrc", 0);
                 // Any result other than VI_SUCCESS, warnings included, discards the list and
                 // clears findList.
                 if (added != VI_SUCCESS) {
                   delete list;
                   *findList = VI_NULL;
                   return added;
                 }
                 return status;
               });
               f.finish();
             });
}

ViStatus _VI_FUNC viFindNext(ViFindList findList, ViChar desc[]) {
  return run("viFindNext", traceWith(traceViFindNext, findList, desc), [&](Frame& f) {
    // The handle must name a find list, not a session, which is why callObject is used below
    // instead of call.
    f.find(findList, ObjTypeFind);
    f.writable(desc, 8, VI_ERROR_USER_BUF, "%s: desc is not writable");
    f.callObject([&](Object* list) {
      const RsrcMgrLink* link = rsrcMgrLink();
      // Without a resource-manager link the list cannot be advanced, and this is reported as an
      // unsupported operation.
      if (!link) return errLog(VI_ERROR_NSUP_OPER, "viFindNext: no resource manager");
      return link->findNext(list, desc);
    });
    f.finish();
  });
}

ViStatus _VI_FUNC viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                              ViPUInt16 intfNum) {
  return run("viParseRsrc", traceWith(traceViParseRsrc, rmSesn, rsrcName, intfType, intfNum),
             [&](Frame& f) {
               // rmSesn must name a session. The out pointers go straight to the session, which
               // fills them.
               f.find(rmSesn, ObjTypeSession);
               f.readableString(rsrcName, IoParms::kNameSize, VI_ERROR_INV_RSRC_NAME,
                                "%s: name is not readable");
               f.call([&](Session* s) { return s->parseRsrc(rsrcName, intfType, intfNum); });
               f.finish();
             });
}

ViStatus _VI_FUNC viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                ViPUInt16 intfNum, ViChar rsrcClass[],
                                ViChar expandedUnaliasedName[], ViChar aliasIfExists[]) {
  return run("viParseRsrcEx",
             traceWith(traceViParseRsrcEx, rmSesn, rsrcName, intfType, intfNum, rsrcClass,
                       expandedUnaliasedName, aliasIfExists),
             [&](Frame& f) {
               // The checks are the same as in viParseRsrc. The three extra buffers are passed to
               // the session as given.
               f.find(rmSesn, ObjTypeSession);
               f.readableString(rsrcName, IoParms::kNameSize, VI_ERROR_INV_RSRC_NAME,
                                "%s: name is not readable");
               f.call([&](Session* s) {
                 return s->parseRsrcEx(rsrcName, intfType, intfNum, rsrcClass,
                                       expandedUnaliasedName, aliasIfExists);
               });
               f.finish();
             });
}

// Deletes the object behind a handle of any type. A VI_NULL handle gets a warning and nothing is
// done.
ViStatus _VI_FUNC viClose(ViObject vi) {
  // No exception event: the object may be gone by the end.
  return run("viClose", traceWith(traceViSession, vi), [&](Frame& f) {
    if (vi == VI_NULL) {
      f.status = VI_WARN_NULL_OBJECT;
      return;
    }
    // A failed lookup has already set the status, and the call ends without finish().
    if (!f.find(vi, kAnyType)) return;
    // At every level: closing would free what the handler's caller still uses.
    if (HandlerScope::active(f.object)) {
      f.status = errLog(VI_ERROR_CLOSING_FAILED,
                        "viClose: a handler cannot close the session it was called for");
      return;
    }
    // At level 0 the object's close bracket must succeed first. Any other status, a warning
    // included, stops the close and leaves the object alive.
    if (f.bracketing()) {
      f.status = f.object->enterClose();
      if (f.status != VI_SUCCESS) return;
    }
    // The frame drops its pointer, so nothing after this point refers to the freed object.
    delete f.object;
    f.object = nullptr;
  });
}

ViStatus _VI_FUNC viGetAttribute(ViObject vi, ViAttr attrName, void* attrValue) {
  return run("viGetAttribute", traceWith(traceViGetAttribute, vi, attrName, attrValue),
             [&](Frame& f) {
               // The value buffer is probed for 8 bytes before any attribute is looked at, so even
               // a process attribute needs a writable buffer.
               if (f.checking() && osIsBadWritePtr(attrValue, 8)) {
                 f.fail(VI_ERROR_USER_BUF, "%s: attrValue is not writable");
               } else if (isProcessAttribute(attrName)) {
                 f.status = getProcessAttribute(attrName, attrValue);
                 return;
               } else {
                 f.find(vi, kAnyType);
                 f.callObject([&](Object* o) { return o->getAttribute(attrName, attrValue); });
               }
               f.finish();
             });
}

ViStatus _VI_FUNC viSetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue) {
  return run("viSetAttribute", traceWith(traceViSetAttribute, vi, attrName, attrValue),
             [&](Frame& f) {
               // A process attribute takes effect without vi being looked up or checked.
               if (isProcessAttribute(attrName)) {
                 f.status = setProcessAttribute(attrName, attrValue);
                 return;
               }
               f.find(vi, kAnyType);
               f.callObject([&](Object* o) { return o->setAttribute(attrName, attrValue); });
               f.finish();
             });
}

ViStatus _VI_FUNC viStatusDesc(ViObject vi, ViStatus status, ViChar desc[]) {
  return run("viStatusDesc", traceWith(traceViStatusDesc, vi, status, desc), [&](Frame& f) {
    // vi may be VI_NULL, and the text is then given without any session. A non-null vi must name a
    // session, and a failed lookup ends the call.
    if (vi != VI_NULL && !f.find(vi, ObjTypeSession)) {
      f.finish();
      return;
    }
    int found = 0;
    // found is non-zero when the status has a known description. Otherwise the text is still
    // copied, and the call warns with VI_WARN_UNKNOWN_STATUS.
    const char* text = statusDescription(status, &found);
    size_t length = std::strlen(text);
    // The copy is capped so that at most VI_FIND_BUFLEN bytes are written. A text longer than
    // VI_FIND_BUFLEN - 1 characters is cut to that many, then terminated.
    if (length > VI_FIND_BUFLEN - 1) length = VI_FIND_BUFLEN - 1;
    // Probed for all that is written: the text and its terminator.
    if (f.writable(desc, length + 1, VI_ERROR_USER_BUF, "%s: desc is not writable") ==
        Probe::Failed) {
      f.finish();
      return;
    }
    std::memcpy(desc, text, length);
    desc[length] = 0;
    f.status = found ? VI_SUCCESS : VI_WARN_UNKNOWN_STATUS;
  });
}

}  // extern "C"
