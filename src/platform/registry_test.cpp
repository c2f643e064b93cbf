/*
 * Exercises the emulated HKEY_LOCAL_MACHINE against a fresh hive file per test. SetUp points
 * CVVISA_REGISTRY at that test's own path, and TearDown closes every handle recorded by keep().
 * Small helpers wrap the Win32 calls so tests can compare whole byte strings and name lists: query
 * retries on ERROR_MORE_DATA, and subkeyNames and valueNames enumerate until ERROR_NO_MORE_ITEMS.
 * Cross-process tests run CVTEST_CHILD bodies through spawnChild and waitChild and coordinate
 * through flags or marker files. The two-user tests need root and switch children to numeric uids,
 * checking both the API's status codes and the exact bytes left on disk.
 */
#include "registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reg_file.h"
#include "support/child_process.h"
#include "win32.h"

namespace {

using std::string_literals::operator""s;
using cvplat::regUtf8ToUtf16;

// Reads the file's raw bytes; a file that cannot be opened yields an empty string rather than an
// error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode keeps "\n" one byte and lets UTF-16 bytes through unchanged; trunc replaces what was
// there, on the same inode when the file exists.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// access() follows symbolic links, so a link whose target is missing counts as absent.
bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// EXPECT rather than ASSERT because this helper returns a value; on failure the key stays nullptr,
// the failure names the path, and the caller goes on with a null handle.
HKEY createKey(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, access, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

// The stored size counts the terminating NUL as REG_SZ expects, so "hello" is stored as 6 bytes,
// which QueryValueBufferSizes checks.
LSTATUS setString(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// Stores exactly bytes.size() bytes and adds no NUL, so strings built with ""s keep embedded NULs;
// REG_NONE with "" stores zero bytes.
LSTATUS setBytes(HKEY key, const char* name, DWORD type, const std::string& bytes) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
}

// The value's bytes, or "<error N>". Another writer may change the size
// between the two calls: then ask again, as any caller must.
std::string query(HKEY key, const char* name, DWORD* type = nullptr) {
  // The first call passes no buffer and only learns the size; the second copies the data into a
  // buffer of that size.
  for (;;) {
    DWORD size = 0;
    LSTATUS status = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (status != ERROR_SUCCESS) return "<error " + std::to_string(status) + ">";
    std::string data(size, '\0');
    status =
        RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size);
    // The value grew between the two calls: size now holds the new need, and the loop asks again
    // from the top.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return "<error " + std::to_string(status) + ">";
    // The second call may report fewer bytes than the first if the value shrank, so the string is
    // cut to what was actually copied.
    data.resize(size);
    return data;
  }
}

// A 256-byte buffer holds the longest allowed key name (255) plus its NUL. On success len excludes
// the NUL, so the name is copied exactly. Any status other than ERROR_NO_MORE_ITEMS or
// ERROR_SUCCESS records a failure and stops, so the loop always ends.
std::vector<std::string> subkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD len = sizeof name;
    LSTATUS status = RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(status, ERROR_SUCCESS);
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  return names;
}

// Same loop as subkeyNames, but value names may be longer than key names; one of 256 characters or
// more gets ERROR_MORE_DATA here and fails the expectation, so this suits only keys with shorter
// value names.
std::vector<std::string> valueNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD len = sizeof name;
    LSTATUS status = RegEnumValueA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(status, ERROR_SUCCESS);
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  return names;
}

// Fixture giving each test its own directory named after the test, so no two tests share a hive.
// SetUp creates nothing on disk: tests that mkdir dir_ assert it succeeds, and the first registry
// write makes the hive where it is missing.
class RegistryTest : public ::testing::Test {
 protected:
  // setenv with overwrite 1 replaces the previous test's hive path. Children such as set_value
  // take no hive argument and reach this same hive through the variable.
  void SetUp() override {
    dir_ = cvtest::scratchDir() + "/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    hive_ = dir_ + "/etc/cvvisa/registry.reg";
    setenv("CVVISA_REGISTRY", hive_.c_str(), 1);
  }
  // Every handle passed through keep() is closed here, even when an ASSERT ended the test early; a
  // null handle from a failed open is in the list too and only gets a failing close.
  void TearDown() override {
    for (HKEY key : open_) RegCloseKey(key);
  }
  HKEY keep(HKEY key) {
    open_.push_back(key);
    return key;
  }
  // KEY_ALL_ACCESS by default so the handle can set values and create subkeys; open() defaults to
  // KEY_READ, through which writes are refused.
  HKEY create(const char* path, REGSAM access = KEY_ALL_ACCESS) {
    return keep(createKey(HKEY_LOCAL_MACHINE, path, access));
  }
  HKEY open(const char* path, REGSAM access = KEY_READ) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &key), ERROR_SUCCESS) << path;
    return keep(key);
  }

  // Per-test scratch directory; imports and exports are written beside the hive inside it.
  std::string dir_;
  // Hive path under dir_, set again in CVVISA_REGISTRY by tests that point it elsewhere for a
  // while.
  std::string hive_;
  // Handles to close in TearDown, duplicates and nulls included.
  std::vector<HKEY> open_;
};

TEST_F(RegistryTest, MissingHiveIsEmptyUntilAKeyIsCreated) {
  HKEY key = nullptr;
  // Without a hive file HKEY_LOCAL_MACHINE exists but is empty. The counts start at 99 so that
  // reading 0 proves RegQueryInfoKeyA wrote them, and no file appears from reads alone.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  DWORD subKeys = 99, values = 99;
  EXPECT_EQ(RegQueryInfoKeyA(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subKeys, nullptr,
                             nullptr, &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 0u);
  EXPECT_FALSE(fileExists(hive_));

  DWORD disposition = 0;
  // One call creates all three levels; KEY_WOW64_64KEY is accepted alongside the access rights.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Orsa", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  keep(key);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Each level gets its own section, parents before children, every section followed by a blank
  // line.
  EXPECT_EQ(readFile(hive_),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa]\n\n");

  // Names fold ASCII case, so this differently cased path opens the existing key, and enumeration
  // still returns the spelling stored at creation, "Orsa".
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\CORVANE\\orsa", 0, nullptr, 0, KEY_READ,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  keep(key);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(subkeyNames(open("Software\\corvane")), std::vector<std::string>{"Orsa"});
}

// One value as stored: its name, type and exact bytes, terminating NULs included.
struct TypedValue {
  const char* name;
  DWORD type;
  std::string data;
};

// One value of each type, plus a REG_SZ holding a line break (which goes to the file as hex) and
// the default value, named "". The ""s suffix keeps embedded and final NULs that a plain literal
// would drop. Array order is the write order that enumeration must give back.
const TypedValue kTypedValues[] = {
    {"Text", REG_SZ, "C:\\VXIPNP\\WinNT \"x\" \xC3\xBC\0"s},
    {"Count", REG_DWORD, "\x0a\0\0\0"s},
    {"Blob", REG_BINARY, "\x00\xff\x10\n\r"s},
    {"Expand", REG_EXPAND_SZ, "%HOME%/x\0"s},
    {"Multi", REG_MULTI_SZ, "one\0two\0\0"s},
    {"Wide", REG_QWORD, "\x01\x02\x03\x04\x05\x06\x07\x08"s},
    {"Nothing", REG_NONE, ""},
    {"Line break", REG_SZ, "a\nb\0"s},
    {"", REG_SZ, "default\0"s},
};

TEST_F(RegistryTest, EveryTypeReadsBackAsWrittenInWriteOrder) {
  HKEY key = create("SOFTWARE\\Types");
  // ASSERT stops at the first failed write, since every later check reads these values back.
  for (const TypedValue& v : kTypedValues) {
    ASSERT_EQ(setBytes(key, v.name, v.type, v.data), ERROR_SUCCESS) << v.name;
  }
  // A new handle parses the file this process wrote.
  HKEY reader = open("SOFTWARE\\TYPES");
  std::vector<std::string> expectedNames;
  // Each value must come back with its exact bytes and type, and the names in the order they were
  // written.
  for (const TypedValue& v : kTypedValues) {
    DWORD type = 0;
    EXPECT_EQ(query(reader, v.name, &type), v.data) << v.name;
    EXPECT_EQ(type, v.type) << v.name;
    expectedNames.push_back(v.name);
  }
  EXPECT_EQ(valueNames(reader), expectedNames);
  std::string file = readFile(hive_);
  // The REG_DWORD 10, stored little-endian, is written as dword:0000000a; the default value's name
  // is written as @.
  EXPECT_NE(file.find("\n\"Count\"=dword:0000000a\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\n@=\"default\"\n"), std::string::npos) << file;
  // In quoted REG_SZ text each backslash and quote is escaped with a backslash, while the
  // multi-byte UTF-8 bytes are written as they are.
  EXPECT_NE(file.find("\n\"Text\"=\"C:\\\\VXIPNP\\\\WinNT \\\"x\\\" \xC3\xBC\"\n"),
            std::string::npos)
      << file;
  // NULL and "" both name the default value.
  EXPECT_EQ(query(reader, nullptr), "default\0"s);
}

TEST_F(RegistryTest, RewriteKeepsPositionAndNamesIgnoreCase) {
  HKEY key = create("SOFTWARE\\Order");
  // Rewriting a value keeps its place and its first spelling: "Zeta" set again as "ZETA" stays
  // first and keeps its name "Zeta", with the new data "4".
  ASSERT_EQ(setString(key, "Zeta", "1"), ERROR_SUCCESS);
  ASSERT_EQ(setString(key, "alpha", "2"), ERROR_SUCCESS);
  ASSERT_EQ(setString(key, "Mid", "3"), ERROR_SUCCESS);
  ASSERT_EQ(setString(key, "ZETA", "4"), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(key), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
  EXPECT_EQ(query(key, "zeta"), "4\0"s);
  // Deleting ignores case too, and a second delete finds nothing. Setting "Alpha" afterwards adds
  // a new value at the end with the new spelling.
  ASSERT_EQ(RegDeleteValueA(key, "ALPHA"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "alpha"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(setString(key, "Alpha", "5"), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(key), (std::vector<std::string>{"Zeta", "Mid", "Alpha"}));

  // Subkeys, unlike values, come back sorted without regard to case: "_under" (0x5F) sorts before
  // "Alpha" because letters compare as lowercase (0x61 and up), and "Alpha" comes before "ALPHA2"
  // because it is a prefix.
  for (const char* name : {"beta", "Alpha", "ALPHA2", "gamma", "_under"}) {
    keep(createKey(key, name));
  }
  EXPECT_EQ(subkeyNames(key),
            (std::vector<std::string>{"_under", "Alpha", "ALPHA2", "beta", "gamma"}));
  HKEY same = nullptr;
  DWORD disposition = 0;
  // Creating "BETA" opens the existing "beta" instead of adding a sixth key.
  ASSERT_EQ(RegCreateKeyExA(key, "BETA", 0, nullptr, 0, KEY_READ, nullptr, &same, &disposition),
            ERROR_SUCCESS);
  keep(same);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(subkeyNames(key).size(), 5u);
}

TEST_F(RegistryTest, QueryValueBufferSizes) {
  HKEY key = create("SOFTWARE\\Sizes");
  // 6 bytes with the NUL; every case below expects that size back.
  ASSERT_EQ(setString(key, "V", "hello"), ERROR_SUCCESS);  // 6 bytes with the NUL
  struct Case {
    const char* what;
    bool withBuffer;
    DWORD size;
    LSTATUS status;
    DWORD sizeOut;
    bool filled;
  } cases[] = {
      {"size only", false, 0, ERROR_SUCCESS, 6, false},
      {"exact buffer", true, 6, ERROR_SUCCESS, 6, true},
      {"larger buffer", true, 100, ERROR_SUCCESS, 6, true},
      {"one byte short", true, 5, ERROR_MORE_DATA, 6, false},
      {"empty buffer", true, 0, ERROR_MORE_DATA, 6, false},
  };
  // The buffer is filled with '#' first, so "filled" can tell whether data was copied; on
  // ERROR_MORE_DATA nothing is, yet the size needed and the type still come back.
  for (const Case& c : cases) {
    char buffer[128];
    memset(buffer, '#', sizeof buffer);
    DWORD size = c.size;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, &type,
                               c.withBuffer ? reinterpret_cast<BYTE*>(buffer) : nullptr, &size),
              c.status)
        << c.what;
    EXPECT_EQ(size, c.sizeOut) << c.what;
    EXPECT_EQ(type, REG_SZ) << c.what;
    EXPECT_EQ(std::string(buffer, 6), c.filled ? "hello\0"s : "######") << c.what;
  }
  BYTE b[8];
  // A buffer without a size pointer is refused outright.
  EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
  DWORD size = sizeof b;
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, b, &size), ERROR_FILE_NOT_FOUND);
  // A null name means the default value, which this key never had.
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, b, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationEdgeCases) {
  HKEY key = create("SOFTWARE\\Enum");
  HKEY empty = keep(createKey(key, "Empty"));
  keep(createKey(key, "LongerName"));
  ASSERT_EQ(setString(key, "Name", "0123456789"), ERROR_SUCCESS);  // 11 bytes
  ASSERT_EQ(setBytes(key, "Longest value name", REG_BINARY, "xy"), ERROR_SUCCESS);

  char name[64];
  // len is set anew from each case before each call.
  DWORD len = 0;
  // Subkeys: "Empty" then "LongerName".
  struct KeyCase {
    DWORD index;
    DWORD bufferLen;
    LSTATUS status;
    DWORD lenOut;
  } keyCases[] = {
      {0, 6, ERROR_SUCCESS, 5},    // exactly "Empty" and its NUL
      {0, 5, ERROR_MORE_DATA, 6},  // no room for the NUL: the size needed comes back
      {1, 64, ERROR_SUCCESS, 10},
      {2, 64, ERROR_NO_MORE_ITEMS, 64},
      {1000, 64, ERROR_NO_MORE_ITEMS, 64},
  };
  // On success len excludes the NUL: "Empty" is 5 in a 6-byte buffer. On ERROR_MORE_DATA it is the
  // size needed with the NUL: 6 for a 5-byte buffer. ERROR_NO_MORE_ITEMS leaves len as it was, 64,
  // however far past the end the index is.
  for (const KeyCase& c : keyCases) {
    len = c.bufferLen;
    EXPECT_EQ(RegEnumKeyExA(key, c.index, name, &len, nullptr, nullptr, nullptr, nullptr), c.status)
        << c.index << "/" << c.bufferLen;
    EXPECT_EQ(len, c.lenOut) << c.index << "/" << c.bufferLen;
  }
  len = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(empty, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  // A null name buffer is refused even for an index that exists.
  EXPECT_EQ(RegEnumKeyExA(key, 0, nullptr, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);

  // Values: "Name" (REG_SZ, 11 bytes) then "Longest value name" (2 bytes).
  struct ValueCase {
    const char* what;
    DWORD index;
    DWORD nameLen;
    bool withData;
    DWORD dataLen;
    LSTATUS status;
    DWORD nameLenOut;
    DWORD dataLenOut;
  } valueCases[] = {
      {"both fit", 0, 5, true, 11, ERROR_SUCCESS, 4, 11},
      {"size only", 0, 64, false, 0, ERROR_SUCCESS, 4, 11},
      {"data too small", 0, 64, true, 10, ERROR_MORE_DATA, 4, 11},
      {"name too small", 0, 4, true, 64, ERROR_MORE_DATA, 5, 11},
      {"both too small", 1, 3, true, 1, ERROR_MORE_DATA, 19, 2},
      {"past the end", 2, 64, true, 64, ERROR_NO_MORE_ITEMS, 64, 64},
  };
  // "both fit" shows the name buffer needs room for the NUL and data exactly 11 bytes. In "both
  // too small", index 1 is the 18-character name, so both sizes come back at once: 19 for the name
  // with its NUL and 2 for the data. Past the end neither length changes.
  for (const ValueCase& c : valueCases) {
    BYTE data[64];
    DWORD nameLen = c.nameLen, dataLen = c.dataLen, type = 0;
    EXPECT_EQ(RegEnumValueA(key, c.index, name, &nameLen, nullptr, &type,
                            c.withData ? data : nullptr, &dataLen),
              c.status)
        << c.what;
    EXPECT_EQ(nameLen, c.nameLenOut) << c.what;
    EXPECT_EQ(dataLen, c.dataLenOut) << c.what;
    // Name, type and data are checked only on success, since on ERROR_MORE_DATA the buffers hold
    // nothing to compare.
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(std::string(name), "Name") << c.what;
      EXPECT_EQ(type, REG_SZ) << c.what;
      if (c.withData) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 11), "0123456789\0"s) << c.what;
      }
    }
  }
  DWORD nameLen = sizeof name;
  EXPECT_EQ(RegEnumValueA(empty, 0, name, &nameLen, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  // maxSubKeyLen 10 is "LongerName" and maxValueNameLen 18 is "Longest value name", both without
  // the NUL; maxValueLen 11 is the largest data. Keys have no class: classLen becomes 0 and the
  // "junk" buffer begins with NUL. A nonzero high word shows a write time was filled in.
  DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
  char keyClass[8] = "junk";
  DWORD classLen = sizeof keyClass;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyA(key, keyClass, &classLen, nullptr, &subKeys, &maxSubKeyLen, nullptr,
                             &values, &maxValueNameLen, &maxValueLen, nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 2u);
  EXPECT_EQ(maxSubKeyLen, 10u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxValueNameLen, 18u);
  EXPECT_EQ(maxValueLen, 11u);
  EXPECT_EQ(classLen, 0u);
  EXPECT_EQ(keyClass[0], '\0');
  EXPECT_NE(written.dwHighDateTime, 0u);
}

TEST_F(RegistryTest, BadHandlesPathsAndArguments) {
  HKEY key = create("SOFTWARE\\Args");
  // Not passed to keep(), because it is closed here; the second close shows a closed handle is
  // recognised afterwards.
  HKEY closed = createKey(HKEY_LOCAL_MACHINE, "SOFTWARE");
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
  HKEY readOnly = open("SOFTWARE\\Args", KEY_READ);
  HKEY out = nullptr;
  std::string name255(255, 'n'), name256(256, 'n');
  std::string value16383(16383, 'v'), value16384(16384, 'v');
  std::string levels512 = "D";
  // "D" plus 511 more "\D" gives exactly 512 levels, the deepest path allowed.
  for (int i = 1; i < 512; ++i) levels512 += "\\D";
  // openIn and createIn return deferred calls, so the table holds each attempt and runs them in
  // table order. createIn closes what it opens, so successes leak no handle.
  auto openIn = [&](HKEY parent, const std::string& path) {
    return [parent, path, &out] { return RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &out); };
  };
  auto createIn = [&](HKEY parent, const std::string& path) {
    return [parent, path, &out] {
      LSTATUS s = RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &out, nullptr);
      if (s == ERROR_SUCCESS) RegCloseKey(out);
      return s;
    };
  };
  struct Case {
    const char* what;
    std::function<LSTATUS()> call;
    LSTATUS status;
  } cases[] = {
      {"closed handle", openIn(closed, "x"), ERROR_INVALID_HANDLE},
      {"made-up handle", openIn(reinterpret_cast<HKEY>(0x1234), ""), ERROR_INVALID_HANDLE},
      {"null handle", openIn(nullptr, ""), ERROR_INVALID_HANDLE},
      {"query on closed handle",
       [&] { return RegQueryValueExA(closed, "v", nullptr, nullptr, nullptr, nullptr); },
       ERROR_INVALID_HANDLE},
      {"no result pointer",
       [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"create without subkey",
       [&] {
         // A null subkey is refused by RegCreateKeyExA.
         return RegCreateKeyExA(key, nullptr, 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"leading backslash", openIn(HKEY_LOCAL_MACHINE, "\\SOFTWARE"), ERROR_BAD_PATHNAME},
      {"empty name inside", createIn(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Args"), ERROR_BAD_PATHNAME},
      {"trailing backslash", createIn(key, "x\\"), ERROR_BAD_PATHNAME},
      {"255-character key name", createIn(key, name255), ERROR_SUCCESS},
      {"256-character key name", createIn(key, name256), ERROR_INVALID_PARAMETER},
      {"line break in key name", createIn(key, "a\nb"), ERROR_INVALID_PARAMETER},
      {"512 levels", createIn(HKEY_LOCAL_MACHINE, levels512), ERROR_SUCCESS},
      {"513 levels", createIn(HKEY_LOCAL_MACHINE, levels512 + "\\D"), ERROR_INVALID_PARAMETER},
      {"missing key", openIn(key, "nothing\\here"), ERROR_FILE_NOT_FOUND},
      {"16383-character value name", [&] { return setString(key, value16383.c_str(), "x"); },
       ERROR_SUCCESS},
      {"16384-character value name", [&] { return setString(key, value16384.c_str(), "x"); },
       ERROR_INVALID_PARAMETER},
      {"line break in value name", [&] { return setString(key, "a\rb", "x"); },
       ERROR_INVALID_PARAMETER},
      {"no data but a length", [&] { return RegSetValueExA(key, "v", 0, REG_BINARY, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"write through a read handle", [&] { return setString(readOnly, "v", "x"); },
       ERROR_ACCESS_DENIED},
      {"delete value through a read handle", [&] { return RegDeleteValueA(readOnly, "v"); },
       ERROR_ACCESS_DENIED},
      {"new subkey through a read handle", createIn(readOnly, "NewChild"), ERROR_ACCESS_DENIED},
      {"existing subkey through a read handle", createIn(readOnly, name255), ERROR_SUCCESS},
      {"delete the root", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""); },
       ERROR_ACCESS_DENIED},
      {"delete key without name", [&] { return RegDeleteKeyA(key, nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  // Order matters: the read-handle case relies on the earlier 255-character key. The final check
  // shows every other create in the table failed without leaving a key behind.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.status) << c.what;
  EXPECT_EQ(subkeyNames(key), std::vector<std::string>{name255});
}

TEST_F(RegistryTest, DeleteKeyValueAndTree) {
  HKEY c = create("SOFTWARE\\A\\B\\C");
  ASSERT_EQ(setString(c, "v", "1"), ERROR_SUCCESS);
  HKEY sibling = create("SOFTWARE\\A\\Sibling");
  ASSERT_EQ(setString(sibling, "keep", "1"), ERROR_SUCCESS);
  HKEY a = open("SOFTWARE\\A", KEY_ALL_ACCESS);

  // A key that still has subkeys cannot be deleted with RegDeleteKeyA.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B"), ERROR_ACCESS_DENIED);  // has C
  // A multi-level path relative to an open handle, matched without regard to case, deletes just
  // the last key, C.
  EXPECT_EQ(RegDeleteKeyA(a, "b\\c"), ERROR_SUCCESS);
  // The handle still held on C now answers ERROR_KEY_DELETED instead of reading stale data.
  EXPECT_EQ(query(c, "v"), "<error " + std::to_string(ERROR_KEY_DELETED) + ">");
  // A write through a deleted key's handle must not bring the key back.
  EXPECT_EQ(setString(c, "v", "2"), ERROR_KEY_DELETED);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExA(a, "B\\C", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(a, "B\\C"), ERROR_FILE_NOT_FOUND);

  create("SOFTWARE\\A\\B\\D\\E");
  // RegDeleteTreeA takes B with everything under it (C is already gone, D and E remain) and leaves
  // the sibling alone.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "software\\a\\b"), ERROR_SUCCESS);
  EXPECT_EQ(subkeyNames(a), std::vector<std::string>{"Sibling"});
  EXPECT_EQ(RegDeleteTreeA(a, "B"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(query(sibling, "keep"), "1\0"s);

  // Without a subkey the tree below the handle goes, the key itself stays.
  ASSERT_EQ(setString(a, "own", "1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(a, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(subkeyNames(a), std::vector<std::string>{});
  EXPECT_EQ(valueNames(a), std::vector<std::string>{});
  EXPECT_EQ(subkeyNames(open("SOFTWARE")), std::vector<std::string>{"A"});
  // After the null-subkey delete only SOFTWARE and the now-empty A remain in the file; Sibling
  // went with the rest of A's tree.
  EXPECT_EQ(readFile(hive_),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\n");
}

TEST_F(RegistryTest, DamagedHiveFailsAndIsNeverOverwritten) {
  HKEY before = create("SOFTWARE\\Damaged");
  ASSERT_EQ(setString(before, "v", "1"), ERROR_SUCCESS);
  const std::string damaged =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Damaged]\n"
      "\"v\"=\"C:\\Program Files\"\n";  // a hand edit with a single backslash
  writeFile(hive_, damaged);

  HKEY out = nullptr;
  // While the file is damaged every call fails with ERROR_BADDB, reads and writes alike, and
  // through handles opened before the damage too.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &out), ERROR_BADDB);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &out, nullptr),
            ERROR_BADDB);
  EXPECT_EQ(setString(before, "v", "2"), ERROR_BADDB);
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_BADDB);
  std::string importFile = dir_ + "/import.reg";
  writeFile(importFile, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n");
  std::string error;
  // An import also fails on the damaged hive, and its error names the hive's line.
  EXPECT_EQ(cvplat::regImportFile(importFile, &error), ERROR_BADDB);
  EXPECT_NE(error.find("line 6: bad escape"), std::string::npos) << error;
  EXPECT_NE(cvplat::regHiveProblem(hive_).find("line 6: bad escape"), std::string::npos);
  // No failing call rewrote the file, so the hand edit survives for repair.
  EXPECT_EQ(readFile(hive_), damaged);

  // Repaired by hand: the next call sees the new file.
  writeFile(hive_, damaged.substr(0, damaged.find("C:\\")) + "C:\\\\Program Files\"\n");
  EXPECT_EQ(query(before, "v"), "C:\\Program Files\0"s);
  EXPECT_EQ(cvplat::regHiveProblem(hive_), "");
}

// The file regedit writes: UTF-16LE, BOM, CRLF.
std::string asWindowsExport(const std::string& text) {
  // LF becomes CRLF before the conversion, and the bytes FF FE are the UTF-16LE byte order mark.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return "\xFF\xFE"s + regUtf8ToUtf16(crlf);
}

TEST_F(RegistryTest, ImportAndExport) {
  HKEY old = create("SOFTWARE\\Corvane\\Old");
  ASSERT_EQ(setString(old, "x", "1"), ERROR_SUCCESS);
  HKEY orsa = create("SOFTWARE\\Corvane\\Orsa");
  ASSERT_EQ(setString(orsa, "Stale", "1"), ERROR_SUCCESS);
  ASSERT_EQ(setString(orsa, "First", "old"), ERROR_SUCCESS);

  // The import exercises every form at once: a [-key] section deletes Old with its values,
  // "Stale"=- removes one value, and "First" is replaced where it stands. New values follow in
  // file order, and a trailing backslash joins the Blob line with the next.
  std::string importFile = dir_ + "/windows.reg";
  writeFile(importFile, asWindowsExport("Windows Registry Editor Version 5.00\n\n"
                                        "; exported on Windows\n"
                                        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Old]\n\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa]\n"
                                        "\"Stale\"=-\n"
                                        "\"First\"=\"new \xE2\x82\xAC\"\n"
                                        "\"Count\"=dword:00000100\n"
                                        "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n"
                                        "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
                                        "\"Wide\"=hex(b):01,00,00,00,00,00,00,00\n"
                                        "\"Blob\"=hex:01,02,\\\n"
                                        "  03\n\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\INTF0]\n"
                                        "@=\"default\"\n"));
  std::string error;
  ASSERT_EQ(cvplat::regImportFile(importFile, &error), ERROR_SUCCESS) << error;

  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Old", 0, KEY_READ, &out),
            ERROR_FILE_NOT_FOUND);
  // Text that came in as UTF-16LE is read back as UTF-8, and the hex(2) and hex(7) values keep
  // their NULs.
  EXPECT_EQ(query(orsa, "First"), "new \xE2\x82\xAC\0"s);
  EXPECT_EQ(query(orsa, "Expand"), "%A%\0"s);
  EXPECT_EQ(query(orsa, "Multi"), "a\0b\0\0"s);
  // "Stale" is gone, "First" kept its first place, and the imported values follow in the import's
  // order.
  EXPECT_EQ(valueNames(orsa),
            (std::vector<std::string>{"First", "Count", "Expand", "Multi", "Wide", "Blob"}));

  std::string exported = dir_ + "/out/export.reg";
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0755), 0);
  // The subkey is matched without regard to case, but the export writes the stored spelling and
  // the keys below it.
  ASSERT_EQ(cvplat::regExportFile(HKEY_LOCAL_MACHINE, "software\\corvane", exported, &error),
            ERROR_SUCCESS)
      << error;
  // The export is UTF-8 with LF endings, not UTF-16 with CRLF like the import, and the continued
  // Blob line is written as one.
  EXPECT_EQ(readFile(exported),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa]\n"
            "\"First\"=\"new \xE2\x82\xAC\"\n"
            "\"Count\"=dword:00000100\n"
            "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n"
            "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
            "\"Wide\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\"Blob\"=hex:01,02,03\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\INTF0]\n"
            "@=\"default\"\n\n");
  // The export imports into an emptied hive as the same keys.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_SUCCESS);
  ASSERT_EQ(cvplat::regImportFile(exported, &error), ERROR_SUCCESS) << error;
  std::string again = dir_ + "/out/again.reg";
  // A null subkey exports the whole hive, which adds the SOFTWARE section before Corvane.
  // substr(38) drops the first export's 38-byte header: "Windows Registry Editor Version 5.00" is
  // 36 characters, and two newlines follow.
  ASSERT_EQ(cvplat::regExportFile(HKEY_LOCAL_MACHINE, nullptr, again, &error), ERROR_SUCCESS);
  EXPECT_EQ(readFile(again),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n" +
                readFile(exported).substr(38));

  // Exporting a missing key fails and, like importing a missing file, reports
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(cvplat::regExportFile(HKEY_LOCAL_MACHINE, "SOFTWARE\\None", again, &error),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(cvplat::regImportFile(dir_ + "/no-such.reg", &error), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MalformedImportChangesNothing) {
  HKEY key = create("SOFTWARE\\Keep");
  ASSERT_EQ(setString(key, "v", "1"), ERROR_SUCCESS);
  std::string before = readFile(hive_);
  std::string importFile = dir_ + "/bad.reg";
  writeFile(importFile,
            "Windows Registry Editor Version 5.00\n\n"
            "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n"
            "\"ok\"=\"fine\"\n"
            "\"bad\"=hex:01,zz\n");
  std::string error;
  EXPECT_EQ(cvplat::regImportFile(importFile, &error), ERROR_INVALID_DATA);
  // The message names the import file, then the line.
  EXPECT_EQ(error, importFile + ": line 6: bad hex byte");
  EXPECT_EQ(readFile(hive_), before);
  EXPECT_EQ(query(key, "v"), "1\0"s);
}

TEST_F(RegistryTest, ReplacingTheFileKeepsLinkModeAndOwner) {
  std::string real = dir_ + "/real/registry.reg";
  // dir_ does not exist yet; the hive's directories are made here so a link can stand where the
  // hive goes.
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/etc/cvvisa").c_str(), 0755), 0);
  // Relative to etc/cvvisa, "../../real/registry.reg" leads to dir_/real/registry.reg. The link
  // belongs to the user running the test, so writes follow it.
  ASSERT_EQ(symlink("../../real/registry.reg", hive_.c_str()), 0);
  writeFile(real, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n");
  ASSERT_EQ(chmod(real.c_str(), 0664), 0);
  // Only root can hand the target to uid 65534, so the owner is checked only then.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
  }

  // The write replaces the target file, not the link: the link must still be a link afterwards,
  // and the target must keep its mode 0664 and, under root, its owner.
  ASSERT_EQ(setString(create("SOFTWARE\\Linked"), "v", "1"), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(lstat(hive_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_NE(readFile(real).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Linked]\n\"v\"=\"1\"\n"),
            std::string::npos);
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

CVTEST_CHILD(set_value) {
  // Arguments are the key path, the value name and the text. Exit code 1 means the key could not
  // be created, 2 that the write failed.
  HKEY key = createKey(HKEY_LOCAL_MACHINE, args.at(0).c_str());
  if (!key) return 1;
  LSTATUS status = setString(key, args.at(1).c_str(), args.at(2));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : 2;
}

TEST_F(RegistryTest, OpenHandleSeesOtherProcessesWrites) {
  HKEY key = create("SOFTWARE\\Shared");
  ASSERT_EQ(setString(key, "v", "parent"), ERROR_SUCCESS);
  // The first query leaves this process's parse cached for the hive.
  EXPECT_EQ(query(key, "v"), "parent\0"s);  // now cached in this process
  ASSERT_EQ(cvtest::waitChild(cvtest::spawnChild("set_value", {"SOFTWARE\\Shared", "v", "child"})),
            0);
  // The child replaced the file, so its identity changed; this call, on a handle opened before,
  // parses again and sees the child's data and later its new subkey.
  EXPECT_EQ(query(key, "v"), "child\0"s);
  ASSERT_EQ(cvtest::waitChild(cvtest::spawnChild("set_value", {"SOFTWARE\\Shared\\Sub", "w", "x"})),
            0);
  EXPECT_EQ(subkeyNames(key), std::vector<std::string>{"Sub"});
}

CVTEST_CHILD(set_many) {
  HKEY key = createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Many");
  // Each of the 100 values is its own locked read-modify-write, so the writes of the two children
  // interleave.
  for (int i = 0; i < 100; ++i) {
    if (setString(key, (args.at(0) + std::to_string(i)).c_str(), "x") != ERROR_SUCCESS) return 1;
  }
  RegCloseKey(key);
  return 0;
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  create("SOFTWARE\\Many");
  pid_t a = cvtest::spawnChild("set_many", {"a"});
  pid_t b = cvtest::spawnChild("set_many", {"b"});
  // Up to 120000 ms each, since every write re-reads and rewrites the whole hive.
  EXPECT_EQ(cvtest::waitChild(a, 120000), 0);
  EXPECT_EQ(cvtest::waitChild(b, 120000), 0);
  std::vector<std::string> names = valueNames(open("SOFTWARE\\Many"));
  // 200 distinct names mean neither child's write replaced the file with a copy that missed the
  // other's value; after sorting, adjacent_find finds no duplicate.
  EXPECT_EQ(names.size(), 200u);
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
}

// A transaction's reads see its own writes and nothing reaches the file
// before commit(); a writer in another process waits for it, so neither
// write is lost; dropped without commit(), it writes nothing.
TEST_F(RegistryTest, TransactionIsOneStepAgainstOtherWriters) {
  HKEY key = create("SOFTWARE\\Tx");
  ASSERT_EQ(setString(key, "v", "0"), ERROR_SUCCESS);
  std::string before = readFile(hive_);
  pid_t other = 0;
  {
    // Holding the transaction holds the hive's lock until commit() or the end of this scope.
    cvplat::RegTransaction tx(hive_);
    ASSERT_EQ(tx.status(), ERROR_SUCCESS) << tx.problem();
    cvplat::RegTransaction nested(hive_);
    // A second transaction on the same thread is refused with ERROR_LOCK_VIOLATION rather than
    // waiting on the lock this thread already holds.
    EXPECT_EQ(nested.status(), ERROR_LOCK_VIOLATION);
    // Ordinary calls on this thread go into the transaction's private copy: they read back their
    // own changes while the file stays as it was.
    ASSERT_EQ(setString(key, "v", "1"), ERROR_SUCCESS);
    keep(createKey(key, "New"));
    EXPECT_EQ(query(key, "v"), "1\0"s);
    EXPECT_EQ(subkeyNames(key), std::vector<std::string>{"New"});
    EXPECT_EQ(readFile(hive_), before);
    // The child writes "w" and must wait for the lock held here.
    other = cvtest::spawnChild("set_value", {"SOFTWARE\\Tx", "w", "child"});
    // Time for the other writer to run into the lock (or, without one, to
    // write a file this commit would then overwrite).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(readFile(hive_), before);
    // Commit writes v=1 and New in one replacement; the child then re-reads that file and adds "w"
    // to it, so neither change is lost.
    ASSERT_EQ(tx.commit(), ERROR_SUCCESS);
  }
  // The child can finish only after the commit released the lock.
  ASSERT_EQ(cvtest::waitChild(other), 0);
  EXPECT_EQ(query(key, "v"), "1\0"s);
  EXPECT_EQ(query(key, "w"), "child\0"s);
  EXPECT_EQ(subkeyNames(key), std::vector<std::string>{"New"});

  before = readFile(hive_);
  {
    // Dropped without commit(): the value change and the tree delete stay in the private copy.
    cvplat::RegTransaction dropped(hive_);
    ASSERT_EQ(dropped.status(), ERROR_SUCCESS) << dropped.problem();
    ASSERT_EQ(setString(key, "v", "2"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeA(key, "New"), ERROR_SUCCESS);
  }
  // Nothing reached the file, and the next calls read the committed state again, v=1 and New.
  EXPECT_EQ(readFile(hive_), before);
  EXPECT_EQ(query(key, "v"), "1\0"s);
  EXPECT_EQ(subkeyNames(key), std::vector<std::string>{"New"});
}

// Two complete states of the "Payload" value, of different sizes so that a
// file cut short cannot pass for the other one.
std::string payloadState(int which) {
  // 24 KiB of 'A' or 40 KiB of 'B'.
  return which == 0 ? std::string(24 * 1024, 'A') : std::string(40 * 1024, 'B');
}

CVTEST_CHILD(payload_writer) {
  HKEY key = createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Payload");
  // Alternates the two states until the test raises "stop_writer" or a million writes pass; writes
  // the first state, which the value already holds, before signalling that it has started.
  for (int i = 0; i < 1000000 && !cvtest::waitFlag("stop_writer", 0); ++i) {
    if (setBytes(key, "Payload", REG_BINARY, payloadState(i % 2)) != ERROR_SUCCESS) return 1;
    if (i == 0) cvtest::signalFlag("writer_started");
  }
  RegCloseKey(key);
  return 0;
}

TEST_F(RegistryTest, ReaderNeverSeesAHalfWrittenFile) {
  HKEY key = create("SOFTWARE\\Payload");
  ASSERT_EQ(setBytes(key, "Payload", REG_BINARY, payloadState(0)), ERROR_SUCCESS);
  pid_t writer = cvtest::spawnChild("payload_writer");
  ASSERT_TRUE(cvtest::waitFlag("writer_started"));
  const std::string states[] = {payloadState(0), payloadState(1)};
  int changes = 0, last = 0, badReads = 0;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(240);  // hang guard only
  // Stops after 10 changes seen, at the first bad read, or at the hang guard.
  while (changes < 10 && badReads == 0 && std::chrono::steady_clock::now() < giveUp) {
    HKEY reader = nullptr;
    // A new handle each round, so each read stats the hive and parses it again when it changed.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Payload", 0, KEY_READ, &reader),
              ERROR_SUCCESS);
    std::string got = query(reader, "Payload");
    RegCloseKey(reader);
    // 0 or 1 for one of the two whole states; anything else, a cut-off or mixed value, is -1.
    int now = got == states[0] ? 0 : got == states[1] ? 1 : -1;
    if (now < 0) {
      ++badReads;
      ADD_FAILURE() << "read " << got.size() << " bytes starting " << got.substr(0, 16);
    } else if (now != last) {
      ++changes;
      last = now;
    }
    // The raw file, too, always parses whole.
    cvplat::RegDocument doc;
    std::string error;
    if (!cvplat::regParse(readFile(hive_), &doc, &error)) {
      ++badReads;
      ADD_FAILURE() << "hive file read half-written: " << error;
    }
  }
  cvtest::signalFlag("stop_writer");
  EXPECT_EQ(cvtest::waitChild(writer, 60000), 0);
  EXPECT_EQ(badReads, 0);
  EXPECT_GE(changes, 10) << "the reader saw too few of the writer's changes";
}

TEST_F(RegistryTest, ThreadsNeverSeeAValueGoBack) {
  HKEY key = create("SOFTWARE\\Threads");
  // Writes the 4 bytes of v as the REG_DWORD "Counter".
  auto setCounter = [key](DWORD v) {
    return RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  };
  ASSERT_EQ(setCounter(0), ERROR_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  // Three reader threads each open a fresh handle every round while the main thread raises Counter
  // from 1 to 200; a thread that ever reads less than it read before, or fails a call, counts a
  // failure. The process-wide cache must never hand a thread an older parse after it saw a newer
  // one.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      DWORD last = 0;
      while (!done.load()) {
        HKEY reader = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Threads", 0, KEY_READ, &reader) !=
            ERROR_SUCCESS) {
          ++failures;
          return;
        }
        DWORD value = 0, size = 4;
        LSTATUS s = RegQueryValueExA(reader, "Counter", nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(reader);
        if (s != ERROR_SUCCESS || value < last) ++failures;
        last = value;
      }
    });
  }
  for (DWORD i = 1; i <= 200; ++i) ASSERT_EQ(setCounter(i), ERROR_SUCCESS);
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Runs the write attempts of a process that may read the hive but not write
// it. Returns the number of wrong results, or 77 when privileges cannot be
// dropped here.
CVTEST_CHILD(read_only) {
  // The hive path, an import file, and "directory" or "file" to choose whether the directory is
  // closed too.
  const std::string& hive = args.at(0);
  const std::string& importFile = args.at(1);
  bool directoryToo = args.at(2) == "directory";
  // The child sets the hive path itself from its argument.
  setenv("CVVISA_REGISTRY", hive.c_str(), 1);
  // Opened with every right before rights are dropped, so later writes through it show the check
  // happens at write time too, not just at open.
  HKEY writer = nullptr;  // opened while still allowed to write
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ro", 0, KEY_ALL_ACCESS, &writer) !=
      ERROR_SUCCESS) {
    // 100 and 101 are setup failures, apart from the count of wrong results.
    return 100;
  }
  // As root, drop every group, then the gid, then the uid: after setuid the process can no longer
  // change groups.
  if (geteuid() == 0) {
    // Root writes anywhere; "nobody" is held back by the owners the test set.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 77;
  } else {
    // Not root: chmod closes the file, and the directory too in the "directory" setup. In the
    // "file" setup the directory stays writable, so a rename over the hive would work, yet
    // regCheckWritable also tries opening the hive for writing and refuses.
    std::string dir = hive.substr(0, hive.rfind('/'));
    if (chmod(hive.c_str(), 0444) != 0) return 101;
    if (directoryToo && chmod(dir.c_str(), 0555) != 0) return 101;
  }
  int wrong = 0;
  auto expect = [&](const char* what, LSTATUS got, LSTATUS want) {
    if (got != want) {
      fprintf(stderr, "%s: got %d, expected %d\n", what, got, want);
      ++wrong;
    }
  };
  HKEY key = nullptr;
  // Reading must still work, with the value "kept" that the test stored.
  expect("open for reading", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ro", 0, KEY_READ, &key),
         ERROR_SUCCESS);
  if (key) {
    char data[16] = {};
    DWORD size = sizeof data;
    expect("read a value", RegQueryValueExA(key, "V", nullptr, nullptr, (BYTE*)data, &size),
           ERROR_SUCCESS);
    expect("value text", strcmp(data, "kept"), 0);
    RegCloseKey(key);
  }
  // Asking for any write right fails at open, even for an existing key.
  expect("open for writing",
         RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ro", 0, KEY_ALL_ACCESS, &key),
         ERROR_ACCESS_DENIED);
  expect("open to set values",
         RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ro", 0, KEY_SET_VALUE, &key),
         ERROR_ACCESS_DENIED);
  expect("create an existing key for writing",
         RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ro", 0, nullptr, 0,
                         KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
         ERROR_ACCESS_DENIED);
  // Creating a key that exists, asking only for reading, just opens it and is allowed.
  LSTATUS s = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ro", 0, nullptr, 0, KEY_READ, nullptr,
                              &key, nullptr);
  expect("create an existing key for reading", s, ERROR_SUCCESS);
  if (s == ERROR_SUCCESS) RegCloseKey(key);
  expect("create a new key",
         RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ro\\New", 0, nullptr, 0, KEY_READ, nullptr,
                         &key, nullptr),
         ERROR_ACCESS_DENIED);
  // Each write through the handle opened before dropping rights is refused.
  expect("set a value", setString(writer, "V", "changed"), ERROR_ACCESS_DENIED);
  expect("delete a value", RegDeleteValueA(writer, "V"), ERROR_ACCESS_DENIED);
  expect("delete a key", RegDeleteKeyA(writer, "Sub"), ERROR_ACCESS_DENIED);
  expect("delete a tree", RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
  std::string error;
  // An import is refused as a whole, and regCheckWritable agrees.
  expect("import", cvplat::regImportFile(importFile, &error), ERROR_ACCESS_DENIED);
  expect("check", cvplat::regCheckWritable(hive), ERROR_ACCESS_DENIED);
  RegCloseKey(writer);
  return wrong;
}

// Sorted, so comparisons do not depend on readdir order; "." and ".." are included, and a
// directory that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Without the right to write the file, or its directory too, every write
// fails with ERROR_ACCESS_DENIED, reads still work, and nothing on disk
// changes.
TEST_F(RegistryTest, WriteAccessDeniedWithoutRightsOnTheFile) {
  create("SOFTWARE\\Ro\\Sub");
  // The value "kept" is what the read_only child expects to read back.
  ASSERT_EQ(setString(open("SOFTWARE\\Ro", KEY_ALL_ACCESS), "V", "kept"), ERROR_SUCCESS);
  // Writable before any rights are taken away.
  EXPECT_EQ(cvplat::regCheckWritable(hive_), ERROR_SUCCESS);
  std::string hiveDir = hive_.substr(0, hive_.rfind('/'));
  std::string importFile = dir_ + "/import.reg";
  writeFile(importFile, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Imported]\n");
  bool root = geteuid() == 0;
  // The child drops to 65534, so it must be able to pass through the scratch directory (0711) and
  // read each directory from there down to the hive's (0755).
  if (root) {
    // The child drops to "nobody": it must be able to reach and read the hive.
    chmod(cvtest::scratchDir().c_str(), 0711);
    // Walks from the hive's directory up toward the scratch directory, cutting the last path
    // component each time, and stops before the scratch directory itself.
    for (std::string d = hiveDir; d.size() > cvtest::scratchDir().size();
         d = d.substr(0, d.rfind('/'))) {
      chmod(d.c_str(), 0755);
    }
  }
  const std::string before = readFile(hive_);
  const std::vector<std::string> files = listDir(hiveDir);
  for (const char* setup : {"directory", "file"}) {
    SCOPED_TRACE(setup);
    // Each setup starts from the same readable file and import.
    chmod(hive_.c_str(), 0644);
    chmod(importFile.c_str(), 0644);
    // As root the directory belongs to "nobody" when only the file is closed.
    if (root && std::string(setup) == "file") {
      ASSERT_EQ(chown(hiveDir.c_str(), 65534, 65534), 0);
    }
    int result = cvtest::waitChild(cvtest::spawnChild("read_only", {hive_, importFile, setup}));
    // Restores owner and modes before any check, so the next setup and later tests start from the
    // same state.
    if (root) chown(hiveDir.c_str(), 0, 0);
    chmod(hiveDir.c_str(), 0755);
    chmod(hive_.c_str(), 0644);
    // 77 means the child could not switch users.
    if (result == 77) GTEST_SKIP() << "running as root and cannot switch to uid 65534 here";
    EXPECT_EQ(result, 0) << "see the child's messages above";
    EXPECT_EQ(readFile(hive_), before);
    // The unchanged listing shows no temporary or lock file was left beside the hive.
    EXPECT_EQ(listDir(hiveDir), files);
  }
}

// ---- Two users ----------------------------------------------------------------
// Run as root (as CI does), these tests act as other, unprivileged users: uids
// and gids that need no account.

constexpr uid_t kOtherUser = 23456;   // neither writes the hive nor is in its group
// kMemberUser gets kHiveGroup as its group in hive_writer.
constexpr uid_t kMemberUser = 23457;  // in the hive's group
// Group of kOtherUser, which has no rights on the hives.
constexpr gid_t kOtherGroup = 23456;
// Group the hives and link directories belong to in the two-user tests.
constexpr gid_t kHiveGroup = 23460;

// Becomes `uid` for good, with primary group `gid` and no other group but `extra`.
bool becomeUser(uid_t uid, gid_t gid, gid_t extra) {
  // Sets the real, effective and saved ids, so the process cannot return to root. Groups go first
  // and the uid last, because once the uid is dropped the process may no longer change groups or
  // gid.
  gid_t groups[] = {extra};
  return setgroups(1, groups) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// Waits for a file that a child of any user can create (the scratch
// directory's flags need root).
bool waitForFile(const std::string& path, int timeoutMs) {
  // Polls every 2 ms; returns false once the deadline passes without the file.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!fileExists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every link the hive path leads through must be one the kernel's protected
// links would follow for the writer: the writer's own, or one in a directory
// nobody else may write. Others are refused and nothing is written anywhere.
TEST_F(RegistryTest, HiveLinkIsFollowedOnlyWhenTheWriterMayTrustIt) {
  // Only root can chown links to another user and so build these cases.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  struct Hop {
    // Directory modes include the setgid bit (02775) and the sticky bit (01777), as the cases
    // need.
    mode_t dirMode;  // of the directory the link sits in (root's, group kHiveGroup)
    uid_t owner;     // of the link
  };
  struct Case {
    const char* what;
    std::vector<Hop> hops;  // the hive path first, then where each link points
    bool followed;
  };
  // Followed only through the writer's own link, or one in a directory no one else may write. A
  // link of another user is refused even in a sticky directory, and a chain is refused when any
  // hop is.
  const Case cases[] = {
      {"another user's link in a group-writable directory", {{02775, kOtherUser}}, false},
      {"another user's link in a sticky world-writable directory", {{01777, kOtherUser}}, false},
      {"another user's link in a directory only root may write", {{0755, kOtherUser}}, true},
      {"root's own link in a sticky world-writable directory", {{01777, 0}}, true},
      {"root's link leading to another user's link in a world-writable directory",
       {{0755, 0}, {0777, kOtherUser}},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = dir_ + "/case" + std::to_string(n++);
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::string target = base + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // Links from the last hop back to the hive path, each pointing at the next.
    std::string next = target + "/registry.reg";
    std::vector<std::string> linkDirs;
    // Builds from the last hop back to the first. h-- > 0 on an unsigned count stops after 0
    // without wrapping, and next ends as the first hop's link, the hive path.
    for (size_t h = c.hops.size(); h-- > 0;) {
      std::string linkDir = base + "/links" + std::to_string(h);
      // Made private first and given its case mode only after its group is set, so the exact mode,
      // special bits included, is the last change.
      ASSERT_EQ(mkdir(linkDir.c_str(), 0700), 0);
      ASSERT_EQ(chown(linkDir.c_str(), 0, kHiveGroup), 0);
      ASSERT_EQ(chmod(linkDir.c_str(), c.hops[h].dirMode), 0);
      std::string link = linkDir + "/registry.reg";
      ASSERT_EQ(symlink(next.c_str(), link.c_str()), 0);
      // The link's uid and gid are both set to the hop's owner number.
      ASSERT_EQ(lchown(link.c_str(), c.hops[h].owner, c.hops[h].owner), 0);
      next = link;
      linkDirs.push_back(linkDir);
    }
    setenv("CVVISA_REGISTRY", next.c_str(), 1);
    std::vector<std::vector<std::string>> before;
    // linkDirs is in reverse hop order, but before and after are compared index by index, so the
    // order does not matter.
    for (const std::string& d : linkDirs) before.push_back(listDir(d));

    HKEY key = nullptr;
    // Both a plain key create and an import are tried, so both write paths go through the link
    // check.
    LSTATUS created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Linked", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (created == ERROR_SUCCESS) RegCloseKey(key);
    std::string importFile = base + "/import.reg";
    writeFile(importFile,
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Imported]\n");
    std::string error;
    LSTATUS imported = cvplat::regImportFile(importFile, &error);

    if (c.followed) {
      EXPECT_EQ(created, ERROR_SUCCESS);
      EXPECT_EQ(imported, ERROR_SUCCESS) << error;
      EXPECT_NE(readFile(target + "/registry.reg").find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Linked]"),
                std::string::npos);
    } else {
      EXPECT_EQ(created, ERROR_ACCESS_DENIED);
      EXPECT_EQ(imported, ERROR_ACCESS_DENIED);
      EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
      // A refused write leaves nothing at the target, not even a temporary file.
      EXPECT_EQ(listDir(target), (std::vector<std::string>{".", ".."}))
          << "written through the link";
    }
    for (size_t d = 0; d < linkDirs.size(); ++d) {
      // No link was replaced by a file and nothing was left beside it.
      EXPECT_EQ(listDir(linkDirs[d]), before[d]) << "the link was replaced: " << linkDirs[d];
    }
  }
  // Restores the fixture's hive path for whatever runs next in this process.
  setenv("CVVISA_REGISTRY", hive_.c_str(), 1);
}

// A user who may read the hive opens whatever it can beside it and holds an
// exclusive flock on each, then reads the hive. Exits 0 when it could read;
// waits for the stop file before letting go.
CVTEST_CHILD(lock_squatter) {
  // The hive path and a world-writable directory for the marker files.
  const std::string& hive = args.at(0);
  const std::string& flags = args.at(1);
  // Exit codes: 80 could not switch user, 81 could not open the key, 82 wrong value, 83 no stop
  // file within 120 s.
  if (!becomeUser(kOtherUser, kOtherGroup, kOtherGroup)) return 80;
  std::string dir = hive.substr(0, hive.rfind('/'));
  std::vector<int> held;
  for (const std::string& name : listDir(dir)) {
    // O_NOFOLLOW leaves links alone and O_NONBLOCK keeps a FIFO from blocking the open. Read-only
    // access is enough for flock, so every entry this user can read gets an exclusive lock, held
    // until exit.
    int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
  }
  setenv("CVVISA_REGISTRY", hive.c_str(), 1);
  HKEY key = nullptr;
  int code = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locks", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    code = 81;
  } else {
    // rfind at position 0 tests for a prefix: each writer stores "v-" plus a word.
    if (query(key, "V").rfind("v", 0) != 0) code = 82;
    RegCloseKey(key);
  }
  // Signals that the locks are held and the read is done, then holds the locks until "stop"
  // appears.
  writeFile(flags + "/squatting", "");
  if (!waitForFile(flags + "/stop", 120000)) code = 83;
  return code;
}

// Sets "V" to "v-<third argument>" as root or as the member of the hive's group.
CVTEST_CHILD(hive_writer) {
  // Arguments: the hive path, "root" or "member", and the word to store after "v-".
  const std::string& hive = args.at(0);
  // "root" stays root; "member" becomes kMemberUser in kHiveGroup.
  if (args.at(1) == "member" && !becomeUser(kMemberUser, kHiveGroup, kHiveGroup)) return 80;
  setenv("CVVISA_REGISTRY", hive.c_str(), 1);
  HKEY key = createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locks");
  if (!key) return 81;
  LSTATUS status = setString(key, "V", "v-" + args.at(2));
  RegCloseKey(key);
  // Exit codes: 80 could not switch user, 81 could not create the key, 82 write failed.
  if (status != ERROR_SUCCESS) fprintf(stderr, "set as %s: error %d\n", args.at(1).c_str(), status);
  return status == ERROR_SUCCESS ? 0 : 82;
}

// Another user, who may read the hive but not write it, can take no lock that
// keeps its writers waiting; readers never need the lock.
TEST_F(RegistryTest, OnlyTheHivesWritersMayHoldItsLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // 0711 lets the other users pass through the scratch directory to the case directories.
  chmod(cvtest::scratchDir().c_str(), 0711);
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  struct Case {
    const char* what;
    mode_t dirMode, hiveMode;  // both of group kHiveGroup
    const char* writer;        // "root" or "member"
  };
  // One hive only root may write, and one its group may write, whose writer is kMemberUser.
  const Case cases[] = {
      {"root's hive", 0755, 0644, "root"},
      {"a hive its group may write", 0775, 0664, "member"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = dir_ + "/case" + std::to_string(n++);
    std::string hiveDir = base + "/etc", hive = hiveDir + "/registry.reg", flags = base + "/flags";
    // mkdir's mode is cut by the umask, so each directory is made private and given its exact mode
    // by chmod afterwards.
    for (const std::string& d : {base, hiveDir, flags}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(chmod(flags.c_str(), 0777), 0);
    ASSERT_EQ(chown(hiveDir.c_str(), 0, kHiveGroup), 0);
    ASSERT_EQ(chmod(hiveDir.c_str(), c.dirMode), 0);
    writeFile(hive, "Windows Registry Editor Version 5.00\n\n");
    ASSERT_EQ(chown(hive.c_str(), 0, kHiveGroup), 0);
    ASSERT_EQ(chmod(hive.c_str(), c.hiveMode), 0);
    // A first write leaves whatever lock file the hive uses.
    ASSERT_EQ(cvtest::waitChild(cvtest::spawnChild("hive_writer", {hive, "root", "first"})), 0);

    // Readers go on while a writer holds the lock.
    {
      // Holds the lock while an unprivileged reader tries its locks and reads; the reader must
      // finish while this lock is still held.
      cvplat::RegTransaction writing(hive);
      ASSERT_EQ(writing.status(), ERROR_SUCCESS) << writing.problem();
      pid_t reader = cvtest::spawnChild("lock_squatter", {hive, flags});
      ASSERT_TRUE(waitForFile(flags + "/squatting", 60000)) << "a reader waited for the writer";
      writeFile(flags + "/stop", "");
      EXPECT_EQ(cvtest::waitChild(reader, 60000), 0);
    }
    // Removes the markers, so the next squatter's wait is not met by old files.
    std::remove((flags + "/squatting").c_str());
    std::remove((flags + "/stop").c_str());

    // This time the squatter holds every lock it could take while the hive's writer runs.
    pid_t squatter = cvtest::spawnChild("lock_squatter", {hive, flags});
    ASSERT_TRUE(waitForFile(flags + "/squatting", 60000));
    // Hang guard only: an unblocked write takes milliseconds.
    EXPECT_EQ(
        cvtest::waitChild(cvtest::spawnChild("hive_writer", {hive, c.writer, c.writer}), 30000), 0)
        << "the other user's locks held up the hive's writer";
    writeFile(flags + "/stop", "");
    EXPECT_EQ(cvtest::waitChild(squatter, 60000), 0);
    // Points this process at the case's hive to check the writer's value, then back at the
    // fixture's.
    setenv("CVVISA_REGISTRY", hive.c_str(), 1);
    EXPECT_EQ(query(open("SOFTWARE\\Locks"), "V"), "v-"s + c.writer + "\0"s);
    setenv("CVVISA_REGISTRY", hive_.c_str(), 1);
  }
}

}  // namespace
