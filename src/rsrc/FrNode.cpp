/*
 * Builds, checks, dumps, deletes and matches find-expression trees without recursing along chains
 * or into children. createTree dispatches on each character to the node classes' makeNode, which
 * link nodes in through append and replaceTail. verify and dump walk the finished tree with a heap
 * stack of steps. match hands the tree to an FrMatchRun, which numbers the nodes and keeps a heap
 * stack of frames that each node's matchStep advances through call, tail and finish. The run
 * memoizes each node's outcome per text position in FrMatchScratch, which lives in the head node
 * and is trimmed after each run.
 */
#include "rsrc/FrNode.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"
#include "rsrc/AnyCharNode.h"
#include "rsrc/AttrAndOrNode.h"
#include "rsrc/AttrCompareNode.h"
#include "rsrc/BracketNode.h"
#include "rsrc/OrNode.h"
#include "rsrc/ParenNode.h"
#include "rsrc/RepeatNode.h"
#include "rsrc/StrNode.h"

// destroyChain clears `next` and the child slot before each delete, so for the nodes it deletes
// this call gets a null chain and does nothing.
FrNode::~FrNode() { destroyChain(next); }

void FrNode::destroyChain(FrNode* head) {
  // Every node is unlinked from its chain and its own chain before it is
  // deleted, so no destructor finds anything left to delete: owned chains
  // are spliced in front of the work list instead.
  FrNode* todo = head;
  // For A owning C1→C2, followed by B: A is deleted with the work list C1→C2→B, so each node is
  // deleted once and the stack never grows.
  while (todo) {
    FrNode* node = todo;
    todo = node->next;
    node->next = nullptr;
    FrNode** slot = node->childSlot();
    if (slot && *slot) {
      FrNode* child = *slot;
      *slot = nullptr;
      FrNode* last = child;
      while (last->next) last = last->next;
      last->next = todo;
      todo = child;
    }
    delete node;
  }
}

bool FrNode::isSpecial(char c) {
  switch (c) {
    case ' ':
    case '!':
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case ']':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// When the chain is empty (tail null), `node` becomes its root.
void FrNode::append(FrNode* node, FrNode*& tail, FrNode*& root) {
  node->prev = tail;
  node->next = nullptr;
  if (tail) {
    tail->next = node;
  } else {
    root = node;
  }
  tail = node;
}

// The old tail is not deleted; afterwards it has no links and is reachable only through whoever
// still holds it.
void FrNode::replaceTail(FrNode* node, FrNode*& tail, FrNode*& root) {
  FrNode* old = tail;
  node->prev = old->prev;
  node->next = nullptr;
  if (old->prev) {
    old->prev->next = node;
  } else {
    root = node;
  }
  old->prev = nullptr;
  tail = node;
}

ViStatus FrNode::checkCurlyBrace(const char* cursor, FrBuildContext& ctx) {
  // The count runs once per expression, at its first "{"; later braces rely on the result.
  if (ctx.bracesChecked) return VI_SUCCESS;
  long balance = 0;
  // Only the totals from here to the end are compared: "{A}}" gives -1 and fails, but the order of
  // the braces is not checked.
  for (const char* c = cursor; *c; ++c) {
    if (*c == '{') ++balance;
    if (*c == '}') --balance;
  }
  if (balance != 0) return errLog(VI_ERROR_INV_EXPR, "FrNode::checkCurlyBrace");
  ctx.bracesChecked = true;
  return VI_SUCCESS;
}

ViStatus FrNode::createTree(const char*& cursor, FrNode*& root) {
  root = nullptr;
  if (!cursor) return errLog(VI_ERROR_INV_EXPR, "FrNode::createTree: no expression");
  // strnlen stops at kMaxExpressionLength + 1, so an overlong text is caught without reading all
  // of it.
  if (strnlen(cursor, kMaxExpressionLength + 1) > kMaxExpressionLength) {
    return errLog(VI_ERROR_INV_EXPR, "FrNode::createTree: expression longer than %d characters",
                  kMaxExpressionLength);
  }
  FrBuildContext ctx;
  return createTree(cursor, root, ctx);
}

ViStatus FrNode::createTree(const char*& cursor, FrNode*& root, FrBuildContext& ctx) {
  root = nullptr;
  FrNode* tail = nullptr;
  // A ")" is left unread for the ParenNode that built this group; at top level it ends the
  // expression there.
  while (*cursor && *cursor != ')') {
    ViStatus status = VI_SUCCESS;
    switch (*cursor) {
      case ' ':
        ++cursor;
        break;
      case '?':
        status = AnyCharNode::makeNode(cursor, tail, root);
        break;
      case '[':
        status = BracketNode::makeNode(cursor, tail, root);
        break;
      case '*':
      case '+':
        status = RepeatNode::makeNode(cursor, tail, root);
        break;
      case '(':
        status = ParenNode::makeNode(cursor, tail, root, ctx);
        break;
      case '|':
        // "||" is the attribute disjunction, and a single "|" separates name alternatives.
        status = cursor[1] == '|' ? AttrAndOrNode::makeNode(cursor, tail, root)
                                  : OrNode::makeNode(cursor, tail, root);
        break;
      case '&':
        status = AttrAndOrNode::makeNode(cursor, tail, root);
        break;
      case '!':
      case '<':
      case '=':
      case '>':
        status = AttrCompareNode::makeNode(cursor, tail, root, ctx);
        break;
      case '{':
        status = checkCurlyBrace(cursor, ctx);
        // The brace makes no node; the conditions inside it are built by the cases above.
        if (status == VI_SUCCESS) ++cursor;
        break;
      case '}':
        // A "}" is accepted only after the first "{" has checked the balance; a "}" before any "{"
        // is an error.
        if (ctx.bracesChecked) {
          ++cursor;
        } else {
          status = errLog(VI_ERROR_INV_EXPR, "FrNode::checkCurlyBrace");
        }
        break;
      default:
        // Of the special characters only "]" reaches here, because the others have cases above or
        // end the loop.
        if (isSpecial(*cursor)) {
          status = errLog(VI_ERROR_INV_EXPR, "FrNode::createTree");
        } else {
          status = StrNode::makeNode(cursor, tail, root);
        }
        break;
    }
    if (status != VI_SUCCESS) {
      // The partial chain is deleted, so the caller never receives a half-built tree.
      destroyChain(root);
      root = nullptr;
      return status;
    }
  }
  return VI_SUCCESS;
}

ViStatus FrNode::verify() {
  struct Step {
    FrNode* node;
    bool afterChild;
  };
  try {
    // The steps live on the heap, and the first failure returns at once, leaving the remaining
    // nodes unchecked.
    std::vector<Step> todo{{this, false}};
    while (!todo.empty()) {
      Step step = todo.back();
      todo.pop_back();
      ViStatus status;
      if (step.afterChild) {
        status = step.node->verifyAfterChild();
        if (status != VI_SUCCESS) return status;
        continue;
      }
      status = step.node->verifyOwn();
      if (status != VI_SUCCESS) return status;
      // Own chain first, then the checks after it, then the rest.
      if (step.node->next) todo.push_back({step.node->next, false});
      todo.push_back({step.node, true});
      FrNode** slot = step.node->childSlot();
      if (slot && *slot) todo.push_back({*slot, false});
    }
  } catch (const std::bad_alloc&) {
    return errLog(VI_ERROR_ALLOC, "FrNode::verify: out of memory");
  }
  return VI_SUCCESS;
}

ViStatus FrNode::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  struct Step {
    FrNode* node;
    ViInt32 indent;
    bool between;
  };
  const ViInt32 start = dev->indent;
  try {
    // As in verify, steps are pushed in reverse: a node's own chain prints before its between
    // line, and both before the rest of its chain. Each step carries its own indentation.
    std::vector<Step> todo{{this, start, false}};
    while (!todo.empty()) {
      Step step = todo.back();
      todo.pop_back();
      dev->indent = step.indent;
      if (step.between) {
        dev->indent = step.indent + 3;
        dev->printf("%s", step.node->betweenLine());
        continue;
      }
      FrNode* node = step.node;
      node->dumpOwn(dev);
      dev->indent = step.indent;
      if (node->next) todo.push_back({node->next, step.indent + node->restIndent(), false});
      if (node->betweenLine()) todo.push_back({node, step.indent, true});
      FrNode** slot = node->childSlot();
      if (slot && *slot) todo.push_back({*slot, step.indent + node->childIndent(), false});
    }
  } catch (const std::bad_alloc&) {
    dev->indent = start;
    return errLog(VI_ERROR_ALLOC, "FrNode::dump: out of memory");
  }
  dev->indent = start;
  return VI_SUCCESS;
}

bool FrNode::match(const char*& cursor, Resource* rsrc) {
  if (!cursor) return false;
  try {
    // The scratch is made on the first match and kept in this node, so later names reuse its
    // vectors.
    if (!scratch_) scratch_ = std::make_unique<FrMatchScratch>();
    int32_t end;
    {
      // The run borrows the scratch, so it ends inside the try block, before the handler can reset
      // scratch_.
      FrMatchRun run(cursor, rsrc, *scratch_);
      end = run.run(this);
    }
    if (end < 0) return false;
    cursor += end;
    return true;
  } catch (const std::bad_alloc&) {
    // Matching reports nothing; a name that cannot be checked is not selected.
    scratch_.reset();
    return false;
  }
}

// A node that consumes nothing hands its frame to the rest of the chain at the same position.
void FrNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) { run.tail(frame, next, frame.pos); }

// The length is capped at INT32_MAX - 2 so that an outcome + 2 still fits in an int32_t cell.
FrMatchRun::FrMatchRun(const char* matched, Resource* resource, FrMatchScratch& scratch)
    : walked(scratch.walked),
      text(matched),
      length(static_cast<int32_t>(strnlen(matched, INT32_MAX - 2))),
      rsrc(resource),
      s_(scratch) {}

FrMatchRun::~FrMatchRun() {
  // What a long text or a large tree needed is not kept for every name after.
  constexpr size_t kKeptCells = 1 << 16;
  // Only the cell vector is shrunk; frames and walked are emptied but keep their capacity.
  if (s_.cells.capacity() > kKeptCells) std::vector<int32_t>().swap(s_.cells);
  s_.frames.clear();
  s_.walked.clear();
}

void FrMatchRun::number(FrNode* head) {
  // A string comparison's value pattern is matched by a run of its own,
  // against the attribute's value, so it gets no numbers here.
  int32_t count = 0;
  // Nodes are numbered chain by chain, with a child chain after the chain it hangs from: A(child
  // C)→B gives A 0, B 1, C 2.
  s_.todo.assign(1, head);
  while (!s_.todo.empty()) {
    FrNode* node = s_.todo.back();
    s_.todo.pop_back();
    for (; node; node = node->next) {
      node->matchIndex = count++;
      FrNode** slot = node->childSlot();
      if (slot && *slot && node->nodeType() != FrNode::kAttrCompare) s_.todo.push_back(*slot);
    }
  }
  // Every row is marked absent and every cell dropped, because the cells describe the previous
  // text.
  s_.resultRows.assign(count, 0);
  s_.furthestRows.assign(count, 0);
  s_.cells.clear();
}

int64_t FrMatchRun::cell(std::vector<int32_t>& rows, FrNode* node, int32_t pos) {
  if (node->matchIndex < 0 || static_cast<size_t>(node->matchIndex) >= rows.size()) return -1;
  int32_t& row = rows[node->matchIndex];
  // Rows are made on first use with length + 1 cells, for positions 0 through length. With length
  // 10, the first row starts at 0 (stored 1) and the second at 11 (stored 12), so position 4 of
  // the second row is cell 15.
  if (row == 0) {
    const size_t start = s_.cells.size();
    // A size past INT32_MAX could not be stored as a row number, so it is raised as bad_alloc,
    // which match turns into no match.
    if (start + static_cast<size_t>(length) + 1 > INT32_MAX) throw std::bad_alloc();
    s_.cells.resize(start + static_cast<size_t>(length) + 1);
    row = static_cast<int32_t>(start) + 1;
  }
  return static_cast<int64_t>(row) - 1 + pos;
}

int32_t FrMatchRun::furthest(FrNode* repeat, int32_t pos) {
  const int64_t at = cell(s_.furthestRows, repeat, pos);
  // Cells hold value + 2, so an empty cell reads as -2 (kUnknown) and a stored kFail is 1.
  return at < 0 ? kUnknown : s_.cells[at] - 2;
}

void FrMatchRun::setFurthest(FrNode* repeat, int32_t pos, int32_t far) {
  const int64_t at = cell(s_.furthestRows, repeat, pos);
  if (at >= 0) s_.cells[at] = far + 2;
}

int32_t FrMatchRun::run(FrNode* head) {
  number(head);
  s_.frames.clear();
  // An empty tree consumes nothing and succeeds at 0.
  if (!head) return 0;
  s_.frames.push_back({head, 0, kStart, 0, 0});
  while (!s_.frames.empty()) {
    FrMatchFrame& frame = s_.frames.back();
    // kTail means the chain this frame handed off to has finished, and its outcome in result_
    // becomes this frame's.
    if (frame.stage == kTail) {
      finish(frame, result_);
      continue;
    }
    if (frame.stage == kStart) {
      const int64_t at = cell(s_.resultRows, frame.node, frame.pos);
      // An outcome already remembered for this node at this position is reused without stepping
      // the node again.
      if (at >= 0 && s_.cells[at] != 0) {
        result_ = s_.cells[at] - 2;
        s_.frames.pop_back();
        continue;
      }
    }
    frame.node->matchStep(*this, frame);
  }
  // The last frame to finish is the head's, so result_ is its end position or kFail.
  return result_;
}

void FrMatchRun::call(FrMatchFrame& frame, FrNode* node, int32_t pos, int32_t stage) {
  // The stage is written before push_back, which may reallocate and leave `frame` dangling.
  frame.stage = stage;
  // An empty chain resumes the frame at once.
  if (!node) {
    // Nothing is pushed: the frame stays on top and resumes at `stage` on the next pass, with
    // result_ equal to pos.
    result_ = pos;
    return;
  }
  s_.frames.push_back({node, pos, kStart, 0, 0});
}

void FrMatchRun::tail(FrMatchFrame& frame, FrNode* node, int32_t pos) {
  if (!node) return finish(frame, pos);
  // With kTail, run finishes this frame with the callee's outcome once the callee returns.
  call(frame, node, pos, kTail);
}

void FrMatchRun::finish(FrMatchFrame& frame, int32_t end) {
  const int64_t at = cell(s_.resultRows, frame.node, frame.pos);
  // The outcome is stored as end + 2, so kFail becomes 1 and a match ending at 0 becomes 2; both
  // differ from an empty cell's 0.
  if (at >= 0) s_.cells[at] = end + 2;
  result_ = end;
  s_.frames.pop_back();
}
