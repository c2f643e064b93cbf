#include "pointer_probe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "win32.h"

namespace {

// Four adjacent pages: read-write, read-only, inaccessible, read-write.
class ProbePages : public testing::Test {
 protected:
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
  char* unmapped = static_cast<char*>(
      mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  munmap(unmapped, page_);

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
  auto setTail = [this](const char* bytes) {
    ASSERT_EQ(mprotect(ro(), page_, PROT_READ | PROT_WRITE), 0);
    memcpy(none() - 6, bytes, 6);
    ASSERT_EQ(mprotect(ro(), page_, PROT_READ), 0);
  };

  // The read-only page ends in "hello" and its NUL, right before the
  // inaccessible page.
  setTail("hello");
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
  check({
      {"runs into none", none() - 4, UINTPTR_MAX, true},
      {"runs from rw through ro into none", ro() - 8, UINTPTR_MAX, true},
      {"limit stops at the boundary", none() - 4, 4, false},
      {"limit one past the boundary", none() - 4, 5, true},
  });
}

int codeAnchor(int x) { return x * 3 + 1; }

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
  for (MapSource source : sources) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.label << (source == MapSource::Text ? " text" : " query"));
      cvplat::probe::Mapping m;
      bool found = cvplat::probe::findMapping(c.address, &m, source);
      ASSERT_EQ(found, c.found);
      if (!found) continue;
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
  ASSERT_TRUE(IsBadWritePtr(ro(), 1));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (mprotect(ro(), page_, PROT_READ | PROT_WRITE) != 0) _exit(2);
    _exit(IsBadWritePtr(ro(), 1) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(IsBadWritePtr(ro(), 1)) << "the parent's page is still read-only";
}

}  // namespace
