/*
 * Builds a parenthesised group by parsing its inside with a nested createTree call and wraps that
 * chain in one node, which matches the inner chain first and then the rest.
 */
#include "rsrc/ParenNode.h"

#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"

ParenNode::~ParenNode() { destroyChain(child); }

ViStatus ParenNode::makeNode(const char*& cursor, FrNode*& tail, FrNode*& root,
                             FrBuildContext& ctx) {
  // Each group is built by a call of its own: bounded, so that no
  // expression can exhaust the stack.
  if (ctx.nesting >= kMaxNesting) {
    return errLog(VI_ERROR_INV_EXPR, "ParenNode::makeNode: groups nested more than %d deep",
                  kMaxNesting);
  }
  // Skips the "(" so the inner parse starts on the group's first character.
  ++cursor;
  FrNode* inner = nullptr;
  ++ctx.nesting;
  ViStatus status = createTree(cursor, inner, ctx);
  // Runs whether or not the inner parse succeeded, so the depth stays balanced.
  --ctx.nesting;
  if (status != VI_SUCCESS) return status;
  // The inner parse returned without stopping on a ")", so the group was never closed.
  if (*cursor != ')') {
    destroyChain(inner);
    return errLog(VI_ERROR_INV_EXPR, "ParenNode::createTree, no matching )");
  }
  auto* node = new (std::nothrow) ParenNode(inner);
  if (!node) {
    destroyChain(inner);
    return errLog(VI_ERROR_ALLOC, "ParenNode::makeNode: out of memory");
  }
  append(node, tail, root);
  ++cursor;
  return VI_SUCCESS;
}

ViStatus ParenNode::verifyOwn() {
  if (!child) return errLog(VI_ERROR_INV_EXPR, "ParenNode::verify, expr");
  return VI_SUCCESS;
}

void ParenNode::dumpOwn(DumpDev* dev) { dev->printf("Parenthetical Expression:"); }

void ParenNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) {
  if (frame.stage == FrMatchRun::kStart) return run.call(frame, child, frame.pos, 1);
  // A group that fails fails the whole chain from here.
  if (run.result() < 0) return run.finish(frame, FrMatchRun::kFail);
  // The rest is matched from where the group ended.
  run.tail(frame, next, run.result());
}
