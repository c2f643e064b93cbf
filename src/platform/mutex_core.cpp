#include "mutex_core.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "background_thread.h"

namespace cvplat {
namespace {

// How long a thread waiting for another process's kernel lock sleeps before
// it tries again (a holder that died wakes nobody).
constexpr int64_t kRetryNs = 20'000'000;
// How often the keeper looks at cached kernel locks it cannot watch.
constexpr int64_t kKeeperTickNs = 3'000'000;
// How long a mutex that nobody owns, but whose kernel lock another process
// still keeps, is waited for past the caller's deadline (that process's
// keeper gives it up at once when told).
constexpr int64_t kCachedGraceNs = 20'000'000;
// After another process asked for a lock we kept, how many takes give it
// up again at their release.
constexpr uint32_t kUncachedTakesAfterContention = 64;
// Cached locks whose "wanted" word the keeper sleeps on (futex_waitv's limit,
// less the bell); beyond them it finds out at its next tick.
constexpr size_t kWatchedLocks = 127;

bool deadlinePassed(int64_t deadlineNs) {
  return deadlineNs >= 0 && (deadlineNs == 0 || monotonicNowNs() >= deadlineNs);
}

// 0, or the errno of the attempt (EAGAIN: another description holds it).
int setKernelLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

bool kernelLockFree(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
}

// A description of our own of the memory `fd` is: one that no other
// process shares (a descriptor received from the daemon shares its
// description with every holder, so locks through it would exclude nobody).
int openOwnDescription(int fd) {
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own;
  do {
    own = open(path, O_RDWR | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  return own;
}

}  // namespace

thread_local uint32_t MutexCore::cachedTid = 0;

// Every core of this process, the keeper thread and the thread-exit hook.
struct CoreRegistry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, MutexCore*> cores;
  std::atomic<uint32_t> bell{0};  // the keeper sleeps on it
  bool keeperRunning = false;
  bool stopping = false;
  std::atomic<bool> keeperGone{true};
  pthread_key_t exitKey;

  static CoreRegistry& get() {
    static auto* r = new CoreRegistry();  // outlives static destructors and forks
    return *r;
  }

  // Sleeps until a tick, the bell, or another process asking for one of
  // our idle cached locks (it sets and wakes that mutex's "wanted").
  static void* keep(void*) {
    CoreRegistry& r = get();
    std::vector<FutexWaitEntry> watch;
    for (;;) {
      watch.assign(1, FutexWaitEntry{&r.bell, r.bell.load()});
      bool unwatched = false;  // cached, owned, and beyond what we can watch
      {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.stopping) break;
        for (auto& [id, core] : r.cores) {
          bool room = watch.size() <= kWatchedLocks;
          core->giveUpIfIdle(!room);
          if (!core->cached_.load(std::memory_order_relaxed)) continue;
          if (room) {
            // Woken by whoever sets it (and wakes it) next. An owned lock
            // that is already wanted goes at its release; the waiter wakes
            // us again on each retry, in case the release came first.
            watch.push_back({&core->st_->wanted, core->st_->wanted.load()});
          } else {
            unwatched = true;
          }
        }
      }
      futexWaitAny(watch.data(), watch.size(), unwatched ? monotonicNowNs() + kKeeperTickNs : -1);
    }
    r.keeperGone.store(true);
    return nullptr;
  }

  // Called with `mutex` held when a core caches its kernel lock.
  void ensureKeeper() {
    if (keeperRunning || stopping) return;
    keeperGone.store(false);
    keeperRunning = startBackgroundThread(keep, 64 * 1024);
    if (!keeperRunning) keeperGone.store(true);
  }

  void ring() {
    bell.fetch_add(1);
    futexWake(&bell, 1);
  }

  static void threadEnded(void*) {
    auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
    CoreRegistry& r = get();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [id, core] : r.cores) {
      if ((core->word_.load() & ~MutexCore::kWaiters) == tid) core->abandonBy(tid);
    }
  }

  static void prepareFork() { get().mutex.lock(); }
  static void parentAfterFork() { get().mutex.unlock(); }
  static void childAfterFork() {
    CoreRegistry& r = get();
    MutexCore::cachedTid = 0;
    r.keeperRunning = false;
    r.keeperGone.store(true);
    for (auto& [id, core] : r.cores) core->afterForkInChild();
    r.mutex.unlock();
  }

  static void init() {
    static std::once_flag once;
    std::call_once(once, [] {
      CoreRegistry& r = get();
      pthread_key_create(&r.exitKey, threadEnded);
      pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
    });
  }
};

namespace {
// The library may be unloaded: the keeper leaves its code first.
[[gnu::destructor]] void stopKeeper() {
  CoreRegistry& r = CoreRegistry::get();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.stopping = true;
    if (!r.keeperRunning) return;
  }
  r.ring();
  for (int i = 0; i < 200 && !r.keeperGone.load(); ++i) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}
}  // namespace

uint32_t MutexCore::fetchTid() {
  CoreRegistry::init();
  cachedTid = static_cast<uint32_t>(syscall(SYS_gettid));
  // Told when this thread ends, to abandon what it still owns.
  pthread_setspecific(CoreRegistry::get().exitKey, reinterpret_cast<void*>(1));
  return cachedTid;
}

MutexCore* MutexCore::attach(int memfd) {
  CoreRegistry::init();
  struct stat st;
  if (fstat(memfd, &st) != 0) {
    setLastErrorFromErrno(errno);
    return nullptr;
  }
  CoreRegistry& r = CoreRegistry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = r.cores.find(key);
  if (it != r.cores.end()) {
    ++it->second->refs_;
    return it->second;
  }
  int own = openOwnDescription(memfd);
  if (own < 0) {
    setLastErrorFromErrno(errno);
    return nullptr;
  }
  void* map = mmap(nullptr, sizeof(MutexState), PROT_READ | PROT_WRITE, MAP_SHARED, own, 0);
  if (map == MAP_FAILED) {
    int err = errno;
    close(own);
    setLastErrorFromErrno(err);
    return nullptr;
  }
  auto* core = new MutexCore();
  core->st_ = static_cast<MutexState*>(map);
  core->lockFd_ = own;
  core->dev_ = st.st_dev;
  core->ino_ = st.st_ino;
  core->refs_ = 1;
  r.cores[key] = core;
  return core;
}

void MutexCore::detach() {
  CoreRegistry& r = CoreRegistry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (--refs_ > 0) return;
  r.cores.erase(std::make_pair(dev_, ino_));
  // Closed while a thread owns it: it can never be released now.
  uint32_t owner = word_.load() & ~kWaiters;
  if (owner != 0 && owner != kKeeper) releaseAbandoned();
  delete this;
}

MutexCore::~MutexCore() {
  // Closing our description drops the kernel lock, cached or not.
  if (lockFd_ >= 0) close(lockFd_);
  if (cached_.load()) wakeAll();
  if (st_) munmap(st_, sizeof(MutexState));
}

void MutexCore::wakeAll() {
  st_->seq.fetch_add(1, std::memory_order_release);
  futexWake(&st_->seq, INT_MAX);
}

DWORD MutexCore::contended(uint32_t self, int64_t deadlineNs) {
  for (;;) {
    uint32_t before = st_->seq.load(std::memory_order_acquire);
    uint32_t seen = word_.load(std::memory_order_relaxed);
    uint32_t owner = seen & ~kWaiters;
    if (owner == 0) {
      // Others may sleep behind us: keep the bit so that our release wakes them.
      if (word_.compare_exchange_weak(seen, self | kWaiters, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        if (cached_.load(std::memory_order_relaxed)) return owned(false);
        return takeKernelLock(deadlineNs);
      }
      continue;
    }
    if (owner == self) {
      ++recursion_;
      return WAIT_OBJECT_0;
    }
    if (deadlinePassed(deadlineNs)) return WAIT_TIMEOUT;
    if (!(seen & kWaiters) &&
        !word_.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed)) {
      continue;
    }
    futexWait(&st_->seq, before, deadlineNs);
  }
}

DWORD MutexCore::takeKernelLock(int64_t deadlineNs) {
  int64_t graceEnd = 0;
  for (;;) {
    uint32_t before = st_->seq.load(std::memory_order_acquire);
    int err = setKernelLock(lockFd_, F_WRLCK);
    if (err == 0) {
      CoreRegistry& r = CoreRegistry::get();
      {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.ensureKeeper();
        // Kept after release only where a keeper gives it up when asked.
        cached_.store(r.keeperRunning && uncachedTakes_ == 0, std::memory_order_relaxed);
      }
      r.ring();  // a sleeping keeper has one more lock to look after
      // Set: the process that had it before died owning it (or gave it back
      // abandoned).
      return owned(st_->held.load(std::memory_order_relaxed) != 0);
    }
    if (err != EAGAIN) {
      releaseWord();
      setLastErrorFromErrno(err);
      return WAIT_FAILED;
    }
    // The holder gives a cached lock up when it sees this.
    st_->wanted.store(1, std::memory_order_relaxed);
    futexWake(&st_->wanted, INT_MAX);
    int64_t until = deadlineNs;
    if (st_->held.load(std::memory_order_relaxed) == 0) {
      // Nobody owns it: the other process only keeps the lock, and lets go now.
      if (graceEnd == 0) graceEnd = monotonicNowNs() + kCachedGraceNs;
      if (until >= 0 && until < graceEnd) until = graceEnd;
    }
    if (deadlinePassed(until)) {
      releaseWord();
      return WAIT_TIMEOUT;
    }
    int64_t retryAt = monotonicNowNs() + kRetryNs;
    futexWait(&st_->seq, before, until < 0 || retryAt < until ? retryAt : until);
  }
}

void MutexCore::giveUpKernelLock() {
  bool wanted = st_->wanted.exchange(0, std::memory_order_relaxed) != 0;
  // While processes take turns, keeping the lock would cost each turn a
  // wake of our keeper; giving it up at each release costs a system call.
  if (wanted) {
    uncachedTakes_ = kUncachedTakesAfterContention;
  } else if (uncachedTakes_ > 0) {
    --uncachedTakes_;
  }
  cached_.store(false, std::memory_order_relaxed);
  // A local abandonment travels on in `held`, which stays set.
  abandonedHere_ = false;
  setKernelLock(lockFd_, F_UNLCK);
  // Waiters of other processes said so in `wanted` before they slept.
  st_->seq.fetch_add(1, std::memory_order_release);
  if (wanted) futexWake(&st_->seq, INT_MAX);
}

void MutexCore::releaseAbandoned() {
  recursion_ = 0;
  abandonedHere_ = true;  // `held` stays set for other processes
  if (st_->wanted.load(std::memory_order_relaxed) != 0 ||
      !cached_.load(std::memory_order_relaxed)) {
    giveUpKernelLock();
  }
  releaseWord();
}

bool MutexCore::signalled() {
  uint32_t owner = word_.load() & ~kWaiters;
  if (owner == currentTid()) return true;
  if (owner != 0) return false;
  return cached_.load() || st_->held.load() == 0 || kernelLockFree(lockFd_);
}

void MutexCore::giveUpIfIdle(bool evenUnwanted) {
  if (!cached_.load(std::memory_order_relaxed)) return;
  if (!evenUnwanted && st_->wanted.load(std::memory_order_relaxed) == 0) return;
  uint32_t free = 0;
  if (!word_.compare_exchange_strong(free, kKeeper, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    return;
  }
  giveUpKernelLock();
  releaseWord();
}

void MutexCore::abandonBy(uint32_t) { releaseAbandoned(); }

void MutexCore::afterForkInChild() {
  // No thread of the child owns anything; the parent's kernel lock stays the
  // parent's, so the child needs a description of its own.
  word_.store(0);
  recursion_ = 0;
  cached_.store(false);
  abandonedHere_ = false;
  int own = openOwnDescription(lockFd_);
  if (own >= 0 && dup3(own, lockFd_, O_CLOEXEC) >= 0) {
    close(own);
    return;
  }
  // Never lock through the parent's description: every take fails instead.
  if (own >= 0) close(own);
  close(lockFd_);
  lockFd_ = -1;
}

}  // namespace cvplat
