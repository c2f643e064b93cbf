/*
 * Parses and evaluates attribute conditions such as VI_ATTR_x >= 5. makeNode reads the operator
 * and takes the attribute name from the string node at the tail of the chain. It looks up the
 * attribute's id and width, then reads a number or symbolic value for a numeric attribute, or a
 * nested pattern for a string attribute, before swapping the name node for the condition node.
 * verifyOwn checks that value kind and operator suit the width. matchStep asks the resource
 * through holds once the whole name has been consumed.
 */
#include "rsrc/AttrCompareNode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/DumpDev.h"
#include "os/Log.h"
#include "rsrc/NameTables.h"
#include "rsrc/Resource.h"
#include "rsrc/StrNode.h"

namespace {

constexpr char kAttrPrefix[] = "VI_ATTR_";

// strtol's rules with the base chosen by the prefix, kept as a signed 32-bit
// number (saturated) and widened with its sign. Returns false when no digits
// are there.
bool readNumber(const char*& cursor, ViUInt64* value) {
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hex and leading-0 octal: "0x10" reads 16, and "4294967295"
  // saturates to 2147483647 before widening; "-1" becomes all ones in 64 bits.
  long long number = std::strtoll(cursor, &end, 0);
  if (end == cursor) return false;
  if (number > INT32_MAX) number = INT32_MAX;
  if (number < INT32_MIN) number = INT32_MIN;
  *value = static_cast<ViUInt64>(static_cast<int64_t>(static_cast<int32_t>(number)));
  cursor = end;
  return true;
}

}  // namespace

AttrCompareNode::~AttrCompareNode() {
  std::free(attrName);
  destroyChain(valueExpr);
}

const char* AttrCompareNode::opText(ViUInt32 op) {
  static const char* const kTexts[] = {"==", "!=", "<=", ">=", "<", ">"};
  return op < 6 ? kTexts[op] : "??";
}

ViStatus AttrCompareNode::makeNode(const char*& cursor, FrNode*& tail, FrNode*& root,
                                   FrBuildContext& ctx) {
  ViUInt32 op;
  const bool equalsFollows = cursor[1] == '=';
  // Only the first one or two characters decide the operator; any first character other than "!",
  // "<" or "=" is taken as ">", so ">=" gives kGe and ">" gives kGt.
  switch (cursor[0]) {
    case '!':
      if (!equalsFollows) {
        return errLog(VI_ERROR_INV_EXPR,
                      "AttrCompareNode::makeNode: ! is not valid here, must specify !=");
      }
      op = kNe;
      break;
    case '<':
      op = equalsFollows ? kLe : kLt;
      break;
    case '=':
      if (!equalsFollows) {
        return errLog(VI_ERROR_INV_EXPR,
                      "AttrCompareNode::makeNode: = is not valid here, must specify ==");
      }
      op = kEq;
      break;
    default:
      op = equalsFollows ? kGe : kGt;
      break;
  }
  // The attribute name was parsed as an ordinary string node just before the operator, so it is
  // found at the tail.
  if (!tail || tail->nodeType() != kStr) {
    return errLog(VI_ERROR_INV_EXPR,
                  "AttrCompareNode::makeNode: lhs of comparision must be a string");
  }
  auto* name = static_cast<StrNode*>(tail);
  if (!name->text || std::strncmp(name->text, kAttrPrefix, sizeof kAttrPrefix - 1) != 0) {
    return errLog(VI_ERROR_INV_EXPR,
                  "AttrCompareNode::makeNode: lhs of comparision must be a valid attribute name");
  }
  ViAttr id = 0;
  ViUInt32 width = 0;
  // A zero width from the lookup marks a string attribute; a failed lookup is returned as is, with
  // the chain untouched.
  ViStatus status = lookupAttribute(name->text, &id, &width);
  if (status != VI_SUCCESS) return status;

  // Held in a unique_ptr so every early return below frees the partly built node; the chain
  // changes only after all parsing has succeeded.
  std::unique_ptr<AttrCompareNode> node(new (std::nothrow) AttrCompareNode);
  if (!node) return errLog(VI_ERROR_ALLOC, "AttrCompareNode::makeNode: out of memory");
  node->attrName = strdup(name->text);
  node->op = op;
  node->attrId = id;
  node->size = width;
  cursor += op == kLt || op == kGt ? 1 : 2;

  if (width != 0) {
    while (*cursor == ' ') ++cursor;
    // A number is tried first; otherwise the text up to the next special character or the end is
    // looked up as a symbolic value name.
    if (!readNumber(cursor, &node->value)) {
      const char* end = cursor;
      while (*end && !isSpecial(*end)) ++end;
      char* symbol = strndup(cursor, end - cursor);
      if (!symbol) return errLog(VI_ERROR_ALLOC, "AttrCompareNode::makeNode: out of memory");
      status = lookupAttributeValue(symbol, &node->value);
      std::free(symbol);
      if (status != VI_SUCCESS) return status;
      cursor = end;
    }
  } else {
    // The value pattern is a group of its own, to the end of this one.
    if (ctx.nesting >= kMaxNesting) {
      return errLog(VI_ERROR_INV_EXPR, "AttrCompareNode::makeNode: groups nested more than %d deep",
                    kMaxNesting);
    }
    ++ctx.nesting;
    status = createTree(cursor, node->valueExpr, ctx);
    --ctx.nesting;
    if (status != VI_SUCCESS) return status;
  }
  FrNode* replaced = tail;
  replaceTail(node.release(), tail, root);
  // The name's text was copied into attrName above, so the string node it replaced can be freed.
  delete replaced;
  return VI_SUCCESS;
}

ViStatus AttrCompareNode::verifyOwn() {
  // String values allow only == and !=, numeric values must not carry a pattern, and no node may
  // follow the condition in its chain.
  if (next) {
    return errLog(VI_ERROR_INV_EXPR,
                  "AttrCompareNode::verify: non-attribute expression following attribute "
                  "expression");
  }
  if (size == 0) {
    if (!valueExpr) return errLog(VI_ERROR_INV_EXPR, "AttrCompareNode::verify: Expected a string");
    if (op != kEq && op != kNe) {
      return errLog(VI_ERROR_INV_EXPR,
                    "AttrCompareNode::verify: Specified invalid comparison for string");
    }
  } else if (valueExpr) {
    return errLog(VI_ERROR_INV_EXPR, "AttrCompareNode::verify: Didn't expect a string");
  }
  return VI_SUCCESS;
}

void AttrCompareNode::dumpOwn(DumpDev* dev) {
  const char* name = attrName ? attrName : "";
  if (size != 0) {
    dev->printf("Attribute Compare: %s %s 0x%lx (size=%d)", name, opText(op),
                static_cast<unsigned long>(value), static_cast<int>(size));
    return;
  }
  dev->printf("Attribute Compare: %s %s <regular expression>", name, opText(op));
  dev->indent += 3;
  dev->printf("Regular Expression:");
  dev->indent -= 3;
}

bool AttrCompareNode::holds(Resource* rsrc) {
  if (size == 0) {
    // Resource names reach 1023 characters; whatever the resource writes,
    // the value ends within the buffer.
    std::unique_ptr<char[]> text(new (std::nothrow) char[kStringValueSize]());
    if (!text || !valueExpr) return false;
    if (rsrc->getAttribute(attrId, text.get()) < VI_SUCCESS) return false;
    text[kStringValueSize - 1] = '\0';
    const char* cursor = text.get();
    // Only a match that consumes the whole value counts: the cursor advanced by match must stop on
    // the terminating NUL, so a pattern matching just a prefix of the value does not count.
    const bool whole = valueExpr->match(cursor, nullptr) && *cursor == '\0';
    if (op == kEq) return whole;
    if (op == kNe) return !whole;
    return false;
  }
  // Wide enough for whatever width a resource writes for a numeric attribute.
  alignas(8) unsigned char raw[16] = {};
  if (rsrc->getAttribute(attrId, raw) < VI_SUCCESS) return false;
  ViUInt64 actual;
  // The width picks how many bytes of raw are read and zero-extended: 8 bits reads one byte, 16
  // bits two, and any other width four. For example, a 16-bit 0x1234 is compared as 0x1234.
  if (size == 8) {
    actual = raw[0];
  } else if (size == 16) {
    ViUInt16 v;
    std::memcpy(&v, raw, sizeof v);
    actual = v;
  } else {
    ViUInt32 v;
    std::memcpy(&v, raw, sizeof v);
    actual = v;
  }
  switch (op) {
    case kEq:
      return actual == value;
    case kNe:
      return actual != value;
    case kLe:
      return actual <= value;
    case kGe:
      return actual >= value;
    case kLt:
      return actual < value;
    case kGt:
      return actual > value;
    default:
      return false;
  }
}

void AttrCompareNode::matchStep(FrMatchRun& run, FrMatchFrame& frame) {
  // Conditions are tested only when the whole name has been consumed and a resource is attached to
  // the run; otherwise this path fails.
  if (frame.pos != run.length || !run.rsrc || !holds(run.rsrc)) {
    return run.finish(frame, FrMatchRun::kFail);
  }
  run.tail(frame, next, frame.pos);
}
