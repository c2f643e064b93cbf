// "( ... )": a group, matched on its own and then followed by the rest.
#pragma once

#include "rsrc/FrNode.h"

class ParenNode : public FrNode {
 public:
  explicit ParenNode(FrNode* inner) : child(inner) {}
  ~ParenNode() override;
  ViInt32 nodeType() override { return kParen; }

  // Builds the group after the "(" and moves the cursor past its ")".
  static ViStatus makeNode(const char*& cursor, FrNode*& tail, FrNode*& root, FrBuildContext& ctx);

  FrNode* child = nullptr;  // owned

 protected:
  FrNode** childSlot() override { return &child; }
  ViStatus verifyOwn() override;
  void dumpOwn(DumpDev* dev) override;
  void matchStep(FrMatchRun& run, FrMatchFrame& frame) override;
};
