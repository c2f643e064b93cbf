// Find expressions as the find list uses them: what each expression selects
// from a set of resources, the status and logged text of every invalid one,
// the dump format, and that long, deeply wrapped and pathological expressions
// fit a small stack and finish.
#include "rsrc/FrNode.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/DumpDev.h"
#include "core/core_test_util.h"
#include "rsrc/Resource.h"

namespace {

// Each row of kCases is upper-cased, built into a node tree with FrNode::createTree, checked with
// verify, dumped, and then matched against a set of resources. The row's status, the event-log
// text written while it ran, and the names it selected are then compared with what the row
// expects. MapResource answers attributes from a fixed list, and makePool builds the eleven
// resources offered by default. The whole table runs on one thread with a small stack. A second
// test writes dumps into memory and compares the text. The logging environment is registered for
// the whole test program, and runCase measures the event-log file named by CVVISA_EVENTLOG before
// and after each row.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// One attribute a test resource answers: numbers in their width (8, 16 or
// 32 bits), strings (width 0) with their NUL.
struct Attr {
  ViAttr id;
  // getAttribute treats any width other than 8, 16 or 32 as a string, not only 0.
  int width;
  // This is kept in 64 bits and cut to the width only when answered, so u8 with 0x1FF would answer
  // 0xFF.
  ViUInt64 number;
  std::string text;
};

// A resource whose attributes come from a fixed list and which opens no session. The base Resource
// gets a null first argument and the name, and it answers VI_ATTR_RSRC_NAME when the list has no
// entry for that id.
class MapResource : public Resource {
 public:
  MapResource(const std::string& name, std::vector<Attr> attrs)
      : Resource(nullptr, name.c_str()), attrs_(std::move(attrs)) {}
  ViStatus newSession(Session**) override { return VI_ERROR_NSUP_OPER; }
  // Answers from the first entry with the id, so an entry placed earlier hides a later one with
  // the same id. The caller's buffer must hold the width, or the text plus its NUL (6 bytes for
  // "SCOPE").
  ViStatus getAttribute(ViAttr id, void* value) override {
    for (const Attr& a : attrs_) {
      if (a.id != id) continue;
      switch (a.width) {
        case 8:
          *static_cast<ViUInt8*>(value) = static_cast<ViUInt8>(a.number);
          break;
        case 16:
          *static_cast<ViUInt16*>(value) = static_cast<ViUInt16>(a.number);
          break;
        case 32:
          *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(a.number);
          break;
        default:
          std::memcpy(value, a.text.c_str(), a.text.size() + 1);
          break;
      }
      return VI_SUCCESS;
    }
    // The resource's own name, as every resource answers it.
    if (id == VI_ATTR_RSRC_NAME) return Resource::getAttribute(id, value);
    // A condition on an attribute the resource lacks therefore fails. GPIB0::INTFC has no primary
    // address, so "!= 7" does not select it.
    return VI_ERROR_NSUP_ATTR;
  }

 private:
  std::vector<Attr> attrs_;
};

Attr u8(ViAttr id, ViUInt64 v) { return {id, 8, v, ""}; }
Attr u16(ViAttr id, ViUInt64 v) { return {id, 16, v, ""}; }
Attr u32(ViAttr id, ViUInt64 v) { return {id, 32, v, ""}; }
// The number field is unused for strings, and u8, u16 and u32 leave the text empty.
Attr str(ViAttr id, const char* v) { return {id, 0, 0, v}; }

// The resources most cases choose from, in the order they are offered.
std::vector<std::unique_ptr<MapResource>> makePool() {
  std::vector<std::unique_ptr<MapResource>> pool;
  // add appends interface type, interface number and class after the entries given. getAttribute
  // answers the first match, so a given entry with one of those ids would be answered instead.
  auto add = [&](const char* name, ViUInt16 type, ViUInt16 num, const char* cls,
                 std::vector<Attr> more = {}) {
    more.push_back(u16(VI_ATTR_INTF_TYPE, type));
    more.push_back(u16(VI_ATTR_INTF_NUM, num));
    more.push_back(str(VI_ATTR_RSRC_CLASS, cls));
    pool.push_back(std::make_unique<MapResource>(name, std::move(more)));
  };
  // The two timeouts differ so that a literal saturated to 0x7FFFFFFF selects GPIB0::9::INSTR and
  // not this one, which answers 0xFFFFFFFF. Only this resource has VI_NO_SEC_ADDR, while
  // GPIB1::7::0::INSTR answers 0, so "== VI_NO_SEC_ADDR" separates them.
  add("GPIB0::7::INSTR", 1, 0, "INSTR",
      {u16(VI_ATTR_GPIB_PRIMARY_ADDR, 7), u16(VI_ATTR_GPIB_SECONDARY_ADDR, VI_NO_SEC_ADDR),
       u32(VI_ATTR_TMO_VALUE, 0xFFFFFFFF), u8(VI_ATTR_TERMCHAR, 10)});
  add("GPIB0::9::INSTR", 1, 0, "INSTR",
      {u16(VI_ATTR_GPIB_PRIMARY_ADDR, 9), u32(VI_ATTR_TMO_VALUE, 0x7FFFFFFF)});
  add("GPIB1::7::0::INSTR", 1, 1, "INSTR",
      {u16(VI_ATTR_GPIB_PRIMARY_ADDR, 7), u16(VI_ATTR_GPIB_SECONDARY_ADDR, 0)});
  // It has no primary address, so every GPIB address condition leaves it out.
  add("GPIB0::INTFC", 1, 0, "INTFC");
  add("GPIB-VXI0::1::INSTR", 3, 0, "INSTR");
  add("VXI0::1::INSTR", 2, 0, "INSTR");
  add("ASRL1::INSTR", 4, 1, "INSTR");
  add("ASRL10::INSTR", 4, 10, "INSTR");
  // These two hosts differ only in case: a literal string condition selects both, and a bracket
  // range selects only the upper-case one.
  add("TCPIP0::SCOPE::inst0::INSTR", 6, 0, "INSTR", {str(VI_ATTR_TCPIP_HOSTNAME, "SCOPE")});
  add("TCPIP0::scope::inst0::INSTR", 6, 0, "INSTR", {str(VI_ATTR_TCPIP_HOSTNAME, "scope")});
  add("USB0::0x1234::0x5678::SN1::INSTR", 7, 0, "INSTR");
  return pool;
}

// Every name makePool offers, in the same order, because runCase lists the selected names in the
// order they were offered.
const std::vector<std::string> kAllPool = {"GPIB0::7::INSTR",
                                           "GPIB0::9::INSTR",
                                           "GPIB1::7::0::INSTR",
                                           "GPIB0::INTFC",
                                           "GPIB-VXI0::1::INSTR",
                                           "VXI0::1::INSTR",
                                           "ASRL1::INSTR",
                                           "ASRL10::INSTR",
                                           "TCPIP0::SCOPE::inst0::INSTR",
                                           "TCPIP0::scope::inst0::INSTR",
                                           "USB0::0x1234::0x5678::SN1::INSTR"};
// This is kAllPool without GPIB0::INTFC, the one resource whose class is INTFC.
const std::vector<std::string> kPoolInstruments = {"GPIB0::7::INSTR",
                                                   "GPIB0::9::INSTR",
                                                   "GPIB1::7::0::INSTR",
                                                   "GPIB-VXI0::1::INSTR",
                                                   "VXI0::1::INSTR",
                                                   "ASRL1::INSTR",
                                                   "ASRL10::INSTR",
                                                   "TCPIP0::SCOPE::inst0::INSTR",
                                                   "TCPIP0::scope::inst0::INSTR",
                                                   "USB0::0x1234::0x5678::SN1::INSTR"};

// Builds the long and deeply nested expressions; a count of 0 or less gives an empty string.
std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// The length is 8 + 1008 + 7 = 1023 characters. The row that offers it also offers
// "TCPIP0::H::INST", which the pattern rejects because it does not end in "H::INSTR".
const std::string kLongName = "TCPIP0::" + std::string(1023 - 15, 'H') + "::INSTR";

// One row of kCases. Designated initializers leave unset fields at their defaults, so a row with
// only an expression expects success with no name selected.
struct Case {
  std::string expression;  // as a user writes it; upper-cased as the find list does
  // The expected names in the order they were offered; these are compared only when the row
  // succeeds.
  std::vector<std::string> selected = {};
  // The expected result of createTree, or of verify when the build succeeds.
  ViStatus status = VI_SUCCESS;
  // This must be the tail of the single logged line, following a quote, a colon and a space.
  std::string message = "";  // the text logged for a failure
  // Names offered, without attributes; empty: the pool.
  std::vector<std::string> offered = {};
};

// Every failure row in the table expects this status.
constexpr ViStatus kInv = VI_ERROR_INV_EXPR;

const Case kCases[] = {
    // Literal text, "?", "*".
    {.expression = "?*", .selected = kAllPool},
    {.expression = "?*INSTR", .selected = kPoolInstruments},
    {.expression = "GPIB?*",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB1::7::0::INSTR", "GPIB0::INTFC",
                  "GPIB-VXI0::1::INSTR"}},
    {.expression = "gpib?*",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB1::7::0::INSTR", "GPIB0::INTFC",
                  "GPIB-VXI0::1::INSTR"}},
    {.expression = "GPIB0 :: 7 :: INSTR", .selected = {"GPIB0::7::INSTR"}},
    {.expression = "GPIB0::\\7::INST\\R", .selected = {"GPIB0::7::INSTR"}},
    {.expression = "GPIB?::?::INSTR", .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR"}},
    // No nodes at all: a chain that matches anywhere and consumes nothing.
    {.expression = " ", .selected = {""}, .offered = {"", "GPIB0::7::INSTR"}},
    {.expression = ")GPIB?*", .selected = {""}, .offered = {"", "GPIB0::7::INSTR"}},
    {.expression = "GPIB?*)XYZ",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB1::7::0::INSTR", "GPIB0::INTFC",
                  "GPIB-VXI0::1::INSTR"}},

    // Brackets: ranges, negation, exact comparison after upper-casing.
    {.expression = "ASRL[0-9]*::INSTR", .selected = {"ASRL1::INSTR", "ASRL10::INSTR"}},
    {.expression = "ASRL1[^:]?*", .selected = {"ASRL10::INSTR"}},
    {.expression = "TCPIP0::[a-z]*::inst0::INSTR", .selected = {"TCPIP0::SCOPE::inst0::INSTR"}},
    {.expression = "GPIB[0A-C]::?*",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB0::INTFC"}},
    // A "-" between two characters is a range, not a character of the set.
    {.expression = "GPIB[A-Z]VXI?*"},
    {.expression = "GPIB[!-0]VXI?*", .selected = {"GPIB-VXI0::1::INSTR"}},

    // Alternatives and groups: greedy, no second try inside a group.
    {.expression = "(GPIB|VXI)?*INSTR",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB1::7::0::INSTR", "GPIB-VXI0::1::INSTR",
                  "VXI0::1::INSTR"}},
    {.expression = "GPIB|VXI?*",
     .selected = {"GPIB", "VXI0"},
     .offered = {"GPIB", "GPIB0", "VXI0"}},
    // ASRL1 matches the start of ASRL10, and the alternative is settled.
    {.expression = "ASRL1|ASRL10|USB?*",
     .selected = {"ASRL1", "USB0"},
     .offered = {"ASRL1", "ASRL10", "ASRL2", "USB0"}},
    {.expression = "(A|AB)C", .selected = {"AC"}, .offered = {"ABC", "AC"}},
    {.expression = "(AB|A)C", .selected = {"ABC", "AC"}, .offered = {"ABC", "AC"}},
    {.expression = "(?*A)B?*", .selected = {"ABAB", "AB"}, .offered = {"ABAC", "ABAB", "AB"}},

    // Repeats: of the last character, of a group, at least once.
    {.expression = "AB*", .selected = {"A", "AB", "ABB"}, .offered = {"A", "AB", "ABB", "ABAB"}},
    {.expression = "(AB)*C",
     .selected = {"C", "ABC", "ABABC"},
     .offered = {"C", "ABC", "ABABC", "ABBC", "AC"}},
    {.expression = "A*AB",
     .selected = {"AB", "AAB", "AAAB"},
     .offered = {"AB", "AAB", "AAAB", "A"}},
    {.expression = "A+B", .selected = {"AB", "AAB"}, .offered = {"B", "AB", "AAB"}},
    {.expression = "?+", .selected = {"A", "AB"}, .offered = {"", "A", "AB"}},
    // Repeats whose group can match nothing stop instead of going round for ever.
    {.expression = "(A*)*B", .selected = {"B", "AB", "AAB"}, .offered = {"B", "AB", "AAB", "A"}},
    {.expression = "(?*)*X", .selected = {"X"}, .offered = {"X", "AAX"}},
    {.expression = "(\\)*GPIB0::7::INSTR", .selected = {"GPIB0::7::INSTR"}},

    // Attribute conditions, numeric.
    {.expression = "GPIB?*INSTR{VI_ATTR_GPIB_PRIMARY_ADDR == 7}",
     .selected = {"GPIB0::7::INSTR", "GPIB1::7::0::INSTR"}},
    {.expression = "GPIB?*INSTR{VI_ATTR_GPIB_PRIMARY_ADDR == 0x7}",
     .selected = {"GPIB0::7::INSTR", "GPIB1::7::0::INSTR"}},
    {.expression = "GPIB?*{VI_ATTR_GPIB_PRIMARY_ADDR == 011}", .selected = {"GPIB0::9::INSTR"}},
    {.expression = "?*{VI_ATTR_INTF_TYPE == VI_INTF_GPIB}",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB1::7::0::INSTR", "GPIB0::INTFC"}},
    // A resource that cannot answer meets no condition, not even "!=".
    {.expression = "GPIB?*{VI_ATTR_GPIB_PRIMARY_ADDR != 7}", .selected = {"GPIB0::9::INSTR"}},
    {.expression = "?*{VI_ATTR_GPIB_PRIMARY_ADDR < 9}",
     .selected = {"GPIB0::7::INSTR", "GPIB1::7::0::INSTR"}},
    {.expression = "?*{VI_ATTR_GPIB_PRIMARY_ADDR <= 9}",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB1::7::0::INSTR"}},
    {.expression = "?*{VI_ATTR_GPIB_PRIMARY_ADDR > 7}", .selected = {"GPIB0::9::INSTR"}},
    {.expression = "?*{VI_ATTR_GPIB_PRIMARY_ADDR >= 7}",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB1::7::0::INSTR"}},
    {.expression = "?*{VI_ATTR_TERMCHAR == 10}", .selected = {"GPIB0::7::INSTR"}},
    {.expression = "?*{VI_ATTR_GPIB_SECONDARY_ADDR == VI_NO_SEC_ADDR}",
     .selected = {"GPIB0::7::INSTR"}},
    // Compared as unsigned 64-bit numbers: -1 is above every value.
    {.expression = "?*{VI_ATTR_INTF_NUM > -1}"},
    {.expression = "?*{VI_ATTR_INTF_NUM < -1}", .selected = kAllPool},
    // Numbers are kept in 32 signed bits: larger ones saturate.
    {.expression = "?*{VI_ATTR_TMO_VALUE == 0xFFFFFFFF}", .selected = {"GPIB0::9::INSTR"}},
    {.expression = "?*{VI_ATTR_TMO_VALUE == 99999999999999999999999}",
     .selected = {"GPIB0::9::INSTR"}},

    // Attribute conditions, strings: the whole value must match.
    {.expression = "?*{VI_ATTR_RSRC_CLASS == INSTR}", .selected = kPoolInstruments},
    {.expression = "?*{VI_ATTR_RSRC_CLASS != INSTR}", .selected = {"GPIB0::INTFC"}},
    {.expression = "?*{VI_ATTR_RSRC_CLASS == INST}"},
    {.expression = "?*{VI_ATTR_RSRC_CLASS == I?*C}", .selected = {"GPIB0::INTFC"}},
    {.expression = "TCPIP?*{VI_ATTR_TCPIP_HOSTNAME == SCOPE}",
     .selected = {"TCPIP0::SCOPE::inst0::INSTR", "TCPIP0::scope::inst0::INSTR"}},
    {.expression = "TCPIP?*{VI_ATTR_TCPIP_HOSTNAME == [A-Z]*}",
     .selected = {"TCPIP0::SCOPE::inst0::INSTR"}},
    // A value as long as the longest resource name.
    {.expression = "?*{VI_ATTR_RSRC_NAME == TCPIP0::?*H::INSTR}",
     .selected = {kLongName},
     .offered = {"TCPIP0::H::INST", kLongName}},

    // "&&" and "||": right to left, equal precedence.
    {.expression = "GPIB?*{VI_ATTR_INTF_NUM == 0 && VI_ATTR_GPIB_PRIMARY_ADDR == 7}",
     .selected = {"GPIB0::7::INSTR"}},
    {.expression = "?*{VI_ATTR_INTF_NUM == 1 || VI_ATTR_INTF_TYPE == 4}",
     .selected = {"GPIB1::7::0::INSTR", "ASRL1::INSTR", "ASRL10::INSTR"}},
    {.expression = "?*{VI_ATTR_INTF_TYPE == 1 && VI_ATTR_INTF_NUM == 1 || VI_ATTR_INTF_NUM == 0}",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB1::7::0::INSTR", "GPIB0::INTFC"}},
    {.expression = "?*{VI_ATTR_INTF_TYPE == 7 || VI_ATTR_INTF_TYPE == 2 && VI_ATTR_INTF_NUM == 0 "
                   "&& VI_ATTR_RSRC_CLASS == INSTR}",
     .selected = {"VXI0::1::INSTR", "USB0::0x1234::0x5678::SN1::INSTR"}},

    // Failures while building.
    {.expression = "*GPIB", .status = kInv, .message = "RepeatNode::makeNode -- nothing to repeat"},
    {.expression = "[a", .status = kInv, .message = "BracketNode::makeNode -- no matching ]"},
    {.expression = "(GPIB?*", .status = kInv, .message = "ParenNode::createTree, no matching )"},
    {.expression = "|GPIB", .status = kInv, .message = "OrNode::makeNode: No character before |"},
    {.expression = "GPIB]", .status = kInv, .message = "FrNode::createTree"},
    {.expression = "?*{VI_ATTR_INTF_NUM ! 1}",
     .status = kInv,
     .message = "AttrCompareNode::makeNode: ! is not valid here, must specify !="},
    {.expression = "?*{VI_ATTR_INTF_NUM = 1}",
     .status = kInv,
     .message = "AttrCompareNode::makeNode: = is not valid here, must specify =="},
    {.expression = "?*{(VI_ATTR_INTF_NUM) == 1}",
     .status = kInv,
     .message = "AttrCompareNode::makeNode: lhs of comparision must be a string"},
    {.expression = "== 1",
     .status = kInv,
     .message = "AttrCompareNode::makeNode: lhs of comparision must be a string"},
    {.expression = "?*{INTF_NUM == 1}",
     .status = kInv,
     .message = "AttrCompareNode::makeNode: lhs of comparision must be a valid attribute name"},
    {.expression = "?*{VI_ATTR_FOO == 1}",
     .status = kInv,
     .message = "lookupAttribute: Invalid attribute name (VI_ATTR_FOO)"},
    {.expression = "?*{VI_ATTR_INTF_TYPE == VI_INTF_FOO}",
     .status = kInv,
     .message = "lookupAttributeValue: Invalid attribute value (VI_INTF_FOO)"},
    {.expression = "?*{VI_ATTR_INTF_NUM == 0 & VI_ATTR_INTF_TYPE == 1}",
     .status = kInv,
     .message = "AttrAndOrNode::makeNode: Got &, expected &&"},
    {.expression = "&&GPIB",
     .status = kInv,
     .message = "AttrAndOrNode::makeNode: No character before && or ||"},
    {.expression = "?*{VI_ATTR_INTF_NUM == 1",
     .status = kInv,
     .message = "FrNode::checkCurlyBrace"},
    {.expression = "?*{VI_ATTR_INTF_NUM == 1}}",
     .status = kInv,
     .message = "FrNode::checkCurlyBrace"},
    {.expression = "?*}", .status = kInv, .message = "FrNode::checkCurlyBrace"},

    // Failures of the check.
    {.expression = "GPIB|", .status = kInv, .message = "OrNode::verify, rhs"},
    {.expression = "A**", .status = kInv, .message = "RepeatNode::verify -- Nested * or +"},
    {.expression = "[]", .status = kInv, .message = "BracketNode::verify"},
    {.expression = "[^]", .status = kInv, .message = "BracketNode::verify"},
    {.expression = "GPIB[-9]", .status = kInv, .message = "BracketNode::verify: [-xxx]"},
    {.expression = "GPIB[0-]", .status = kInv, .message = "BracketNode::verify: [xxx-]"},
    // The child's own check comes before the nesting check.
    {.expression = "[]**", .status = kInv, .message = "BracketNode::verify"},
    {.expression = "\\*", .status = kInv, .message = "StrNode::verify"},
    {.expression = "GPIB()", .status = kInv, .message = "ParenNode::verify, expr"},
    {.expression = "?*{VI_ATTR_RSRC_CLASS < INSTR}",
     .status = kInv,
     .message = "AttrCompareNode::verify: Specified invalid comparison for string"},
    {.expression = "(?*{VI_ATTR_RSRC_CLASS ==)}",
     .status = kInv,
     .message = "AttrCompareNode::verify: Expected a string"},
    {.expression = "?*{VI_ATTR_INTF_NUM == 0} GPIB",
     .status = kInv,
     .message = "AttrCompareNode::verify: non-attribute expression following attribute expression"},
    {.expression = "?*{VI_ATTR_INTF_NUM == 0 &&}",
     .status = kInv,
     .message = "AttrAndOrNode::verify, rhs"},

    // Bounds: length, nesting of groups. Deep wrapping and long chains are no
    // bound; neither is the number of repeats.
    {.expression = std::string(4096, '?'),
     .selected = {std::string(4096, 'A')},
     .offered = {std::string(4095, 'A'), std::string(4096, 'A')}},
    {.expression = std::string(4097, '?'),
     .status = kInv,
     .message = "FrNode::createTree: expression longer than 4096 characters"},
    {.expression = repeat("(", 64) + "GPIB0::7::INSTR" + repeat(")", 64),
     .selected = {"GPIB0::7::INSTR"}},
    {.expression = repeat("(", 65) + "GPIB0::7::INSTR" + repeat(")", 65),
     .status = kInv,
     .message = "ParenNode::makeNode: groups nested more than 64 deep"},
    {.expression = "?*{" + repeat("VI_ATTR_RSRC_CLASS == ", 65) + "INSTR}",
     .status = kInv,
     .message = "AttrCompareNode::makeNode: groups nested more than 64 deep"},
    {.expression = repeat("A|", 2000) + "B",
     .selected = {"A", "B"},
     .offered = {"A", "B", "AB", "C"}},
    {.expression = "A" + std::string(4095, '*'),
     .status = kInv,
     .message = "RepeatNode::verify -- Nested * or +"},
    {.expression = "?*{" + repeat("VI_ATTR_INTF_NUM == 0 && ", 150) + "VI_ATTR_INTF_TYPE == 1}",
     .selected = {"GPIB0::7::INSTR", "GPIB0::9::INSTR", "GPIB0::INTFC"}},
    // Tried naively, each further "?*" multiplies the work by the name's length.
    {.expression = repeat("?*", 2000) + "X",
     .selected = {std::string(1022, 'A') + "X"},
     .offered = {std::string(1023, 'A'), std::string(1022, 'A') + "X"}},
    {.expression = repeat("(?*)*", 800) + "X",
     .selected = {"X"},
     .offered = {std::string(1023, 'A'), "X"}},
};

std::string upperCased(std::string text) {
  // The cast through unsigned char keeps toupper's argument in range; a negative char would be
  // undefined behaviour.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Returns the current size of the event-log file, or 0 when it cannot be stat'ed, so a missing
// file reads as an empty log.
long eventLogSize() {
  struct stat st;
  return stat(getenv("CVVISA_EVENTLOG"), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Reads from offset to the end, so a row's log text is only what was appended while that row ran.
std::string eventLogSince(long offset) {
  std::ifstream in(getenv("CVVISA_EVENTLOG"));
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the find list does with one expression and the names offered.
void runCase(const Case& c, const std::vector<std::unique_ptr<MapResource>>& pool) {
  // Only the first 100 characters label a failure, which keeps the 4096-character rows readable.
  SCOPED_TRACE(c.expression.substr(0, 100));
  const std::string expression = upperCased(c.expression);
  // The size is taken before building, so the text compared later is only what this row logged.
  const long logStart = eventLogSize();
  const char* cursor = expression.c_str();
  FrNode* root = nullptr;
  // createTree moves cursor over what it consumed and fills root. root stays null when the
  // expression yields no nodes, as for " " or ")GPIB?*".
  ViStatus status = FrNode::createTree(cursor, root);
  if (status == VI_SUCCESS) {
    // A successful build must stop at the end or at an unmatched ')'. ")GPIB?*" stops at once, and
    // "GPIB?*)XYZ" stops before XYZ, which then plays no part.
    EXPECT_TRUE(*cursor == '\0' || *cursor == ')') << "stopped at: " << cursor;
    // verify runs only on a built tree, and its status replaces the build status, so a row expects
    // the one or the other.
    if (root) status = root->verify();
  } else {
    // A failed build hands back no tree.
    EXPECT_EQ(nullptr, root);
  }
  const std::string logged = eventLogSince(logStart);
  EXPECT_EQ(c.status, status);
  if (c.status != VI_SUCCESS) {
    // Reported once, where it was found.
    EXPECT_EQ(1, std::count(logged.begin(), logged.end(), '\n')) << logged;
    // The start of the log line is not compared; the message must follow a quote, colon and space
    // and end the line.
    EXPECT_TRUE(coretest::endsWith(logged, "\": " + c.message + "\n")) << logged;
  } else {
    // A valid expression must log nothing at all.
    EXPECT_EQ("", logged);
  }
  if (root) {
    // A find list dumps its tree, valid or not.
    FILE* sink = fopen("/dev/null", "w");
    DumpDev dev(sink);
    EXPECT_EQ(VI_SUCCESS, root->dump(&dev));
    // dump must take back every indent step it adds, on invalid trees too.
    EXPECT_EQ(0, dev.indent);
    if (sink) fclose(sink);
  }
  // Matching happens only for rows that built and verified.
  if (status == VI_SUCCESS) {
    // plain owns the resources made from .offered and keeps them alive until selection ends.
    std::vector<std::unique_ptr<MapResource>> plain;
    std::vector<std::pair<std::string, Resource*>> offered;
    if (c.offered.empty()) {
      // Without .offered, the pool is used with its attributes, each resource named by its myName.
      for (const auto& r : pool) offered.emplace_back(r->myName, r.get());
    } else {
      for (const std::string& name : c.offered) {
        plain.push_back(std::make_unique<MapResource>(name, std::vector<Attr>{}));
        offered.emplace_back(name, plain.back().get());
      }
    }
    std::vector<std::string> selected;
    for (const auto& [name, rsrc] : offered) {
      const char* at = name.c_str();
      // A name is selected only when match succeeds and leaves at on the name's NUL; with no tree,
      // only the empty name qualifies. For "GPIB|VXI?*", GPIB0 fails: the alternative GPIB is
      // settled and "0" is left over.
      if ((!root || root->match(at, rsrc)) && *at == '\0') selected.push_back(name);
    }
    // The lists are compared in order, so both order and duplicates matter.
    EXPECT_EQ(c.selected, selected);
  }
  // Deleting null does nothing, so rows without a tree need no check.
  delete root;
}

// Runs `body` on a thread whose stack is `bytes` long: an operation that
// recursed once per node of a long chain, or per level of a deep wrapping,
// would overflow it.
void onSmallStack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  // If the system refuses the size, for example one below its minimum stack, the test fails here
  // and body never runs.
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create needs;
  // the std::function arrives through the void* argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast only drops const for the void* parameter; body is called, never modified.
  ASSERT_EQ(0, pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)));
  // Joining before returning keeps body, which the caller owns, alive for as long as the thread
  // uses it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// About twice what the whole table needs; sanitizers make frames larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSmallStack = 128 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, while GCC defines the __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__ macros checked above.
constexpr size_t kSmallStack = 128 * 1024;
#else
constexpr size_t kSmallStack = 64 * 1024;
#endif
#else
constexpr size_t kSmallStack = 64 * 1024;
#endif

// Builds the pool once and runs every row on one small-stack thread. A row that recursed once per
// node or per nesting level would crash the whole program rather than fail a single row.
TEST(FindExpression, SelectsOrRejectsAsTheFindListSeesIt) {
  const auto pool = makePool();
  // pool is captured by reference, and onSmallStack joins the thread before pool goes out of
  // scope.
  onSmallStack(kSmallStack, [&] {
    for (const Case& c : kCases) runCase(c, pool);
  });
}

// Builds the expression, dumps it into a memory stream starting at the given indent, and returns
// the text. It expects the build to succeed and returns an empty string when no tree was built.
std::string dumped(const char* expression, ViInt32 indent) {
  const std::string text = upperCased(expression);
  const char* cursor = text.c_str();
  FrNode* root = nullptr;
  EXPECT_EQ(VI_SUCCESS, FrNode::createTree(cursor, root));
  if (!root) return "";
  char* buffer = nullptr;
  size_t size = 0;
  // open_memstream allocates buffer itself and updates buffer and size when the stream is flushed
  // or closed.
  FILE* stream = open_memstream(&buffer, &size);
  {
    // dev lives only inside this block, so it is destroyed before the stream is closed.
    DumpDev dev(stream);
    dev.indent = indent;
    EXPECT_EQ(VI_SUCCESS, root->dump(&dev));
    // The indent must return to its starting value, whether that is 2 or 0.
    EXPECT_EQ(indent, dev.indent);
  }
  // Closing sets size to the number of bytes written, not counting the NUL that open_memstream
  // adds.
  fclose(stream);
  std::string out(buffer, size);
  // The buffer was allocated by open_memstream with malloc, so it is released with free, not
  // delete.
  free(buffer);
  delete root;
  return out;
}

// The expected dumps show one line per node, three spaces per nesting level, with the starting
// indent prefixed to every line. The two sides of |, && and || sit two levels in, and their OR: or
// AND: label one level in.
TEST(FindExpression, DumpsOneLinePerNodeWithNestedPartsIndented) {
  struct DumpCase {
    const char* expression;
    ViInt32 indent;
    const char* text;
  } cases[] = {
      {"GPIB(0|1)*[0-9][^x]?+{VI_ATTR_INTF_NUM >= 0x1 && VI_ATTR_RSRC_CLASS != inst?}", 0,
       "String: \"GPIB\"\n"
       "Zero or More Matches (*) consisting of:\n"
       "   Parenthetical Expression:\n"
       "      One or the other (|):\n"
       "            String: \"0\"\n"
       "         OR:\n"
       "            String: \"1\"\n"
       "Multiple Match: [0-9]\n"
       "Multiple NOT-Match: [^X]\n"
       "One or More Matches (+) consisting of:\n"
       "   Compare: '?'\n"
       "Both Attributes (&&):\n"
       "      Attribute Compare: VI_ATTR_INTF_NUM >= 0x1 (size=16)\n"
       "   AND:\n"
       "      Attribute Compare: VI_ATTR_RSRC_CLASS != <regular expression>\n"
       "         Regular Expression:\n"
       "            String: \"INST\"\n"
       "            Compare: '?'\n"},
      {"?*{VI_ATTR_INTF_TYPE == VI_INTF_GPIB || VI_ATTR_INTF_NUM != -1 || "
       "VI_ATTR_TMO_VALUE < 2000}",
       2,
       "  Zero or More Matches (*) consisting of:\n"
       "     Compare: '?'\n"
       "  One or the other Attributes (||):\n"
       "        Attribute Compare: VI_ATTR_INTF_TYPE == 0x1 (size=16)\n"
       "     OR:\n"
       "        One or the other Attributes (||):\n"
       "              Attribute Compare: VI_ATTR_INTF_NUM != 0xffffffffffffffff (size=16)\n"
       "           OR:\n"
       "              Attribute Compare: VI_ATTR_TMO_VALUE < 0x7d0 (size=32)\n"},
      {"A*B", 0,
       "String: \"\"\n"
       "Zero or More Matches (*) consisting of:\n"
       "   String: \"A\"\n"
       "String: \"B\"\n"},
  };
  // Each dump is compared whole. "A*B" shows the character before * taken out of its string,
  // leaving an empty String node. Numbers print in hex with their attribute's size, -1 prints as a
  // 64-bit value, and a || chain nests to the right.
  for (const auto& c : cases) EXPECT_EQ(c.text, dumped(c.expression, c.indent)) << c.expression;
}

}  // namespace
