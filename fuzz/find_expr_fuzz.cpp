// Find expressions as viFindRsrc gets them. The input is an expression, then
// optionally names to match, each after a newline. The expression is
// upper-cased as the find list does, built, checked, dumped and matched
// against those names and a few fixed ones with a resource that answers some
// attributes. Beyond not crashing:
// - a build stops at the end or a ")", and a failed one leaves no tree;
// - a checked tree matches every name exactly as a plain recursive matcher
//   written from the described rules does (where that one finishes within a
//   budget), so remembering results changes no outcome;
// - an attribute is read at most once per condition of the tree per name.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/DumpDev.h"
#include "rsrc/AnyCharNode.h"
#include "rsrc/AttrAndOrNode.h"
#include "rsrc/AttrCompareNode.h"
#include "rsrc/BracketNode.h"
#include "rsrc/FrNode.h"
#include "rsrc/OrNode.h"
#include "rsrc/ParenNode.h"
#include "rsrc/RepeatNode.h"
#include "rsrc/Resource.h"
#include "rsrc/StrNode.h"
#include "visa.h"

namespace {

// A fixed resource for conditions to read: reads counts every getAttribute call, and name sets
// what the resource-name attribute returns for the name under test.
class FuzzResource : public Resource {
 public:
  FuzzResource() : Resource(nullptr, "GPIB0::7::INSTR") {}
  ViStatus newSession(Session**) override { return VI_ERROR_NSUP_OPER; }
  ViStatus getAttribute(ViAttr id, void* value) override {
    ++reads;
    switch (id) {
      case VI_ATTR_INTF_TYPE:
      case VI_ATTR_INTF_NUM:
      case VI_ATTR_GPIB_PRIMARY_ADDR:
        *static_cast<ViUInt16*>(value) = id == VI_ATTR_INTF_TYPE  ? 1
                                         : id == VI_ATTR_INTF_NUM ? 0
                                                                  : 7;
        return VI_SUCCESS;
      case VI_ATTR_TMO_VALUE:
        *static_cast<ViUInt32*>(value) = 0xFFFFFFFF;
        return VI_SUCCESS;
      case VI_ATTR_TERMCHAR:
        *static_cast<ViUInt8*>(value) = 10;
        return VI_SUCCESS;
      case VI_ATTR_RSRC_CLASS:
        std::strcpy(static_cast<char*>(value), "INSTR");
        return VI_SUCCESS;
      case VI_ATTR_TCPIP_HOSTNAME:
        std::strcpy(static_cast<char*>(value), "scope-1.lab");
        return VI_SUCCESS;
      case VI_ATTR_RSRC_NAME:
        std::strcpy(static_cast<char*>(value), name.c_str());
        return VI_SUCCESS;
      default:
        // Any other attribute fails, so a condition on it never holds.
        return VI_ERROR_NSUP_ATTR;
    }
  }
  std::string name;
  int reads = 0;
};

[[noreturn]] void fail(const char* what, const std::string& expression, const std::string& name) {
  fprintf(stderr, "%s\n  expression: '%s'\n  name: '%s'\n", what, expression.c_str(), name.c_str());
  // abort makes the fuzzer record the input as a crash.
  abort();
}

// The matcher as the rules describe it, recursing along every chain; gives
// up (Budget::out) after too many steps or too deep a recursion.
struct Budget {
  // Lets the reference matcher give up on expressions whose recursion would blow up.
  long steps = 20000;
  int depth = 0;
  bool out = false;
};

// ASCII only, so the reference comparison does not depend on the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool ref(FrNode* node, const std::string& s, int pos, Resource* rsrc, int& end, Budget& b);

// Size 0 marks a string attribute: its text, forced to end in a NUL, must match valueExpr in full,
// with no resource passed, so conditions nested in valueExpr fail. Other sizes are assembled
// little-endian from the raw bytes, so a 16-bit 7 stored as 07 00 gives 7, and any unlisted size
// compares as 0.
bool refHolds(AttrCompareNode* node, Resource* rsrc, Budget& b) {
  if (node->size == 0) {
    std::vector<char> text(AttrCompareNode::kStringValueSize, '\0');
    if (rsrc->getAttribute(node->attrId, text.data()) < VI_SUCCESS) return false;
    text.back() = '\0';
    int end = 0;
    const std::string value = text.data();
    const bool whole =
        ref(node->valueExpr, value, 0, nullptr, end, b) && end == static_cast<int>(value.size());
    return node->op == AttrCompareNode::kEq ? whole : node->op == AttrCompareNode::kNe && !whole;
  }
  unsigned char raw[16] = {};
  if (rsrc->getAttribute(node->attrId, raw) < VI_SUCCESS) return false;
  ViUInt64 v = node->size == 8 ? raw[0] : node->size == 16 ? raw[0] | raw[1] << 8 : 0;
  if (node->size == 32)
    v = raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<ViUInt64>(raw[3]) << 24;
  switch (node->op) {
    case AttrCompareNode::kEq:
      return v == node->value;
    case AttrCompareNode::kNe:
      return v != node->value;
    case AttrCompareNode::kLe:
      return v <= node->value;
    case AttrCompareNode::kGe:
      return v >= node->value;
    case AttrCompareNode::kLt:
      return v < node->value;
    case AttrCompareNode::kGt:
      return v > node->value;
    default:
      return false;
  }
}

// Matches one node at pos and hands the rest of the chain to ref, which stores the final position
// in end.
bool refStep(FrNode* node, const std::string& s, int pos, Resource* rsrc, int& end, Budget& b) {
  const int len = static_cast<int>(s.size());
  int e = 0;
  switch (node->nodeType()) {
    case FrNode::kStr: {
      auto* str = static_cast<StrNode*>(node);
      for (int i = 0; i < str->len; ++i) {
        if (pos + i >= len || upper(s[pos + i]) != upper(str->text[i])) return false;
      }
      return ref(node->next, s, pos + str->len, rsrc, end, b);
    }
    case FrNode::kAnyChar:
      return pos < len && ref(node->next, s, pos + 1, rsrc, end, b);
    case FrNode::kBracket: {
      auto* br = static_cast<BracketNode*>(node);
      return pos < len && br->inSet(s[pos]) != (br->negated != 0) &&
             ref(node->next, s, pos + 1, rsrc, end, b);
    }
    // Greedy: at each position p it notes p as good when the rest matches from there, then stops
    // once the child fails or consumes nothing, so an empty repetition cannot loop. With child "A"
    // and nothing after it, "AAB" gives good 2 and end 2.
    case FrNode::kRepeat: {
      auto* rep = static_cast<RepeatNode*>(node);
      int p = pos, good = -1;
      for (;;) {
        if (ref(node->next, s, p, rsrc, e, b)) good = p;
        if (b.out || p >= len) break;
        if (!ref(rep->child, s, p, rsrc, e, b) || e <= p) break;
        p = e;
      }
      // A match at pos itself means zero repetitions, which counts only when zeroAllowed is set.
      if (good >= 0 && good != pos) return ref(node->next, s, good, rsrc, end, b);
      return rep->zeroAllowed && ref(node->next, s, pos, rsrc, end, b);
    }
    case FrNode::kOr:
      // The lhs chain is tried first and sets end itself; otherwise the chain after the node is
      // the other alternative.
      if (ref(static_cast<OrNode*>(node)->lhs, s, pos, rsrc, end, b)) return true;
      return ref(node->next, s, pos, rsrc, end, b);
    case FrNode::kParen:
      // Only the child's first way of matching is tried before continuing from its end.
      return ref(static_cast<ParenNode*>(node)->child, s, pos, rsrc, e, b) &&
             ref(node->next, s, e, rsrc, end, b);
    case FrNode::kAttrCompare:
      // A condition consumes nothing and is checked only at the end of the string when a resource
      // is given.
      return pos == len && rsrc && refHolds(static_cast<AttrCompareNode*>(node), rsrc, b) &&
             ref(node->next, s, pos, rsrc, end, b);
    // An And continues from the lhs end; an Or that holds ends where lhs ended, otherwise it
    // retries the rest from pos.
    case FrNode::kAttrAndOr: {
      auto* ao = static_cast<AttrAndOrNode*>(node);
      const bool left = ref(ao->lhs, s, pos, rsrc, e, b);
      if (ao->isAnd) return left && ref(node->next, s, e, rsrc, end, b);
      if (left) {
        end = e;
        return true;
      }
      return ref(node->next, s, pos, rsrc, end, b);
    }
  }
  // Node types not handled above never match.
  return false;
}

bool ref(FrNode* node, const std::string& s, int pos, Resource* rsrc, int& end, Budget& b) {
  if (b.out) return false;
  // out stays set, so every caller unwinds with false and the result is then ignored.
  if (--b.steps < 0 || b.depth > 3000) {
    b.out = true;
    return false;
  }
  // A null node means the chain is done, so end is set to the current position.
  if (!node) {
    end = pos;
    return true;
  }
  ++b.depth;
  const bool matched = refStep(node, s, pos, rsrc, end, b);
  --b.depth;
  return matched;
}

// Counts condition nodes over every chain and child with an explicit stack; each may read one
// attribute per name, which bounds reads.
int conditions(FrNode* head) {
  int count = 0;
  std::vector<FrNode*> todo{head};
  while (!todo.empty()) {
    FrNode* node = todo.back();
    todo.pop_back();
    for (; node; node = node->next) {
      switch (node->nodeType()) {
        case FrNode::kAttrCompare:
          ++count;
          break;
        case FrNode::kRepeat:
          todo.push_back(static_cast<RepeatNode*>(node)->child);
          break;
        case FrNode::kParen:
          todo.push_back(static_cast<ParenNode*>(node)->child);
          break;
        case FrNode::kOr:
          todo.push_back(static_cast<OrNode*>(node)->lhs);
          break;
        case FrNode::kAttrAndOr:
          todo.push_back(static_cast<AttrAndOrNode*>(node)->lhs);
          break;
      }
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  static FuzzResource* resource = new FuzzResource;

  std::string input(reinterpret_cast<const char*>(data), size);
  // Cut at the first NUL, as a C string would be.
  input.resize(std::strlen(input.c_str()));
  std::vector<std::string> names = {"GPIB0::7::INSTR", "gpib0::7::instr",
                                    "TCPIP0::scope-1.lab::inst0::INSTR", "ASRL10::INSTR", ""};
  size_t newline = input.find('\n');
  std::string expression = input.substr(0, newline);
  // Each newline starts another name; a trailing newline adds an empty one.
  while (newline != std::string::npos) {
    size_t after = input.find('\n', newline + 1);
    names.push_back(input.substr(newline + 1, after - newline - 1));
    newline = after;
  }
  for (char& c : expression) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const char* cursor = expression.c_str();
  FrNode* root = nullptr;
  ViStatus status = FrNode::createTree(cursor, root);
  // A successful build may stop only at the end or at a ")".
  if (status == VI_SUCCESS && *cursor && *cursor != ')') fail("build cut short", expression, "");
  if (status != VI_SUCCESS && root) fail("failed build left a tree", expression, "");
  // With no tree there is nothing left to check.
  if (!root) return 0;
  // A tree that fails verification is still dumped but never matched.
  status = root->verify();
  DumpDev dev(sink);
  // Every indent the dump opens must be closed again.
  if (root->dump(&dev) != VI_SUCCESS || dev.indent != 0) fail("dump", expression, "");
  if (status == VI_SUCCESS) {
    const int limit = conditions(root);
    for (const std::string& name : names) {
      resource->name = name;
      resource->reads = 0;
      const char* at = name.c_str();
      // match moves at past the matched text on success, which is checked against end below.
      const bool matched = root->match(at, resource);
      if (resource->reads > limit) fail("attribute read more than once", expression, name);
      if (!matched && at != name.c_str()) fail("failed match moved the cursor", expression, name);
      Budget budget;
      int end = 0;
      const bool expected = ref(root, name, 0, resource, end, budget);
      // The reference gave up, so there is nothing to compare with.
      if (budget.out) continue;
      if (matched != expected) fail("result differs from the plain matcher", expression, name);
      if (matched && at != name.c_str() + end)
        fail("end differs from the plain matcher", expression, name);
    }
  }
  delete root;
  return 0;
}
