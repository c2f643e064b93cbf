// "[...]" and "[^...]": one character in (or not in) a set of characters and
// ranges. The set is compared exactly: after upper-casing, letters in it
// match upper-case letters only.
#pragma once

#include "rsrc/FrNode.h"

class BracketNode : public FrNode {
 public:
  // Copies `length` characters of `source`; a copy that cannot be allocated
  // leaves `set` null, which verify reports.
  BracketNode(const char* source, int length, bool negate);
  ~BracketNode() override;
  ViInt32 nodeType() override { return kBracket; }

  // The bracket at the cursor, up to the next "]".
  static ViStatus makeNode(const char*& cursor, FrNode*& tail, FrNode*& root);

  // Whether `c` is in the set: equal to a character of it other than a "-"
  // between two others, or (as signed 8-bit values) within the two
  // characters around such a "-".
  bool inSet(char c) const;

  char* set = nullptr;  // owned, without a leading "^"
  ViInt32 len = 0;
  ViUInt16 negated = 0;

 protected:
  ViStatus verifyOwn() override;
  void dumpOwn(DumpDev* dev) override;
  void matchStep(FrMatchRun& run, FrMatchFrame& frame) override;
};
