/*
 * Builds and matches bracket sets. makeNode copies the characters between "[" (after an optional
 * "^") and the next "]" into a node. verifyOwn rejects an empty or failed copy and a "-" at either
 * end. matchStep consumes one character whose membership, tested by inSet, differs from negated.
 */
#include "rsrc/BracketNode.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"

BracketNode::BracketNode(const char* source, int length, bool negate) : negated(negate) {
  set = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (!set) return;
  std::memcpy(set, source, length);
  set[length] = '\0';
  len = length;
}

BracketNode::~BracketNode() { std::free(set); }

ViStatus BracketNode::makeNode(const char*& cursor, FrNode*& tail, FrNode*& root) {
  // The search starts after "[", so "[]" yields an empty set, which verify rejects, rather than a
  // literal "]".
  const char* close = std::strchr(cursor + 1, ']');
  if (!close) return errLog(VI_ERROR_INV_EXPR, "BracketNode::makeNode -- no matching ]");
  const char* start = cursor + 1;
  bool negate = *start == '^';
  if (negate) ++start;
  auto* node = new (std::nothrow) BracketNode(start, static_cast<int>(close - start), negate);
  if (!node) return errLog(VI_ERROR_ALLOC, "BracketNode::makeNode: out of memory");
  append(node, tail, root);
  cursor = close + 1;
  return VI_SUCCESS;
}

bool BracketNode::inSet(char c) const {
  const auto value = static_cast<signed char>(c);
  for (ViInt32 i = 0; i < len; ++i) {
    // verify keeps a "-" from the ends, where it would have one neighbour.
    if (set[i] == '-' && i > 0 && i + 1 < len) {
      if (value >= static_cast<signed char>(set[i - 1]) &&
          value <= static_cast<signed char>(set[i + 1])) {
        return true;
      }
    } else if (set[i] == c) {
      return true;
    }
  }
  return false;
}

ViStatus BracketNode::verifyOwn() {
  if (!set) return errLog(VI_ERROR_ALLOC, "BracketNode::verify");
  if (len == 0) return errLog(VI_ERROR_INV_EXPR, "BracketNode::verify");
  if (set[0] == '-') return errLog(VI_ERROR_INV_EXPR, "BracketNode::verify: [-xxx]");
  if (set[len - 1] == '-') return errLog(VI_ERROR_INV_EXPR, "BracketNode::verify: [xxx-]");
  return VI_SUCCESS;
}

void BracketNode::dumpOwn(DumpDev* dev) {
  if (negated) {
    dev->printf("Multiple NOT-Match: [^%s]", set ? set : "");
  } else {
    dev->printf("Multiple Match: [%s]", set ? set : "");
  }
}

void BracketNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) {
  if (!set || frame.pos >= run.length) return run.finish(frame, FrMatchRun::kFail);
  // Fails when membership equals negated: a plain set needs the character inside, a negated one
  // outside.
  if (inSet(run.text[frame.pos]) == (negated != 0)) return run.finish(frame, FrMatchRun::kFail);
  run.tail(frame, next, frame.pos + 1);
}
