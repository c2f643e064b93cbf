// Cost of event delivery, through the exports and the test driver's service
// request (tests/drivers/instr_events.h):
//  - latency from a delivery on one thread (the driver's own entry, which
//    takes the critical section and calls interruptOccurred, as its interrupt
//    thread would) to viWaitOnEvent returning on another thread that was
//    blocked in it. Timed by hand from just before the delivering call to just after
//    the wait returned; the waiter is given time to block before each
//    delivery, and that pause is not counted;
//  - a failing call (viClear, which the driver does not support) with no
//    exception handler, against the same call with one installed and enabled
//    handler that returns at once: the difference is one handler invocation
//    (context made and registered, the section left and entered again).
// The bench links libvisa.so like an application and starts its own cvvisad.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "driver_bench.h"
#include "drivers/instr_events.h"
#include "visa.h"

namespace {

using Clock = std::chrono::steady_clock;

// A resource manager and one session on the test driver for one benchmark.
struct Opened {
  Opened() {
    if (viOpenDefaultRM(&rm) != VI_SUCCESS) return;
    if (viOpen(rm, "GPIB0::7::INSTR", VI_NULL, 0, &vi) != VI_SUCCESS) vi = VI_NULL;
    // The open loaded the driver; this only finds its entry.
    void* driver = dlopen(CVTEST_FRAMEWORK_DIR "cvvisa/INSTR32.so", RTLD_NOW | RTLD_NOLOAD);
    if (!driver) return;
    serviceRequest = reinterpret_cast<cvtestdrv::ServiceRequestEntry>(
        dlsym(driver, cvtestdrv::kServiceRequestEntry));
    dlclose(driver);  // the resource manager keeps it loaded
  }
  ~Opened() {
    if (rm) viClose(rm);
  }
  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
  cvtestdrv::ServiceRequestEntry serviceRequest = nullptr;
};

void BM_DeliveryToABlockedWaiter(benchmark::State& state) {
  Opened o;
  if (!o.vi || !o.serviceRequest ||
      viEnableEvent(o.vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL) != VI_SUCCESS) {
    state.SkipWithError("open or enable failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> woken{0};  // waits that returned an event
  std::atomic<Clock::rep> returnedAt{0};
  std::thread waiter([&] {
    while (!stop.load()) {
      ViEvent context = VI_NULL;
      ViStatus status = viWaitOnEvent(o.vi, VI_EVENT_SERVICE_REQ, 2000, nullptr, &context);
      Clock::rep now = Clock::now().time_since_epoch().count();
      if (status >= 0) {
        returnedAt = now;
        viClose(context);
        ++woken;
      }
    }
  });
  long expected = 0;
  for (auto _ : state) {
    // Time for the waiter to go back to sleep in the wait.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    Clock::time_point start = Clock::now();
    o.serviceRequest(o.vi, 1);
    ++expected;
    // Yielding, not spinning: on two cores a spin would hold off the waiter.
    while (woken.load() != expected) std::this_thread::yield();
    Clock::time_point end{Clock::duration{returnedAt.load()}};
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  stop = true;
  o.serviceRequest(o.vi, 0);
  waiter.join();
}
// A fixed count: each iteration also sleeps while the waiter goes back into
// the wait, which the manual time leaves out but the run time does not.
BENCHMARK(BM_DeliveryToABlockedWaiter)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000);

ViStatus _VI_FUNCH quickHandler(ViSession, ViEventType, ViEvent, ViAddr) { return VI_SUCCESS; }

void BM_FailingCall(benchmark::State& state) {
  Opened o;
  if (!o.vi) {
    state.SkipWithError("open failed");
    return;
  }
  bool handled = state.range(0) != 0;
  if (handled && (viInstallHandler(o.vi, VI_EVENT_EXCEPTION, quickHandler, nullptr) != VI_SUCCESS ||
                  viEnableEvent(o.vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL) != VI_SUCCESS)) {
    state.SkipWithError("handler setup failed");
    return;
  }
  for (auto _ : state) {
    ViStatus status = viClear(o.vi);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_FailingCall)->ArgName("handlers")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) { return runDriverBenchmarks(argc, argv, "absent"); }
