/*
 * Builds and matches the literal-text node of a resource-name pattern. makeNode cuts the run up to
 * the next special character, the constructor copies it without backslashes, and matchStep
 * compares it case-insensitively at the frame's position, then hands the rest of the name to the
 * next node.
 */
#include "rsrc/StrNode.h"

#include <cstdlib>
#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"

namespace {

// ASCII only, so the comparison does not depend on the locale; bytes outside a to z pass through
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

StrNode::StrNode(const char* source, int length) {
  text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (!text) return;
  for (int i = 0; i < length; ++i) {
    // len counts only the kept characters: the 4 characters a, backslash, *, b become "a*b" with
    // len 3.
    if (source[i] != '\\') text[len++] = source[i];
  }
  text[len] = '\0';
}

StrNode::~StrNode() { std::free(text); }

ViStatus StrNode::makeNode(const char*& cursor, FrNode*& tail, FrNode*& root) {
  const char* end = cursor;
  while (*end && !isSpecial(*end)) ++end;
  auto* node = new (std::nothrow) StrNode(cursor, static_cast<int>(end - cursor));
  if (!node) return errLog(VI_ERROR_ALLOC, "StrNode::makeNode: out of memory");
  append(node, tail, root);
  // The cursor is moved only on success, so the caller resumes at the special character that ended
  // the run.
  cursor = end;
  return VI_SUCCESS;
}

ViStatus StrNode::verifyOwn() {
  if (!text) return errLog(VI_ERROR_ALLOC, "StrNode::verify");
  if (len < 0) return errLog(VI_ERROR_INV_EXPR, "StrNode::verify");
  return VI_SUCCESS;
}

void StrNode::dumpOwn(DumpDev* dev) { dev->printf("String: \"%s\"", text ? text : ""); }

void StrNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) {
  if (!text || len < 0) return run.finish(frame, FrMatchRun::kFail);
  // The text holds no NUL, so a name that ends early differs before its end.
  const char* at = run.text + frame.pos;
  for (ViInt32 i = 0; i < len; ++i) {
    if (upper(at[i]) != upper(text[i])) return run.finish(frame, FrMatchRun::kFail);
  }
  // On a full match the next node continues len characters further on.
  run.tail(frame, next, frame.pos + len);
}
