/*
 * Implements the session object a caller holds. It registers with its resource through the
 * installed ResourceLink table and counts calls in progress so that a close can wait for them. It
 * keeps exception events, the only event type it handles itself, in a TypeIntrData holding a
 * handler chain, a queue and a suspend queue. An event arrives through interruptOccurred, which
 * queues it, passes it to the handlers through sendToHdlr, or parks it in the suspend queue;
 * waitOnEvent takes events from the queue. Locks are counted per session, and only the first take
 * and the last release reach the resource.
 */
#include "core/Session.h"

#include <cstring>
#include <new>
#include <vector>

#include "config/VisaInfo.h"
#include "core/DumpDev.h"
#include "core/HandlerTrace.h"
#include "core/ResourceLink.h"
#include "core/ViTable.h"
#include "os/Log.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

const ResourceLink* theLink = nullptr;

// The mechanism bits a caller may name; any other bit is rejected with VI_ERROR_INV_MECH.
constexpr ViUInt16 kKnownMechanisms = VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR;
// Exclusive upper bound, so a maximum queue length set through setAttribute must be 1..32767.
constexpr ViUInt32 kQueueLengthLimit = 32768;

}  // namespace

void setResourceLink(const ResourceLink* link) { theLink = link; }

const ResourceLink* resourceLink() { return theLink; }

Session::Session(Resource* resource) : rsrc(resource), processId(osGetProcessID()) {
  cvconfig::VisaInfo info;
  // The initial queue length comes from configuration, with 50 as the default; setAttribute may
  // change it until an event is first enabled.
  maxQueueLength = static_cast<ViUInt32>(info.getInt("DefaultQSize", 50));
  // The key stays empty until a shared lock is granted.
  std::memset(lockKey, 0, sizeof lockKey);
}

Session::~Session() {
  // Detaches from the resource, then from the resource manager session's list, before the contexts
  // and locks go.
  if (rsrc && theLink) theLink->deleteSession(rsrc, this);
  if (rmSession && theLink) theLink->removeSession(rmSession, this);
  // A context's destructor takes itself off the list, so the cursor moves on first.
  for (void* item = contexts.First(); item; item = contexts.Current()) {
    contexts.Next();
    delete static_cast<Context*>(item);
  }
  // Whatever the count, one unlock call is made per lock kind; a failure can only be logged, since
  // a destructor returns no status.
  if (exclusiveLockCount != 0 && rsrc && theLink && theLink->unlock(rsrc, this) < 0) {
    errLog(VI_ERROR_RSRC_LOCKED, "Session::~Session: Could not release exclusive lock");
  }
  if (sharedLockCount != 0 && rsrc && theLink && theLink->unlock(rsrc, this) < 0) {
    errLog(VI_ERROR_RSRC_LOCKED, "Session::~Session: Could not release shared lock");
  }
  // Either event may be null when initObject failed before making it, or never ran.
  if (eventIntrOccurred) osEventDestroy(eventIntrOccurred, 0);
  if (closeEvent) osEventDestroy(closeEvent, 0);
}

ViInt32 Session::objType() { return ObjTypeSession; }

ViStatus Session::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  // Saved so the indent, raised twice below, is restored at the end.
  const ViInt32 level = dev->indent;
  const char* name = rsrcName();
  const bool manager = rsrc && theLink && theLink->isManager && theLink->isManager(rsrc);
  // A manager resource with no name prints as the default resource manager.
  if (manager && (!name || !*name)) {
    dev->printf("#Session (defaultRM)");
  } else {
    dev->printf("#Session (%s)", name ? name : "<null>");
  }
  dev->indent += 3;
  // Object's lines (handle and address) print under the raised indent.
  Object::dump(dev);
  dev->printf("Associated Resource: %p (%s)", static_cast<void*>(rsrc), name ? name : "<null>");
  if (rmSession) {
    dev->printf("Parent Session: %ld (%p)", static_cast<long>(rmSession->handle),
                static_cast<void*>(rmSession));
  } else {
    dev->printf("Parent Session: <null>");
  }
  dev->printf("Exclusive lock count = %d", static_cast<int>(exclusiveLockCount));
  dev->printf("Shared lock count = %d", static_cast<int>(sharedLockCount));
  dev->printf("Attributes:\n");
  dev->printf("   User data:      %ld", static_cast<long>(userData));
  // Shows RO once any event was enabled and RW before, matching the rule setAttribute keeps.
  dev->printf("   Max Queue Length: %ld (R%c)", static_cast<long>(maxQueueLength),
              eventsEverEnabled ? 'O' : 'W');
  dev->printf("Delivered Contexts (that have not been closed):");
  dev->indent += 3;
  // A view sharing the nodes: the walk leaves the session's own cursor alone.
  List view(contexts);
  // Counted on the view, which copied the session's count.
  dev->printf("Number of Contexts = %ld", static_cast<long>(view.Count()));
  for (void* item = view.First(); item; item = view.Next()) {
    static_cast<Context*>(item)->dump(dev);
  }
  dev->indent = level;
  return VI_SUCCESS;
}

ViStatus Session::initObject() {
  Object::initObject();
  lockKey[0] = 0;
  // A refusal from the resource ends initialisation before any OS event is made.
  if (rsrc && theLink) {
    ViStatus status = theLink->addSession(rsrc, this);
    if (status < 0) return status;
  }
  NkoHandleContainer* event = nullptr;
  // Failing to make the wake event is only logged; waitOnEvent then sleeps out its time instead of
  // waking early.
  if (osEventCreate(1, 0, nullptr, &event) < 0) {
    errLog(VI_ERROR_SYSTEM_ERROR, "eventIntrOccurred event could not be created");
  } else {
    eventIntrOccurred = event;
  }
  event = nullptr;
  // The close event is required, unlike the wake event, so its failure status is returned.
  ViStatus status = osEventCreate(1, 0, nullptr, &event);
  if (status < 0) return status;
  closeEvent = event;
  // Starts unsignalled; exitFunc sets it when the last call leaves during a close.
  osEventReset(closeEvent);
  return status;
}

ViStatus Session::checkExceptionEvent(ViStatus status, const char* operName) {
  // Successes and warnings raise no exception event.
  if (status >= 0) return VI_SUCCESS;
  Context* context = new (std::nothrow) ExceptionContext(status, operName);
  if (!context) {
    return errLog(VI_ERROR_ALLOC, "Session::checkExceptionEvent: unable to create context.");
  }
  // The context now belongs to interruptOccurred, which queues it, delivers it or deletes it.
  interruptOccurred(VI_EVENT_EXCEPTION, context);
  return VI_SUCCESS;
}

ViStatus Session::enterFunc() {
  // Paired with exitFunc around each call, including sendToHdlr's handler chain, so that
  // enterClose can wait for the count to reach 0.
  ++inUseCount;
  return VI_SUCCESS;
}

ViStatus Session::exitFunc() {
  if (inUseCount < 1) {
    warnLog("Warning, inUseCount (%d) invalid in Object::exitFunc", static_cast<int>(inUseCount));
    // Going below zero would leave a later close waiting for ever.
    return VI_SUCCESS;
  }
  // closing is 1 only while enterClose waits, so the event is signalled just for a waiting close.
  if (--inUseCount == 0 && closing == 1) osEventSet(closeEvent);
  return VI_SUCCESS;
}

ViStatus Session::enterClose() {
  // A close already waiting on another thread makes this one return a warning status, and
  // closeObject then leaves the object alone.
  if (closing) return VI_SUCCESS_NESTED_EXCLUSIVE;
  // A loop, because another call may enter between the signal and this thread re-taking the
  // section. For example, the count falls from 2 to 0 and the event fires, but a new call raises
  // it to 1 before this thread runs, so it waits again.
  while (inUseCount != 0) {
    // Set on each pass, because exitFunc signals only while it is 1.
    closing = 1;
    // Reset while the section is still held, so a signal from an exitFunc that follows cannot be
    // lost.
    osEventReset(closeEvent);
    // A thread waiting for an event on this session would hold the close up
    // for as long as its timeout (for ever with VI_TMO_INFINITE): wake it.
    if (eventIntrOccurred) osEventSet(eventIntrOccurred);
    // Releases the section so the calls in progress can run on and reach exitFunc.
    osCritLeave();
    osEventWaitForSingle(closeEvent, VI_TMO_INFINITE);
    osCritEnter();
  }
  // Cleared so a later close, or a waitOnEvent, does not see a close in progress.
  closing = 0;
  return VI_SUCCESS;
}

ViStatus Session::setAttribute(ViAttr attribute, ViAttrState value) {
  switch (attribute) {
    case VI_ATTR_MAX_QUEUE_LENGTH: {
      // The attribute is 32 bits wide: the upper half of the value is ignored.
      ViUInt32 length = static_cast<ViUInt32>(value);
      // Zero is refused before the read-only check, so it always reports a bad state.
      if (length == 0) {
        return errLog(VI_ERROR_NSUP_ATTR_STATE,
                      "Session::setAttribute: VI_ATTR_MAX_QUEUE_LENGTH: value is too small");
      }
      if (eventsEverEnabled) {
        return errLog(VI_ERROR_ATTR_READONLY,
                      "Session::setAttribute: VI_ATTR_MAX_QUEUE_LENGTH is now R/O");
      }
      // For example, 32767 is accepted and 32768 refused.
      if (length >= kQueueLengthLimit) {
        return errLog(VI_ERROR_NSUP_ATTR_STATE,
                      "Session::setAttribute: VI_ATTR_QUEUE_LENGTH: value is too large");
      }
      maxQueueLength = length;
      return VI_SUCCESS;
    }
    case VI_ATTR_USER_DATA_32:
      // The 32-bit form replaces the whole stored value, so a later 64-bit read sees the upper
      // half as zero.
      userData = static_cast<ViUInt32>(value);
      return VI_SUCCESS;
    case VI_ATTR_USER_DATA_64:
      userData = value;
      return VI_SUCCESS;
    // The resource manager session is fixed when the session is opened.
    case VI_ATTR_RM_SESSION:
      return errLog(VI_ERROR_ATTR_READONLY, "Session::setAttribute: (0x%lx)",
                    static_cast<unsigned long>(VI_ATTR_RM_SESSION));
    default: {
      // Every other attribute belongs to the resource and is written only inside the resource's
      // lock bracket.
      static const char kOper[] = "Session::setAttribute";
      // Any result other than VI_SUCCESS, warnings included, is reported as VI_ERROR_RSRC_LOCKED,
      // and no exit call is made.
      if (enterLockOper(kOper) != VI_SUCCESS) return VI_ERROR_RSRC_LOCKED;
      ViStatus status = (rsrc && theLink) ? theLink->setAttribute(rsrc, attribute, value)
                                          : Object::setAttribute(attribute, value);
      // Runs whatever the write returned, to pair the successful enter.
      exitLockOper(kOper);
      return status;
    }
  }
}

ViStatus Session::getAttribute(ViAttr attribute, void* value) {
  switch (attribute) {
    case VI_ATTR_MAX_QUEUE_LENGTH:
      *static_cast<ViUInt32*>(value) = maxQueueLength;
      return VI_SUCCESS;
    case VI_ATTR_USER_DATA_32:
      *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(userData);
      return VI_SUCCESS;
    case VI_ATTR_USER_DATA_64:
      *static_cast<ViUInt64*>(value) = userData;
      return VI_SUCCESS;
    // Gives 0 when the session has no resource manager session.
    case VI_ATTR_RM_SESSION:
      *static_cast<ViSession*>(value) = rmSession ? rmSession->handle : 0;
      return VI_SUCCESS;
    default:
      // Unlike setAttribute, reads of the resource's attributes take no lock bracket.
      if (rsrc && theLink) return theLink->getAttribute(rsrc, attribute, value);
      return Object::getAttribute(attribute, value);
  }
}

const char* Session::rsrcName() { return (rsrc && theLink) ? theLink->name(rsrc) : nullptr; }

// ---- Events ------------------------------------------------------------------

ViStatus Session::sendToHdlr(ViEventType eventType, Context* context, TypeIntrData* intrData) {
  // An empty chain is an error, and the caller then deletes the context.
  if (intrData->handlers.Count() == 0) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "Session::sendToHdlr: No handlers to call");
  }
  // A context that cannot be registered (the handle table is full) still
  // reaches the handlers, as handle VI_NULL: they learn the event type, but
  // cannot query the context, which goes when they have run.
  ViSession contextHandle = VI_NULL;
  if (context->addToViTable(&contextHandle, rsrcName(), 0) < 0) contextHandle = VI_NULL;
  // Handlers run with the section released and may install or uninstall
  // handlers meanwhile: the chain is the one installed when the event came.
  std::vector<HndlrInfo> chain;
  // Copied by value, so an uninstall while the chain runs frees no HndlrInfo this loop still
  // reads.
  for (void* item = intrData->handlers.First(); item; item = intrData->handlers.Next()) {
    chain.push_back(*static_cast<HndlrInfo*>(item));
  }
  // A call in progress: a viClose of this session from another thread waits
  // for the chain to end.
  enterFunc();
  // Read once under the section, so every handler in the chain gets the same handle.
  ViSession self = handle;
  for (const HndlrInfo& info : chain) {
    // For each handler, marks this session as under a handler on this thread and opens a trace.
    // Both end with the loop body, and the trace ends as a failure if the handler threw.
    HandlerScope scope(this);
    HandlerTraceScope trace(self, eventType, contextHandle, info.userHandle);
    // The section is released for the user's code and taken again before any session state is
    // touched.
    osCritLeave();
    ViStatus result = info.handler(self, eventType, contextHandle, info.userHandle);
    osCritEnter();
    trace.handlerReturned(result);
    // VI_SUCCESS_NCHAIN stops the chain without logging; any other non-success is logged and the
    // chain goes on.
    if (result == VI_SUCCESS_NCHAIN) break;
    if (result != VI_SUCCESS) {
      errLog(result, "Session::sendToHdlr: User's handler returned an error (0x%lx)",
             static_cast<unsigned long>(static_cast<ViUInt32>(result)));
    }
  }
  exitFunc();
  // A context that was never registered has no entry a handler could have closed, so it is deleted
  // here.
  if (contextHandle == VI_NULL) {
    delete context;
  } else if (ViTable* table = getViTable()) {
    // A handler may have closed it already (viClose of the context).
    Object* entry = nullptr;
    // Deleted only when the entry still holds this context; a closed context's number may be free
    // or reused by another object.
    if (table->entryAt(static_cast<ViInt32>(contextHandle), &entry) && entry == context) {
      delete context;
    }
  }
  // Handler errors never reach the caller.
  return VI_SUCCESS;
}

ViStatus Session::interruptOccurred(ViEventType eventType, Context* context) {
  TypeIntrData* data = nullptr;
  // An event type this session does not keep is dropped silently.
  if (getIntrData(eventType, &data) < 0) {
    delete context;
    return VI_SUCCESS;
  }
  ViUInt16 mech = data->mechanisms;
  Context* handlerSide = context;
  bool queued = false;
  // When the queue and a handler mechanism both want the context, the handler side gets a copy, so
  // each path owns and frees its own.
  if ((mech & VI_QUEUE) && (mech & (VI_HNDLR | VI_SUSPEND_HNDLR))) {
    handlerSide = context->duplicate();
    if (!handlerSide) {
      delete context;
      return errLog(VI_ERROR_ALLOC, "Session::interruptOccurred: Can't duplicate context");
    }
  }
  if (mech & VI_QUEUE) {
    // If there is no queue or the put is refused, the event is deleted; when it was also the
    // handler's context, nothing is left to deliver.
    if (data->queue && data->queue->put(context) >= 0) {
      queued = true;
    } else {
      delete context;
      if (handlerSide == context) handlerSide = nullptr;
    }
  }
  // handlerSide is null only when the queue refused the single context.
  if (handlerSide) {
    bool delivered = false;
    // VI_HNDLR is tried first if both handler bits are set, though mechEnableEvent leaves at most
    // one of them on.
    if (mech & VI_HNDLR) {
      delivered = sendToHdlr(eventType, handlerSide, data) >= 0;
    } else if (mech & VI_SUSPEND_HNDLR) {
      delivered = data->suspendQueue && data->suspendQueue->put(handlerSide) >= 0;
    }
    // Deletes the handler side unless it was delivered (sendToHdlr or the suspend queue then owns
    // it) or it is the context the queue now owns. Example: with VI_QUEUE alone, both are the same
    // context, it was queued, and nothing is deleted.
    if (!delivered && !(queued && handlerSide == context)) delete handlerSide;
  }
  // Wakes any waitOnEvent on this session, whatever became of the context.
  if (eventIntrOccurred) osEventSet(eventIntrOccurred);
  return VI_SUCCESS;
}

ViSession Session::preferredHandle() { return 0; }

ViStatus Session::getIntrData(ViEventType eventType, TypeIntrData** intrData) {
  // The base session keeps only exception events; interruptOccurred treats any other type as one
  // to drop.
  if (eventType == VI_EVENT_EXCEPTION) {
    *intrData = &exceptionIntrData;
    return VI_SUCCESS;
  }
  return errLog(VI_ERROR_INV_EVENT, "Session::getIntrData: eventType %lx not supported",
                static_cast<unsigned long>(eventType));
}

ViStatus Session::installHandler(ViEventType eventType, ViHndlr handler, ViAddr userHandle) {
  TypeIntrData* data = nullptr;
  ViStatus status = getIntrData(eventType, &data);
  if (status < 0) return status;
  auto* info = new (std::nothrow) HndlrInfo{handler, userHandle};
  // InsertFirst puts the newest handler at the head, so sendToHdlr calls handlers newest first.
  if (!info || data->handlers.InsertFirst(info) != 0) {
    delete info;
    return errLog(VI_ERROR_ALLOC, "Session::installHandler: could not allocate HndlrInfo()");
  }
  return VI_SUCCESS;
}

ViStatus Session::uninstallHandler(ViEventType eventType, ViHndlr handler, ViAddr userHandle) {
  TypeIntrData* data = nullptr;
  ViStatus status = getIntrData(eventType, &data);
  if (status < 0) return status;
  if (data->handlers.Count() == 0) {
    return errLog(VI_ERROR_HNDLR_NINSTALLED, "Session::uninstallHandler: No handlers installed");
  }
  status = VI_ERROR_INV_HNDLR_REF;
  // The cursor moves on before the node can be deleted, as in the destructor's walk.
  for (void* item = data->handlers.First(); item; item = data->handlers.Current()) {
    data->handlers.Next();
    HndlrInfo* info = static_cast<HndlrInfo*>(item);
    // userHandle must always match; the handler must match too unless VI_ANY_HNDLR is given, which
    // removes every handler with that userHandle.
    if (info->userHandle != userHandle) continue;
    if (handler != VI_ANY_HNDLR && info->handler != handler) continue;
    // Removing the last handler first turns off both handler mechanisms (see mechDisableEvent), so
    // no event is sent to an empty chain.
    if (data->handlers.Count() == 1) disableEvent(eventType, VI_HNDLR);
    data->handlers.Delete(info);
    delete info;
    status = VI_SUCCESS;
    if (handler != VI_ANY_HNDLR) break;
  }
  return status;
}

ViStatus Session::waitOnEvent(ViEventType eventType, ViUInt32 timeout, ViPEventType outEventType,
                              ViPEvent outContext) {
  // The millisecond tick at entry; the time passed is measured from it.
  ViUInt32 start = GetTickCount();
  // Reset before the first look at the queue, so an event queued after the look still ends the
  // wait below.
  if (eventIntrOccurred) osEventReset(eventIntrOccurred);
  ViEventType foundType = 0;
  Context* context = nullptr;
  // The first look comes before any timeout check, so VI_TMO_IMMEDIATE still takes an event
  // already queued.
  ViStatus status = noWaitOnSingleEvent(eventType, &foundType, &context);
  if (status < 0) return status;
  for (;;) {
    // The type is set to 0 on each pass without a context, so a timeout leaves it 0.
    if (outEventType) *outEventType = context ? foundType : 0;
    if (context) break;
    if (timeout == VI_TMO_IMMEDIATE) {
      return errLog(VI_ERROR_TMO, "Session::waitOnEvent: Timeout occurred");
    }
    // enterClose set closing and woke this thread; returning lets the close finish.
    if (closing) {
      return errLog(VI_ERROR_INV_OBJECT, "Session::waitOnEvent: the session is being closed");
    }
    ViUInt32 now = GetTickCount();
    // The 32-bit tick count wrapped past zero, so start is taken as 0 and the subtraction cannot
    // wrap. For example, with start 4294967000 and now 200, passed is 200.
    if (start > now) start = 0;
    ViUInt32 passed = now - start;
    // For example, with timeout 1000, a passed of 1200 times out, while a passed of 400 waits at
    // most 600 more.
    if (timeout != VI_TMO_INFINITE && passed > timeout) {
      return errLog(VI_ERROR_TMO, "Session::waitOnEvent: Timeout occurred");
    }
    osCritLeave();
    if (eventIntrOccurred) {
      // Woken by interruptOccurred, by enterClose, or when the remaining time runs out; each wake
      // looks at the queue again.
      osEventWaitForSingle(eventIntrOccurred, timeout - passed);
    } else {
      // Without the event the wait can only run out its time.
      Sleep(timeout - passed);
    }
    osCritEnter();
    // Reset before the next look, for the same reason as at entry.
    if (eventIntrOccurred) osEventReset(eventIntrOccurred);
    status = noWaitOnSingleEvent(eventType, &foundType, &context);
    if (status < 0) return status;
  }
  // The session keeps each context it hands out on contexts, and its destructor deletes those
  // still there.
  context->parent = this;
  // A context the list could not take gets no parent.
  if (contexts.Insert(context) != 0) context->parent = nullptr;
  // A caller that wants no context has it deleted at once; the status still tells whether more are
  // queued.
  if (!outContext) {
    delete context;
    return status;
  }
  ViStatus added = context->addToViTable(outContext, rsrcName(), 0);
  if (added < 0) return added;
  return status;
}

ViStatus Session::mechEnableEvent(ViEventType eventType, ViUInt16 mechanism, ViEventFilter context,
                                  ViUInt16* wasDisabled) {
  // Only VI_NULL is accepted as a filter.
  if (context != VI_NULL) return errLog(VI_ERROR_INV_CONTEXT, "Session::mechEnableEvent");
  // Direct handler calls and suspended delivery exclude each other.
  if ((mechanism & VI_HNDLR) && (mechanism & VI_SUSPEND_HNDLR)) {
    return errLog(VI_ERROR_INV_MECH,
                  "Session::mechEnableEvent: Can't specify both VI_HNDLR and VI_SUSPEND_HNDLR");
  }
  // Rejects 0, and any bit outside kKnownMechanisms.
  if (mechanism == 0 || (mechanism & ~kKnownMechanisms)) {
    return errLog(VI_ERROR_INV_MECH, "Session::mechEnableEvent:  Invalid mechanism specified 0x%lx",
                  static_cast<unsigned long>(mechanism));
  }
  TypeIntrData* data = nullptr;
  ViStatus status = getIntrData(eventType, &data);
  if (status < 0) return status;
  // Handler delivery needs at least one handler installed first.
  if ((mechanism & VI_HNDLR) && data->handlers.Count() == 0) {
    return errLog(VI_ERROR_HNDLR_NINSTALLED, "Session::mechEnableEvent");
  }
  // Queues are made on first use with the length in force now; eventsEverEnabled, set below, then
  // freezes that length.
  if ((mechanism & VI_QUEUE) && !data->queue) {
    data->queue = new (std::nothrow) Queue(static_cast<ViInt32>(maxQueueLength));
    if (!data->queue) return errLog(VI_ERROR_ALLOC, "Session::mechEnableEvent:  que");
  }
  if ((mechanism & VI_SUSPEND_HNDLR) && !data->suspendQueue) {
    data->suspendQueue = new (std::nothrow) Queue(static_cast<ViInt32>(maxQueueLength));
    if (!data->suspendQueue) return errLog(VI_ERROR_ALLOC, "Session::mechEnableEvent:  hdlr");
  }
  eventsEverEnabled = 1;
  ViUInt16 old = data->mechanisms;
  // Reports whether no mechanism at all was on before this call.
  if (wasDisabled) *wasDisabled = old == 0 ? 1 : 0;
  if (mechanism & VI_QUEUE) data->mechanisms |= VI_QUEUE;
  if (mechanism & VI_SUSPEND_HNDLR) {
    // Turning on suspension also turns off direct handler calls.
    data->mechanisms = static_cast<ViUInt16>((data->mechanisms | VI_SUSPEND_HNDLR) & ~VI_HNDLR);
  }
  // If any named mechanism was already on, the result is VI_SUCCESS_EVENT_EN. For example, with
  // VI_QUEUE on, asking for VI_QUEUE | VI_HNDLR gives it.
  ViStatus result = (mechanism & old) ? VI_SUCCESS_EVENT_EN : VI_SUCCESS;
  if (mechanism & VI_HNDLR) {
    // Events parked in the suspend queue go to the handlers before direct calls are switched on,
    // between the replay hooks.
    beforeHandlerReplay(data);
    Context* suspended = nullptr;
    // The count is read again on each pass, so events parked while a handler ran (the section is
    // released then) are replayed too.
    while (data->suspendQueue && data->suspendQueue->getCount() > 0) {
      data->suspendQueue->get(&suspended);
      ViEventType type = 0;
      suspended->getAttribute(VI_ATTR_EVENT_TYPE, &type);
      // A failed delivery leaves the context with this caller, so it is deleted here.
      if (sendToHdlr(type, suspended, data) < 0) delete suspended;
    }
    // Direct handler calls replace suspension once the backlog is empty.
    data->mechanisms = static_cast<ViUInt16>((data->mechanisms | VI_HNDLR) & ~VI_SUSPEND_HNDLR);
    afterHandlerReplay();
  }
  return result;
}

ViStatus Session::mechDisableEvent(ViEventType eventType, ViUInt16 mechanism,
                                   ViUInt16* nowDisabled) {
  if (mechanism == VI_ALL_MECH) {
    mechanism = kKnownMechanisms;
  } else if (mechanism == 0 || (mechanism & ~kKnownMechanisms)) {
    return errLog(VI_ERROR_INV_MECH,
                  "Session::mechDisableEvent:  Invalid mechanism specified 0x%lx",
                  static_cast<unsigned long>(mechanism));
  }
  // The two handler mechanisms are disabled together, so naming either clears both.
  if (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) mechanism |= VI_HNDLR | VI_SUSPEND_HNDLR;
  TypeIntrData* data = nullptr;
  ViStatus status = getIntrData(eventType, &data);
  if (status < 0) return status;
  ViUInt16 enabled = data->mechanisms;
  // The same widening applies to what was on, so disabling VI_HNDLR while VI_SUSPEND_HNDLR is on
  // is not reported as already off.
  if (enabled & (VI_HNDLR | VI_SUSPEND_HNDLR)) enabled |= VI_HNDLR | VI_SUSPEND_HNDLR;
  data->mechanisms = static_cast<ViUInt16>(data->mechanisms & ~mechanism);
  if (nowDisabled) *nowDisabled = data->mechanisms == 0 ? 1 : 0;
  // Returns VI_SUCCESS_EVENT_DIS when some named mechanism was already off. For example, with only
  // VI_QUEUE on, VI_QUEUE | VI_HNDLR widens to all three bits, leaves the handler bits outside
  // what was on, and so gives it.
  return (mechanism & ~enabled) ? VI_SUCCESS_EVENT_DIS : VI_SUCCESS;
}

ViStatus Session::mechDiscardEvents(ViEventType eventType, ViUInt16 mechanism) {
  // Only the queueing mechanisms hold events to discard, so VI_HNDLR alone is refused.
  constexpr ViUInt16 kQueued = VI_QUEUE | VI_SUSPEND_HNDLR;
  if (mechanism == VI_ALL_MECH) {
    mechanism = kQueued;
  } else if (mechanism == 0 || (mechanism & ~kQueued)) {
    return errLog(VI_ERROR_INV_MECH,
                  "Session::mechDiscardEvents:  Invalid mechanism specified 0x%lx",
                  static_cast<unsigned long>(mechanism));
  }
  TypeIntrData* data = nullptr;
  ViStatus status = getIntrData(eventType, &data);
  if (status < 0) return status;
  bool discarded = false;
  // A queue counts as discarded when its discard() returns 0; if none does, the result is
  // VI_SUCCESS_QUEUE_EMPTY.
  if ((mechanism & VI_QUEUE) && data->queue && data->queue->discard() == 0) discarded = true;
  if ((mechanism & VI_SUSPEND_HNDLR) && data->suspendQueue && data->suspendQueue->discard() == 0) {
    discarded = true;
  }
  return discarded ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
}

ViStatus Session::enableEvent(ViEventType eventType, ViUInt16 mechanism, ViEventFilter context) {
  if (context != VI_NULL) return errLog(VI_ERROR_INV_CONTEXT, "Session::enableEvent");
  if (eventType == VI_ALL_ENABLED_EVENTS) {
    // Applies to each enabled event type; the base keeps only the exception event.
    return exceptionEnabled ? enableEvent(VI_EVENT_EXCEPTION, mechanism, VI_NULL) : VI_SUCCESS;
  }
  if (eventType == VI_EVENT_EXCEPTION) {
    ViStatus status = VI_ERROR_NSUP_MECH;
    // Only VI_HNDLR is enabled for exceptions; any other mechanism gets VI_ERROR_NSUP_MECH.
    if (mechanism == VI_HNDLR) {
      ViUInt16 wasDisabled = 0;
      status = mechEnableEvent(VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL, &wasDisabled);
    }
    exceptionEnabled = 1;
    return status;
  }
  return errLog(VI_ERROR_INV_EVENT, "Session::enableEvent, eventType = 0x%x",
                static_cast<unsigned>(eventType));
}

ViStatus Session::disableEvent(ViEventType eventType, ViUInt16 mechanism) {
  if (eventType == VI_EVENT_EXCEPTION) {
    ViUInt16 nowDisabled = 1;
    ViStatus status = mechDisableEvent(eventType, mechanism, &nowDisabled);
    if (nowDisabled) exceptionEnabled = 0;
    return status;
  }
  if (eventType == VI_ALL_ENABLED_EVENTS) {
    return exceptionEnabled ? disableEvent(VI_EVENT_EXCEPTION, mechanism) : VI_SUCCESS;
  }
  return errLog(VI_ERROR_INV_EVENT, "Session::disableEvent, eventType = 0x%lx",
                static_cast<unsigned long>(eventType));
}

ViStatus Session::discardEvents(ViEventType eventType, ViUInt16 mechanism) {
  // Routes to the exception event whether or not it is enabled.
  if (eventType == VI_ALL_ENABLED_EVENTS) return discardEvents(VI_EVENT_EXCEPTION, mechanism);
  if (eventType == VI_EVENT_EXCEPTION) return mechDiscardEvents(eventType, mechanism);
  return errLog(VI_ERROR_INV_EVENT, "Session::discardEvents, eventType = 0x%lx",
                static_cast<unsigned long>(eventType));
}

ViStatus Session::noWaitOnSingleEvent(ViEventType eventType, ViPEventType outEventType,
                                      Context** outContext) {
  *outContext = nullptr;
  if (eventType == VI_ALL_ENABLED_EVENTS) {
    // With nothing enabled, the result is success with no context, which waitOnEvent treats as
    // nothing yet.
    if (!exceptionEnabled) return VI_SUCCESS;
    return noWaitOnSingleEvent(VI_EVENT_EXCEPTION, outEventType, outContext);
  }
  TypeIntrData* data = nullptr;
  ViStatus status = getIntrData(eventType, &data);
  if (status < 0) return status;
  // No queue means VI_QUEUE was never enabled for this type, so waiting on it is an error.
  if (!data->queue) {
    return errLog(VI_ERROR_INV_EVENT, "Session::waitOnEvent: %ld not enabled",
                  static_cast<long>(eventType));
  }
  if (data->queue->getCount() == 0) return VI_SUCCESS;
  data->queue->get(outContext);
  if (outEventType) *outEventType = eventType;
  // VI_SUCCESS_QUEUE_NEMPTY tells the caller more events remain; for example, two queued and one
  // taken gives it.
  return data->queue->getCount() > 0 ? VI_SUCCESS_QUEUE_NEMPTY : VI_SUCCESS;
}

// ---- Locks -------------------------------------------------------------------

ViStatus Session::lock(ViAccessMode lockType, ViUInt32 timeout, ViConstString requestedKey,
                       ViChar* accessKey) {
  bool linked = rsrc && theLink;
  if (lockType == VI_EXCLUSIVE_LOCK) {
    // Only the first exclusive lock reaches the resource, and with no key; nested ones just count.
    if (exclusiveLockCount == 0 && linked) {
      ViStatus status =
          theLink->waitForLock(rsrc, this, VI_EXCLUSIVE_LOCK, timeout, nullptr, accessKey);
      if (status < 0) return status;
    }
    ++exclusiveLockCount;
    // Exclusive locks have no key, so the caller's buffer gets an empty string.
    if (accessKey && !osIsBadWritePtr(accessKey, 1)) accessKey[0] = 0;
    return exclusiveLockCount == 1 ? VI_SUCCESS : VI_SUCCESS_NESTED_EXCLUSIVE;
  }
  if (lockType == VI_SHARED_LOCK) {
    if (exclusiveLockCount != 0) {
      return errLog(VI_ERROR_RSRC_LOCKED,
                    "Session::lock: shared lock requested when exlusive lock owned");
    }
    if (sharedLockCount != 0) {
      // A nested shared lock must repeat the held key or give none; in either case the held key is
      // copied out.
      if (requestedKey && requestedKey[0] && std::strcmp(requestedKey, lockKey) != 0) {
        return VI_ERROR_INV_ACCESS_KEY;
      }
      // Copied with its terminator, and only when the buffer passes the write probe.
      ViUInt32 length = static_cast<ViUInt32>(std::strlen(lockKey));
      if (accessKey && !osIsBadWritePtr(accessKey, length + 1)) {  // with its terminator
        std::memcpy(accessKey, lockKey, length + 1);
      }
    } else {
      // The resource writes the granted key into the caller's buffer, from
      // which it is kept; without a buffer a local one stands in.
      char local[sizeof lockKey] = {};
      // A key the resource grants is used, but none is supplied for an exclusive lock.
      char* key = accessKey ? accessKey : local;
      if (linked) {
        ViStatus status =
            theLink->waitForLock(rsrc, this, VI_SHARED_LOCK, timeout, requestedKey, key);
        if (status < 0) return status;
      } else {
        // Without a resource, the granted key is empty.
        key[0] = 0;
      }
      // At most sizeof lockKey - 1 bytes are kept, then a terminator, whatever length the resource
      // wrote.
      size_t length = strnlen(key, sizeof lockKey - 1);
      std::memcpy(lockKey, key, length);
      lockKey[length] = 0;
    }
    ++sharedLockCount;
    return sharedLockCount == 1 ? VI_SUCCESS : VI_SUCCESS_NESTED_SHARED;
  }
  return errLog(VI_ERROR_INV_LOCK_TYPE, "Session::lock: invalid lock type specifier");
}

ViStatus Session::unlock() {
  bool linked = rsrc && theLink;
  // An exclusive lock is released before a shared one; only the last release of a kind reaches the
  // resource.
  if (exclusiveLockCount != 0) {
    if (--exclusiveLockCount == 0 && linked) {
      ViStatus status = theLink->unlock(rsrc, this);
      if (status < 0) {
        // A refused release restores the count, so the session still holds the lock it reports.
        ++exclusiveLockCount;
        return status;
      }
    }
  } else if (sharedLockCount == 0) {
    // Neither kind of lock is held.
    return errLog(VI_ERROR_SESN_NLOCKED, "Session::lock: unlock called when no locks owned");
  } else if (--sharedLockCount == 0 && linked) {
    ViStatus status = theLink->unlock(rsrc, this);
    if (status < 0) {
      ++sharedLockCount;
      return status;
    }
  }
  // Tells the caller what is still held, exclusive before shared.
  if (exclusiveLockCount != 0) return VI_SUCCESS_NESTED_EXCLUSIVE;
  if (sharedLockCount != 0) return VI_SUCCESS_NESTED_SHARED;
  return VI_SUCCESS;
}

ViStatus Session::enterLockOper(const char* operName) {
  // Without a resource there is no lock to respect.
  if (!rsrc || !theLink) return VI_SUCCESS;
  return theLink->rsrcEnterLockOper(rsrc, this, operName);
}

ViStatus Session::exitLockOper(const char* operName) {
  if (!rsrc || !theLink) return VI_SUCCESS;
  return theLink->rsrcExitLockOper(rsrc, this, operName);
}

// ---- Operations a driver supplies ------------------------------------------

ViStatus Session::read(ViPBuf /*buf*/, ViUInt32 /*count*/, ViPUInt32 /*retCount*/) {
  // The base answers VI_ERROR_NSUP_OPER, logged through errLog, for this and every operation
  // below; arguments are never touched, so output parameters keep whatever values they had.
  return errLog(VI_ERROR_NSUP_OPER, "Session::read");
}

ViStatus Session::readAsync(ViPBuf /*buf*/, ViUInt32 /*count*/, ViPJobId /*jobId*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::readAsync");
}

// *retCount is left unwritten, so a caller must check the status before reading it.
ViStatus Session::write(ViConstBuf /*buf*/, ViUInt32 /*count*/, ViPUInt32 /*retCount*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::write");
}

ViStatus Session::writeAsync(ViConstBuf /*buf*/, ViUInt32 /*count*/, ViPJobId /*jobId*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::writeAsync");
}

ViStatus Session::terminate(ViUInt16 /*degree*/, ViJobId /*jobId*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::terminate");
}

ViStatus Session::assertTrigger(ViUInt16 /*protocol*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::assertTrigger");
}

ViStatus Session::readSTB(ViPUInt16 /*status*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::readSTB");
}

ViStatus Session::clear() { return errLog(VI_ERROR_NSUP_OPER, "Session::clear"); }

ViStatus Session::setBuf(ViUInt16 /*mask*/, ViUInt32 /*size*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::setBuf");
}

ViStatus Session::vPrintf(ViConstString /*writeFmt*/, ViVAList /*params*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::vPrintf");
}

ViStatus Session::vScanf(ViConstString /*readFmt*/, ViVAList /*params*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::vScanf");
}

ViStatus Session::vQueryf(ViConstString /*writeFmt*/, ViConstString /*readFmt*/,
                          ViVAList /*params*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::vQueryf");
}

ViStatus Session::flush(ViUInt16 /*mask*/) { return errLog(VI_ERROR_NSUP_OPER, "Session::flush"); }

ViStatus Session::bufWrite(ViConstBuf /*buf*/, ViUInt32 /*count*/, ViPUInt32 /*retCount*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::bufWrite");
}

ViStatus Session::bufRead(ViPBuf /*buf*/, ViUInt32 /*count*/, ViPUInt32 /*retCount*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::bufRead");
}

ViStatus Session::vSScanf(ViConstBuf /*buf*/, ViConstString /*readFmt*/, ViVAList /*params*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::vSScanf");
}

ViStatus Session::vSPrintf(ViPBuf /*buf*/, ViConstString /*writeFmt*/, ViVAList /*params*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::vSPrintf");
}

ViStatus Session::in(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt16 /*width*/,
                     void* /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in");
}

ViStatus Session::in8(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViPUInt8 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in");
}

ViStatus Session::in16(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViPUInt16 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in16");
}

ViStatus Session::in32(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViPUInt32 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in32");
}

ViStatus Session::in64(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViPUInt64 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in64");
}

ViStatus Session::inEx(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt16 /*width*/,
                       void* /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in");
}

ViStatus Session::in8Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViPUInt8 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in");
}

ViStatus Session::in16Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViPUInt16 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in16");
}

ViStatus Session::in32Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViPUInt32 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in32");
}

ViStatus Session::in64Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViPUInt64 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::in64");
}

ViStatus Session::out(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt16 /*width*/,
                      const void* /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out");
}

ViStatus Session::out8(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt8 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out8");
}

ViStatus Session::out16(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt16 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out16");
}

ViStatus Session::out32(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt32 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out32");
}

ViStatus Session::out64(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt64 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out64");
}

ViStatus Session::outEx(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt16 /*width*/,
                        const void* /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out");
}

ViStatus Session::out8Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt8 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out8");
}

ViStatus Session::out16Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt16 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out16");
}

ViStatus Session::out32Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt32 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out32");
}

ViStatus Session::out64Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViUInt64 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::out64");
}

ViStatus Session::macro(ViCVMacroElem* /*elements*/, ViUInt32 /*count*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::macro");
}

ViStatus Session::move(ViUInt16 /*srcSpace*/, ViBusAddress64 /*srcOffset*/, ViUInt16 /*srcWidth*/,
                       ViUInt16 /*destSpace*/, ViBusAddress64 /*destOffset*/,
                       ViUInt16 /*destWidth*/, ViBusSize /*length*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::move");
}

ViStatus Session::moveEx(ViUInt16 /*srcSpace*/, ViBusAddress64 /*srcOffset*/, ViUInt16 /*srcWidth*/,
                         ViUInt16 /*destSpace*/, ViBusAddress64 /*destOffset*/,
                         ViUInt16 /*destWidth*/, ViBusSize /*length*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveEx");
}

ViStatus Session::moveAsync(ViUInt16 /*srcSpace*/, ViBusAddress64 /*srcOffset*/,
                            ViUInt16 /*srcWidth*/, ViUInt16 /*destSpace*/,
                            ViBusAddress64 /*destOffset*/, ViUInt16 /*destWidth*/,
                            ViBusSize /*length*/, ViPJobId /*jobId*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveAsync");
}

ViStatus Session::moveAsyncEx(ViUInt16 /*srcSpace*/, ViBusAddress64 /*srcOffset*/,
                              ViUInt16 /*srcWidth*/, ViUInt16 /*destSpace*/,
                              ViBusAddress64 /*destOffset*/, ViUInt16 /*destWidth*/,
                              ViBusSize /*length*/, ViPJobId /*jobId*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveAsyncEx");
}

ViStatus Session::moveIn8(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                          ViAUInt8 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveIn8");
}

ViStatus Session::moveIn16(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                           ViAUInt16 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveIn16");
}

ViStatus Session::moveIn32(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                           ViAUInt32 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveIn32");
}

ViStatus Session::moveIn64(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                           ViAUInt64 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveIn64");
}

ViStatus Session::moveIn8Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                            ViAUInt8 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveIn8Ex");
}

ViStatus Session::moveIn16Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                             ViAUInt16 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveIn16Ex");
}

ViStatus Session::moveIn32Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                             ViAUInt32 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveIn32Ex");
}

ViStatus Session::moveIn64Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                             ViAUInt64 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveIn64Ex");
}

ViStatus Session::moveOut8(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                           ViAUInt8 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveOut8");
}

ViStatus Session::moveOut16(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                            ViAUInt16 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveOut16");
}

ViStatus Session::moveOut32(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                            ViAUInt32 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveOut32");
}

ViStatus Session::moveOut64(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                            ViAUInt64 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveOut64");
}

ViStatus Session::moveOut8Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                             ViAUInt8 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveOut8Ex");
}

ViStatus Session::moveOut16Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                              ViAUInt16 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveOut16Ex");
}

ViStatus Session::moveOut32Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                              ViAUInt32 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveOut32Ex");
}

ViStatus Session::moveOut64Ex(ViUInt16 /*space*/, ViBusAddress64 /*offset*/, ViBusSize /*length*/,
                              ViAUInt64 /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::moveOut64Ex");
}

ViStatus Session::mapAddress(ViUInt16 /*mapSpace*/, ViBusAddress64 /*mapOffset*/,
                             ViBusSize /*mapSize*/, ViBoolean /*access*/, ViAddr /*suggested*/,
                             ViPAddr /*address*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::mapAddress");
}

ViStatus Session::mapAddressEx(ViUInt16 /*mapSpace*/, ViBusAddress64 /*mapOffset*/,
                               ViBusSize /*mapSize*/, ViBoolean /*access*/, ViAddr /*suggested*/,
                               ViPAddr /*address*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::mapAddressEx");
}

ViStatus Session::unmapAddress() { return errLog(VI_ERROR_NSUP_OPER, "Session::unmapAddress"); }

// The width-selected peek and poke answer the same as the sized ones that follow.
ViStatus Session::peek(ViAddr /*address*/, ViUInt16 /*width*/, void* /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::peek");
}

ViStatus Session::peek8(ViAddr /*address*/, ViPUInt8 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::peek8");
}

ViStatus Session::peek16(ViAddr /*address*/, ViPUInt16 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::peek16");
}

ViStatus Session::peek32(ViAddr /*address*/, ViPUInt32 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::peek32");
}

ViStatus Session::peek64(ViAddr /*address*/, ViPUInt64 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::peek64");
}

ViStatus Session::poke(ViAddr /*address*/, ViUInt16 /*width*/, const void* /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::poke");
}

ViStatus Session::poke8(ViAddr /*address*/, ViUInt8 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::poke8");
}

ViStatus Session::poke16(ViAddr /*address*/, ViUInt16 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::poke16");
}

ViStatus Session::poke32(ViAddr /*address*/, ViUInt32 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::poke32");
}

ViStatus Session::poke64(ViAddr /*address*/, ViUInt64 /*value*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::poke64");
}

ViStatus Session::memAlloc(ViBusSize /*size*/, ViPBusAddress /*offset*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::memAlloc");
}

ViStatus Session::memAllocEx(ViBusSize /*size*/, ViPBusAddress64 /*offset*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::memAllocEx");
}

ViStatus Session::memFree(ViBusAddress /*offset*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::memFree");
}

ViStatus Session::memFreeEx(ViBusAddress64 /*offset*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::memFreeEx");
}

// *findList and *retCount are left unset on this status.
ViStatus Session::findRsrc(ViConstString /*expr*/, Find** /*findList*/, ViPUInt32 /*retCount*/,
                           ViChar* /*instrDesc*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::findRsrc");
}

// *session is left unset, so a caller must not use it after this status.
ViStatus Session::open(ViConstRsrc /*rsrcName*/, ViAccessMode /*accessMode*/,
                       ViUInt32 /*openTimeout*/, Session** /*session*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::open");
}

ViStatus Session::gpibControlREN(ViUInt16 /*mode*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::gpibControlREN");
}

ViStatus Session::vxiCommandQuery(ViUInt16 /*mode*/, ViUInt32 /*command*/, ViPUInt32 /*response*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::vxiCommandQuery");
}

ViStatus Session::parseRsrc(ViConstRsrc /*rsrcName*/, ViPUInt16 /*intfType*/,
                            ViPUInt16 /*intfNum*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::parseRsrc");
}

ViStatus Session::readToFile(ViConstString /*fileName*/, ViUInt32 /*count*/,
                             ViPUInt32 /*retCount*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::readToFile");
}

ViStatus Session::writeFromFile(ViConstString /*fileName*/, ViUInt32 /*count*/,
                                ViPUInt32 /*retCount*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::writeFromFile");
}

ViStatus Session::gpibControlATN(ViUInt16 /*mode*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::gpibControlATN");
}

ViStatus Session::gpibSendIFC() { return errLog(VI_ERROR_NSUP_OPER, "Session::gpibSendIFC"); }

ViStatus Session::gpibCommand(ViConstBuf /*buf*/, ViUInt32 /*count*/, ViPUInt32 /*retCount*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::gpibCommand");
}

ViStatus Session::gpibPassControl(ViUInt16 /*primAddr*/, ViUInt16 /*secAddr*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::gpibPassControl");
}

ViStatus Session::assertUtilSignal(ViUInt16 /*line*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::assertUtilSignal");
}

ViStatus Session::assertIntrSignal(ViInt16 /*mode*/, ViUInt32 /*statusId*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::assertIntrSignal");
}

ViStatus Session::mapTrigger(ViInt16 /*trigSrc*/, ViInt16 /*trigDest*/, ViUInt16 /*mode*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::mapTrigger");
}

ViStatus Session::unmapTrigger(ViInt16 /*trigSrc*/, ViInt16 /*trigDest*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::unmapTrigger");
}

ViStatus Session::parseRsrcEx(ViConstRsrc /*rsrcName*/, ViPUInt16 /*intfType*/,
                              ViPUInt16 /*intfNum*/, ViChar* /*rsrcClass*/,
                              ViChar* /*expandedUnaliasedName*/, ViChar* /*aliasIfExists*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::viparseRsrcEx");
}

ViStatus Session::usbControlOut(ViInt16 /*bmRequestType*/, ViInt16 /*bRequest*/,
                                ViUInt16 /*wValue*/, ViUInt16 /*wIndex*/, ViUInt16 /*wLength*/,
                                ViConstBuf /*buf*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::viUsbControlOut");
}

ViStatus Session::usbControlIn(ViInt16 /*bmRequestType*/, ViInt16 /*bRequest*/, ViUInt16 /*wValue*/,
                               ViUInt16 /*wIndex*/, ViUInt16 /*wLength*/, ViPBuf /*buf*/,
                               ViPUInt16 /*retCnt*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::viUsbControlIn");
}

// *failureIndex is not written either.
ViStatus Session::pxiReserveTriggers(ViInt16 /*cnt*/, ViAInt16 /*trigBuses*/,
                                     ViAInt16 /*trigLines*/, ViPInt16 /*failureIndex*/) {
  return errLog(VI_ERROR_NSUP_OPER, "Session::pxiReserveTriggers");
}
