/*
 * Builds and matches the "|" node: makeNode turns the chain parsed so far into the left side,
 * verifyOwn requires both sides, and matchStep tries the left side before the right.
 */
#include "rsrc/OrNode.h"

#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"

OrNode::~OrNode() { destroyChain(lhs); }

ViStatus OrNode::makeNode(const char*& cursor, FrNode*& tail, FrNode*& root) {
  if (!root) return errLog(VI_ERROR_INV_EXPR, "OrNode::makeNode: No character before |");
  auto* node = new (std::nothrow) OrNode(root);
  if (!node) return errLog(VI_ERROR_ALLOC, "OrNode::makeNode: out of memory");
  // Later nodes chain after this one, so they form the right-hand side.
  root = tail = node;
  ++cursor;
  return VI_SUCCESS;
}

ViStatus OrNode::verifyOwn() {
  if (!lhs) return errLog(VI_ERROR_INV_EXPR, "OrNode::verify, lhs");
  if (!next) return errLog(VI_ERROR_INV_EXPR, "OrNode::verify, rhs");
  return VI_SUCCESS;
}

void OrNode::dumpOwn(DumpDev* dev) { dev->printf("One or the other (|):"); }

void OrNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) {
  if (frame.stage == FrMatchRun::kStart) return run.call(frame, lhs, frame.pos, 1);
  if (run.result() >= 0) return run.finish(frame, run.result());
  // The right side starts at the same position the left side started from.
  run.tail(frame, next, frame.pos);
}
