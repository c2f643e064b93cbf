// Events, handlers and locks.
#include "api/Frame.h"
#include "api/VTrace.h"

using namespace cvapi;

extern "C" {

ViStatus _VI_FUNC viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                                ViEventFilter context) {
  // Every argument after vi is a plain integer, so there is nothing to probe and the session is
  // handed straight to the operation.
  return sessionCall("viEnableEvent",
                     traceWith(traceViEnableEvent, vi, eventType, mechanism, context), vi,
                     [&](Session* s) { return s->enableEvent(eventType, mechanism, context); });
}

ViStatus _VI_FUNC viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  return sessionCall("viDisableEvent", traceWith(traceViDisableEvent, vi, eventType, mechanism), vi,
                     [&](Session* s) { return s->disableEvent(eventType, mechanism); });
}

ViStatus _VI_FUNC viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  // Traced with the viDisableEvent writer, since both calls take the same three arguments in the
  // same order.
  return sessionCall("viDiscardEvents", traceWith(traceViDisableEvent, vi, eventType, mechanism),
                     vi, [&](Session* s) { return s->discardEvents(eventType, mechanism); });
}

ViStatus _VI_FUNC viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                                ViPEventType outEventType, ViPEvent outContext) {
  return run("viWaitOnEvent",
             traceWith(traceViWaitOnEvent, vi, inEventType, timeout, outEventType, outContext),
             [&](Frame& f) {
               // The lookup comes first, then the optional out-pointers are probed for 8 bytes
               // each, then the operation runs, then finish() ends the frame; the operation writes
               // through the caller's own pointers, not through locals.
               f.find(vi, ObjTypeSession);
               f.optWritable(outEventType, 8, VI_ERROR_USER_BUF,
                             "%s: outEventType is not writable");
               f.optWritable(outContext, 8, VI_ERROR_USER_BUF, "%s: outContext is not writable");
               f.call([&](Session* s) {
                 return s->waitOnEvent(inEventType, timeout, outEventType, outContext);
               });
               f.finish();
             });
}

ViStatus _VI_FUNC viInstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                   ViAddr userHandle) {
  return run(
      "viInstallHandler", traceWith(traceViInstallHandler, vi, eventType, handler, userHandle),
      [&](Frame& f) {
        // The handler test is made only when the lookup has not failed, so a bad session is
        // reported instead of a bad handler.
        f.find(vi, ObjTypeSession);
        // Checked at every level: the library itself calls the handler later, far
        // from the caller that passed a bad one.
        if (!f.failed() && osIsBadCodePtr(reinterpret_cast<const void*>(handler))) {
          f.fail(VI_ERROR_INV_HNDLR_REF, "%s:  handler pointer doesn't point to executable memory");
        }
        // The handler is passed unchanged; the library keeps it together with userHandle for the
        // later call.
        f.call([&](Session* s) { return s->installHandler(eventType, handler, userHandle); });
        f.finish();
      });
}

ViStatus _VI_FUNC viUninstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                     ViAddr userHandle) {
  // Traced with the install writer because the arguments are the same; no pointer check is made
  // here, since removing a handler does not call it.
  return sessionCall(
      "viUninstallHandler", traceWith(traceViInstallHandler, vi, eventType, handler, userHandle),
      vi, [&](Session* s) { return s->uninstallHandler(eventType, handler, userHandle); });
}

ViStatus _VI_FUNC viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout,
                         ViConstKeyId requestedKey, ViChar accessKey[]) {
  return run(
      "viLock", traceWith(traceViLock, vi, lockType, timeout, requestedKey, accessKey),
      [&](Frame& f) {
        f.find(vi, ObjTypeSession);
        // Keys are shorter than 256 characters: the lock reads no further.
        f.optReadableString(requestedKey, sizeof(Session::lockKey), VI_ERROR_INV_ACCESS_KEY,
                            "%s: requestedKey is not readable");
        // accessKey is not probed in this frame; it goes to the session's lock as passed.
        f.call([&](Session* s) { return s->lock(lockType, timeout, requestedKey, accessKey); });
        f.finish();
      });
}

ViStatus _VI_FUNC viUnlock(ViSession vi) {
  // A session call with no arguments besides the handle; the session decides whether it holds a
  // lock to release.
  return sessionCall("viUnlock", traceWith(traceViSession, vi), vi,
                     [&](Session* s) { return s->unlock(); });
}

}  // extern "C"
