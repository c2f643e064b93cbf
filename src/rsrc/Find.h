// A find list: the names of the resources a find expression selected, in
// the order of the resource list, walked with viFindNext.
//
// It fills while viFindRsrc offers it the candidates and is done before the
// application sees it. The expression is compiled once, at construction; an
// invalid one is reported when the first candidate is checked.
//
// Ownership: owns its upper-cased expression, the compiled tree and a copy of
// every selected name; borrows `parentSession`, whose `openFinds` holds it
// and deletes it when the session goes. Threads: every operation runs under
// the library-wide critical section.
#pragma once

#include <cstddef>

#include "core/List.h"
#include "core/Object.h"

class FrNode;
class Resource;
class RsrcMgrSession;

class CVVISA_CLASS_EXPORT Find : public Object {
 public:
  // The longest expression, with its terminator, that a find reads.
  static constexpr size_t kMaxExpressionSize = 4096;

  explicit Find(const char* expression);

  ~Find() override;                      // 0
  ViInt32 objType() override;            // 1
  ViStatus dump(DumpDev* dev) override;  // 2
  ViStatus enterFunc() override;         // 6
  ViStatus exitFunc() override;          // 7
  ViStatus enterClose() override;        // 8

  // Selects `name` when the expression matches all of it; `rsrc` answers the
  // attribute conditions.
  ViStatus CheckAndInsertEntry(const char* name, Resource* rsrc, ViBoolean* matched);
  // Ends filling; copies the first match to `firstName` (VI_FIND_BUFLEN
  // bytes) and counts the matches.
  ViStatus Done(ViChar* firstName, ViUInt32* count);
  // The next match into `name` (VI_FIND_BUFLEN bytes).
  ViStatus findNext(ViChar* name);

  List matches;
  ViUInt16 filling = 1;
  char* expression = nullptr;
  ViStatus ctorStatus = VI_SUCCESS;
  FrNode* root = nullptr;
  RsrcMgrSession* parentSession = nullptr;
};
