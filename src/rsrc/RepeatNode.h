// "*" and "+": the node before it, any number of times (at least once for
// "+"), greedily: the rest of the chain is matched after the furthest
// repetition it matches after.
#pragma once

#include "rsrc/FrNode.h"

class RepeatNode : public FrNode {
 public:
  RepeatNode(FrNode* repeated, bool zero) : child(repeated), zeroAllowed(zero) {}
  ~RepeatNode() override;
  ViInt32 nodeType() override { return kRepeat; }

  // Wraps the tail node; of a literal run only its last character.
  static ViStatus makeNode(const char*& cursor, FrNode*& tail, FrNode*& root);

  FrNode* child = nullptr;  // owned
  ViUInt16 zeroAllowed = 0;

 protected:
  FrNode** childSlot() override { return &child; }
  ViStatus verifyOwn() override;
  ViStatus verifyAfterChild() override;
  void dumpOwn(DumpDev* dev) override;
  void matchStep(FrMatchRun& run, FrMatchFrame& frame) override;

 private:
  enum Stage : int32_t { kRestMatched = 1, kChildMatched = 2 };
  // The walk from frame.pos ends; `after` is what is known beyond its last position.
  void endWalk(FrMatchRun& run, FrMatchFrame& frame, int32_t after);
};
