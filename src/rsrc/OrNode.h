// "|": the chain before it in its group, or else the chain after it. The
// left-hand side is tried first and is not revisited when what follows the
// group fails.
#pragma once

#include "rsrc/FrNode.h"

class OrNode : public FrNode {
 public:
  explicit OrNode(FrNode* left) : lhs(left) {}
  ~OrNode() override;
  ViInt32 nodeType() override { return kOr; }

  // Takes the whole chain of the group as its left-hand side.
  static ViStatus makeNode(const char*& cursor, FrNode*& tail, FrNode*& root);

  FrNode* lhs = nullptr;  // owned; the right-hand side is `next`

 protected:
  FrNode** childSlot() override { return &lhs; }
  ViStatus verifyOwn() override;
  void dumpOwn(DumpDev* dev) override;
  int childIndent() override { return 6; }
  const char* betweenLine() override { return "OR:"; }
  int restIndent() override { return 6; }
  void matchStep(FrMatchRun& run, FrMatchFrame& frame) override;
};
