// Costs of the named kernel objects against a plain process-private mutex,
// and of making a machine-wide one through cvvisad. Starts its own cvvisad on
// a private runtime directory.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_daemon.h"
#include "platform/win32.h"

namespace {

std::string objectName(const char* tag) {
  return std::string("Global\\bench.") + tag + "." + std::to_string(getpid());
}

void BM_PthreadMutexLockUnlock(benchmark::State& state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_PthreadMutexLockUnlock);

// The same pair while a second thread exists. glibc takes and releases a
// process-private mutex without atomic instructions while the process has a
// single thread, which the pair above measures; a named object's word is shared
// with other processes and always needs them. This is the atomic floor.
void BM_PthreadMutexLockUnlockSecondThreadAlive(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    while (!stop) usleep(10000);
  });
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_destroy(&mutex);
  stop = true;
  idle.join();
}
BENCHMARK(BM_PthreadMutexLockUnlockSecondThreadAlive);

// What any lock pair on a word shared with other processes costs at least:
// one compare-and-swap to take it, one exchange to give it back.
void BM_AtomicCasExchangePair(benchmark::State& state) {
  std::atomic<uint32_t> word{0};
  for (auto _ : state) {
    uint32_t expected = 0;
    word.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    benchmark::DoNotOptimize(word.exchange(0, std::memory_order_release));
  }
}
BENCHMARK(BM_AtomicCasExchangePair);

void BM_NamedMutexWaitRelease(benchmark::State& state) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, objectName("mutex").c_str());
  if (!mutex) {
    state.SkipWithError("CreateMutexA failed");
    return;
  }
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}
BENCHMARK(BM_NamedMutexWaitRelease);

void BM_NamedEventSetReset(benchmark::State& state) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, objectName("event").c_str());
  if (!event) {
    state.SkipWithError("CreateEventA failed");
    return;
  }
  for (auto _ : state) {
    SetEvent(event);
    ResetEvent(event);
  }
  CloseHandle(event);
}
BENCHMARK(BM_NamedEventSetReset);

// SetEvent on an event that is already set, ResetEvent on one already reset:
// nothing changes, so neither should need an atomic read-modify-write.
void BM_NamedEventSetSetResetReset(benchmark::State& state) {
  HANDLE set = CreateEventA(nullptr, TRUE, TRUE, objectName("set").c_str());
  HANDLE reset = CreateEventA(nullptr, TRUE, FALSE, objectName("reset").c_str());
  if (!set || !reset) {
    state.SkipWithError("CreateEventA failed");
    return;
  }
  for (auto _ : state) {
    SetEvent(set);
    ResetEvent(reset);
  }
  CloseHandle(set);
  CloseHandle(reset);
}
BENCHMARK(BM_NamedEventSetSetResetReset);

// A machine-wide event made, opened a second time and closed through the
// daemon's object socket (no named-object pipe): two round trips, two
// descriptors received, checked and mapped, two one-way releases.
void BM_GlobalEventCreateOpenClose(benchmark::State& state) {
  std::string name = objectName("made");
  for (auto _ : state) {
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    if (!made || !opened) {
      state.SkipWithError("creation through cvvisad failed");
      break;
    }
    CloseHandle(opened);
    CloseHandle(made);
  }
}
BENCHMARK(BM_GlobalEventCreateOpenClose)->UseRealTime();

// The same for a name of the process's own (no daemon).
void BM_LocalEventCreateOpenClose(benchmark::State& state) {
  std::string name = "bench.local." + std::to_string(getpid());
  for (auto _ : state) {
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    if (!made || !opened) {
      state.SkipWithError("local creation failed");
      break;
    }
    CloseHandle(opened);
    CloseHandle(made);
  }
}
BENCHMARK(BM_LocalEventCreateOpenClose)->UseRealTime();

// Round trip between two processes: we set "ping", the child wakes and sets
// "pong", we wake. The child opens both events by name after the fork.
void BM_EventPingPongAcrossProcesses(benchmark::State& state) {
  std::string pingName = objectName("ping"), pongName = objectName("pong");
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, pingName.c_str());
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, pongName.c_str());
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, objectName("stop").c_str());
  std::string stopName = objectName("stop");
  pid_t child = fork();
  if (child == 0) {
    HANDLE p = OpenEventA(EVENT_ALL_ACCESS, FALSE, pingName.c_str());
    HANDLE q = OpenEventA(EVENT_ALL_ACCESS, FALSE, pongName.c_str());
    HANDLE s = OpenEventA(EVENT_ALL_ACCESS, FALSE, stopName.c_str());
    if (!p || !q || !s) _exit(1);
    for (;;) {
      WaitForSingleObject(p, INFINITE);
      if (WaitForSingleObject(s, 0) == WAIT_OBJECT_0) _exit(0);
      SetEvent(q);
    }
  }
  for (auto _ : state) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) {
      state.SkipWithError("no answer from the child");
      break;
    }
  }
  SetEvent(stop);
  SetEvent(ping);
  int status;
  waitpid(child, &status, 0);
  CloseHandle(ping);
  CloseHandle(pong);
  CloseHandle(stop);
}
BENCHMARK(BM_EventPingPongAcrossProcesses)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Machine-wide names need cvvisad; a private one never meets a running daemon's objects.
  BenchDaemon daemon;
  if (!daemon.up()) {
    fprintf(stderr, "kernel_object_bench: cvvisad did not come up\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return daemon.stop() ? 0 : 1;
}
