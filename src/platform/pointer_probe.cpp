// Pointer probes that can neither fault nor change memory.
//
// The calling thread's own stack is answered in user space: memory from the
// probe's frame up to the top of the stack holds the caller's live frames,
// which stay mapped and writable while they live. Its top and the read-write
// mappings below it are learned once per thread (deeper growth of the main
// thread's stack is learned when first reached). Memory below the probe's
// frame is never trusted: guard pages, the unmapped part of a stack, frames
// that have returned.
//
// Everything else is asked of the kernel on every probe; no answer is kept,
// because nothing tells us when the application, another thread, dlclose or
// the allocator unmaps or protects memory. Readability: one byte of each page
// is copied out of our own address space with process_vm_readv, which reports
// EFAULT instead of raising a signal (this also catches a file mapping beyond
// its end). Writability and executability come from the mapping's protection.
// Nothing is written, so a probe racing another thread's stores cannot lose
// them. Any thread may probe; the answer is only as good as the moment it was
// asked.
#include "pointer_probe.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32.h"

namespace cvplat::probe {
namespace {

// The PROCMAP_QUERY interface of <linux/fs.h> (Linux 6.11); declared here
// because older headers lack it.
struct ProcmapQuery {
  uint64_t size;
  uint64_t query_flags;
  uint64_t query_addr;
  uint64_t vma_start;
  uint64_t vma_end;
  uint64_t vma_flags;
  uint64_t vma_page_size;
  uint64_t vma_offset;
  uint64_t inode;
  uint32_t dev_major;
  uint32_t dev_minor;
  uint32_t vma_name_size;
  uint32_t build_id_size;
  uint64_t vma_name_addr;
  uint64_t build_id_addr;
};
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr uint64_t kVmaReadable = 0x01;
constexpr uint64_t kVmaWritable = 0x02;
constexpr uint64_t kVmaExecutable = 0x04;

uintptr_t pageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// One /proc/self/maps descriptor per thread, reopened after a fork: the one
// inherited from the parent describes the parent's address space.
struct MapsFd {
  int fd = -1;
  pid_t owner = 0;
  ~MapsFd() {
    if (fd >= 0) close(fd);
  }
  int get() {
    pid_t self = getpid();
    if (fd >= 0 && owner == self) return fd;
    if (fd >= 0) close(fd);
    fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    owner = self;
    return fd;
  }
};
thread_local MapsFd mapsFd;

enum class QueryResult { Found, None, Unsupported };

QueryResult queryMapping(uintptr_t address, Mapping* out) {
  int fd = mapsFd.get();
  if (fd < 0) return QueryResult::Unsupported;
  ProcmapQuery q;
  memset(&q, 0, sizeof q);
  q.size = sizeof q;
  q.query_addr = address;
  if (ioctl(fd, kProcmapQuery, &q) != 0) {
    return errno == ENOENT ? QueryResult::None : QueryResult::Unsupported;
  }
  out->start = q.vma_start;
  out->end = q.vma_end;
  out->read = q.vma_flags & kVmaReadable;
  out->write = q.vma_flags & kVmaWritable;
  out->exec = q.vma_flags & kVmaExecutable;
  return QueryResult::Found;
}

bool textMapping(uintptr_t address, Mapping* out) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // Lines: "start-end perms offset dev inode [name]", addresses in hex.
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const char* line = text.c_str() + pos;
    char* cursor;
    uintptr_t start = strtoull(line, &cursor, 16);
    if (*cursor == '-') {
      uintptr_t end = strtoull(cursor + 1, &cursor, 16);
      if (*cursor == ' ' && address >= start && address < end && cursor + 4 < text.c_str() + eol) {
        out->start = start;
        out->end = end;
        out->read = cursor[1] == 'r';
        out->write = cursor[2] == 'w';
        out->exec = cursor[3] == 'x';
        return true;
      }
    }
    pos = eol + 1;
  }
  return false;
}

// 1: every page of [begin, end) is readable; 0: one is not; -1: the kernel
// would not say (process_vm_readv refused by a sandbox).
int pagesReadable(uintptr_t begin, uintptr_t end) {
  constexpr size_t kBatch = 256;
  char sink[kBatch];
  iovec remote[kBatch];
  uintptr_t page = pageSize();
  uintptr_t at = begin;
  while (at < end) {
    size_t count = 0;
    while (at < end && count < kBatch) {
      remote[count].iov_base = reinterpret_cast<void*>(at);
      remote[count].iov_len = 1;
      ++count;
      uintptr_t next = (at & ~(page - 1)) + page;
      if (next <= at) {  // top of the address space
        at = end;
        break;
      }
      at = next;
    }
    iovec local{sink, count};
    ssize_t n = process_vm_readv(getpid(), &local, 1, remote, count, 0);
    if (n < 0) return errno == EFAULT ? 0 : -1;
    if (static_cast<size_t>(n) != count) return 0;
  }
  return 1;
}

// Every byte of [begin, end) lies in mappings that allow `want`.
bool mappingsAllow(uintptr_t begin, uintptr_t end, bool Mapping::*want) {
  for (uintptr_t at = begin; at < end;) {
    Mapping m;
    if (!findMapping(at, &m) || !(m.*want) || m.end <= at) return false;
    at = m.end;
  }
  return true;
}

// The range [p, p + bytes) or false when it wraps around.
bool rangeOf(const void* p, uintptr_t bytes, uintptr_t* begin, uintptr_t* end) {
  *begin = reinterpret_cast<uintptr_t>(p);
  if (bytes > UINTPTR_MAX - *begin) return false;
  *end = *begin + bytes;
  return true;
}

bool readable(uintptr_t begin, uintptr_t end) {
  int r = pagesReadable(begin, end);
  if (r >= 0) return r == 1;
  return mappingsAllow(begin, end, &Mapping::read);
}

// The calling thread's stack as far as it is trusted without the kernel.
// Zero until learned; no constructor, so reaching it costs no TLS guard.
struct ThreadStack {
  uintptr_t bottom;  // lowest address the thread library gives the stack
  uintptr_t top;     // one past the highest
  uintptr_t low;     // [low, top) was found mapped read-write without a gap
  bool asked;        // the thread library has been asked
};
thread_local ThreadStack threadStack;

// Learns the top of this thread's stack on first use and extends `low` down
// to `floor` when the stack has grown past it. False when `floor` is not on
// this thread's stack (a signal stack, a coroutine's) or the mappings between
// it and the top are not all read-write.
[[gnu::noinline]] bool learnStack(ThreadStack& stack, uintptr_t floor) {
  if (!stack.asked) {
    stack.asked = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* address = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &address, &size) == 0) {
        stack.bottom = reinterpret_cast<uintptr_t>(address);
        stack.top = stack.bottom + size;
        stack.low = stack.top;
      }
      pthread_attr_destroy(&attr);
    }
  }
  if (floor < stack.bottom || floor >= stack.top) return false;
  // The thread library's range may include a guard and, for the main thread,
  // includes room the stack has not grown into: only what is mapped counts.
  uintptr_t at = floor & ~(pageSize() - 1);
  uintptr_t low = 0;
  while (at < stack.low) {
    Mapping m;
    if (!findMapping(at, &m) || !m.read || !m.write) return false;
    if (!low) low = m.start > stack.bottom ? m.start : stack.bottom;
    at = m.end;
  }
  if (low) stack.low = low;
  return true;
}

// [begin, end) lies in live frames of the calling thread's stack: between
// this probe's own frame and the top, where every byte belongs to a frame
// that cannot return while the probe runs. `begin` must be below `end`.
inline bool inLiveStack(uintptr_t begin, uintptr_t end) {
  uintptr_t floor = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  ThreadStack& stack = threadStack;
  if (begin < floor) return false;
  if (floor >= stack.low && end <= stack.top) return true;
  return learnStack(stack, floor) && end <= stack.top;
}

// The top of the calling thread's stack when `at` lies in its live frames,
// else 0.
inline uintptr_t liveStackTop(uintptr_t at) {
  if (at == UINTPTR_MAX || !inLiveStack(at, at + 1)) return 0;
  return threadStack.top;
}

// Position of the first NUL in [at, end), or end. Reads the caller's stack
// directly; a sanitizer's red zones between the caller's locals are not the
// probe's business.
[[gnu::no_sanitize_address]] uintptr_t scanForNul(uintptr_t at, uintptr_t end) {
  const volatile char* p = reinterpret_cast<const volatile char*>(at);
  while (at < end && *p) {
    ++p;
    ++at;
  }
  return at;
}

}  // namespace

bool queryAvailable() {
  Mapping m;
  static int anchor;
  return queryMapping(reinterpret_cast<uintptr_t>(&anchor), &m) == QueryResult::Found;
}

bool findMapping(uintptr_t address, Mapping* out, MapSource source) {
  if (source != MapSource::Text) {
    QueryResult r = queryMapping(address, out);
    if (r != QueryResult::Unsupported || source == MapSource::Query) return r == QueryResult::Found;
  }
  return textMapping(address, out);
}

}  // namespace cvplat::probe

using cvplat::probe::Mapping;

// A zero length is never bad, even for a null pointer, as on Windows.
BOOL IsBadReadPtr(const void* p, uintptr_t bytes) {
  if (bytes == 0) return FALSE;
  uintptr_t begin, end;
  if (!p || !cvplat::probe::rangeOf(p, bytes, &begin, &end)) return TRUE;
  if (cvplat::probe::inLiveStack(begin, end)) return FALSE;
  return cvplat::probe::readable(begin, end) ? FALSE : TRUE;
}

BOOL IsBadWritePtr(void* p, uintptr_t bytes) {
  if (bytes == 0) return FALSE;
  uintptr_t begin, end;
  if (!p || !cvplat::probe::rangeOf(p, bytes, &begin, &end)) return TRUE;
  if (cvplat::probe::inLiveStack(begin, end)) return FALSE;
  if (!cvplat::probe::readable(begin, end)) return TRUE;
  return cvplat::probe::mappingsAllow(begin, end, &Mapping::write) ? FALSE : TRUE;
}

BOOL IsBadCodePtr(FARPROC p) {
  if (!p) return TRUE;
  Mapping m;
  return cvplat::probe::findMapping(reinterpret_cast<uintptr_t>(p), &m) && m.exec ? FALSE : TRUE;
}

// Reads up to the terminating NUL or maxChars characters, whichever is first,
// a page at a time through the kernel.
BOOL IsBadStringPtrA(LPCSTR p, uintptr_t maxChars) {
  if (maxChars == 0) return FALSE;
  if (!p) return TRUE;
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  uintptr_t limit = maxChars > UINTPTR_MAX - at ? UINTPTR_MAX : at + maxChars;
  if (uintptr_t top = cvplat::probe::liveStackTop(at)) {
    uintptr_t stop = limit < top ? limit : top;
    at = cvplat::probe::scanForNul(at, stop);
    if (at < stop || at == limit) return FALSE;
  }
  uintptr_t page = cvplat::probe::pageSize();
  char chunk[4096];
  while (at < limit) {
    uintptr_t pageEnd = (at & ~(page - 1)) + page;
    if (pageEnd <= at) pageEnd = UINTPTR_MAX;
    uintptr_t stop = pageEnd < limit ? pageEnd : limit;
    size_t want = static_cast<size_t>(stop - at);
    if (want > sizeof chunk) want = sizeof chunk;
    iovec local{chunk, want};
    iovec remote{reinterpret_cast<void*>(at), want};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n < 0 && errno != EFAULT) {
      // Sandboxed: the mapping's protection is all we can learn.
      if (!cvplat::probe::readable(at, at + want)) return TRUE;
      if (memchr(reinterpret_cast<const void*>(at), 0, want)) return FALSE;
    } else if (n != static_cast<ssize_t>(want)) {
      return TRUE;
    } else if (memchr(chunk, 0, want)) {
      return FALSE;
    }
    at += want;
  }
  return FALSE;
}
