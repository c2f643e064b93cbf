// One process's view of a resource for lock tests: its own resource object
// on a name and a session registered in its handle table, as a driver would
// make them; the lock state meets in the resource's named block.
//
// Header only; a test that includes it links the rsrc and core libraries.
#pragma once

#include <string>

#include "os/osPrimitives.h"
#include "rsrc/rsrc_test_util.h"

namespace cvtest {

// Kept for the life of the process unless closed.
struct Opened {
  rsrctest::TestResource* rsrc = nullptr;
  Session* session = nullptr;
  ViSession vi = 0;  // 0 when the object or the session could not be made
};

inline Opened openOn(const std::string& name) {
  osCritCreate();
  Opened o;
  o.rsrc = new rsrctest::TestResource(name.c_str());
  if (o.rsrc->initObject(nullptr) != VI_SUCCESS) return o;
  o.session = new rsrctest::TestSession(o.rsrc);
  if (o.session->initObject() != VI_SUCCESS) return o;
  o.session->addToViTable(&o.vi, o.rsrc->myName, 0);
  return o;
}

inline void closeOn(Opened& o) {
  delete o.session;
  delete o.rsrc;
  o = {};
}

}  // namespace cvtest
