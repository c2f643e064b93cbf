/*
 * Tests the .reg parser, applier and writer declared in reg_file.h by feeding them text and
 * checking the resulting tree or text. Most tests build a file as a string, run regParse then
 * regApply on an empty root, and inspect keys through regFindKey and findValue. Others write the
 * tree back with regWrite and compare it byte for byte with the input. The shared strings
 * kEveryType, H, S and the kMalformed table are built once at static initialization and read by
 * several tests.
 */
#include "reg_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvplat {
namespace {

using std::string_literals::operator""s;

// Uses EXPECT_TRUE because gtest's ASSERT_* macros only work in functions returning void. A failed
// parse is therefore recorded with the parser's message, and the tree built from doc is still
// returned.
RegKeyNode parseAndApply(std::string_view text) {
  RegDocument doc;
  std::string error;
  EXPECT_TRUE(regParse(text, &doc, &error)) << error;
  RegKeyNode root;
  regApply(doc, &root);
  return root;
}

// Null when either the key or the value is missing, so a test can expect null for both cases with
// one call.
const RegValue* valueAt(const RegKeyNode& root, const std::vector<std::string>& path,
                        std::string_view name) {
  const RegKeyNode* key = regFindKey(root, path);
  return key ? key->findValue(name) : nullptr;
}

// Flattens each value to "name/type/data" with the type in decimal, so REG_SZ shows as "/1/" and
// REG_DWORD as "/4/". Data keeps its embedded NULs, so comparing two such vectors checks order,
// spelling, type and bytes at once.
std::vector<std::string> describe(const std::vector<RegValue>& values) {
  std::vector<std::string> out;
  for (const RegValue& v : values)
    out.push_back(v.name + "/" + std::to_string(v.type) + "/" + v.data);
  return out;
}

// Every value type, in the form the writer produces, so a round trip must give
// back the same bytes.
const std::string kEveryType =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane]\n"
    "@=\"default text\"\n"
    "\"Path\"=\"C:\\\\VXIPNP\\\\WinNT \\\"quoted\\\"\"\n"
    "\"Utf8\"=\"Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x82\xAC\"\n"
    "\"Empty\"=\"\"\n"
    "\"Count\"=dword:0000000a\n"
    "\"Minus\"=dword:ffffffff\n"
    "\"Blob\"=hex:00,01,7f,80,ff\n"
    "\"NoBytes\"=hex:\n"
    "\"Expand\"=hex(2):25,00,53,00,52,00,25,00,5c,00,78,00,00,00\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
    "\"Big\"=hex(b):08,07,06,05,04,03,02,01\n"
    "\"None\"=hex(0):01,02\n"
    "\"Odd\"=hex(4):01,02,03\n"
    "\"BigEndian\"=hex(5):00,00,00,01\n"
    "\"Custom\"=hex(12345):ab\n"
    "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\n"
    "\"Unterminated\"=hex(1):61,00\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\n"
    "  2f,30,31\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Empty Key]\n"
    "\n";

// The first check proves that the writer emits each value in the form it was read, including
// hex(1) for a REG_SZ holding a line feed or lacking a final NUL.
TEST(RegFileTest, EveryValueTypeRoundTripsAndDecodes) {
  RegKeyNode root = parseAndApply(kEveryType);
  EXPECT_EQ(regWrite(root, {}), kEveryType);

  // The lookup "path" finds "Path" by folded name. Quoted strings come back with one NUL appended,
  // while hex(...) bytes are kept as given, with hex(2)/hex(7) UTF-16 turned into UTF-8 (25,00 →
  // '%'). hex(12345) reads its type in hex, giving 0x12345. A three-byte REG_DWORD is stored as
  // is, not padded.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"", REG_SZ, "default text\0"s},
      {"path", REG_SZ, "C:\\VXIPNP\\WinNT \"quoted\"\0"s},
      {"Utf8", REG_SZ,
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\0"s},
      {"Empty", REG_SZ, "\0"s},
      {"Count", REG_DWORD, "\x0a\0\0\0"s},
      {"Minus", REG_DWORD, "\xff\xff\xff\xff"s},
      {"Blob", REG_BINARY, "\x00\x01\x7f\x80\xff"s},
      {"NoBytes", REG_BINARY, ""},
      {"Expand", REG_EXPAND_SZ, "%SR%\\x\0"s},
      {"Multi", REG_MULTI_SZ, "a\0bc\0\0"s},
      {"Big", REG_QWORD, "\x08\x07\x06\x05\x04\x03\x02\x01"s},
      {"None", REG_NONE, "\x01\x02"s},
      {"Odd", REG_DWORD, "\x01\x02\x03"s},
      {"BigEndian", REG_DWORD_BIG_ENDIAN, "\0\0\0\x01"s},
      {"Custom", 0x12345, "\xab"s},
      {"Lines", REG_SZ, "a\nb\0"s},
      {"Unterminated", REG_SZ, "a"},
  };
  for (const Case& c : cases) {
    const RegValue* v = valueAt(root, {"SOFTWARE", "Corvane"}, c.name);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->type, c.type) << c.name;
    EXPECT_EQ(v->data, c.data) << c.name;
  }
  // The three continued lines carry 22 + 25 + 3 = 50 bytes (0x00..0x15, 0x16..0x2e, 0x2f..0x31),
  // so byte i must equal i.
  const RegValue* longValue = valueAt(root, {"SOFTWARE", "Corvane"}, "Long");
  ASSERT_NE(longValue, nullptr);
  ASSERT_EQ(longValue->data.size(), 50u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(longValue->data[i], static_cast<char>(i));
  // A section with no values still creates its key, and lookup folds case in every path element.
  EXPECT_NE(regFindKey(root, {"software", "CORVANE", "empty key"}), nullptr);
}

// What regedit writes: UTF-16LE with a BOM and CRLF line ends.
std::string windowsExport(std::string_view utf8) {
  // Inserts CR before each LF before converting, so every line end becomes the bytes 0D 00 0A 00
  // after the FF FE BOM.
  std::string crlf;
  for (char c : utf8) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return "\xFF\xFE"s + regUtf8ToUtf16(crlf);
}

TEST(RegFileTest, WindowsExportImportsAsIs) {
  // Writing again gives the LF-only UTF-8 text, so the UTF-16LE/CRLF input must decode to exactly
  // the same tree.
  RegKeyNode root = parseAndApply(windowsExport(kEveryType));
  EXPECT_EQ(regWrite(root, {}), kEveryType);

  // The same text with a UTF-8 BOM and CRLF, as some editors save it.
  std::string crlf;
  for (char c : kEveryType) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  // EF BB BF is the UTF-8 BOM, which the parser skips.
  EXPECT_EQ(regWrite(parseAndApply("\xEF\xBB\xBF" + crlf), {}), kEveryType);
}

// Bytes are little-endian pairs. In the pair case D83D DE00, ((0xD83D-0xD800)<<10) +
// (0xDE00-0xDC00) + 0x10000 = 0x1F600. In the unpaired case, the following 'A' must survive rather
// than be swallowed.
TEST(RegFileTest, Utf16ConversionHandlesSurrogatesAndBadInput) {
  struct Case {
    std::string utf16;
    std::string utf8;
  } cases[] = {
      {"A\0"s, "A"},
      {"\xAC\x20"s, "\xE2\x82\xAC"},              // U+20AC
      {"\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},  // U+1F600, a surrogate pair
      {"\x3D\xD8"
       "A\0"s,
       "\xEF\xBF\xBD"
       "A"},                          // unpaired high surrogate
      {"\x00\xDE"s, "\xEF\xBF\xBD"},  // lone low surrogate
      {"a\0\0\0b\0"s, "a\0b"s},       // NULs kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(regUtf16ToUtf8(c.utf16), c.utf8);
  }
  // The reverse direction splits U+1F600 back into the same surrogate pair.
  EXPECT_EQ(regUtf8ToUtf16("\xF0\x9F\x98\x80"), "\x3D\xD8\x00\xDE"s);
  // Not UTF-8: each byte is taken as Latin-1.
  EXPECT_EQ(regUtf8ToUtf16("\xE9x"), "\xE9\0x\0"s);
  // C0 80 is an overlong encoding, not valid UTF-8, so each byte becomes its own Latin-1 code unit
  // instead of U+0000.
  EXPECT_EQ(regUtf8ToUtf16("\xC0\x80"), "\xC0\0\x80\0"s);  // overlong NUL
}

// The first tree holds A\B\C and A\D. The second file deletes A\B by a lower-case path, which
// removes C below it too.
TEST(RegFileTest, ImportDeletesKeysAndValues) {
  RegKeyNode root = parseAndApply(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\"x\"=\"1\"\n"
      "[HKEY_LOCAL_MACHINE\\A\\D]\n\"keep\"=\"1\"\n\"drop\"=\"2\"\n");
  RegDocument doc;
  std::string error;
  ASSERT_TRUE(
      regParse("Windows Registry Editor Version 5.00\n\n"
               "[-HKEY_LOCAL_MACHINE\\a\\b]\n"
               "[-HKEY_LOCAL_MACHINE\\not\\there]\n"
               "[HKEY_LOCAL_MACHINE\\A\\D]\n\"DROP\"=-\n\"missing\"=-\n",
               &doc, &error))
      << error;
  // Deleting a key that does not exist, or a value that does not exist, must be a no-op, not an
  // error.
  regApply(doc, &root);
  EXPECT_EQ(regFindKey(root, {"A", "B"}), nullptr);
  ASSERT_NE(regFindKey(root, {"A", "D"}), nullptr);
  EXPECT_NE(valueAt(root, {"A", "D"}, "keep"), nullptr);
  EXPECT_EQ(valueAt(root, {"A", "D"}, "drop"), nullptr);
  // Deleting a missing key must not create it or any of its parents.
  EXPECT_EQ(regFindKey(root, {"not"}), nullptr);
}

// Applying a file keeps each key's values in the order they were first
// written; a later line for the same name (any case) replaces the data in
// place, a deleted value that comes back goes last, and a key deleted and made
// again starts empty. A key with many values shows the order is kept whole.
TEST(RegFileTest, ApplyKeepsValueOrderAcrossSectionsAndDeletions) {
  // Trace of the expected order: with v7 removed, v0..v6 sit at indexes 0..6, v8 at 7, v9 at 8 and
  // v10 at 9. That is why index 9 holds the rewritten V10.
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Many]\n";
  std::vector<std::string> expected;
  constexpr int kValues = 3000;
  for (int i = 0; i < kValues; ++i) {
    text += "\"v" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    if (i != 7) expected.push_back("v" + std::to_string(i) + "/1/" + std::to_string(i) + "\0"s);
  }
  // V5 rewritten as dword 1 keeps index 5 and the original spelling "v5", with its data as four
  // little-endian bytes.
  expected[5] = "v5/4/\x01\0\0\0"s;
  expected[9] = "v10/1/ten\0"s;  // v7 went: v10 is the tenth entry left
  // v7 deleted and written again goes last. The later "V7" line then replaces it in place, keeping
  // the spelling "v7", so there are 3000 entries in total.
  expected.push_back("v7/1/back\0"s);
  text +=
      "\"V5\"=dword:00000001\n"
      "\"v7\"=-\n"
      "[HKEY_LOCAL_MACHINE\\Other]\n\"x\"=\"1\"\n"
      "[HKEY_LOCAL_MACHINE\\MANY]\n"
      "\"V10\"=\"ten\"\n"
      "\"v7\"=\"back\"\n"
      "\"V7\"=\"back\"\n"
      // A key deleted and made again, its parent too, has only the new values.
      "[HKEY_LOCAL_MACHINE\\Gone\\Child]\n\"old\"=\"1\"\n\"older\"=\"2\"\n"
      "[-HKEY_LOCAL_MACHINE\\Gone]\n"
      "[HKEY_LOCAL_MACHINE\\Gone\\Child]\n\"older\"=\"3\"\n\"new\"=\"4\"\n\"OLDER\"=\"5\"\n";
  RegKeyNode root = parseAndApply(text);
  const RegKeyNode* many = regFindKey(root, {"many"});
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(describe(many->values), expected);
  const RegKeyNode* child = regFindKey(root, {"Gone", "Child"});
  ASSERT_NE(child, nullptr);
  // Child was removed with Gone, so "old" is gone. "OLDER"=5 rewrites "older" in place, ahead of
  // "new".
  EXPECT_EQ(describe(child->values), (std::vector<std::string>{"older/1/5\0"s, "new/1/4\0"s}));
  EXPECT_NE(valueAt(root, {"Other"}, "X"), nullptr);

  // Applied to a tree that already has values, the same rules hold.
  RegDocument doc;
  std::string error;
  ASSERT_TRUE(
      regParse("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Many]\n"
               "\"v0\"=-\n\"V1\"=\"one\"\n\"v0\"=\"zero\"\n",
               &doc, &error))
      << error;
  // Deleting v0 and setting it again moves it to the end, while V1's rewrite keeps its place, now
  // first. The count is unchanged because one value left and one came back.
  regApply(doc, &root);
  many = regFindKey(root, {"Many"});
  ASSERT_EQ(many->values.size(), expected.size());
  EXPECT_EQ(describe({many->values.front()}), (std::vector<std::string>{"v1/1/one\0"s}));
  EXPECT_EQ(describe({many->values.back()}), (std::vector<std::string>{"v0/1/zero\0"s}));
}

TEST(RegFileTest, NamesFoldAsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0},
      {"Abc", "abd", -1},
      {"ab", "ABC", -1},  // a prefix sorts first
      {"B", "a", 1},
      {"_", "a", -1},                // '_' (0x5F) sorts before letters once they are folded
      {"\xC3\x89", "\xC3\xA9", -1},  // É and é differ: only ASCII folds
      {"", "", 0},
  };
  for (const Case& c : cases) {
    // regNameCompare may return any int, so only its sign is compared, and the reversed call must
    // give the opposite sign.
    int r = regNameCompare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    int back = regNameCompare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

// Subkeys are ordered by the folded comparison. The check on "_x" first only holds because letters
// fold to lower case: 0x5F < 0x61, whereas an upper-case fold would put 'A' (0x41) before '_'.
TEST(RegFileTest, SubkeysSortWithoutCaseValuesKeepWriteOrder) {
  RegKeyNode root;
  for (const char* name : {"beta", "Alpha", "ALPHA2", "_x", "Gamma", "alpha"}) {
    // "alpha" matches the existing "Alpha", so only five keys exist and the first spelling is
    // kept.
    root.createSubkey(name);
  }
  std::vector<std::string> names;
  for (const auto& [name, child] : root.subkeys) names.push_back(child->name);
  EXPECT_EQ(names, (std::vector<std::string>{"_x", "Alpha", "ALPHA2", "beta", "Gamma"}));

  RegKeyNode key;
  key.setValue("Zeta", REG_SZ, "1");
  key.setValue("alpha", REG_SZ, "2");
  key.setValue("Mid", REG_SZ, "3");
  // setValue stores the four bytes "4444" under REG_DWORD without checking them against the type.
  key.setValue("ZETA", REG_DWORD, "4444");  // rewrite keeps place and spelling
  ASSERT_TRUE(key.deleteValue("MID"));
  key.setValue("mid", REG_SZ, "5");  // a deleted value comes back at the end
  std::vector<std::string> order;
  for (const RegValue& v : key.values) order.push_back(v.name + "=" + v.data);
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta=4444", "alpha=2", "mid=5"}));
  EXPECT_EQ(key.findValue("zeta")->type, REG_DWORD);
}

TEST(RegFileTest, WriterKeepsLinesShortAndStringsExact) {
  RegKeyNode root;
  RegKeyNode* key = root.createSubkey("K");
  std::string big;
  // 1000 bytes cycling through i*7 truncated to char cover most byte values, forcing the writer to
  // wrap a long hex line.
  for (int i = 0; i < 1000; ++i) big.push_back(static_cast<char>(i * 7));
  key->setValue("Big", REG_BINARY, big);
  key->setValue("Multi", REG_MULTI_SZ, "\xE2\x82\xAC\0z\0\0"s);
  key->setValue("CR", REG_SZ, "a\rb\0"s);
  key->setValue("Inner NUL", REG_SZ, "a\0b\0"s);
  key->setValue("No NUL", REG_SZ, "text");
  key->setValue("Zero bytes", REG_SZ, "");
  key->setValue("Tab and quote \"\\", REG_SZ, "\t\"\\\0"s);
  std::string text = regWrite(root, {});
  size_t start = 0;
  // Every output line, hex continuations included, must be at most 80 characters.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
  // Values with a CR, inner NULs, no NUL or zero bytes must be written in a form that parses back
  // to identical bytes. Writing the reparsed tree must then give identical text.
  RegKeyNode back = parseAndApply(text);
  ASSERT_NE(regFindKey(back, {"K"}), nullptr);
  EXPECT_EQ(describe(regFindKey(back, {"K"})->values), describe(key->values));
  EXPECT_EQ(regWrite(back, {}), text);
}

TEST(RegFileTest, WriteOfASubkeyNamesItsFullPath) {
  RegKeyNode root = parseAndApply(kEveryType);
  // Writing a subkey with its path names each section in full but emits no section for its
  // ancestors.
  std::string text = regWrite(*regFindKey(root, {"SOFTWARE", "Corvane"}), {"SOFTWARE", "Corvane"});
  EXPECT_EQ(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE]"), std::string::npos);
  EXPECT_NE(text.find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane]\n@=\"default text\""),
            std::string::npos);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Empty Key]"), std::string::npos);
  // Values on the root itself get a section of their own.
  RegKeyNode withRootValue;
  withRootValue.setValue("v", REG_SZ, "x\0"s);
  // The root's own section appears only because it has a value; kEveryType has none, so its text
  // starts at SOFTWARE. The stored "x\0" is written as the quoted "x".
  EXPECT_EQ(regWrite(withRootValue, {}),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n\"v\"=\"x\"\n\n");
}

// One rejected input: a label for failure output, the text, the line the error must name, and a
// substring of the message.
struct Malformed {
  const char* what;
  std::string text;
  int line;
  const char* message;
};

const std::string H = "Windows Registry Editor Version 5.00\n\n";
const std::string S = H + "[HKEY_LOCAL_MACHINE\\K]\n";  // values go on line 4

const Malformed kMalformed[] = {
    {"empty file", "", 1, "expected \"Windows Registry Editor Version 5.00\""},
    {"other header", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n", 1, "expected \"Windows"},
    {"value before any section", H + "\"a\"=\"b\"\n", 3, "value before any section"},
    {"header without ]", H + "[HKEY_LOCAL_MACHINE\\K\n", 3, "section header without ']'"},
    {"empty key name", H + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 3, "empty key name"},
    {"trailing backslash", H + "[HKEY_LOCAL_MACHINE\\A\\]\n", 3, "empty key name"},
    {"other root", H + "[HKEY_CURRENT_USER\\A]\n", 3, "key outside HKEY_LOCAL_MACHINE"},
    {"root deleted", H + "[-HKEY_LOCAL_MACHINE]\n", 3, "cannot be deleted"},
    {"value under a deleted key", H + "[-HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"b\"\n", 4,
     "value in a section that deletes its key"},
    {"unterminated string", S + "\"a\"=\"abc\n", 4, "unterminated string"},
    {"unterminated name", S + "\"abc=dword:1\n", 4, "unterminated string"},
    {"escape at end of line", S + "\"a\"=\"abc\\\n", 4, "unterminated string"},
    {"bad escape", S + "\"a\"=\"C:\\Windows\"\n", 4, "bad escape '\\W'"},
    {"text after string", S + "\"a\"=\"x\" y\n", 4, "unexpected text after the string"},
    {"text after delete", S + "\"a\"=-x\n", 4, "unexpected text after '-'"},
    {"no equals sign", S + "\"a\" \"b\"\n", 4, "expected '='"},
    {"no data", S + "\"a\"=\n", 4, "missing value data"},
    {"unknown type", S + "\"a\"=qword:1\n", 4, "unknown value type"},
    {"bare word", S + "a=1\n", 4, "expected a section, a value or a comment"},
    {"dword without digits", S + "\"a\"=dword:\n", 4, "1 to 8 hex digits"},
    {"dword too long", S + "\"a\"=dword:123456789\n", 4, "1 to 8 hex digits"},
    {"dword bad digit", S + "\"a\"=dword:0000000g\n", 4, "bad hex digit"},
    {"bad hex byte", S + "\"a\"=hex:g0\n", 4, "bad hex byte"},
    {"bad second digit", S + "\"a\"=hex:0g\n", 4, "expected ','"},
    {"three-digit byte", S + "\"a\"=hex:123\n", 4, "longer than two digits"},
    {"missing comma", S + "\"a\"=hex:01 02\n", 4, "expected ','"},
    {"trailing comma", S + "\"a\"=hex:01,02,\n", 4, "expected a hex byte"},
    {"double comma", S + "\"a\"=hex:01,,02\n", 4, "bad hex byte"},
    {"backslash without comma", S + "\"a\"=hex:01\\\n  02\n", 4, "expected ','"},
    {"text after continuation", S + "\"a\"=hex:01,\\ x\n  02\n", 4, "after '\\'"},
    {"file ends in continuation", S + "\"a\"=hex:01,\\\n", 4, "file ends inside"},
    {"blank line in continuation", S + "\"a\"=hex:01,\\\n\n", 5, "expected a hex byte"},
    {"bad continuation line", S + "\"a\"=hex:01,\\\n  02,\\\n  zz\n", 6, "bad hex byte"},
    {"bad hex type", S + "\"a\"=hex(zz):00\n", 4, "bad type in hex(...)"},
    {"unclosed hex type", S + "\"a\"=hex(2:00\n", 4, "bad type in hex(...)"},
    {"empty hex type", S + "\"a\"=hex():00\n", 4, "bad type in hex(...)"},
    {"huge hex type", S + "\"a\"=hex(123456789):00\n", 4, "bad type in hex(...)"},
    {"hex without colon", S + "\"a\"=hex 00\n", 4, "expected ':' after hex"},
    {"odd UTF-16 text", S + "\"a\"=hex(2):41\n", 4, "odd number of bytes"},
    {"NUL byte", S + "\"a\"=\"x\0y\"\n"s, 4, "NUL character"},
    {"key name too long", H + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 3,
     "longer than 255"},
    {"value name too long", S + "\"" + std::string(16384, 'v') + "\"=\"x\"\n", 4,
     "longer than 16383"},
    {"key path too deep",
     H + "[HKEY_LOCAL_MACHINE" +
         [] {
           std::string p;
           for (int i = 0; i < 513; ++i) p += "\\k";
           return p;
         }() +
         "]\n",
     3, "deeper than 512 levels"},
    {"half a UTF-16 character", "\xFF\xFE" + regUtf8ToUtf16(H) + "x"s, 3, "half a character"},
    {"UTF-16 big endian", "\xFE\xFF\0W"s, 1, "big-endian"},
};

// The error must begin exactly with "line N: " and contain the expected message anywhere after it.
TEST(RegFileTest, MalformedInputIsRejectedWithItsLine) {
  for (const Malformed& c : kMalformed) {
    RegDocument doc;
    std::string error;
    EXPECT_FALSE(regParse(c.text, &doc, &error)) << c.what;
    std::string prefix = "line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << c.what << ": " << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

// Each limit is accepted at its exact value: a 255-byte key name, a 16383-byte value name and 512
// levels. A comment line and a whitespace-only line are skipped without error.
TEST(RegFileTest, LongestNamesAreAccepted) {
  std::string key(255, 'k');
  std::string value(16383, 'v');
  RegKeyNode root = parseAndApply(H + "[HKEY_LOCAL_MACHINE\\" + key + "]\n\"" + value +
                                  "\"=dword:1\n; comment\n   \n");
  EXPECT_NE(valueAt(root, {key}, value), nullptr);

  std::string deep = H + "[HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 512; ++i) deep += "\\k";
  RegKeyNode deepRoot = parseAndApply(deep + "]\n");
  // The path uses "K" against keys written as "k", so the deep lookup also folds case at every one
  // of the 512 levels.
  EXPECT_NE(regFindKey(deepRoot, std::vector<std::string>(512, "K")), nullptr);
}

}  // namespace
}  // namespace cvplat
