// A run of literal text, compared without regard to case.
#pragma once

#include "rsrc/FrNode.h"

class StrNode : public FrNode {
 public:
  // Copies `length` characters of `source`, leaving out every backslash. A
  // copy that cannot be allocated leaves `text` null, which verify reports.
  StrNode(const char* source, int length);
  ~StrNode() override;
  ViInt32 nodeType() override { return kStr; }

  // The literal run at the cursor, up to the next special character.
  static ViStatus makeNode(const char*& cursor, FrNode*& tail, FrNode*& root);

  // Owned; `len` goes negative when a "*" or "+" took a character from an
  // empty run.
  char* text = nullptr;
  ViInt32 len = 0;

 protected:
  ViStatus verifyOwn() override;
  void dumpOwn(DumpDev* dev) override;
  void matchStep(FrMatchRun& run, FrMatchFrame& frame) override;
};
