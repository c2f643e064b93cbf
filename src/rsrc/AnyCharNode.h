// "?": any one character.
#pragma once

#include "rsrc/FrNode.h"

class AnyCharNode : public FrNode {
 public:
  ViInt32 nodeType() override { return kAnyChar; }

  // Appends a node for the "?" at the cursor and moves past it; fails only when allocation fails.
  static ViStatus makeNode(const char*& cursor, FrNode*& tail, FrNode*& root);

 protected:
  void dumpOwn(DumpDev* dev) override;
  void matchStep(FrMatchRun& run, FrMatchFrame& frame) override;
};
