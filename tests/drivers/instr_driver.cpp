// INSTR32.so: the resource-creating test driver. Its resources answer the
// interface attributes from their parsed names and keep an in-memory
// instrument: a write stores the message, a read answers "*IDN?" with an
// identification and echoes anything else. Sessions bracket their I/O with
// enterLockOper/exitLockOper like a real driver, so locks held elsewhere stop
// them. Creation, destruction, load and unload are logged (driver_log.h); a
// name in CVTEST_INSTR_FAIL is refused at creation. Sessions also have an
// event type of their own, a service request (instr_events.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/Session.h"
#include "core/ViTable.h"
#include "drivers/driver_log.h"
#include "drivers/instr_events.h"
#include "os/Log.h"
#include "os/osPrimitives.h"
#include "rsrc/IoParms.h"
#include "rsrc/Resource.h"
#include "visa.h"

namespace {

struct LoadLogger {
  LoadLogger() { cvtestdrv::logLine("load INSTR32"); }
  ~LoadLogger() { cvtestdrv::logLine("unload INSTR32"); }
} loadLogger;

class TestResource : public Resource {
 public:
  // Parses the name with IoParms; if parsing fails, the type, number and class keep their zero or
  // empty defaults. The GPIB scan is case-sensitive, so "GPIB0::7::INSTR" gives primary address 7,
  // while a name not starting with upper-case "GPIB" leaves it 0.
  TestResource(RsrcMgr* parent, const char* name) : Resource(parent, name) {
    IoParms parms;
    if (parms.parse(name) >= 0) {
      intfType = parms.getIntfType();
      intfNum = static_cast<ViUInt16>(parms.getBoardNumber());
      if (*parms.getAlternateName()) setAltName(parms.getAlternateName());
      rsrcClass = parms.getRsrcClass();
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (intfType == VI_INTF_GPIB && std::sscanf(name, "GPIB%u::%u", &a, &b) == 2) {
      primaryAddr = static_cast<ViUInt16>(b);
    }
    // Three PXI forms are tried in order, and the first full match wins. "PXI0::2-5.1::…" gives
    // bus 2, device 5, function 1. "PXI2::5::0::INSTR" fails the first pattern at the '-' and
    // takes its bus from the board number: bus 2, device 5, function 0.
    if (std::sscanf(name, "PXI%u::%u-%u.%u::", &a, &b, &c, &d) == 4) {
      pxiBus = b, pxiDev = c, pxiFunc = d;
    } else if (std::sscanf(name, "PXI%u::%u::%u::INSTR", &a, &b, &c) == 3) {
      pxiBus = a, pxiDev = b, pxiFunc = c;
    } else if (std::sscanf(name, "PXI%u::CHASSIS%u::SLOT%u::FUNC%u::", &a, &b, &c, &d) == 4) {
      // The test's chassis numbering: bus = chassis, device = slot.
      pxiBus = b, pxiDev = c, pxiFunc = d;
    }
    cvtestdrv::logLine(std::string("new ") + name);
  }
  // myName may be null here, so an empty string is logged instead.
  ~TestResource() override { cvtestdrv::logLine(std::string("delete ") + (myName ? myName : "")); }

  // Answers the interface attributes from the fields parsed at construction. The GPIB address is
  // given only for GPIB resources and the PXI numbers only for PXI ones; every other attribute,
  // and those in the wrong type, go to Resource.
  ViStatus getAttribute(ViAttr attribute, void* value) override {
    switch (attribute) {
      case VI_ATTR_INTF_TYPE:
        *static_cast<ViUInt16*>(value) = intfType;
        return VI_SUCCESS;
      case VI_ATTR_INTF_NUM:
        *static_cast<ViUInt16*>(value) = intfNum;
        return VI_SUCCESS;
      case VI_ATTR_RSRC_CLASS:
        std::strcpy(static_cast<char*>(value), rsrcClass.c_str());
        return VI_SUCCESS;
      case VI_ATTR_GPIB_PRIMARY_ADDR:
        if (intfType != VI_INTF_GPIB) break;
        *static_cast<ViUInt16*>(value) = primaryAddr;
        return VI_SUCCESS;
      case VI_ATTR_PXI_BUS_NUM:
      case VI_ATTR_PXI_DEV_NUM:
      case VI_ATTR_PXI_FUNC_NUM:
        if (intfType != VI_INTF_PXI) break;
        *static_cast<ViUInt16*>(value) =
            static_cast<ViUInt16>(attribute == VI_ATTR_PXI_BUS_NUM   ? pxiBus
                                  : attribute == VI_ATTR_PXI_DEV_NUM ? pxiDev
                                                                     : pxiFunc);
        return VI_SUCCESS;
      default:
        break;
    }
    return Resource::getAttribute(attribute, value);
  }

  ViStatus newSession(Session** session) override;

  ViUInt16 intfType = 0;
  ViUInt16 intfNum = 0;
  ViUInt16 primaryAddr = 0;
  unsigned pxiBus = 0, pxiDev = 0, pxiFunc = 0;
  std::string rsrcClass;
  // Every session of this resource writes and reads this one string, so a message written through
  // one session is what another session reads back.
  std::string lastMessage;  // the in-memory instrument
};

// The context of one service request; the tag tells a test which one it is.
class ServiceRequestContext : public Context {
 public:
  explicit ServiceRequestContext(ViUInt32 tag) : tag_(tag) {}

  ViStatus getAttribute(ViAttr attribute, void* value) override {
    switch (attribute) {
      case VI_ATTR_EVENT_TYPE:
        *static_cast<ViUInt32*>(value) = VI_EVENT_SERVICE_REQ;
        return VI_SUCCESS;
      case cvtestdrv::kServiceRequestTag:
        *static_cast<ViUInt32*>(value) = tag_;
        return VI_SUCCESS;
      default:
        return Context::getAttribute(attribute, value);
    }
  }
  // Copies keep the tag, so a duplicated event still tells the test which request it was. With
  // nothrow, allocation failure yields null.
  Context* duplicate() override { return new (std::nothrow) ServiceRequestContext(tag_); }

 private:
  ViUInt32 tag_;
};

// Folds the results of one request applied to several event types: the first
// error, else VI_SUCCESS when any type gave it, else the first completion code
// (so VI_SUCCESS_EVENT_EN, _EVENT_DIS or _QUEUE_EMPTY only when every type
// said so).
ViStatus fold(const ViStatus* results, int count) {
  // With no results (count 0) the fold is VI_SUCCESS. For example, {VI_SUCCESS_EVENT_EN,
  // VI_SUCCESS} folds to VI_SUCCESS, and {VI_SUCCESS_EVENT_EN, VI_SUCCESS_EVENT_EN} folds to the
  // first one.
  ViStatus folded = VI_SUCCESS;
  bool anySuccess = false;
  for (int i = 0; i < count; ++i) {
    if (results[i] < 0) return results[i];
    if (results[i] == VI_SUCCESS) anySuccess = true;
  }
  if (count > 0 && !anySuccess) folded = results[0];
  return folded;
}

class TestSession : public Session {
 public:
  explicit TestSession(TestResource* resource) : Session(resource), instrument(resource) {}

  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }

  // Service requests are recorded in this session's own serviceRequests; every other event type
  // uses the base session's records.
  ViStatus getIntrData(ViEventType eventType, TypeIntrData** intrData) override {
    if (eventType != VI_EVENT_SERVICE_REQ) return Session::getIntrData(eventType, intrData);
    *intrData = &serviceRequests;
    return VI_SUCCESS;
  }

  // For VI_ALL_ENABLED_EVENTS, only the event types already in use are touched: exceptions when
  // exceptionEnabled is set, service requests when they have a mechanism. The array of two holds
  // at most those two results, and with neither in use the fold gives VI_SUCCESS.
  ViStatus enableEvent(ViEventType eventType, ViUInt16 mechanism, ViEventFilter context) override {
    if (context != VI_NULL) return errLog(VI_ERROR_INV_CONTEXT, "TestSession::enableEvent");
    if (eventType == VI_EVENT_SERVICE_REQ) {
      ViUInt16 wasDisabled = 0;
      return mechEnableEvent(eventType, mechanism, VI_NULL, &wasDisabled);
    }
    if (eventType != VI_ALL_ENABLED_EVENTS)
      return Session::enableEvent(eventType, mechanism, context);
    ViStatus results[2];
    int count = 0;
    if (exceptionEnabled) results[count++] = Session::enableEvent(eventType, mechanism, context);
    if (serviceRequests.mechanisms != 0) {
      // This recursive call carries VI_EVENT_SERVICE_REQ, so it takes the first branch and does
      // not recurse again.
      results[count++] = enableEvent(VI_EVENT_SERVICE_REQ, mechanism, context);
    }
    return fold(results, count);
  }

  ViStatus disableEvent(ViEventType eventType, ViUInt16 mechanism) override {
    if (eventType == VI_EVENT_SERVICE_REQ) {
      ViUInt16 nowDisabled = 0;
      return mechDisableEvent(eventType, mechanism, &nowDisabled);
    }
    if (eventType != VI_ALL_ENABLED_EVENTS) return Session::disableEvent(eventType, mechanism);
    ViStatus results[2];
    int count = 0;
    if (exceptionEnabled) results[count++] = Session::disableEvent(eventType, mechanism);
    if (serviceRequests.mechanisms != 0) {
      results[count++] = disableEvent(VI_EVENT_SERVICE_REQ, mechanism);
    }
    return fold(results, count);
  }

  ViStatus discardEvents(ViEventType eventType, ViUInt16 mechanism) override {
    if (eventType == VI_EVENT_SERVICE_REQ) return mechDiscardEvents(eventType, mechanism);
    if (eventType != VI_ALL_ENABLED_EVENTS) return Session::discardEvents(eventType, mechanism);
    // Unlike enabling and disabling, discarding with VI_ALL_ENABLED_EVENTS always applies to both
    // event types.
    ViStatus results[2] = {Session::discardEvents(eventType, mechanism),
                           mechDiscardEvents(VI_EVENT_SERVICE_REQ, mechanism)};
    return fold(results, 2);
  }

  // Setting the tag attribute stores nothing: it raises a service request carrying the value, cut
  // to 32 bits.
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override {
    if (attribute != cvtestdrv::kServiceRequestTag) return Session::setAttribute(attribute, value);
    return serviceRequest(static_cast<ViUInt32>(value));
  }

  // Under the critical section.
  ViStatus serviceRequest(ViUInt32 tag) {
    // If the context cannot be allocated, no event is raised and the allocation error is returned.
    auto* context = new (std::nothrow) ServiceRequestContext(tag);
    if (!context) return errLog(VI_ERROR_ALLOC, "TestSession::serviceRequest: no context");
    return interruptOccurred(VI_EVENT_SERVICE_REQ, context);
  }

  // These attributes are forwarded to the resource, so every session on one resource reports the
  // same interface type, numbers and addresses.
  ViStatus getAttribute(ViAttr attribute, void* value) override {
    switch (attribute) {
      case VI_ATTR_INTF_TYPE:
      case VI_ATTR_INTF_NUM:
      case VI_ATTR_GPIB_PRIMARY_ADDR:
      case VI_ATTR_PXI_BUS_NUM:
      case VI_ATTR_PXI_DEV_NUM:
      case VI_ATTR_PXI_FUNC_NUM:
        return instrument->getAttribute(attribute, value);
      default:
        return Session::getAttribute(attribute, value);
    }
  }

  ViStatus write(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) override {
    // If the lock check fails, it returns before storing anything, so a resource locked elsewhere
    // keeps its previous message. exitLockOper follows only a successful enterLockOper.
    ViStatus status = enterLockOper("TestSession::write");
    if (status < 0) return status;
    instrument->lastMessage.assign(reinterpret_cast<const char*>(buf), count);
    if (retCount) *retCount = count;
    exitLockOper("TestSession::write");
    return VI_SUCCESS;
  }

  // Reads never consume the message: each read answers from its start. After "*IDN?" is written to
  // GPIB0::7::INSTR, the answer "Corvane,TestInstr,GPIB0::7::INSTR,1.0\n" is 38 bytes. With count
  // 10, the read copies the first 10 bytes and returns VI_SUCCESS_MAX_CNT; with count 38 or more,
  // it returns VI_SUCCESS_TERM_CHAR.
  ViStatus read(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) override {
    ViStatus status = enterLockOper("TestSession::read");
    if (status < 0) return status;
    std::string answer = instrument->lastMessage;
    // rfind with position 0 matches only at the start, so this tests whether the message begins
    // with "*IDN?".
    if (answer.rfind("*IDN?", 0) == 0) {
      answer = std::string("Corvane,TestInstr,") + (instrument->myName ? instrument->myName : "") +
               ",1.0\n";
    }
    ViUInt32 n = answer.size() < count ? static_cast<ViUInt32>(answer.size()) : count;
    std::memcpy(buf, answer.data(), n);
    if (retCount) *retCount = n;
    exitLockOper("TestSession::read");
    return n < answer.size() ? VI_SUCCESS_MAX_CNT : VI_SUCCESS_TERM_CHAR;
  }

  TestResource* instrument;
  TypeIntrData serviceRequests;
};

// Uses plain new, so an allocation failure throws rather than returning an error status.
ViStatus TestResource::newSession(Session** session) {
  *session = new TestSession(this);
  return VI_SUCCESS;
}

// Every request is logged, refused ones included. CVTEST_INSTR_FAIL names one resource, compared
// exactly and case-sensitively; that name gets a null resource and VI_ERROR_SYSTEM_ERROR.
ViStatus newRsrc(const char* kind, const char* name, RsrcMgr* parent, Resource** out) {
  cvtestdrv::logLine(std::string(kind) + "_newRsrc " + name);
  const char* refused = std::getenv("CVTEST_INSTR_FAIL");
  if (refused && std::strcmp(refused, name) == 0) {
    *out = nullptr;
    return VI_ERROR_SYSTEM_ERROR;
  }
  *out = new TestResource(parent, name);
  return VI_SUCCESS;
}

}  // namespace

// Defines an exported C entry point such as INSTR_newRsrc. The config argument is ignored, and the
// kind's name is passed on only for the log line.
#define CVTEST_NEW_RSRC(kind)                                                                    \
  extern "C" __attribute__((visibility("default")))                                              \
  ViStatus kind##_newRsrc(const char* name, RsrcMgr* parent, void* /*config*/, Resource** out) { \
    return newRsrc(#kind, name, parent, out);                                                    \
  }

// A service request raised the way a driver's own interrupt thread raises
// one: with the critical section held, but outside any call on the session.
extern "C" __attribute__((visibility("default"))) ViStatus cvtestInstrServiceRequest(ViSession vi,
                                                                                     ViUInt32 tag) {
  // The critical section is entered before the handle is looked up, so the lookup and the delivery
  // both happen under it, and it is left on every path. dynamic_cast yields null for a handle that
  // is not a TestSession, which gives VI_ERROR_INV_OBJECT.
  osCritEnter();
  ViTable* table = getViTable();
  auto* session = dynamic_cast<TestSession*>(table ? table->lookupObject(vi) : nullptr);
  ViStatus status = session ? session->serviceRequest(tag) : VI_ERROR_INV_OBJECT;
  osCritLeave();
  return status;
}

// All five resource classes create the same TestResource, which differs only in the class parsed
// from its name.
CVTEST_NEW_RSRC(INSTR)
CVTEST_NEW_RSRC(INTFC)
CVTEST_NEW_RSRC(MEMACC)
CVTEST_NEW_RSRC(BACKPLANE)
CVTEST_NEW_RSRC(SOCKET)
