// WaitForMultipleObjects over events, semaphores and mutexes (and, by
// polling, any other waitable handle kind such as processes). It sleeps on
// all their futex words at once; with a mutex among them the sleep is cut
// into slices so that the mutex's owner death is noticed.
#include <algorithm>
#include <vector>

#include "futex.h"
#include "kernel_object.h"

namespace {

using cvplat::FutexWaitEntry;
using cvplat::HandleObject;
using cvplat::Waitable;

struct Target {
  HandleObject* object;
  Waitable* waitable;  // null: polled through HandleObject::wait
};

// Announces the multi-waiter to every object for the duration of the wait, so
// that auto-reset signals wake all sleepers instead of one.
class MultiWaiterMark {
 public:
  explicit MultiWaiterMark(std::vector<Target>& targets) : targets_(targets) {
    for (auto& t : targets_) {
      if (t.waitable) t.waitable->addMultiWaiter(1);
    }
  }
  ~MultiWaiterMark() {
    for (auto& t : targets_) {
      if (t.waitable) t.waitable->addMultiWaiter(-1);
    }
  }

 private:
  std::vector<Target>& targets_;
};

DWORD pollOther(HandleObject* object) { return object->wait(cvplat::kDeadlinePassed); }

DWORD tryAny(std::vector<Target>& targets) {
  for (size_t i = 0; i < targets.size(); ++i) {
    Target& t = targets[i];
    DWORD r = t.waitable ? t.waitable->tryAcquire() : pollOther(t.object);
    if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + DWORD(i);
    if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + DWORD(i);
    if (r != WAIT_TIMEOUT) return r;
  }
  return WAIT_TIMEOUT;
}

// Takes every object or none: only when all look signalled, mutexes last, and
// what was taken is given back when a later one turns out to be busy.
DWORD tryAll(std::vector<Target>& targets, const std::vector<size_t>& order) {
  for (size_t i : order) {
    Target& t = targets[i];
    if (t.waitable && !t.waitable->signalled()) return WAIT_TIMEOUT;
  }
  std::vector<std::pair<size_t, DWORD>> taken;
  DWORD abandoned = WAIT_TIMEOUT;
  for (size_t i : order) {
    Target& t = targets[i];
    DWORD r = t.waitable ? t.waitable->tryAcquire() : pollOther(t.object);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      if (t.waitable) taken.push_back({i, r});
      if (r == WAIT_ABANDONED && abandoned == WAIT_TIMEOUT) abandoned = WAIT_ABANDONED_0 + DWORD(i);
      continue;
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      targets[it->first].waitable->undoAcquire(it->second);
    }
    return r;
  }
  return abandoned != WAIT_TIMEOUT ? abandoned : WAIT_OBJECT_0;
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<Target> targets;
  for (DWORD i = 0; i < count; ++i) {
    HandleObject* object = cvplat::lookupHandle(objects[i]);
    if (!object) return WAIT_FAILED;
    if (waitAll) {
      for (auto& t : targets) {
        if (t.object == object) {
          SetLastError(ERROR_INVALID_PARAMETER);  // the same handle twice
          return WAIT_FAILED;
        }
      }
    }
    targets.push_back({object, dynamic_cast<Waitable*>(object)});
  }
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_partition(order.begin(), order.end(), [&](size_t i) {
    return targets[i].object->kind() != HandleObject::Kind::Mutex;
  });

  int64_t deadline = cvplat::waitDeadline(milliseconds);
  bool hasMutex = targets[order.back()].object->kind() == HandleObject::Kind::Mutex;
  MultiWaiterMark mark(targets);
  std::vector<FutexWaitEntry> words(count);
  for (;;) {
    // Snapshot the words before looking, so a change after the look ends the sleep.
    bool pollOnly = false;
    for (size_t i = 0; i < count; ++i) {
      words[i] = targets[i].waitable ? targets[i].waitable->sleepWord() : FutexWaitEntry{};
      if (!words[i].word) pollOnly = true;
    }
    DWORD r = waitAll ? tryAll(targets, order) : tryAny(targets);
    if (r != WAIT_TIMEOUT) return r;
    int64_t sleepUntil = deadline;
    if (hasMutex) {
      int64_t sliceEnd = cvplat::monotonicNowNs() + cvplat::kOwnerCheckNs;
      if (deadline < 0 || sliceEnd < deadline) sleepUntil = sliceEnd;
    }
    bool inTime;
    if (pollOnly) {
      inTime = cvplat::pollSlice(sleepUntil);
    } else {
      inTime = cvplat::futexWaitAny(words.data(), words.size(), sleepUntil);
    }
    if (!waitAll) {
      for (size_t i = 0; i < count; ++i) {
        if (targets[i].waitable && targets[i].waitable->takePulse(words[i].expected)) {
          return WAIT_OBJECT_0 + DWORD(i);
        }
      }
    }
    if (!inTime && sleepUntil == deadline) {
      r = waitAll ? tryAll(targets, order) : tryAny(targets);
      return r;
    }
  }
}
