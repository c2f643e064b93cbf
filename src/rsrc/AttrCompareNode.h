// An attribute condition: VI_ATTR_x OP value. Numeric attributes compare
// their value, zero-extended from the attribute's width, with a number or a
// symbolic value as unsigned 64-bit numbers; string attributes match their
// value against a pattern ("==" when the whole value matches, "!=" when it
// does not). Met only at the end of the name and with a resource to ask.
#pragma once

#include "rsrc/FrNode.h"

class AttrCompareNode : public FrNode {
 public:
  enum Op : ViUInt32 { kEq = 0, kNe = 1, kLe = 2, kGe = 3, kLt = 4, kGt = 5 };

  // A string value is read into this many bytes: the longest resource name
  // with its NUL, and room to spare.
  static constexpr size_t kStringValueSize = 4096;

  ~AttrCompareNode() override;
  ViInt32 nodeType() override { return kAttrCompare; }

  // The operator at the cursor and the value after it; replaces the tail
  // node, which must be the attribute's name. A string value is the rest of
  // the group.
  static ViStatus makeNode(const char*& cursor, FrNode*& tail, FrNode*& root, FrBuildContext& ctx);

  static const char* opText(ViUInt32 op);
  // Whether the attribute of `rsrc` meets the condition.
  bool holds(Resource* rsrc);

  char* attrName = nullptr;  // owned
  ViUInt32 op = kEq;
  ViUInt32 attrId = 0;
  ViUInt32 size = 0;  // width in bits; 0 compares as a string
  ViUInt64 value = 0;
  FrNode* valueExpr = nullptr;  // owned

 protected:
  FrNode** childSlot() override { return &valueExpr; }
  ViStatus verifyOwn() override;
  void dumpOwn(DumpDev* dev) override;
  int childIndent() override { return 6; }
  void matchStep(FrMatchRun& run, FrMatchFrame& frame) override;
};
