// Event delivery through the exports, with the test driver's service request
// (instr_events.h) and the library's exception event: enabling, queues,
// handlers and their chain, suspended handlers, waits, and the threads that
// deliver, wait and close at once. Handlers run with the critical section
// released, so what they see is recorded under a mutex of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/driver_hive.h"
#include "drivers/instr_events.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "visa.h"

namespace {

using cvtestdrv::kServiceRequestTag;
constexpr ViEventType kSrq = VI_EVENT_SERVICE_REQ;
constexpr ViEventType kExc = VI_EVENT_EXCEPTION;

const std::string& kRoot = cvtestdrv::kOrsaRoot;

// GPIB0 with one instrument.
std::string hiveText() {
  return kRoot + "\\INTF0]\n\"VISAName\"=\"GPIB0\"\n\"VISAIntfType\"=\"GPIB\"\n" + kRoot +
         "\\INTF0\\7::INSTR]\n";
}

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new cvtestdrv::DriverEnvironment(hiveText, "absent"));

// Polls `done` for up to a minute: a bound against hanging, not a timing.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// What one handler call saw, read inside the call.
struct Seen {
  std::string handler;
  ViSession vi = VI_NULL;
  ViEventType type = 0;
  ViEvent context = VI_NULL;
  ViEventType typeAttr = 0;   // the context's VI_ATTR_EVENT_TYPE
  std::string operName = {};  // exception contexts
  ViStatus status = 0;        // exception contexts
  ViUInt32 tag = 0;           // service request contexts
  bool insideCall = false;
  std::thread::id thread = {};
};

std::mutex gSeenMutex;
std::vector<Seen> gSeen;
// Set by a test around the call that should run the handlers inside it.
std::atomic<bool> gInsideCall{false};

std::vector<Seen> seen() {
  std::lock_guard<std::mutex> lock(gSeenMutex);
  return gSeen;
}

void clearSeen() {
  std::lock_guard<std::mutex> lock(gSeenMutex);
  gSeen.clear();
}

std::string order() {
  std::string names;
  for (const Seen& s : seen()) names += s.handler;
  return names;
}

// The user handle of every handler here: a name, a result, and what else the
// handler does inside the call.
struct Handler {
  explicit Handler(std::string n, ViStatus r = VI_SUCCESS) : name(std::move(n)), result(r) {}
  std::string name;
  ViStatus result;
  std::function<void(ViSession, ViEventType, ViEvent)> action;
};

ViStatus _VI_FUNCH recordingHandler(ViSession vi, ViEventType type, ViEvent context, ViAddr user) {
  auto* h = static_cast<Handler*>(user);
  Seen s;
  s.handler = h->name;
  s.vi = vi;
  s.type = type;
  s.context = context;
  s.insideCall = gInsideCall.load();
  s.thread = std::this_thread::get_id();
  viGetAttribute(context, VI_ATTR_EVENT_TYPE, &s.typeAttr);
  if (type == kExc) {
    char name[64] = {};
    viGetAttribute(context, VI_ATTR_OPER_NAME, name);
    s.operName = name;
    viGetAttribute(context, VI_ATTR_STATUS, &s.status);
  } else {
    viGetAttribute(context, kServiceRequestTag, &s.tag);
  }
  {
    std::lock_guard<std::mutex> lock(gSeenMutex);
    gSeen.push_back(s);
  }
  if (h->action) h->action(vi, type, context);
  return h->result;
}

// The same, under another address, for removal by function.
ViStatus _VI_FUNCH otherHandler(ViSession vi, ViEventType type, ViEvent context, ViAddr user) {
  return recordingHandler(vi, type, context, user);
}

bool isValidHandle(ViObject object) {
  ViUInt32 type = 0;
  return viGetAttribute(object, VI_ATTR_EVENT_TYPE, &type) != VI_ERROR_INV_OBJECT;
}

ViUInt32 tagOf(ViEvent context) {
  ViUInt32 tag = 0;
  EXPECT_EQ(viGetAttribute(context, kServiceRequestTag, &tag), VI_SUCCESS);
  return tag;
}

class EventsTest : public testing::Test {
 protected:
  void SetUp() override {
    cvtestdrv::writeHive(hiveText());
    clearSeen();
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &vi_), VI_SUCCESS);
    // The library loaded the driver for the open; this only finds it.
    void* driver = dlopen(CVTEST_FRAMEWORK_DIR "cvvisa/INSTR32.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(driver, nullptr) << dlerror();
    fromDriver_ = reinterpret_cast<cvtestdrv::ServiceRequestEntry>(
        dlsym(driver, cvtestdrv::kServiceRequestEntry));
    dlclose(driver);  // the resource manager keeps it loaded
    ASSERT_NE(fromDriver_, nullptr);
  }
  void TearDown() override {
    if (rm_) {
      EXPECT_EQ(viClose(rm_), VI_SUCCESS);
    }
  }

  // Delivers one service request from the calling thread.
  ViStatus deliver(ViUInt32 tag) { return viSetAttribute(vi_, kServiceRequestTag, tag); }
  // The two ways a service request comes: from a call on the session (the
  // attribute), and from the driver's own thread, outside any call.
  struct Way {
    const char* what;
    std::function<ViStatus(ViUInt32)> deliver;
  };
  std::vector<Way> ways() {
    return {{"from a call", [this](ViUInt32 tag) { return deliver(tag); }},
            {"from the driver's thread", [this](ViUInt32 tag) { return fromDriver_(vi_, tag); }}};
  }
  ViStatus install(ViEventType type, Handler* h, ViHndlr f = recordingHandler) {
    return viInstallHandler(vi_, type, f, h);
  }
  ViStatus fail() { return viClear(vi_); }

  ViSession rm_ = VI_NULL;
  ViSession vi_ = VI_NULL;
  cvtestdrv::ServiceRequestEntry fromDriver_ = nullptr;
};

TEST_F(EventsTest, EnableDisableAndDiscardResults) {
  Handler h{"h"};
  const ViUInt16 kQS = VI_QUEUE | VI_SUSPEND_HNDLR;
  struct Step {
    const char* what;
    std::function<ViStatus()> call;
    ViStatus expected;
  };
  const Step steps[] = {
      {"exception queued", [&] { return viEnableEvent(vi_, kExc, VI_QUEUE, VI_NULL); },
       VI_ERROR_NSUP_MECH},
      {"exception suspended", [&] { return viEnableEvent(vi_, kExc, VI_SUSPEND_HNDLR, VI_NULL); },
       VI_ERROR_NSUP_MECH},
      {"exception to no handler", [&] { return viEnableEvent(vi_, kExc, VI_HNDLR, VI_NULL); },
       VI_ERROR_HNDLR_NINSTALLED},
      {"request to no handler", [&] { return viEnableEvent(vi_, kSrq, VI_HNDLR, VI_NULL); },
       VI_ERROR_HNDLR_NINSTALLED},
      {"request with a context", [&] { return viEnableEvent(vi_, kSrq, VI_QUEUE, 1); },
       VI_ERROR_INV_CONTEXT},
      {"an event the driver lacks",
       [&] { return viEnableEvent(vi_, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL); },
       VI_ERROR_INV_EVENT},
      {"disable never enabled", [&] { return viDisableEvent(vi_, kSrq, VI_QUEUE); },
       VI_SUCCESS_EVENT_DIS},
      {"discard without a queue", [&] { return viDiscardEvents(vi_, kSrq, VI_QUEUE); },
       VI_SUCCESS_QUEUE_EMPTY},
      {"uninstall with none installed",
       [&] { return viUninstallHandler(vi_, kExc, VI_ANY_HNDLR, &h); }, VI_ERROR_HNDLR_NINSTALLED},
      {"install", [&] { return install(kExc, &h); }, VI_SUCCESS},
      {"exception to the handler", [&] { return viEnableEvent(vi_, kExc, VI_HNDLR, VI_NULL); },
       VI_SUCCESS},
      {"exception to the handler again",
       [&] { return viEnableEvent(vi_, kExc, VI_HNDLR, VI_NULL); }, VI_SUCCESS_EVENT_EN},
      {"queue", [&] { return viEnableEvent(vi_, kSrq, VI_QUEUE, VI_NULL); }, VI_SUCCESS},
      {"queue again", [&] { return viEnableEvent(vi_, kSrq, VI_QUEUE, VI_NULL); },
       VI_SUCCESS_EVENT_EN},
      {"queue and suspended, the queue on already",
       [&] { return viEnableEvent(vi_, kSrq, kQS, VI_NULL); }, VI_SUCCESS_EVENT_EN},
      {"both handler mechanisms",
       [&] { return viEnableEvent(vi_, kSrq, VI_HNDLR | VI_SUSPEND_HNDLR, VI_NULL); },
       VI_ERROR_INV_MECH},
      {"queue length after an enable",
       [&] { return viSetAttribute(vi_, VI_ATTR_MAX_QUEUE_LENGTH, 10); }, VI_ERROR_ATTR_READONLY},
      {"deliver to queue and suspended", [&] { return deliver(1); }, VI_SUCCESS},
      {"discard the queue", [&] { return viDiscardEvents(vi_, kSrq, VI_QUEUE); }, VI_SUCCESS},
      {"discard the queue again", [&] { return viDiscardEvents(vi_, kSrq, VI_QUEUE); },
       VI_SUCCESS_QUEUE_EMPTY},
      {"discard every enabled event, one suspended",
       [&] { return viDiscardEvents(vi_, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH); }, VI_SUCCESS},
      {"discard every enabled event again",
       [&] { return viDiscardEvents(vi_, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH); },
       VI_SUCCESS_QUEUE_EMPTY},
      // Suspended counts as a handler mechanism for a disable.
      {"disable handlers while suspended", [&] { return viDisableEvent(vi_, kSrq, VI_HNDLR); },
       VI_SUCCESS},
      {"disable suspended again", [&] { return viDisableEvent(vi_, kSrq, VI_SUSPEND_HNDLR); },
       VI_SUCCESS_EVENT_DIS},
      {"disable the queue", [&] { return viDisableEvent(vi_, kSrq, VI_QUEUE); }, VI_SUCCESS},
      {"disable every enabled event's handlers",
       [&] { return viDisableEvent(vi_, VI_ALL_ENABLED_EVENTS, VI_HNDLR); }, VI_SUCCESS},
      {"disable the exception handler again", [&] { return viDisableEvent(vi_, kExc, VI_HNDLR); },
       VI_SUCCESS_EVENT_DIS},
  };
  for (const Step& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;
}

TEST_F(EventsTest, AFailingCallRunsTheHandlerOnceInsideTheCall) {
  Handler h{"h"};
  ASSERT_EQ(install(kExc, &h), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, kExc, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ViUInt16 stb = 0;
  struct Case {
    const char* export_;
    std::function<ViStatus()> call;
  };
  const Case cases[] = {
      {"viClear", [&] { return viClear(vi_); }},
      {"viReadSTB", [&] { return viReadSTB(vi_, &stb); }},
      {"viAssertTrigger", [&] { return viAssertTrigger(vi_, VI_TRIG_PROT_DEFAULT); }},
      {"viSetAttribute", [&] { return viSetAttribute(vi_, VI_ATTR_MAX_QUEUE_LENGTH, 0); }},
      {"viWaitOnEvent", [&] { return viWaitOnEvent(vi_, kSrq, 0, nullptr, nullptr); }},
      {"viEnableEvent", [&] { return viEnableEvent(vi_, kExc, VI_QUEUE, VI_NULL); }},
  };
  for (const Case& c : cases) {
    clearSeen();
    gInsideCall = true;
    ViStatus status = c.call();
    gInsideCall = false;
    EXPECT_LT(status, 0) << c.export_;
    auto calls = seen();
    ASSERT_EQ(calls.size(), 1u) << c.export_;
    const Seen& s = calls[0];
    EXPECT_TRUE(s.insideCall) << c.export_;
    EXPECT_EQ(s.thread, std::this_thread::get_id()) << c.export_;
    EXPECT_EQ(s.vi, vi_) << c.export_;
    EXPECT_EQ(s.type, kExc) << c.export_;
    EXPECT_EQ(s.typeAttr, kExc) << c.export_;
    EXPECT_EQ(s.operName, c.export_);
    EXPECT_EQ(s.status, status) << c.export_;
    EXPECT_NE(s.context, VI_NULL) << c.export_;
    EXPECT_FALSE(isValidHandle(s.context)) << c.export_;
  }
}

TEST_F(EventsTest, HandlersRunMostRecentFirstAndNchainEndsTheChain) {
  struct Case {
    ViStatus a, b;  // results; A installed first
    const char* order;
  };
  const Case cases[] = {
      {VI_SUCCESS, VI_SUCCESS, "BA"},
      {VI_SUCCESS, VI_SUCCESS_NCHAIN, "B"},
      {VI_SUCCESS_NCHAIN, VI_SUCCESS, "BA"},
      // An error result is logged and the chain goes on.
      {VI_SUCCESS, VI_ERROR_SYSTEM_ERROR, "BA"},
  };
  for (const Case& c : cases) {
    Handler a{"A", c.a}, b{"B", c.b};
    ASSERT_EQ(install(kExc, &a), VI_SUCCESS);
    ASSERT_EQ(install(kExc, &b), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi_, kExc, VI_HNDLR, VI_NULL), VI_SUCCESS);
    clearSeen();
    EXPECT_LT(fail(), 0);
    EXPECT_EQ(order(), c.order) << c.order;
    // Both saw the one context.
    auto calls = seen();
    if (calls.size() == 2) {
      EXPECT_EQ(calls[0].context, calls[1].context);
    }
    ASSERT_EQ(viUninstallHandler(vi_, kExc, VI_ANY_HNDLR, &a), VI_SUCCESS);
    ASSERT_EQ(viUninstallHandler(vi_, kExc, VI_ANY_HNDLR, &b), VI_SUCCESS);
  }
}

TEST_F(EventsTest, UninstallByAnyHandlerRemovesEveryOneOfThatUserHandle) {
  Handler u1{"1"}, u2{"2"};
  ASSERT_EQ(install(kExc, &u1, recordingHandler), VI_SUCCESS);
  ASSERT_EQ(install(kExc, &u1, otherHandler), VI_SUCCESS);
  ASSERT_EQ(install(kExc, &u2, recordingHandler), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, kExc, VI_HNDLR, VI_NULL), VI_SUCCESS);
  EXPECT_LT(fail(), 0);
  EXPECT_EQ(order(), "211");

  struct Step {
    const char* what;
    std::function<ViStatus()> call;
    ViStatus expected;
    const char* calledAfter;  // handlers a failing call runs afterwards
  };
  const Step steps[] = {
      {"wrong function", [&] { return viUninstallHandler(vi_, kExc, otherHandler, &u2); },
       VI_ERROR_INV_HNDLR_REF, "211"},
      {"any handler of 1", [&] { return viUninstallHandler(vi_, kExc, VI_ANY_HNDLR, &u1); },
       VI_SUCCESS, "2"},
      {"any handler of 1 again", [&] { return viUninstallHandler(vi_, kExc, VI_ANY_HNDLR, &u1); },
       VI_ERROR_INV_HNDLR_REF, "2"},
      // Removing the last one turns VI_HNDLR off.
      {"the last one", [&] { return viUninstallHandler(vi_, kExc, recordingHandler, &u2); },
       VI_SUCCESS, ""},
      {"disable after the last", [&] { return viDisableEvent(vi_, kExc, VI_HNDLR); },
       VI_SUCCESS_EVENT_DIS, ""},
      {"uninstall with none left", [&] { return viUninstallHandler(vi_, kExc, VI_ANY_HNDLR, &u2); },
       VI_ERROR_HNDLR_NINSTALLED, ""},
      {"enable with none left", [&] { return viEnableEvent(vi_, kExc, VI_HNDLR, VI_NULL); },
       VI_ERROR_HNDLR_NINSTALLED, ""},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.call(), step.expected) << step.what;
    clearSeen();
    EXPECT_LT(fail(), 0);
    EXPECT_EQ(order(), step.calledAfter) << step.what;
  }
}

TEST_F(EventsTest, SuspendedEventsReachTheHandlersInArrivalOrderWhenHandlersAreEnabled) {
  Handler h{"h"};
  ASSERT_EQ(install(kSrq, &h), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  for (ViUInt32 tag : {1, 2, 3}) ASSERT_EQ(deliver(tag), VI_SUCCESS);
  EXPECT_TRUE(seen().empty());

  gInsideCall = true;
  EXPECT_EQ(viEnableEvent(vi_, kSrq, VI_HNDLR, VI_NULL), VI_SUCCESS);
  gInsideCall = false;
  auto calls = seen();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].tag, i + 1);
    EXPECT_EQ(calls[i].type, kSrq);
    EXPECT_EQ(calls[i].typeAttr, kSrq);
    EXPECT_TRUE(calls[i].insideCall);
    EXPECT_FALSE(isValidHandle(calls[i].context));
  }
  // Now straight to the handler.
  clearSeen();
  ASSERT_EQ(deliver(4), VI_SUCCESS);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].tag, 4u);

  // Discarded suspended events are never replayed.
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(deliver(5), VI_SUCCESS);
  EXPECT_EQ(viDiscardEvents(vi_, kSrq, VI_SUSPEND_HNDLR), VI_SUCCESS);
  clearSeen();
  EXPECT_EQ(viEnableEvent(vi_, kSrq, VI_HNDLR, VI_NULL), VI_SUCCESS);
  EXPECT_TRUE(seen().empty());
}

TEST_F(EventsTest, WaitingTakesQueuedEventsOldestFirstAndAQueueOfTwoKeepsTheFirstTwo) {
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_MAX_QUEUE_LENGTH, 2), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViEventType type = 7;
  ViEvent context = 7;
  // Nothing queued: an immediate timeout, and nothing found.
  EXPECT_EQ(viWaitOnEvent(vi_, kSrq, VI_TMO_IMMEDIATE, &type, &context), VI_ERROR_TMO);
  EXPECT_EQ(type, 0u);
  for (ViUInt32 tag : {1, 2, 3}) ASSERT_EQ(deliver(tag), VI_SUCCESS);

  struct Wait {
    ViStatus status;
    ViUInt32 tag;
  };
  std::vector<ViEvent> taken;
  for (const Wait& w : {Wait{VI_SUCCESS_QUEUE_NEMPTY, 1}, Wait{VI_SUCCESS, 2}}) {
    ASSERT_EQ(viWaitOnEvent(vi_, kSrq, VI_TMO_IMMEDIATE, &type, &context), w.status) << w.tag;
    EXPECT_EQ(type, kSrq);
    EXPECT_EQ(tagOf(context), w.tag);
    taken.push_back(context);
  }
  EXPECT_EQ(viWaitOnEvent(vi_, kSrq, VI_TMO_IMMEDIATE, &type, &context), VI_ERROR_TMO);
  // A taken context lives until it is closed.
  EXPECT_NE(taken[0], taken[1]);
  EXPECT_EQ(viClose(taken[0]), VI_SUCCESS);
  EXPECT_FALSE(isValidHandle(taken[0]));
  EXPECT_TRUE(isValidHandle(taken[1]));

  // Without a place for the context the event is still taken.
  ASSERT_EQ(deliver(4), VI_SUCCESS);
  ASSERT_EQ(deliver(5), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi_, kSrq, VI_TMO_IMMEDIATE, nullptr, nullptr), VI_SUCCESS_QUEUE_NEMPTY);
  ASSERT_EQ(viWaitOnEvent(vi_, kSrq, VI_TMO_IMMEDIATE, &type, &context), VI_SUCCESS);
  EXPECT_EQ(tagOf(context), 5u);
  // taken[1] and the last one go with the session.
}

TEST_F(EventsTest, QueueAndHandlerTogetherGetTwoContexts) {
  Handler h{"h"};
  ASSERT_EQ(install(kSrq, &h), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(deliver(9), VI_SUCCESS);
  auto calls = seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tag, 9u);
  ViEventType type = 0;
  ViEvent context = VI_NULL;
  ASSERT_EQ(viWaitOnEvent(vi_, kSrq, VI_TMO_IMMEDIATE, &type, &context), VI_SUCCESS);
  EXPECT_EQ(tagOf(context), 9u);
  EXPECT_TRUE(isValidHandle(context));
  EXPECT_FALSE(isValidHandle(calls[0].context));

  // The same with suspended handlers: one context waits for the replay.
  clearSeen();
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(deliver(10), VI_SUCCESS);
  EXPECT_TRUE(seen().empty());
  ASSERT_EQ(viWaitOnEvent(vi_, kSrq, VI_TMO_IMMEDIATE, &type, &context), VI_SUCCESS);
  EXPECT_EQ(tagOf(context), 10u);
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].tag, 10u);
  EXPECT_TRUE(isValidHandle(context));
}

// Handlers may call any export. Each case's handler runs `action` on the
// exception of a failing viClear; the checks read what it left.
TEST_F(EventsTest, HandlersMayCallAnyExport) {
  struct Case {
    const char* what;
    std::function<void(ViSession, ViEvent, Handler*, std::vector<ViStatus>&)> action;
    std::vector<ViStatus> results;       // of the calls the action made
    std::vector<std::string> operNames;  // every handler call, in order
  };
  ViEvent kept = VI_NULL;
  const Case cases[] = {
      {"closes its context",
       [](ViSession, ViEvent context, Handler*, std::vector<ViStatus>& r) {
         r.push_back(viClose(context));
       },
       {VI_SUCCESS},
       {"viClear"}},
      {"closes its context twice",
       [](ViSession, ViEvent context, Handler*, std::vector<ViStatus>& r) {
         r.push_back(viClose(context));
         r.push_back(viClose(context));
       },
       {VI_SUCCESS, VI_ERROR_INV_OBJECT},
       {"viClear"}},
      {"waits on an event",
       [&](ViSession vi, ViEvent, Handler*, std::vector<ViStatus>& r) {
         ViEventType type = 0;
         r.push_back(viWaitOnEvent(vi, kSrq, 1000, &type, &kept));
       },
       {VI_SUCCESS},
       {"viClear"}},
      // The nested exception runs the chain again, from inside the handler.
      {"fails a call",
       [](ViSession vi, ViEvent, Handler*, std::vector<ViStatus>& r) {
         ViUInt16 stb = 0;
         r.push_back(viReadSTB(vi, &stb));
       },
       {VI_ERROR_NSUP_OPER},
       {"viClear", "viReadSTB"}},
      // Its caller still uses the session: the close fails, the session stays.
      {"closes its own session",
       [](ViSession vi, ViEvent, Handler*, std::vector<ViStatus>& r) { r.push_back(viClose(vi)); },
       {VI_ERROR_CLOSING_FAILED},
       {"viClear"}},
      {"uninstalls every handler",
       [](ViSession vi, ViEvent, Handler* self, std::vector<ViStatus>& r) {
         r.push_back(viUninstallHandler(vi, kExc, VI_ANY_HNDLR, self));
       },
       {VI_SUCCESS},
       {"viClear"}},
  };
  for (const Case& c : cases) {
    std::vector<ViStatus> results;
    std::atomic<int> depth{0};
    Handler h{"h"};
    h.action = [&](ViSession vi, ViEventType, ViEvent context) {
      if (depth++ == 0) c.action(vi, context, &h, results);
    };
    ASSERT_EQ(install(kExc, &h), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi_, kExc, VI_HNDLR, VI_NULL), VI_SUCCESS);
    ASSERT_GE(viEnableEvent(vi_, kSrq, VI_QUEUE, VI_NULL), VI_SUCCESS);
    ASSERT_EQ(deliver(3), VI_SUCCESS);
    kept = VI_NULL;
    clearSeen();
    EXPECT_EQ(fail(), VI_ERROR_NSUP_OPER) << c.what;
    EXPECT_EQ(results, c.results) << c.what;
    std::vector<std::string> names;
    for (const Seen& s : seen()) names.push_back(s.operName);
    EXPECT_EQ(names, c.operNames) << c.what;
    for (const Seen& s : seen()) EXPECT_FALSE(isValidHandle(s.context)) << c.what;
    if (kept != VI_NULL) {
      EXPECT_EQ(tagOf(kept), 3u) << c.what;
      EXPECT_EQ(viClose(kept), VI_SUCCESS) << c.what;
    }
    viUninstallHandler(vi_, kExc, VI_ANY_HNDLR, &h);
    viDiscardEvents(vi_, kSrq, VI_QUEUE);
  }
}

// ---- Threads ------------------------------------------------------------------

TEST_F(EventsTest, AWaiterIsWokenByADeliveryFromAnotherThread) {
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_QUEUE, VI_NULL), VI_SUCCESS);
  for (const Way& way : ways()) {
    std::atomic<bool> done{false};
    ViStatus status = VI_NULL;
    ViEvent context = VI_NULL;
    // No timeout: a wait that the delivery did not end never ends by itself.
    const ViSession vi = vi_;
    std::thread waiter([&, vi] {
      ViEventType type = 0;
      status = viWaitOnEvent(vi, kSrq, VI_TMO_INFINITE, &type, &context);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << way.what;
    std::thread deliverer([&] { EXPECT_EQ(way.deliver(11), VI_SUCCESS) << way.what; });
    deliverer.join();
    bool woken = eventually([&] { return done.load(); });
    if (!woken) {
      // Closing wakes the waiter, whose wait then fails.
      viClose(vi_);
      vi_ = VI_NULL;
    }
    waiter.join();
    ASSERT_TRUE(woken) << way.what << ": the delivery did not end the wait";
    ASSERT_EQ(status, VI_SUCCESS) << way.what;
    EXPECT_EQ(tagOf(context), 11u) << way.what;
  }
}

// One waiter takes one event per round while the main thread delivers it
// after a delay that sweeps the few microseconds in which the waiter goes from
// its queue check into the wait. A lost delivery leaves the waiter asleep until
// its time runs out.
TEST_F(EventsTest, ADeliveryRacingTheWaitIsNeverLost) {
  constexpr ViUInt32 kRounds = 3000;
  ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_QUEUE, VI_NULL), VI_SUCCESS);
  std::atomic<ViUInt32> taken{0};
  std::vector<ViStatus> statuses(kRounds + 1, VI_NULL);
  std::vector<ViUInt32> tags(kRounds + 1, 0);
  const ViSession vi = vi_;
  std::thread waiter([&, vi] {
    for (ViUInt32 round = 1; round <= kRounds; ++round) {
      ViEvent context = VI_NULL;
      // No timeout: a lost delivery leaves this wait asleep for good.
      statuses[round] = viWaitOnEvent(vi, kSrq, VI_TMO_INFINITE, nullptr, &context);
      if (statuses[round] == VI_SUCCESS) {
        viGetAttribute(context, kServiceRequestTag, &tags[round]);
        viClose(context);
      }
      taken = round;
    }
  });
  ViUInt32 lost = 0;
  for (ViUInt32 round = 1; round <= kRounds && !lost; ++round) {
    // Spun, not slept: the waiter is about to wait again. Bounded only to
    // end a wait that a lost delivery left asleep.
    auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken.load() != round - 1) {
      if (std::chrono::steady_clock::now() > hang) {
        lost = round - 1;
        break;
      }
    }
    if (lost) break;
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(round % 64 * 250);
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(deliver(round), VI_SUCCESS);
  }
  if (lost) {
    // Closing wakes the waiter, whose wait then fails.
    viClose(vi_);
    vi_ = VI_NULL;
  }
  waiter.join();
  ASSERT_EQ(lost, 0u) << "the delivery of round " << lost << " was lost";
  for (ViUInt32 round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(statuses[round], VI_SUCCESS) << "round " << round;
    EXPECT_EQ(tags[round], round);
  }
}

TEST_F(EventsTest, ClosingASessionWhileItsHandlerRunsOnAnotherThread) {
  for (const Way& way : ways()) {
    if (!vi_) {
      ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &vi_), VI_SUCCESS);
    }
    clearSeen();
    std::atomic<bool> entered{false}, release{false};
    ViStatus inside = VI_NULL;
    Handler h{"h"};
    h.action = [&](ViSession vi, ViEventType, ViEvent) {
      entered = true;
      eventually([&] { return release.load(); });
      ViUInt64 data = 0;
      inside = viGetAttribute(vi, VI_ATTR_USER_DATA_64, &data);
    };
    ASSERT_EQ(install(kSrq, &h), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_HNDLR, VI_NULL), VI_SUCCESS);
    ViStatus delivered = VI_NULL, closed = VI_NULL;
    std::atomic<bool> closeReturned{false};
    std::thread deliverer([&] { delivered = way.deliver(1); });
    EXPECT_TRUE(eventually([&] { return entered.load(); })) << way.what;
    std::thread closer([&] {
      closed = viClose(vi_);
      closeReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The close waits for the handler.
    EXPECT_FALSE(closeReturned.load()) << way.what;
    release = true;
    deliverer.join();
    closer.join();
    EXPECT_EQ(delivered, VI_SUCCESS) << way.what;
    EXPECT_EQ(closed, VI_SUCCESS) << way.what;
    EXPECT_EQ(inside, VI_SUCCESS) << way.what;
    EXPECT_FALSE(isValidHandle(vi_)) << way.what;
    auto calls = seen();
    ASSERT_EQ(calls.size(), 1u) << way.what;
    EXPECT_FALSE(isValidHandle(calls[0].context)) << way.what;
    vi_ = VI_NULL;
  }
}

TEST_F(EventsTest, ClosingASessionWhileAnotherThreadWaitsOnIt) {
  struct Case {
    const char* what;
    ViUInt32 timeout;
    bool deliverDuringClose;
  };
  const Case cases[] = {
      {"the wait runs out", 300, false},
      {"a delivery ends the wait", 60000, true},
      {"a wait without end is ended by the close", VI_TMO_INFINITE, false},
  };
  for (const Case& c : cases) {
    if (!vi_) {
      ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &vi_), VI_SUCCESS);
    }
    ASSERT_EQ(viEnableEvent(vi_, kSrq, VI_QUEUE, VI_NULL), VI_SUCCESS);
    ViStatus waited = VI_NULL, closed = VI_NULL;
    ViEvent context = VI_NULL;
    std::thread waiter([&] { waited = viWaitOnEvent(vi_, kSrq, c.timeout, nullptr, &context); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread closer([&] { closed = viClose(vi_); });
    if (c.deliverDuringClose) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The session is still there while the close waits for the waiter.
      ViStatus delivered = deliver(2);
      EXPECT_TRUE(delivered == VI_SUCCESS || delivered == VI_ERROR_INV_OBJECT) << delivered;
    }
    waiter.join();
    closer.join();
    EXPECT_EQ(closed, VI_SUCCESS) << c.what;
    // Whatever the order, the wait ended and a context it took went with
    // the session.
    EXPECT_TRUE(waited == VI_SUCCESS || waited == VI_ERROR_TMO || waited == VI_ERROR_INV_OBJECT)
        << c.what << " " << waited;
    if (waited == VI_SUCCESS) {
      EXPECT_FALSE(isValidHandle(context)) << c.what;
    }
    EXPECT_FALSE(isValidHandle(vi_)) << c.what;
    vi_ = VI_NULL;
  }
}

}  // namespace
