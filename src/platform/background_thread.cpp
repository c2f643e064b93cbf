#include "background_thread.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace cvplat {
namespace {
std::atomic<bool> forkedChild{false};
// At load, so that every fork after it is seen, also one made before the
// first thread of ours.
[[gnu::constructor]] void watchForks() {
  pthread_atfork(nullptr, nullptr, [] { forkedChild.store(true); });
}
}  // namespace

bool startBackgroundThread(void* (*run)(void*), size_t stackBytes) {
  if (forkedChild.load()) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackBytes);
  // The new thread inherits the mask in force while it is made.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace cvplat
