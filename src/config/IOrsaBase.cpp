/*
 * Implements the shared cache logic of a configuration store. Keys compare without regard to case,
 * and values are read as text from the cache that a backend fills through loadValues. The base
 * setters and deleteValue change only that cache; the registry backend writes first and then calls
 * them, so the cache follows what the registry holds.
 */
#include "config/IOrsaBase.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvconfig {

namespace {
int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }
}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = lower(a[i]), cb = lower(b[i]);
    if (ca != cb) return ca < cb;
  }
  // Equal up to the shorter length means the shorter sorts first, so "ab" comes before "ABC",
  // while "Ab" and "aB" are the same key.
  return a.size() < b.size();
}

bool equalsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return text.size() >= n && equalsNoCase(text.substr(0, n), prefix);
}

std::string IOrsaBase::cachedText(const char* name) {
  loadValues();
  auto it = values.find(name ? name : "");
  if (it == values.end()) return {};
  if (it->second.empty()) {
    values.erase(it);
    return {};
  }
  return it->second;
}

namespace {
// A leading digit reads as a base-10 number; otherwise only "true"/"yes" are 1,
// so a leading sign (a negative number) reads as 0.
long textToNumber(const std::string& text) {
  // Callers pass only non-empty text. strtol stops at the first non-digit, so "12abc" gives 12;
  // "-5" gives 0 and "Yes" gives 1.
  if (std::isdigit(static_cast<unsigned char>(text[0]))) return std::strtol(text.c_str(), nullptr, 10);
  return equalsNoCase(text, "true") || equalsNoCase(text, "yes") ? 1 : 0;
}
}  // namespace

int IOrsaBase::getBool(const char* name, int defaultValue) {
  std::string text = cachedText(name);
  if (text.empty()) return defaultValue;
  // Any non-zero number counts as true: "2" gives 1 and "off" gives 0.
  return textToNumber(text) != 0 ? 1 : 0;
}

int IOrsaBase::getInt(const char* name, int defaultValue) {
  std::string text = cachedText(name);
  if (text.empty()) return defaultValue;
  return static_cast<int>(textToNumber(text));
}

void IOrsaBase::getString(const char* name, char* buffer, size_t size, const char* defaultText) {
  loadValues();
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  std::string text = cachedText(name);
  if (text.empty()) text = defaultText ? defaultText : "";
  // With size 4, "abc" (3 bytes plus the terminator) is copied; "abcd" is not, and the buffer
  // keeps the empty string written above.
  if (text.size() < size) std::memcpy(buffer, text.c_str(), text.size() + 1);
}

void IOrsaBase::findChild(ChildMap::iterator* position, const char* name, int* found) {
  loadChildren();
  auto it = children.find(name ? name : "");
  loadChildren();
  // When the name is missing, *position is children.end() and must not be dereferenced, so callers
  // check found first.
  if (position) *position = it;
  if (found) *found = it != children.end() ? 1 : 0;
}

// The base setters fill the cache only: a backend that has written its own
// representation (a number, say) must not see it rewritten as text.
int IOrsaBase::setBool(const char* name, int value) {
  return IOrsaBase::setString(name, value == 1 ? "True" : "False");
}

int IOrsaBase::setInt(const char* name, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return IOrsaBase::setString(name, text);
}

int IOrsaBase::setString(const char* name, const char* text) {
  loadValues();
  std::string key = name ? name : "";
  // Erasing first makes the new spelling the stored key: after "NAME" and then "Name", the key
  // reads "Name", which plain assignment would leave unchanged.
  values.erase(key);
  values.emplace(key, text ? text : "");
  return 1;
}

int IOrsaBase::deleteValue(const char* name) {
  loadValues();
  return values.erase(name ? name : "") ? 1 : 0;
}

IOrsaBase::~IOrsaBase() {
  for (auto& child : children) delete child.second;
}

}  // namespace cvconfig
