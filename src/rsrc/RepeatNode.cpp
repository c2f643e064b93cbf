#include "rsrc/RepeatNode.h"

#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"
#include "rsrc/StrNode.h"

RepeatNode::~RepeatNode() { destroyChain(child); }

ViStatus RepeatNode::makeNode(const char*& cursor, FrNode*& tail, FrNode*& root) {
  if (!tail) return errLog(VI_ERROR_INV_EXPR, "RepeatNode::makeNode -- nothing to repeat");
  const bool zero = *cursor == '*';
  if (tail->nodeType() == kStr) {
    // AB* repeats only the B.
    auto* run = static_cast<StrNode*>(tail);
    const char* last = "";
    char one[2] = {};
    if (run->text && run->len > 0) {
      one[0] = run->text[run->len - 1];
      last = one;
    }
    auto* repeated = new (std::nothrow) StrNode(last, last[0] ? 1 : 0);
    auto* node = repeated ? new (std::nothrow) RepeatNode(repeated, zero) : nullptr;
    if (!node) {
      delete repeated;
      return errLog(VI_ERROR_ALLOC, "RepeatNode::makeNode: out of memory");
    }
    // An empty run has no character to give: its length goes negative, which
    // verify reports.
    if (run->len > 0) {
      run->text[--run->len] = '\0';
    } else {
      run->len = -1;
    }
    append(node, tail, root);
  } else {
    auto* node = new (std::nothrow) RepeatNode(nullptr, zero);
    if (!node) return errLog(VI_ERROR_ALLOC, "RepeatNode::makeNode: out of memory");
    FrNode* repeated = tail;
    replaceTail(node, tail, root);
    node->child = repeated;
  }
  ++cursor;
  return VI_SUCCESS;
}

ViStatus RepeatNode::verifyOwn() {
  if (!child) return errLog(VI_ERROR_INV_EXPR, "RepeatNode::verify");
  return VI_SUCCESS;
}

ViStatus RepeatNode::verifyAfterChild() {
  if (child->nodeType() == kRepeat) {
    return errLog(VI_ERROR_INV_EXPR, "RepeatNode::verify -- Nested * or +");
  }
  return VI_SUCCESS;
}

void RepeatNode::dumpOwn(DumpDev* dev) {
  dev->printf(zeroAllowed ? "Zero or More Matches (*) consisting of:"
                          : "One or More Matches (+) consisting of:");
}

// From the start position P the walk goes: remember P when the rest matches
// there; stop at the end of the text or where the child does not match (or
// consumes nothing, where it would go round for ever); else go on where the
// child ended. The furthest remembered position from each P is kept, so a
// later walk through P stops there.
void RepeatNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) {
  switch (frame.stage) {
    case FrMatchRun::kStart:
      frame.base = static_cast<int32_t>(run.walked.size());
      frame.cur = frame.pos;
      break;
    case kRestMatched:
      run.walked.emplace_back(frame.cur, run.result() >= 0);
      if (frame.cur >= run.length) return endWalk(run, frame, FrMatchRun::kFail);
      return run.call(frame, child, frame.cur, kChildMatched);
    case kChildMatched:
      if (run.result() <= frame.cur) return endWalk(run, frame, FrMatchRun::kFail);
      frame.cur = run.result();
      break;
  }
  int32_t known = run.furthest(this, frame.cur);
  if (known != FrMatchRun::kUnknown) return endWalk(run, frame, known);
  run.call(frame, next, frame.cur, kRestMatched);
}

void RepeatNode::endWalk(FrMatchRun& run, FrMatchFrame& frame, int32_t after) {
  while (run.walked.size() > static_cast<size_t>(frame.base)) {
    auto [pos, restMatched] = run.walked.back();
    run.walked.pop_back();
    if (after < 0 && restMatched) after = pos;
    run.setFurthest(this, pos, after);
  }
  const int32_t far = run.furthest(this, frame.pos);
  if (far >= 0 && far != frame.pos) return run.tail(frame, next, far);
  if (zeroAllowed) return run.tail(frame, next, frame.pos);
  run.finish(frame, FrMatchRun::kFail);
}
