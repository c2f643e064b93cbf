// Cost of VISA locks: an uncontended exclusive viLock + viUnlock pair on one
// session, and the hand-over between two processes, from viUnlock in this
// process to viLock returning in a waiter of another (manual time: only that
// interval is counted).
//
// Each process makes its own resource object on one name and a session on
// it, as a driver would; the lock state meets in the named block. The bench
// starts its own cvvisad on a private runtime dir.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "bench_daemon.h"
#include "core/Session.h"
#include "core/ViTable.h"
#include "os/osPrimitives.h"
#include "rsrc/Resource.h"
#include "visa.h"

namespace {

constexpr char kRsrcName[] = "GPIB0::9::INSTR";

class BenchSession : public Session {
 public:
  explicit BenchSession(Resource* resource) : Session(resource) {}
  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }
};

class BenchResource : public Resource {
 public:
  BenchResource() : Resource(nullptr, kRsrcName) {}
  ViStatus newSession(Session** session) override {
    *session = new BenchSession(this);
    return VI_SUCCESS;
  }
};

// The two processes' meeting point for the hand-over, in shared anonymous memory.
struct HandOver {
  std::atomic<int64_t> round;    // set by this process when it holds the lock for a round
  std::atomic<int64_t> waiting;  // the waiter is about to call viLock for this round
  std::atomic<int64_t> got;      // the waiter's viLock returned for this round
  std::atomic<int64_t> gotAtNs;  // when it returned
  std::atomic<int32_t> stop;
};

HandOver* gHandOver = nullptr;
ViSession gSession = 0;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

template <typename Pred>
bool spinUntil(Pred pred) {
  for (int64_t deadline = nowNs() + 30000000000; !pred();) {
    if (nowNs() > deadline) return false;
    sched_yield();
  }
  return true;
}

ViSession openSession() {
  auto* rsrc = new BenchResource;
  if (rsrc->initObject(nullptr) < 0) return 0;
  auto* session = new BenchSession(rsrc);
  ViSession vi = 0;
  if (session->initObject() < 0 || session->addToViTable(&vi, rsrc->myName, 0) < 0) return 0;
  return vi;
}

// The other process: waits for the lock in every round this process hands over.
int runWaiter(HandOver* h) {
  osCritCreate();
  ViSession vi = openSession();
  if (!vi) return 1;
  for (int64_t round = 1;; ++round) {
    // Not measured: poll gently so that the other benchmarks keep a core.
    while (h->round.load() < round && !h->stop.load()) usleep(100);
    if (h->stop.load()) return 0;
    h->waiting.store(round);
    if (viLock(vi, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr) != VI_SUCCESS) return 3;
    h->gotAtNs.store(nowNs());
    h->got.store(round);
    viUnlock(vi);
  }
}

void BM_LockUnlockExclusive(benchmark::State& state) {
  for (auto _ : state) {
    ViStatus locked = viLock(gSession, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr);
    ViStatus unlocked = viUnlock(gSession);
    if (locked != VI_SUCCESS || unlocked != VI_SUCCESS) {
      state.SkipWithError("lock pair failed");
      break;
    }
  }
}
BENCHMARK(BM_LockUnlockExclusive);

void BM_LockHandOverBetweenProcesses(benchmark::State& state) {
  HandOver* h = gHandOver;
  static int64_t round = 0;
  for (auto _ : state) {
    if (viLock(gSession, VI_EXCLUSIVE_LOCK, 10000, nullptr, nullptr) != VI_SUCCESS) {
      state.SkipWithError("could not take the lock");
      break;
    }
    ++round;
    h->round.store(round);
    if (!spinUntil([&] { return h->waiting.load() == round; })) {
      state.SkipWithError("waiter did not come");
      break;
    }
    // Give the waiter time to fail its first attempt and sleep on the event.
    usleep(2000);
    int64_t released = nowNs();
    viUnlock(gSession);
    if (!spinUntil([&] { return h->got.load() == round; })) {
      state.SkipWithError("waiter did not get the lock");
      break;
    }
    state.SetIterationTime(static_cast<double>(h->gotAtNs.load() - released) * 1e-9);
  }
}
BENCHMARK(BM_LockHandOverBetweenProcesses)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchDaemon daemon;
  if (!daemon.up()) {
    fprintf(stderr, "lock_bench: cvvisad did not come up\n");
    return 1;
  }
  void* shared =
      mmap(nullptr, sizeof(HandOver), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  gHandOver = new (shared) HandOver{};
  pid_t waiter = fork();
  if (waiter == 0) _exit(runWaiter(gHandOver));

  osCritCreate();
  gSession = openSession();
  int code = 0;
  if (!gSession) {
    fprintf(stderr, "lock_bench: could not open the session\n");
    code = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  gHandOver->stop.store(1);
  int status = 0;
  waitpid(waiter, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "lock_bench: waiter process failed (status 0x%x)\n", status);
    code = 1;
  }
  return code;
}
