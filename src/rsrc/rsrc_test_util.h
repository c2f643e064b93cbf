// A concrete resource and session for the lock tests: what a driver must add
// to the base classes, nothing more.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

#include "core/Session.h"
#include "rsrc/Resource.h"

namespace rsrctest {

class TestSession : public Session {
 public:
  explicit TestSession(Resource* resource) : Session(resource) {}
  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }
};

class TestResource : public Resource {
 public:
  explicit TestResource(const char* name) : Resource(nullptr, name) {}
  ViStatus newSession(Session** session) override {
    *session = new TestSession(this);
    return VI_SUCCESS;
  }
};

// A resource name no other test run or test of this run uses.
inline std::string uniqueRsrcName(const char* base) {
  static std::atomic<int> n{0};
  return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++n) + "::INSTR";
}

}  // namespace rsrctest
