// Helpers shared by the export tests: sessions and find lists registered in
// the handle table directly, and memory whose access ends at a chosen byte.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <type_traits>
#include <vector>

#include "core/Session.h"
#include "core/core_test_util.h"

namespace apitest {

struct Raised {
  ViStatus status;
  std::string name;
  bool operator==(const Raised& other) const {
    return status == other.status && name == other.name;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Raised& r) {
  return out << "{0x" << std::hex << r.status << std::dec << ", " << r.name << "}";
}

// A session of the base class, as a driver that overrides no operation would
// make it; it records the exception events the frame raises.
class BaseSession : public Session {
 public:
  BaseSession() : Session(nullptr) {}
  ~BaseSession() override {
    if (destroyed) *destroyed = true;
  }
  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }
  // The frame hands every call's status over; only failures raise the event.
  ViStatus checkExceptionEvent(ViStatus status, const char* operName) override {
    if (status < 0) raised.push_back({status, operName});
    return Session::checkExceptionEvent(status, operName);
  }

  std::vector<Raised> raised;
  bool* destroyed = nullptr;
};

// A find list: object type 1, nothing else.
class TestFind : public Object {
 public:
  ~TestFind() override {
    if (destroyed) *destroyed = true;
  }
  ViInt32 objType() override { return ObjTypeFind; }
  ViStatus enterFunc() override { return VI_SUCCESS; }
  ViStatus exitFunc() override { return VI_SUCCESS; }
  ViStatus enterClose() override { return VI_SUCCESS; }
  ViStatus checkExceptionEvent(ViStatus status, const char* operName) override {
    if (status < 0) raised.push_back({status, operName});
    return VI_SUCCESS;
  }

  std::vector<Raised> raised;
  bool* destroyed = nullptr;
};

// Three pages: read-write, read-only, no access. writableTail(n) is a pointer
// with exactly n writable bytes behind it; readableTail(n) one with exactly n
// readable bytes.
class GuardedPages {
 public:
  GuardedPages() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map =
        mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
    if (base_) {
      mprotect(base_ + page_, page_, PROT_READ);
      mprotect(base_ + 2 * page_, page_, PROT_NONE);
    }
  }
  ~GuardedPages() {
    if (base_) munmap(base_, 3 * page_);
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  bool ok() const { return base_ != nullptr; }
  template <typename T = char>
  T* writableTail(size_t n) const {
    return reinterpret_cast<T*>(base_ + page_ - n);
  }
  template <typename T = char>
  T* readableTail(size_t n) const {
    return reinterpret_cast<T*>(base_ + 2 * page_ - n);
  }
  template <typename T = char>
  T* readOnly() const {
    return reinterpret_cast<T*>(base_ + page_);
  }
  template <typename T = char>
  T* noAccess() const {
    return reinterpret_cast<T*>(base_ + 2 * page_);
  }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
};

// An argument-list pointer for the v-forms that points at no readable memory.
using VaListPointer = std::decay_t<va_list>;
inline VaListPointer unreadableList(const GuardedPages& pages) {
  return reinterpret_cast<VaListPointer>(pages.noAccess());
}

// The argument-list forms, called as an application calls them: through a
// function of its own with variable arguments.
inline ViStatus vPrintfThrough(ViSession vi, ViConstString fmt, ...) {
  va_list list;
  va_start(list, fmt);
  ViStatus status = viVPrintf(vi, fmt, list);
  va_end(list);
  return status;
}
inline ViStatus vScanfThrough(ViSession vi, ViConstString fmt, ...) {
  va_list list;
  va_start(list, fmt);
  ViStatus status = viVScanf(vi, fmt, list);
  va_end(list);
  return status;
}
inline ViStatus vQueryfThrough(ViSession vi, ViConstString writeFmt, ViConstString readFmt, ...) {
  va_list list;
  va_start(list, readFmt);
  ViStatus status = viVQueryf(vi, writeFmt, readFmt, list);
  va_end(list);
  return status;
}
inline ViStatus vSPrintfThrough(ViSession vi, ViPBuf buf, ViConstString fmt, ...) {
  va_list list;
  va_start(list, fmt);
  ViStatus status = viVSPrintf(vi, buf, fmt, list);
  va_end(list);
  return status;
}
inline ViStatus vSScanfThrough(ViSession vi, ViConstBuf buf, ViConstString fmt, ...) {
  va_list list;
  va_start(list, fmt);
  ViStatus status = viVSScanf(vi, buf, fmt, list);
  va_end(list);
  return status;
}

inline bool lastLogEndsWith(const std::string& message) {
  return coretest::endsWith(coretest::lastEventLogLine(), " " + message);
}

}  // namespace apitest
