// A configuration store: one registry key, its values cached as text and its
// subkeys as child stores. Not locked: a store and its children belong to the
// thread that made them.
#pragma once

#include <map>
#include <string>

namespace cvconfig {

// Registry order: compares after lower-casing each byte, so a prefix sorts first.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

bool equalsNoCase(const std::string& a, const char* b);
bool startsWithNoCase(const std::string& text, const char* prefix);

class IOrsaBase {
 public:
  using ChildMap = std::map<std::string, IOrsaBase*, CaseLess>;  // owns the stores
  using ValueMap = std::map<std::string, std::string, CaseLess>;

  IOrsaBase() = default;
  IOrsaBase(const IOrsaBase&) = delete;
  IOrsaBase& operator=(const IOrsaBase&) = delete;

  virtual void sync() = 0;
  virtual void loadChildren() = 0;
  virtual void loadValues() = 0;
  virtual int getBool(const char* name, int defaultValue);
  virtual int getInt(const char* name, int defaultValue);
  // Copies the text only when it fits whole; a longer text leaves the buffer empty.
  virtual void getString(const char* name, char* buffer, size_t size, const char* defaultText);
  virtual void findChild(ChildMap::iterator* position, const char* name, int* found);
  virtual int setBool(const char* name, int value);
  virtual int setInt(const char* name, int value);
  virtual int setString(const char* name, const char* text);
  virtual int deleteValue(const char* name);
  virtual ~IOrsaBase();

  ChildMap children;
  ValueMap values;
  std::string name;
  std::string recordType;
  std::string parentName;
  IOrsaBase* parent = nullptr;  // not owned

 protected:
  // The cached text of `name`, or empty (and no entry left behind) when missing.
  std::string cachedText(const char* name);
};

}  // namespace cvconfig
