/*
 * Builds and matches the "?" pattern element: makeNode appends one node to the chain being built,
 * and matchStep accepts any single character and hands the following position to the next node.
 */
#include "rsrc/AnyCharNode.h"

#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"

ViStatus AnyCharNode::makeNode(const char*& cursor, FrNode*& tail, FrNode*& root) {
  auto* node = new (std::nothrow) AnyCharNode;
  if (!node) return errLog(VI_ERROR_ALLOC, "AnyCharNode::makeNode: out of memory");
  append(node, tail, root);
  ++cursor;
  return VI_SUCCESS;
}

void AnyCharNode::dumpOwn(DumpDev* dev) { dev->printf("Compare: '?'"); }

void AnyCharNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) {
  if (frame.pos >= run.length) return run.finish(frame, FrMatchRun::kFail);
  run.tail(frame, next, frame.pos + 1);
}
