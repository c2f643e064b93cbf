// The .reg text format and the in-memory key tree it describes.
//
// The hive file, imports and exports all use this format. Everything here
// works on memory only: no files, no locks, no global state, so any thread
// may call any function on objects it owns. A tree shared between threads
// must not change while it is shared (the registry only shares trees it
// never changes again).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32.h"

namespace cvplat {

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kRegRootName = "HKEY_LOCAL_MACHINE";
// Longer names are refused, as Windows refuses them.
constexpr size_t kRegMaxKeyNameLength = 255;
constexpr size_t kRegMaxValueNameLength = 16383;
// Keys nest at most this deep below the root, as on Windows; it also bounds
// the recursion of tree walks.
constexpr size_t kRegMaxDepth = 512;

// Names compare byte by byte with ASCII letters folded to lower case; other
// bytes (UTF-8 sequences included) must match exactly. A prefix sorts first.
int regNameCompare(std::string_view a, std::string_view b);
inline bool regNameEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && regNameCompare(a, b) == 0;
}
struct RegNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return regNameCompare(a, b) < 0; }
};

// Data is kept as the A functions see it: REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ as UTF-8 bytes (with whatever NULs the writer gave), numbers
// little-endian.
struct RegValue {
  std::string name;  // empty: the key's default value ("@")
  DWORD type = REG_NONE;
  std::string data;
};

struct RegKeyNode {
  std::string name;
  std::vector<RegValue> values;  // in the order they were first written
  std::map<std::string, std::unique_ptr<RegKeyNode>, RegNameLess> subkeys;

  std::unique_ptr<RegKeyNode> clone() const;
  const RegValue* findValue(std::string_view valueName) const;
  const RegKeyNode* findSubkey(std::string_view keyName) const;
  RegKeyNode* findSubkey(std::string_view keyName);
  // A rewrite of an existing value keeps its position and its name's spelling.
  void setValue(std::string_view valueName, DWORD type, std::string data);
  bool deleteValue(std::string_view valueName);
  // The existing subkey of that name (any case), or a new one.
  RegKeyNode* createSubkey(std::string_view keyName);
};

// The key at `path` (names below the root), or null.
const RegKeyNode* regFindKey(const RegKeyNode& root, const std::vector<std::string>& path);
RegKeyNode* regFindKey(RegKeyNode& root, const std::vector<std::string>& path);

// One parsed file, in file order; nothing is applied until it all parsed.
struct RegEntry {
  int line = 0;
  std::string name;
  bool remove = false;  // "name"=-
  DWORD type = REG_NONE;
  std::string data;
};
struct RegSection {
  int line = 0;
  std::vector<std::string> path;  // below HKEY_LOCAL_MACHINE; empty for the root
  bool remove = false;            // [-KEY]
  std::vector<RegEntry> entries;
};
struct RegDocument {
  std::vector<RegSection> sections;
};

// Parses a whole file: UTF-8 (a BOM is skipped) or UTF-16LE with a BOM, lines
// ending in LF or CRLF. On failure returns false and sets *error to
// "line N: <what is wrong>"; *doc is then unspecified.
bool regParse(std::string_view file, RegDocument* doc, std::string* error);

// Creates keys, sets values and carries out deletions in file order.
void regApply(const RegDocument& doc, RegKeyNode* root);

// A whole file (header, blank line, sections) holding `key` and everything
// below it; `path` is the key's place below the root. UTF-8, LF line ends.
// Subkeys come out in name order, values in their order.
std::string regWrite(const RegKeyNode& key, const std::vector<std::string>& path);

// UTF-16LE bytes to UTF-8 (an unpaired surrogate becomes U+FFFD) and back (a
// byte that is not part of valid UTF-8 is taken as Latin-1). The byte count
// of `utf16` must be even.
std::string regUtf16ToUtf8(std::string_view utf16);
std::string regUtf8ToUtf16(std::string_view utf8);

}  // namespace cvplat
