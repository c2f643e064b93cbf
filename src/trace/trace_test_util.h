// Helpers shared by the trace tests: a private cvvisad for the test binary
// (its children use it too), one of its own for a child that needs the named
// objects to start out absent, unique handshake names, the event log, and
// packet bytes built at the record offsets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace tracetest {

class DaemonEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(daemon.start()); }
  void TearDown() override { EXPECT_EQ(0, daemon.stop()); }
  cvtest::DaemonProcess daemon;
};

// In a child role, before anything reaches the platform layer: points this
// process at a daemon of its own, in which no named object exists yet.
inline bool useOwnDaemon(cvtest::DaemonProcess& daemon, const std::string& tag) {
  std::string dir = cvtest::scratchDir() + "/run-" + tag + "-" + std::to_string(getpid());
  setenv("CVVISA_RUNTIME_DIR", dir.c_str(), 1);
  return daemon.start();
}

// Named memory made or opened as any process can (`name` with its prefix),
// mapped whole; the view and the handle go with the object.
class NamedMemory {
 public:
  NamedMemory(const std::string& name, uint32_t size) {
    memory_ = NkoCreateFileMapping(INVALID_HANDLE_VALUE, osSecurityAttributes(), PAGE_READWRITE, 0,
                                   size, name.c_str());
    if (NkoIsValid(memory_)) {
      view_ = static_cast<uint8_t*>(
          MapViewOfFile(memory_->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    }
  }
  ~NamedMemory() {
    if (view_) UnmapViewOfFile(view_);
    if (NkoIsValid(memory_)) NkoCloseHandle(memory_);
  }
  NamedMemory(const NamedMemory&) = delete;
  NamedMemory& operator=(const NamedMemory&) = delete;

  uint8_t* view() const { return view_; }
  uint32_t& word(size_t offset) const { return *reinterpret_cast<uint32_t*>(view_ + offset); }

 private:
  NkoHandleContainer* memory_ = nullptr;
  uint8_t* view_ = nullptr;
};

// A name for flags and objects that no other test of the run uses.
inline std::string unique(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// The last line of this run's event log that contains `text`, or "".
inline std::string lastEventLogLine(const std::string& text) {
  std::ifstream in(getenv("CVVISA_EVENTLOG"));
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) found = line;
  }
  return found;
}

// Packet bytes written field by field at the offsets the record format
// fixes, never through the library's own record structs: what the tests
// feed the translator and expect from the packet writer.
class RecordBytes {
 public:
  static constexpr uint32_t kMagic = 20020228;

  explicit RecordBytes(size_t start = 0) : bytes_(start, 0) {}

  // A header of `type` and `length` bytes at the end; where the record starts.
  size_t record(uint32_t length, uint32_t type) {
    size_t at = bytes_.size();
    starts_.push_back(at);
    bytes_.resize(at + length, 0);
    put(at, length);
    put(at + 4, kMagic);
    put(at + 8, type);
    return at;
  }
  template <typename T>
  void put(size_t at, T value) {
    std::memcpy(&bytes_[at], &value, sizeof value);
  }
  void text(size_t at, const std::string& s) { std::memcpy(&bytes_[at], s.data(), s.size()); }

 protected:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> starts_;
};

// One parameter of a packet, read at the record offsets: its TraceVarType
// fields and, when a TraceArrayData followed it, that data.
struct DecodedParam {
  uint8_t size = 0;
  uint8_t number = 0;
  std::string name;
  std::string symName;
  uint8_t flags = 0;
  uint32_t pointerValue = 0;
  uint64_t value = 0;
  bool hasData = false;
  uint8_t dataNumber = 0;
  uint16_t elementSize = 0;
  std::vector<uint8_t> data;
};

// The parameters of the records from `at` to `end` (other records skipped);
// a damaged record ends the list with a test failure.
inline std::vector<DecodedParam> decodeParams(const uint8_t* at, const uint8_t* end) {
  auto u32 = [](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto text = [](const uint8_t* p, size_t size) {
    const char* c = reinterpret_cast<const char*>(p);
    return std::string(c, strnlen(c, size));
  };
  std::vector<DecodedParam> params;
  while (end - at >= 12) {
    const uint32_t length = u32(at);
    const uint32_t type = u32(at + 8);
    if (u32(at + 4) != RecordBytes::kMagic || length < 12 ||
        length > static_cast<size_t>(end - at)) {
      ADD_FAILURE() << "damaged record, length " << length;
      break;
    }
    if (type == 4 && length == 155) {
      DecodedParam p;
      p.size = at[12];
      p.number = at[13];
      p.name = text(at + 14, 64);
      p.symName = text(at + 78, 64);
      p.flags = at[142];
      p.pointerValue = u32(at + 143);
      std::memcpy(&p.value, at + 147, sizeof p.value);
      params.push_back(p);
    } else if (type == 5 && length >= 19) {
      if (params.empty() || params.back().hasData) {
        ADD_FAILURE() << "array data without its parameter";
      } else {
        DecodedParam& p = params.back();
        p.hasData = true;
        p.dataNumber = at[12];
        std::memcpy(&p.elementSize, at + 13, sizeof p.elementSize);
        const uint32_t bytes = u32(at + 15);
        EXPECT_EQ(19 + bytes, length) << "array data of " << p.name;
        p.data.assign(at + 19, at + std::min<size_t>(length, 19 + size_t{bytes}));
      }
    }
    at += length;
  }
  return params;
}

}  // namespace tracetest
