// Text that ends where readable memory ends: two pages, the first read-write
// and filled with one character, the second without access. A caller's
// string placed at the end of the first page has no terminator before memory
// that faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace cvtest {

class TextAtPageEnd {
 public:
  explicit TextAtPageEnd(char fill = 'A') {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char*>(map);
    std::memset(base_, fill, page_);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~TextAtPageEnd() {
    if (base_) munmap(base_, 2 * page_);
  }
  TextAtPageEnd(const TextAtPageEnd&) = delete;
  TextAtPageEnd& operator=(const TextAtPageEnd&) = delete;

  bool ok() const { return base_ != nullptr; }
  // The whole first page: no terminator anywhere in it.
  char* page() const { return base_; }
  // `bytes` bytes (terminator included, if wanted) copied so that the last
  // one is the last accessible byte.
  char* atEnd(const void* bytes, size_t length) const {
    char* at = base_ + page_ - length;
    std::memcpy(at, bytes, length);
    return at;
  }
  // `text` without its terminator, ending at the last accessible byte.
  char* unterminated(const char* text) const { return atEnd(text, std::strlen(text)); }
  // `text` with its terminator, which is the last accessible byte.
  char* terminated(const char* text) const { return atEnd(text, std::strlen(text) + 1); }
  // Exactly `bytes` writable bytes before memory that faults.
  char* tail(size_t bytes) const { return base_ + page_ - bytes; }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
};

}  // namespace cvtest
