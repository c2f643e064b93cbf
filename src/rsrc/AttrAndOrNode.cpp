/*
 * Builds and evaluates "&&" and "||" between attribute conditions. makeNode moves the node at the
 * tail into lhs and puts the operator node in its place, so whatever is parsed afterwards becomes
 * the right-hand side through next. matchStep runs lhs first and decides from its result whether
 * the right-hand side runs.
 */
#include "rsrc/AttrAndOrNode.h"

#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"

AttrAndOrNode::~AttrAndOrNode() { destroyChain(lhs); }

ViStatus AttrAndOrNode::makeNode(const char*& cursor, FrNode*& tail, FrNode*& root) {
  if (cursor[0] == '&' && cursor[1] != '&') {
    return errLog(VI_ERROR_INV_EXPR, "AttrAndOrNode::makeNode: Got &, expected &&");
  }
  // A leading "&&" or "||" has no condition to take as its left-hand side.
  if (!tail) {
    return errLog(VI_ERROR_INV_EXPR, "AttrAndOrNode::makeNode: No character before && or ||");
  }
  auto* node = new (std::nothrow) AttrAndOrNode(nullptr, cursor[0] == '&');
  if (!node) return errLog(VI_ERROR_ALLOC, "AttrAndOrNode::makeNode: out of memory");
  FrNode* left = tail;
  replaceTail(node, tail, root);
  node->lhs = left;
  cursor += 2;
  return VI_SUCCESS;
}

ViStatus AttrAndOrNode::verifyOwn() {
  if (!lhs) return errLog(VI_ERROR_INV_EXPR, "AttrAndOrNode::verify, lhs");
  if (!next) return errLog(VI_ERROR_INV_EXPR, "AttrAndOrNode::verify, rhs");
  return VI_SUCCESS;
}

void AttrAndOrNode::dumpOwn(DumpDev* dev) {
  dev->printf(isAnd ? "Both Attributes (&&):" : "One or the other Attributes (||):");
}

// The right-hand side goes on where the left-hand side ended (a condition
// consumes nothing).
void AttrAndOrNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) {
  if (frame.stage == FrMatchRun::kStart) return run.call(frame, lhs, frame.pos, 1);
  const int32_t left = run.result();
  if (isAnd) {
    if (left < 0) return run.finish(frame, FrMatchRun::kFail);
    return run.tail(frame, next, left);
  }
  // For "||" a true left side ends the match at its end position and the right side never runs;
  // only a failed left side tries the right side, from the starting position.
  if (left >= 0) return run.finish(frame, left);
  run.tail(frame, next, frame.pos);
}
