/*
 * Checks the pointer probes (IsBadReadPtr, IsBadWritePtr, IsBadStringPtrA, IsBadCodePtr) and
 * findMapping against memory whose protections the tests set themselves with mmap, mprotect,
 * mremap and memfd files. The ProbePages fixture lays out four adjacent pages with different
 * protections, and OwnStack builds thread stacks with guard pages so the tests can probe a
 * thread's own frames, its guards and another thread's stack. A ucontext coroutine checks memory
 * below the main stack. Several tests probe once before changing the memory or forking, then check
 * that later answers follow the memory as it is now.
 */
#include "pointer_probe.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win32.h"

namespace {

// Four adjacent pages: read-write, read-only, inaccessible, read-write.
class ProbePages : public testing::Test {
 protected:
  // One mapping followed by mprotect on its middle pages keeps the four pages adjacent. memset
  // writes 'x' over every page before any protection is lowered, so all four are populated and the
  // read-only page's contents are known.
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<char*>(p);
    memset(base_, 'x', 4 * page_);
    ASSERT_EQ(mprotect(rw() + page_, page_, PROT_READ), 0);
    ASSERT_EQ(mprotect(rw() + 2 * page_, page_, PROT_NONE), 0);
  }
  void TearDown() override { munmap(base_, 4 * page_); }

  char* rw() { return base_; }
  char* ro() { return base_ + page_; }
  char* none() { return base_ + 2 * page_; }
  char* rw2() { return base_ + 3 * page_; }

  size_t page_ = 0;
  char* base_ = nullptr;
};

// One range probe and its expected answers; bytes is uintptr_t so a case can pass UINTPTR_MAX.
struct RangeCase {
  const char* label;
  char* p;
  uintptr_t bytes;
  bool badRead;
  bool badWrite;
};

TEST_F(ProbePages, ReadAndWriteRanges) {
  static int global = 0;
  int local = 0;
  auto heap = std::make_unique<char[]>(100);
  // Mapped and then unmapped at once, so the address held no mapping when the cases were built.
  char* unmapped = static_cast<char*>(
      mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  munmap(unmapped, page_);

  // Expected answers follow the protections byte by byte. "across rw into ro" covers the last 4
  // bytes of rw and the first 4 of ro, so reading is fine but writing is not. "ends right before
  // none" lies wholly in ro. A zero length is never bad, even at null or on the inaccessible page.
  const RangeCase cases[] = {
      {"null", nullptr, 1, true, true},
      {"null, zero length", nullptr, 0, false, false},
      {"inaccessible, zero length", none(), 0, false, false},
      {"read-write page", rw(), page_, false, false},
      {"read-only page", ro(), page_, false, true},
      {"read-only, one byte", ro() + 10, 1, false, true},
      {"inaccessible page", none(), 1, true, true},
      {"unmapped page", unmapped, 8, true, true},
      {"across rw into ro", ro() - 4, 8, false, true},
      {"across ro into none", none() - 4, 8, true, true},
      {"ends right before none", none() - 16, 16, false, true},
      {"starts right after none", rw2(), 16, false, false},
      {"spans all four", rw(), 4 * page_, true, true},
      {"wraps the address space", rw(), UINTPTR_MAX, true, true},
      {"heap", heap.get(), 100, false, false},
      {"stack", reinterpret_cast<char*>(&local), sizeof local, false, false},
      {"global", reinterpret_cast<char*>(&global), sizeof global, false, false},
      {"string literal", const_cast<char*>("literal"), 8, false, true},
      {"kernel half", reinterpret_cast<char*>(uintptr_t(0xFFFF800000000000ull)), 1, true, true},
  };
  for (const RangeCase& c : cases) {
    EXPECT_EQ(IsBadReadPtr(c.p, c.bytes), c.badRead ? TRUE : FALSE) << c.label;
    EXPECT_EQ(IsBadWritePtr(c.p, c.bytes), c.badWrite ? TRUE : FALSE) << c.label;
  }
}

TEST_F(ProbePages, ProbesChangeNothing) {
  // A copy of the read-write page, compared afterwards to show that the write probes left its
  // bytes untouched.
  std::vector<char> before(rw(), rw() + page_);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(IsBadWritePtr(rw(), page_));
    EXPECT_FALSE(IsBadReadPtr(rw(), page_));
  }
  EXPECT_EQ(memcmp(before.data(), rw(), page_), 0);
  // Protections stay as they were: the read-only page still cannot be
  // written, the inaccessible one still cannot be read.
  EXPECT_TRUE(IsBadWritePtr(ro(), 1));
  EXPECT_TRUE(IsBadReadPtr(none(), 1));
}

TEST_F(ProbePages, Strings) {
  struct Case {
    const char* label;
    const char* p;
    uintptr_t max;
    bool bad;
  };
  auto check = [](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(IsBadStringPtrA(c.p, c.max), c.bad ? TRUE : FALSE) << c.label;
    }
  };
  // Writes 6 bytes that end exactly at the inaccessible page. The read-only page is made writable
  // only for the memcpy and is then set back, so the string cases see the fixture's protections.
  auto setTail = [this](const char* bytes) {
    ASSERT_EQ(mprotect(ro(), page_, PROT_READ | PROT_WRITE), 0);
    memcpy(none() - 6, bytes, 6);
    ASSERT_EQ(mprotect(ro(), page_, PROT_READ), 0);
  };

  // The read-only page ends in "hello" and its NUL, right before the
  // inaccessible page.
  setTail("hello");
  // "starts in rw, ends in ro" scans the 'x' bytes from SetUp through rw and ro until it reaches
  // the NUL after "hello". A zero limit reads nothing, so even the inaccessible page is fine.
  check({
      {"ends at the boundary", none() - 6, UINTPTR_MAX, false},
      {"starts in rw, ends in ro", ro() - 8, UINTPTR_MAX, false},
      {"zero limit, inaccessible", none(), 0, false},
      {"null", nullptr, 10, true},
      {"null, zero limit", nullptr, 0, false},
      {"inaccessible", none(), 1, true},
      {"literal", "text", UINTPTR_MAX, false},
  });

  // Without the NUL the characters run into the inaccessible page.
  setTail("xxxxxx");
  // From none() - 4, a limit of 4 reads only the four 'x' bytes before the boundary. A limit of 5
  // needs the first byte of the inaccessible page and so is bad.
  check({
      {"runs into none", none() - 4, UINTPTR_MAX, true},
      {"runs from rw through ro into none", ro() - 8, UINTPTR_MAX, true},
      {"limit stops at the boundary", none() - 4, 4, false},
      {"limit one past the boundary", none() - 4, 5, true},
  });
}

// Only its address matters: it lies in this program's executable code.
int codeAnchor(int x) { return x * 3 + 1; }

// Read-only data is readable but is expected bad here, since only executable mappings count as
// code.
TEST(CodePointer, OnlyExecutableMappings) {
  auto heap = std::make_unique<char[]>(64);
  int local = 0;
  struct Case {
    const char* label;
    FARPROC p;
    bool bad;
  } cases[] = {
      {"own function", reinterpret_cast<FARPROC>(&codeAnchor), false},
      {"libc function", reinterpret_cast<FARPROC>(&memcpy), false},
      {"heap", reinterpret_cast<FARPROC>(heap.get()), true},
      {"stack", reinterpret_cast<FARPROC>(&local), true},
      {"read-only data", reinterpret_cast<FARPROC>(const_cast<char*>("rodata")), true},
      {"null", nullptr, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBadCodePtr(c.p), c.bad ? TRUE : FALSE) << c.label;
}

// Both ways of reading the address space agree with mprotect.
TEST_F(ProbePages, MappingSourcesAgree) {
  using cvplat::probe::MapSource;
  // The text source is always checked; the ioctl source is added only when the kernel has it.
  std::vector<MapSource> sources = {MapSource::Text};
  if (cvplat::probe::queryAvailable()) {
    sources.push_back(MapSource::Query);
  } else {
    std::cout << "PROCMAP_QUERY not available on this kernel; text only\n";
  }
  struct Case {
    const char* label;
    uintptr_t address;
    bool found, read, write, exec;
  } cases[] = {
      {"rw", uintptr_t(rw()) + 5, true, true, true, false},
      {"ro", uintptr_t(ro()), true, true, false, false},
      {"none", uintptr_t(none()) + page_ - 1, true, false, false, false},
      {"code", uintptr_t(&codeAnchor), true, true, false, true},
      {"zero page", 16, false, false, false, false},
  };
  // Each source must agree on every case. "none" is still a mapping, just one with no permissions.
  // The code anchor is readable and executable but not writable, and address 16 lies in no
  // mapping.
  for (MapSource source : sources) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.label << (source == MapSource::Text ? " text" : " query"));
      cvplat::probe::Mapping m;
      bool found = cvplat::probe::findMapping(c.address, &m, source);
      // ASSERT ends the test when presence disagrees, so the flags below are only read from a
      // found mapping.
      ASSERT_EQ(found, c.found);
      if (!found) continue;
      // A mapping covers [start, end): start is at or below the address and end is strictly above
      // it.
      EXPECT_LE(m.start, c.address);
      EXPECT_GT(m.end, c.address);
      EXPECT_EQ(m.read, c.read);
      EXPECT_EQ(m.write, c.write);
      EXPECT_EQ(m.exec, c.exec);
    }
  }
}

// A forked child has its own address space; answers must describe it, not
// the parent's, even after the parent has probed.
TEST_F(ProbePages, ForkedChildSeesItsOwnMappings) {
  // The parent probes first, so anything the probes learnt about the read-only page is present in
  // the child's copy of the process.
  ASSERT_TRUE(IsBadWritePtr(ro(), 1));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child makes the page writable. Exit code 0 means the write probe saw the change, 1 means
  // it answered from the parent's view, and 2 means mprotect failed.
  if (child == 0) {
    if (mprotect(ro(), page_, PROT_READ | PROT_WRITE) != 0) _exit(2);
    _exit(IsBadWritePtr(ro(), 1) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's mprotect changed only its own copy of the page.
  EXPECT_TRUE(IsBadWritePtr(ro(), 1)) << "the parent's page is still read-only";
}

// ---- The calling thread's own stack ----------------------------------------

struct Answer {
  bool badRead;
  bool badWrite;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "{read " << (a.badRead ? "bad" : "ok") << ", write " << (a.badWrite ? "bad" : "ok")
             << "}";
}

// Runs both probes over the same range; the const_cast is there only because IsBadWritePtr takes a
// non-const pointer.
Answer probe(const void* p, uintptr_t bytes) {
  return {IsBadReadPtr(p, bytes) != FALSE, IsBadWritePtr(const_cast<void*>(p), bytes) != FALSE};
}

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Room for a sanitizer's thread-local storage, which lives on the stack.
constexpr size_t kStackPages = 1024;

// A stack for a test's thread: an inaccessible page, `pages` read-write
// pages, and an inaccessible page above the top.
class OwnStack {
 public:
  // From low to high the layout is a guard page, then `pages` usable pages, then a guard page.
  // With 1024 pages of 4096 bytes, size_ is 1026 * 4096. If mmap fails, base_ stays null and ok()
  // reports it; the mprotect results are not checked.
  explicit OwnStack(size_t pages) : size_((pages + 2) * pageSize()) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    mprotect(base_, pageSize(), PROT_NONE);
    mprotect(base_ + size_ - pageSize(), pageSize(), PROT_NONE);
  }
  ~OwnStack() { unmap(); }
  OwnStack(const OwnStack&) = delete;
  OwnStack& operator=(const OwnStack&) = delete;

  // Nulls base_ after unmapping, so a later call or the destructor does not unmap again.
  void unmap() {
    if (base_) munmap(base_, size_);
    base_ = nullptr;
  }
  bool ok() const { return base_ != nullptr; }
  char* guard() const { return base_; }
  // bottom() is the first usable byte, and top() is one past the last usable byte, which is where
  // the upper guard starts.
  char* bottom() const { return base_ + pageSize(); }
  char* top() const { return base_ + size_ - pageSize(); }

  // Runs `body` on a new thread that runs on this stack and waits for it.
  bool run(const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread's stack is exactly [bottom, top), so both guard pages lie just outside it. body
    // is passed as void* and outlives the thread because run joins before returning. A failed
    // create skips the join through the short-circuit.
    bool ok = pthread_attr_setstack(&attr, bottom(), static_cast<size_t>(top() - bottom())) == 0;
    pthread_t thread;
    ok = ok && pthread_create(&thread, &attr, &OwnStack::start,
                              const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    return ok && pthread_join(thread, nullptr) == 0;
  }

 private:
  static void* start(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
  }

  size_t size_ = 0;
  char* base_ = nullptr;
};

// Only the live frames above the probe count as the thread's stack: not its
// guard, not the pages below the frames (which may have been protected), not
// what lies past its top.
TEST(OwnThreadStack, OnlyTheLiveFramesAreTakenOnTrust) {
  OwnStack stack(kStackPages);
  ASSERT_TRUE(stack.ok());
  // The lowest usable page becomes read-only, far below the frames, which sit near the top.
  ASSERT_EQ(mprotect(stack.bottom(), pageSize(), PROT_READ), 0);

  struct Case {
    const char* label;
    const char* p;
    uintptr_t bytes;
    Answer want;
  };
  std::vector<Case> cases;
  std::vector<Answer> got;
  struct StringCase {
    const char* label;
    const char* p;
    uintptr_t max;
    bool bad;
  };
  std::vector<StringCase> strings;
  std::vector<bool> gotStrings;
  // The cases are built inside the thread because the addresses of its locals exist only there.
  // The results come back through the captured vectors after run joins.
  ASSERT_TRUE(stack.run([&] {
    int local = 0;
    char text[] = "GPIB0::7::INSTR";
    char raw[4] = {'a', 'b', 'c', 'd'};
    const char* top = stack.top();
    // "straddles the top" starts 4 bytes below top and runs 4 bytes into the upper guard. "guard
    // up to the local" covers the whole lower guard and every byte up to and including the first
    // byte of local.
    cases = {
        {"own local", reinterpret_cast<char*>(&local), sizeof local, {false, false}},
        {"guard below the stack", stack.guard(), 1, {true, true}},
        {"guard up to the local", stack.guard(),
         uintptr_t(reinterpret_cast<char*>(&local) - stack.guard()) + 1, {true, true}},
        {"read-only page below the frames", stack.bottom(), 8, {false, true}},
        {"last bytes below the top", top - 8, 8, {false, false}},
        {"straddles the top", top - 4, 8, {true, true}},
        {"from the local past the top", reinterpret_cast<char*>(&local),
         uintptr_t(top - reinterpret_cast<char*>(&local)) + 1, {true, true}},
        {"above the top", top, 1, {true, true}},
    };
    // raw has no NUL, so it is fine only because the limit ends at its last byte. The third case
    // starts on the last byte of the lower guard.
    strings = {
        {"terminated text", text, UINTPTR_MAX, false},
        {"unterminated, limit at its end", raw, sizeof raw, false},
        {"starts in the guard", stack.guard() + pageSize() - 1, 2, true},
    };
    // Twice: the first probe learns the stack, the second uses what it learnt.
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) got.push_back(probe(c.p, c.bytes));
      for (const StringCase& c : strings) gotStrings.push_back(IsBadStringPtrA(c.p, c.max) != FALSE);
    }
  }));
  // Both rounds are checked against the same wants, hence i % cases.size().
  ASSERT_EQ(got.size(), 2 * cases.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i % cases.size()].want) << cases[i % cases.size()].label;
  }
  for (size_t i = 0; i < gotStrings.size(); ++i) {
    EXPECT_EQ(gotStrings[i], strings[i % strings.size()].bad) << strings[i % strings.size()].label;
  }
}

// The guard below a thread's stack, where the thread library puts it.
TEST(OwnThreadStack, TheThreadLibrarysGuardIsNotTakenOnTrust) {
  std::vector<Answer> got;
  size_t guardSize = 0;
  std::thread([&] {
    int local = 0;
    got.push_back(probe(&local, sizeof local));
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_getguardsize(&attr, &guardSize);
    pthread_attr_destroy(&attr);
    if (guardSize == 0) return;
    // The code takes the guard to sit directly below the reported stack address and to be
    // guardSize bytes long.
    char* guard = static_cast<char*>(address) - guardSize;
    got.push_back(probe(guard, 1));
    // This range runs from the last guard byte into the first stack byte; one bad byte makes the
    // whole range bad.
    got.push_back(probe(guard + guardSize - 1, 2));
  }).join();
  // Any early return in the thread leaves guardSize at 0, so the test skips instead of comparing a
  // short result.
  if (guardSize == 0) GTEST_SKIP() << "threads have no guard here";
  const Answer want[] = {{false, false}, {true, true}, {true, true}};
  const char* labels[] = {"own local", "guard", "from the guard into the stack"};
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << labels[i];
}

// A thread's stack is answered from its own frames only: another thread
// sees it through the kernel, and once it is gone, it is gone.
TEST(OwnThreadStack, AnotherThreadsStackIsNotTakenOnTrust) {
  OwnStack stack(kStackPages);
  ASSERT_TRUE(stack.ok());
  std::promise<char*> published;
  std::promise<void> done;
  std::future<void> doneSeen = done.get_future();
  // runner hosts stack.run, which blocks in a join. Meanwhile the inner thread on OwnStack probes
  // its own local, publishes the local's address and waits for done, so its frames stay live
  // during the main thread's probes.
  std::thread runner([&] {
    bool ran = stack.run([&] {
      char local[64] = {};
      EXPECT_EQ(probe(local, sizeof local), (Answer{false, false}));  // learns its stack
      published.set_value(local);
      doneSeen.wait();
    });
    // If the inner thread never ran, null is published so that the get below does not wait
    // forever.
    if (!ran) published.set_value(nullptr);
  });
  char* local = published.get_future().get();
  // runner is joined before the ASSERT can return, because destroying a still-joinable std::thread
  // calls std::terminate.
  if (!local) runner.join();
  ASSERT_NE(local, nullptr) << "the thread did not start";
  int mine = 0;
  struct Case {
    const char* label;
    const char* p;
    uintptr_t bytes;
    Answer want;
  } cases[] = {
      {"other thread's local", local, 64, {false, false}},
      {"other thread's guard", stack.guard(), 1, {true, true}},
      {"from the other thread's guard into its stack", stack.guard() + pageSize() - 1, 2,
       {true, true}},
      {"past the other thread's top", stack.top() - 1, 2, {true, true}},
      {"own local", reinterpret_cast<char*>(&mine), sizeof mine, {false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(probe(c.p, c.bytes), c.want) << c.label;
  // Releases the inner thread. Only after both joins is the stack unmapped and the old address
  // probed again.
  done.set_value();
  runner.join();
  stack.unmap();
  EXPECT_EQ(probe(local, 64), (Answer{true, true})) << "the thread is gone and its stack unmapped";
}

// A coroutine running on memory just below the main thread's stack, inside
// the range the thread library gives that stack, with a hole between the two:
// its frames are trusted, the hole is not.
ucontext_t mainContext;
// makecontext is given a body with no arguments, so the coroutine's inputs and results pass
// through these globals.
ucontext_t fiberContext;
struct FiberProbe {
  char* hole = nullptr;
  char* mainLocal = nullptr;
  std::vector<Answer> got;
} fiberProbe;

void fiberBody() {
  char local[32] = {};
  fiberProbe.got.push_back(probe(local, sizeof local));
  fiberProbe.got.push_back(probe(fiberProbe.hole, 1));
  // The length hole - local + 1 ends on the first byte of the hole.
  fiberProbe.got.push_back(probe(local, uintptr_t(fiberProbe.hole - local) + 1));
  fiberProbe.got.push_back(probe(fiberProbe.mainLocal, 1));
  // Returns to the test explicitly, although uc_link is also set to mainContext.
  swapcontext(&fiberContext, &mainContext);
}

TEST(OwnThreadStack, ACoroutineBelowTheMainStackDoesNotExtendIt) {
  // The process id equals the thread id only on the main thread.
  ASSERT_EQ(getpid(), gettid()) << "runs on the main thread";
  char mainLocal = 0;
  EXPECT_EQ(probe(&mainLocal, 1), (Answer{false, false}));  // learns the main stack
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* address = nullptr;
  size_t size = 0;
  ASSERT_EQ(pthread_attr_getstack(&attr, &address, &size), 0);
  pthread_attr_destroy(&attr);
  // bottom is the lowest address of the main stack's range as the thread library reports it; the
  // coroutine must sit above it.
  uintptr_t bottom = reinterpret_cast<uintptr_t>(address);
  cvplat::probe::Mapping stackMap;
  ASSERT_TRUE(cvplat::probe::findMapping(uintptr_t(&mainLocal), &stackMap));

  // Two pages of hole between the coroutine's stack and the main stack's
  // mapping, and more than the kernel's stack gap so the main stack could
  // still grow.
  const size_t fiberBytes = 16 * pageSize();
  // With 4096-byte pages, fiberBytes is 65536, and the coroutine's stack ends 8192 bytes plus the
  // 2 MiB gap below the mapping's start.
  uintptr_t holeEnd = stackMap.start - 2 * 1024 * 1024;
  uintptr_t fiberAt = holeEnd - 2 * pageSize() - fiberBytes;
  // If fiberAt is not above bottom, the coroutine would fall outside the main stack's range, which
  // this test needs it to be inside.
  if (fiberAt <= bottom) GTEST_SKIP() << "the main stack's range leaves no room below its mapping";
  // MAP_FIXED_NOREPLACE fails instead of replacing whatever is already at fiberAt.
  void* fiber = mmap(reinterpret_cast<void*>(fiberAt), fiberBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (fiber == MAP_FAILED) GTEST_SKIP() << "could not place the coroutine's stack";
  ASSERT_EQ(fiber, reinterpret_cast<void*>(fiberAt));
  // The hole starts at the first byte above the coroutine's stack, and findMapping confirms that
  // nothing is mapped there.
  fiberProbe.hole = reinterpret_cast<char*>(fiberAt + fiberBytes);
  cvplat::probe::Mapping none;
  ASSERT_FALSE(cvplat::probe::findMapping(uintptr_t(fiberProbe.hole), &none));
  fiberProbe.mainLocal = &mainLocal;

  ASSERT_EQ(getcontext(&fiberContext), 0);
  fiberContext.uc_stack.ss_sp = fiber;
  fiberContext.uc_stack.ss_size = fiberBytes;
  fiberContext.uc_link = &mainContext;
  makecontext(&fiberContext, fiberBody, 0);
  // Control returns here when fiberBody swaps back after its four probes; only then is the
  // coroutine's stack unmapped.
  ASSERT_EQ(swapcontext(&mainContext, &fiberContext), 0);
  munmap(fiber, fiberBytes);

  const Answer want[] = {{false, false}, {true, true}, {true, true}, {false, false}};
  const char* labels[] = {"coroutine's local", "hole above the coroutine's stack",
                          "from the local into the hole", "main thread's local"};
  ASSERT_EQ(fiberProbe.got.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(fiberProbe.got[i], want[i]) << labels[i];
}

// ---- Answers are never kept ------------------------------------------------

// Memory that was probed and then unmapped, protected, moved or replaced is
// answered as it is now.
TEST(MappingChanges, AnswersFollowTheMemoryAfterItWasProbed) {
  const size_t page = pageSize();
  // The file is one byte long, so a two-page shared mapping of it has a second page that lies
  // wholly past the file's end and cannot be accessed.
  int fd = memfd_create("probe", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1), 0);
  char* moved = nullptr;
  // Each case gets its own fresh mapping; change returns null when its own setup fails.
  struct Case {
    const char* label;
    // Changes the two pages at `p` and returns the address to probe again.
    std::function<char*(char* p)> change;
    Answer want;
  } cases[] = {
      {"unmapped",
       [&](char* p) {
         munmap(p, 2 * page);
         return p;
       },
       {true, true}},
      {"made read-only", [&](char* p) { return mprotect(p, 2 * page, PROT_READ) == 0 ? p : nullptr; },
       {false, true}},
      {"made inaccessible",
       [&](char* p) { return mprotect(p, 2 * page, PROT_NONE) == 0 ? p : nullptr; }, {true, true}},
      {"moved away, old address",
       [&](char* p) {
         // A destination is reserved first so that MREMAP_FIXED has a place to move to. The old
         // address is left unmapped, and the new one is kept in moved.
         void* to = mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (to == MAP_FAILED) return static_cast<char*>(nullptr);
         moved = static_cast<char*>(mremap(p, 2 * page, 2 * page, MREMAP_MAYMOVE | MREMAP_FIXED, to));
         return moved == MAP_FAILED ? nullptr : p;
       },
       {true, true}},
      {"replaced by a file mapping past the file's end",
       [&](char* p) {
         void* m = mmap(p, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
         return m == MAP_FAILED ? nullptr : p + page;
       },
       {true, true}},
  };
  for (const Case& c : cases) {
    void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    char* p = static_cast<char*>(m);
    p[0] = p[page] = 'x';
    // The pages are probed before the change, so the probe after it shows whether an old answer
    // was reused.
    EXPECT_EQ(probe(p, 2 * page), (Answer{false, false})) << c.label;
    EXPECT_EQ(probe(p + page, 8), (Answer{false, false})) << c.label;
    char* again = c.change(p);
    ASSERT_NE(again, nullptr) << c.label;
    EXPECT_EQ(probe(again, 8), c.want) << c.label;
    munmap(p, 2 * page);
  }
  ASSERT_NE(moved, nullptr);
  // mremap carried the pages, with their read-write protection, to the new address.
  EXPECT_EQ(probe(moved + page, 8), (Answer{false, false})) << "moved, new address";
  munmap(moved, 2 * page);
  close(fd);
}

// An application that installs its own fault handlers after the library has
// probed (a crash reporter, Python's faulthandler) never sees a fault from a
// probe. The handlers end the child with a code of their own.
TEST_F(ProbePages, AFaultHandlerInstalledLaterIsNeverCalled) {
  // The file mapping's second page lies past the file's single byte. It gives a second kind of
  // fault besides the inaccessible page.
  int fd = memfd_create("probe", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1), 0);
  void* file = mmap(nullptr, 2 * page_, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(file, MAP_FAILED);
  char* pastEnd = static_cast<char*>(file) + page_;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int local = 0;
    // These probes run before the handlers exist, so any setup the probes do is already in place
    // when the application installs its own handlers.
    bool right = !IsBadWritePtr(&local, sizeof local) && IsBadReadPtr(none(), 1);
    struct sigaction action {};
    // A handler that runs at all ends the child with 3, which differs from the wrong-answer code 1
    // and the sigaction failure code 2.
    action.sa_handler = [](int) { _exit(3); };
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, nullptr) != 0 || sigaction(SIGBUS, &action, nullptr) != 0) {
      _exit(2);
    }
    right = right && IsBadReadPtr(none(), 1) && IsBadWritePtr(none(), 1);
    right = right && !IsBadReadPtr(ro(), 8) && IsBadWritePtr(ro(), 8);
    right = right && IsBadReadPtr(pastEnd, 1) && IsBadWritePtr(pastEnd, 1);
    right = right && IsBadStringPtrA(none() - 4, UINTPTR_MAX);
    right = right && IsBadCodePtr(reinterpret_cast<FARPROC>(none()));
    right = right && !IsBadWritePtr(&local, sizeof local) && !IsBadReadPtr(rw(), page_);
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  munmap(file, 2 * page_);
  close(fd);
  // For a child killed by a signal, the message prints the signal number instead of an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a wrong answer, 3: a handler ran";
}

}  // namespace
