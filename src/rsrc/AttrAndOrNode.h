// "&&" and "||" between attribute conditions: the condition before it, and
// (or else) the chain after it. Both associate to the right with equal
// precedence: A && B || C is A && (B || C).
#pragma once

#include "rsrc/FrNode.h"

class AttrAndOrNode : public FrNode {
 public:
  AttrAndOrNode(FrNode* left, bool conjunction) : lhs(left), isAnd(conjunction) {}
  ~AttrAndOrNode() override;
  ViInt32 nodeType() override { return kAttrAndOr; }

  // Takes the tail node as its left-hand side, in its place.
  static ViStatus makeNode(const char*& cursor, FrNode*& tail, FrNode*& root);

  FrNode* lhs = nullptr;  // owned; the right-hand side is `next`
  ViUInt16 isAnd = 0;

 protected:
  FrNode** childSlot() override { return &lhs; }
  ViStatus verifyOwn() override;
  void dumpOwn(DumpDev* dev) override;
  int childIndent() override { return 6; }
  const char* betweenLine() override { return isAnd ? "AND:" : "OR:"; }
  int restIndent() override { return 6; }
  void matchStep(FrMatchRun& run, FrMatchFrame& frame) override;
};
