// Helpers shared by the trace tests: a private cvvisad for the test binary
// (its children use it too), one of its own for a child that needs the named
// objects to start out absent, unique handshake names, the event log, and
// packet bytes built at the record offsets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace tracetest
