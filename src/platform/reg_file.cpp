/*
 * Reads and writes registry export text for a tree of RegKeyNode keys under one root. regParse
 * normalizes the encoding (UTF-16LE or UTF-8 byte-order marks) and rejects NUL bytes, then Parser
 * turns lines into RegSection and RegEntry records; bad() stores a message and fail() adds the
 * current line number to it. regApply replays those sections onto a key tree in file order,
 * deleting whole keys or setting and removing values through ValueIndex, which makes each change
 * constant-time and compacts deleted values at the end. regWrite walks a tree back into the same
 * text form and picks quoted, dword or hex notation for each value.
 */
#include "reg_file.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace cvplat {
namespace {

// Folds ASCII only; bytes outside A-Z, including UTF-8 sequences, compare as they are.
unsigned char foldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the first prefix.size() bytes are passed to regNameEqual.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && regNameEqual(s.substr(0, prefix.size()), prefix);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool run(RegDocument* doc, std::string* error) {
    std::string_view line;
    if (!nextLine(&line)) line_ = 1;
    if (line_ != 1 || trimRight(line) != kRegFileHeader) {
      return fail(error, "expected \"" + std::string(kRegFileHeader) + "\"");
    }
    // section is taken again from back() after each emplace_back, so growth of the vector never
    // leaves it pointing at old storage, and entries always go to the latest section.
    RegSection* section = nullptr;
    while (nextLine(&line)) {
      std::string_view body = trimLeft(line);
      // Blank lines are skipped, and so are lines whose first non-blank character is ';'.
      if (body.empty() || body.front() == ';') continue;
      if (body.front() == '[') {
        // The section is added before its header is checked, so after a failed header doc holds it
        // half-filled.
        doc->sections.emplace_back();
        section = &doc->sections.back();
        if (!parseSection(trimRight(body), section)) return fail(error);
      } else if (body.front() == '"' || body.front() == '@') {
        if (!section) return fail(error, "value before any section");
        if (section->remove) return fail(error, "value in a section that deletes its key");
        RegEntry entry;
        // entry.line is the line the value starts on; continued hex data advances line_ further.
        entry.line = line_;
        if (!parseValue(body, &entry)) return fail(error);
        section->entries.push_back(std::move(entry));
      } else {
        return fail(error, "expected a section, a value or a comment");
      }
    }
    return true;
  }

 private:
  // Turns the message that bad() stored, or a new one, into "line N: ..." using the line being
  // read. After a hex continuation that is the continuation line. error may be null.
  bool fail(std::string* error, std::string message = {}) {
    if (!message.empty()) message_ = std::move(message);
    if (error) *error = "line " + std::to_string(line_) + ": " + message_;
    return false;
  }
  bool bad(std::string message) {
    message_ = std::move(message);
    return false;
  }

  // Splits on '\n' and drops one trailing '\r', so CRLF files parse like LF ones. pos_ moves past
  // the newline and line_ counts from 1. A final line without a newline is still returned.
  bool nextLine(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    *line = text_.substr(pos_, end - pos_);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    pos_ = end + 1;
    ++line_;
    return true;
  }

  bool parseSection(std::string_view body, RegSection* section) {
    section->line = line_;
    // "[x]" gives inner "x"; a leading '-' marks the key for deletion.
    if (body.size() < 2 || body.back() != ']') return bad("section header without ']'");
    std::string_view inner = body.substr(1, body.size() - 2);
    if (!inner.empty() && inner.front() == '-') {
      section->remove = true;
      inner.remove_prefix(1);
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      // Splits on backslashes, so a doubled or trailing backslash yields an empty part, which is
      // rejected. For example, HKEY_LOCAL_MACHINE\Software\X gives three parts, and path keeps the
      // last two.
      size_t end = inner.find('\\', start);
      std::string_view part =
          inner.substr(start, end == std::string_view::npos ? end : end - start);
      if (part.empty()) return bad("empty key name in section header");
      if (part.size() > kRegMaxKeyNameLength) return bad("key name longer than 255 characters");
      parts.emplace_back(part);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (parts.size() > kRegMaxDepth + 1) return bad("key path deeper than 512 levels");
    if (!regNameEqual(parts.front(), kRegRootName)) {
      return bad("key outside HKEY_LOCAL_MACHINE: \"" + parts.front() + "\"");
    }
    // A deleting section therefore always has a non-empty path, which regApply relies on when it
    // takes the parent path.
    if (section->remove && parts.size() == 1) return bad("HKEY_LOCAL_MACHINE cannot be deleted");
    section->path.assign(parts.begin() + 1, parts.end());
    return true;
  }

  // A quoted string with \\ and \" escapes; *rest is what follows the closing quote.
  bool parseQuoted(std::string_view s, std::string* out, std::string_view* rest) {
    // Starts after the opening quote at s[0]. For example, the quoted text a\"b yields a"b. A
    // backslash as the last character breaks out of the loop and is reported as an unterminated
    // string.
    size_t i = 1;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        *rest = s.substr(i + 1);
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= s.size()) break;
        char e = s[i + 1];
        if (e != '\\' && e != '"') return bad(std::string("bad escape '\\") + e + "' in string");
        out->push_back(e);
        i += 2;
      } else {
        out->push_back(c);
        ++i;
      }
    }
    return bad("unterminated string");
  }

  bool onlyBlanksLeft(std::string_view rest, const char* what) {
    if (!trimLeft(rest).empty()) return bad(std::string("unexpected text after ") + what);
    return true;
  }

  bool parseValue(std::string_view body, RegEntry* entry) {
    std::string_view rest;
    if (body.front() == '@') {
      // '@' stands for the default value, which is kept with an empty name.
      rest = body.substr(1);
    } else if (!parseQuoted(body, &entry->name, &rest)) {
      return false;
    }
    if (entry->name.size() > kRegMaxValueNameLength) {
      return bad("value name longer than 16383 characters");
    }
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return bad("expected '=' after the value name");
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) return bad("missing value data");
    if (rest.front() == '"') {
      std::string text;
      if (!parseQuoted(rest, &text, &rest) || !onlyBlanksLeft(rest, "the string")) return false;
      entry->type = REG_SZ;
      entry->data = std::move(text);
      // Quoted text is stored with one final NUL, the form that quotable() expects when writing it
      // back.
      entry->data.push_back('\0');
      return true;
    }
    if (rest.front() == '-') {
      entry->remove = true;
      // '-' deletes the value; the entry carries no type or data.
      return onlyBlanksLeft(rest.substr(1), "'-'");
    }
    if (startsWithNoCase(rest, "dword:")) {
      // Blanks after the digits are trimmed, but blanks before them fail as bad hex digits. For
      // example, dword:0000012a gives v = 0x12a, which is stored little-endian as bytes 2a 01 00
      // 00.
      std::string_view digits = trimRight(rest.substr(6));
      if (digits.empty() || digits.size() > 8) return bad("dword needs 1 to 8 hex digits");
      uint32_t v = 0;
      for (char c : digits) {
        int d = hexDigit(c);
        if (d < 0) return bad("bad hex digit in dword");
        v = (v << 4) | static_cast<uint32_t>(d);
      }
      entry->type = REG_DWORD;
      for (int k = 0; k < 4; ++k) entry->data.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
      return true;
    }
    if (startsWithNoCase(rest, "hex")) {
      rest.remove_prefix(3);
      DWORD type = REG_BINARY;
      // hex(N) gives the type as up to 8 hex digits, while plain hex means REG_BINARY. For
      // example, hex(7): gives type 7.
      if (!rest.empty() && rest.front() == '(') {
        size_t close = rest.find(')');
        std::string_view digits = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
        if (close == std::string_view::npos || digits.empty() || digits.size() > 8) {
          return bad("bad type in hex(...)");
        }
        type = 0;
        for (char c : digits) {
          int d = hexDigit(c);
          if (d < 0) return bad("bad type in hex(...)");
          type = (type << 4) | static_cast<DWORD>(d);
        }
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != ':') return bad("expected ':' after hex");
      std::string bytes;
      if (!parseHexBytes(rest.substr(1), &bytes)) return false;
      entry->type = type;
      // Text types arrive as UTF-16LE bytes and are stored as UTF-8, so they need an even byte
      // count.
      if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        if (bytes.size() % 2 != 0) return bad("odd number of bytes in UTF-16 text");
        entry->data = regUtf16ToUtf8(bytes);
      } else {
        entry->data = std::move(bytes);
      }
      return true;
    }
    return bad("unknown value type");
  }

  // Comma-separated bytes; a trailing backslash continues on the next line.
  bool parseHexBytes(std::string_view s, std::string* out) {
    // wantByte is also set after a continuation.
    bool wantByte = false;  // after a comma a byte must follow
    for (;;) {
      s = trimLeft(s);
      if (s.empty()) {
        if (wantByte) return bad("expected a hex byte");
        return true;
      }
      // A continuation is allowed at the start of the data or right after a comma; after a byte
      // without a comma it fails. nextLine consumes the following line of the file, so run's loop
      // resumes after it.
      if (s.front() == '\\') {
        if (!trimLeft(s.substr(1)).empty()) return bad("unexpected text after '\\'");
        if (!out->empty() && !wantByte) return bad("expected ',' before '\\'");
        std::string_view next;
        if (!nextLine(&next)) return bad("file ends inside continued hex data");
        s = next;
        wantByte = true;
        continue;
      }
      // One or two hex digits make a byte, so "a" is 0x0a; a third digit is rejected.
      int hi = hexDigit(s.front());
      if (hi < 0) return bad("bad hex byte");
      int value = hi;
      s.remove_prefix(1);
      if (!s.empty() && hexDigit(s.front()) >= 0) {
        value = value * 16 + hexDigit(s.front());
        s.remove_prefix(1);
      }
      if (!s.empty() && hexDigit(s.front()) >= 0) return bad("hex byte longer than two digits");
      out->push_back(static_cast<char>(value));
      s = trimLeft(s);
      if (s.empty()) return true;
      if (s.front() == '\\') {
        wantByte = false;
        continue;  // reported above as a missing comma
      }
      if (s.front() != ',') return bad("expected ',' between hex bytes");
      s.remove_prefix(1);
      wantByte = true;
      // A comma at the end of the data (without continuation) is a truncated line.
      if (trimLeft(s).empty()) return bad("expected a hex byte");
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 0;
  std::string message_;
};

// Escapes exactly the two characters that parseQuoted accepts escaped.
void writeQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// Text that the quoted form carries exactly: one final NUL and no line
// breaks or other NULs.
bool quotable(std::string_view data) {
  // For example, the bytes a, b, NUL are quotable. The bytes a, b without a NUL are not, and
  // neither are a, LF, b, NUL, because the parser reads line by line and has no escape for a
  // newline.
  if (data.empty() || data.back() != '\0') return false;
  data.remove_suffix(1);
  return data.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

void writeHex(std::string* out, std::string_view prefix, std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  // lineStart is where the current output line begins; if out holds no newline, npos + 1 wraps to
  // 0.
  size_t lineStart = out->rfind('\n') + 1;
  out->append(prefix);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 15]);
    if (i + 1 < bytes.size()) {
      out->push_back(',');
      // After a comma, once the current line holds 76 or more characters, the bytes continue on a
      // new line after a backslash, and lineStart then points at the two-space indent. No break
      // follows the last byte.
      if (out->size() - lineStart >= 76) {
        out->append("\\\n  ");
        lineStart = out->size() - 2;
      }
    }
  }
}

void writeValue(std::string* out, const RegValue& v) {
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    writeQuoted(out, v.name);
  }
  out->push_back('=');
  // A REG_SZ that quotable() accepts is written quoted without its final NUL, and parseValue adds
  // the NUL back.
  if (v.type == REG_SZ && quotable(v.data)) {
    writeQuoted(out, std::string_view(v.data).substr(0, v.data.size() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t x = 0;
    // Reassembles the little-endian bytes that parseValue stored, so 2a 01 00 00 prints as
    // dword:0000012a.
    for (int k = 3; k >= 0; --k) x = (x << 8) | static_cast<unsigned char>(v.data[k]);
    char buf[16];
    snprintf(buf, sizeof buf, "dword:%08x", x);
    out->append(buf);
  } else if (v.type == REG_BINARY) {
    writeHex(out, "hex:", v.data);
  } else {
    // Every other type goes out as hex(type):, including a REG_SZ that cannot be quoted and a
    // DWORD that is not 4 bytes long. Text types are converted back to UTF-16LE first.
    char prefix[24];
    snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
    bool text = v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ;
    writeHex(out, prefix, text ? regUtf8ToUtf16(v.data) : v.data);
  }
  out->push_back('\n');
}

// always forces a header for a key without values, so empty subkeys still appear. The starting key
// is written only if it has values or always is set. path grows by one component per level and is
// restored after each child.
void writeKey(std::string* out, const RegKeyNode& key, std::string* path, bool always) {
  if (always || !key.values.empty()) {
    out->append("[").append(*path).append("]\n");
    for (const RegValue& v : key.values) writeValue(out, v);
    out->push_back('\n');
  }
  for (const auto& [name, child] : key.subkeys) {
    size_t keep = path->size();
    path->append("\\").append(child->name);
    writeKey(out, *child, path, true);
    path->resize(keep);
  }
}

}  // namespace

// Compares byte by byte after ASCII folding, then by length. "abc" against "ABD" gives -1, "ab"
// against "AB" gives 0, and "ab" sorts before "abc".
int regNameCompare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = foldAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = foldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Makes a deep copy: each subkey is cloned recursively, so the copy shares no nodes with the
// original.
std::unique_ptr<RegKeyNode> RegKeyNode::clone() const {
  auto copy = std::make_unique<RegKeyNode>();
  copy->name = name;
  copy->values = values;
  for (const auto& [n, child] : subkeys) copy->subkeys.emplace(n, child->clone());
  return copy;
}

const RegValue* RegKeyNode::findValue(std::string_view valueName) const {
  for (const RegValue& v : values) {
    if (regNameEqual(v.name, valueName)) return &v;
  }
  return nullptr;
}

const RegKeyNode* RegKeyNode::findSubkey(std::string_view keyName) const {
  auto it = subkeys.find(keyName);
  return it == subkeys.end() ? nullptr : it->second.get();
}

RegKeyNode* RegKeyNode::findSubkey(std::string_view keyName) {
  auto it = subkeys.find(keyName);
  return it == subkeys.end() ? nullptr : it->second.get();
}

// A value that regNameEqual matches keeps its first spelling and its position, while its type and
// data are replaced; otherwise the value is appended.
void RegKeyNode::setValue(std::string_view valueName, DWORD type, std::string data) {
  for (RegValue& v : values) {
    if (regNameEqual(v.name, valueName)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  values.push_back(RegValue{std::string(valueName), type, std::move(data)});
}

bool RegKeyNode::deleteValue(std::string_view valueName) {
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const RegValue& v) { return regNameEqual(v.name, valueName); });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

// Returns the existing subkey when findSubkey finds one; otherwise it inserts a new node under the
// given spelling. The raw pointer stays valid while the node remains in subkeys, which owns it.
RegKeyNode* RegKeyNode::createSubkey(std::string_view keyName) {
  if (RegKeyNode* existing = findSubkey(keyName)) return existing;
  auto node = std::make_unique<RegKeyNode>();
  node->name = std::string(keyName);
  RegKeyNode* raw = node.get();
  subkeys.emplace(node->name, std::move(node));
  return raw;
}

// An empty path returns root itself; any missing component returns null.
const RegKeyNode* regFindKey(const RegKeyNode& root, const std::vector<std::string>& path) {
  const RegKeyNode* node = &root;
  for (const std::string& part : path) {
    node = node->findSubkey(part);
    if (!node) return nullptr;
  }
  return node;
}

RegKeyNode* regFindKey(RegKeyNode& root, const std::vector<std::string>& path) {
  // Shares the const walk; the result points into root, which the caller passed as non-const.
  return const_cast<RegKeyNode*>(regFindKey(static_cast<const RegKeyNode&>(root), path));
}

bool regParse(std::string_view file, RegDocument* doc, std::string* error) {
  std::string decoded;
  std::string_view text = file;
  // FF FE marks UTF-16LE, and the body is decoded to UTF-8 before parsing. With an odd byte count
  // the whole units are still decoded, only so that the error can name the line holding the half
  // character.
  if (file.size() >= 2 && static_cast<unsigned char>(file[0]) == 0xFF &&
      static_cast<unsigned char>(file[1]) == 0xFE) {
    std::string_view body = file.substr(2);
    bool odd = body.size() % 2 != 0;
    decoded = regUtf16ToUtf8(body.substr(0, body.size() - (odd ? 1 : 0)));
    if (odd) {
      int line = 1 + static_cast<int>(std::count(decoded.begin(), decoded.end(), '\n'));
      if (error) *error = "line " + std::to_string(line) + ": UTF-16 file ends in half a character";
      return false;
    }
    text = decoded;
  } else if (file.size() >= 2 && static_cast<unsigned char>(file[0]) == 0xFE &&
             static_cast<unsigned char>(file[1]) == 0xFF) {
    if (error) *error = "line 1: UTF-16 big-endian files are not supported";
    return false;
  } else if (file.substr(0, 3) == "\xEF\xBB\xBF") {
    text = file.substr(3);
  }
  // NULs are rejected before parsing; the line is found by counting the newlines before the first
  // NUL.
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + nul, '\n'));
    if (error) *error = "line " + std::to_string(line) + ": NUL character";
    return false;
  }
  // doc is cleared only once the encoding checks pass, and a parse error leaves the sections read
  // so far in it.
  doc->sections.clear();
  return Parser(text).run(doc, error);
}

namespace {

// Where each value of the keys a file touches sits, so that applying a file
// takes time in proportion to its size, however many values one key holds.
// Deleted values leave holes until the end, so positions stay valid.
class ValueIndex {
 public:
  // try_emplace reserves the next index only for a new folded name. A name seen before updates its
  // slot in place, even when this same file added that value earlier.
  void set(RegKeyNode* node, const std::string& name, DWORD type, const std::string& data) {
    Slots& slots = slotsOf(node);
    auto [it, added] = slots.position.try_emplace(folded(name), node->values.size());
    if (added) {
      node->values.push_back(RegValue{name, type, data});
      slots.live.push_back(true);
    } else {
      // The first spelling stays, as RegKeyNode::setValue keeps it.
      node->values[it->second].type = type;
      node->values[it->second].data = data;
    }
  }

  // Marks the slot dead and forgets the name, so a later set of the same name appends a fresh
  // value at the end instead of reviving the hole.
  void remove(RegKeyNode* node, const std::string& name) {
    Slots& slots = slotsOf(node);
    auto it = slots.position.find(folded(name));
    if (it == slots.position.end()) return;
    slots.live[it->second] = false;
    slots.position.erase(it);
  }

  // Before a key and everything below it are destroyed.
  void forget(RegKeyNode* node) {
    slots_.erase(node);
    for (auto& [name, child] : node->subkeys) forget(child.get());
  }

  // Closes the holes deleted values left.
  void finish() {
    // Moves live values down over the holes and keeps their order. For example, values a, b, c
    // with b deleted become a, c.
    for (auto& [node, slots] : slots_) {
      size_t kept = 0;
      for (size_t i = 0; i < node->values.size(); ++i) {
        if (!slots.live[i]) continue;
        if (kept != i) node->values[kept] = std::move(node->values[i]);
        ++kept;
      }
      node->values.resize(kept);
    }
    slots_.clear();
  }

 private:
  struct Slots {
    std::unordered_map<std::string, size_t> position;  // folded name -> index in values
    std::vector<bool> live;
  };

  static std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(foldAscii(static_cast<unsigned char>(c)));
    return out;
  }

  // Indexes a node's existing values the first time the node is touched. emplace keeps the first
  // index when two existing names fold alike.
  Slots& slotsOf(RegKeyNode* node) {
    auto [it, added] = slots_.try_emplace(node);
    if (added) {
      for (size_t i = 0; i < node->values.size(); ++i) {
        it->second.position.emplace(folded(node->values[i].name), i);
      }
      it->second.live.assign(node->values.size(), true);
    }
    return it->second;
  }

  std::unordered_map<RegKeyNode*, Slots> slots_;
};

}  // namespace

// Sections apply in file order, so a later section can recreate a key that an earlier one deleted.
// Deleting a key does nothing when the key or its parent is missing.
void regApply(const RegDocument& doc, RegKeyNode* root) {
  ValueIndex index;
  for (const RegSection& section : doc.sections) {
    if (section.remove) {
      std::vector<std::string> parentPath(section.path.begin(), section.path.end() - 1);
      if (RegKeyNode* parent = regFindKey(*root, parentPath)) {
        auto it = parent->subkeys.find(section.path.back());
        if (it != parent->subkeys.end()) {
          index.forget(it->second.get());
          parent->subkeys.erase(it);
        }
      }
      continue;
    }
    RegKeyNode* node = root;
    // Missing keys along the path are created; an empty path means the root itself.
    for (const std::string& part : section.path) node = node->createSubkey(part);
    for (const RegEntry& e : section.entries) {
      if (e.remove) {
        // Removing a value that does not exist is ignored.
        index.remove(node, e.name);
      } else {
        index.set(node, e.name, e.type, e.data);
      }
    }
  }
  index.finish();
}

// The header is followed by a blank line, and the first section names the full path from the root.
// When writing the root itself (empty path), its header is skipped if it has no values.
std::string regWrite(const RegKeyNode& key, const std::vector<std::string>& path) {
  std::string out(kRegFileHeader);
  out.append("\n\n");
  std::string full(kRegRootName);
  for (const std::string& part : path) full.append("\\").append(part);
  writeKey(&out, key, &full, !path.empty());
  return out;
}

// Byte strings in and out, over the layer's shared converters.
std::string regUtf16ToUtf8(std::string_view utf16) {
  // Pairs of bytes are read little-endian; a trailing odd byte is ignored.
  std::u16string units(utf16.size() / 2, u'\0');
  for (size_t k = 0; k < units.size(); ++k) {
    units[k] = static_cast<char16_t>(static_cast<unsigned char>(utf16[2 * k]) |
                                     (static_cast<unsigned char>(utf16[2 * k + 1]) << 8));
  }
  return fromUtf16(units);
}

std::string regUtf8ToUtf16(std::string_view utf8) {
  std::u16string units = toUtf16(utf8);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Writes the low byte first, the UTF-16LE layout that regUtf16ToUtf8 reads.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

}  // namespace cvplat
