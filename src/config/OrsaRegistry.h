// The registry backend of a configuration store: one key below the product
// root in HKEY_LOCAL_MACHINE. Keys that cannot be opened stay null: reads then
// give defaults and writes give 0.
#pragma once

#include "config/IOrsaBase.h"
#include "platform/win32.h"

namespace cvconfig {

inline constexpr const char* kProductRoot = "SOFTWARE\\Corvane\\Orsa\\CurrentVersion";

class OrsaRegistry : public IOrsaBase {
 public:
  // Without owner the key is the product root plus `keyName`; with an owner
  // (which must be an OrsaRegistry) it is the owner's subkey `keyName`.
  explicit OrsaRegistry(IOrsaBase* owner = nullptr, const char* keyName = nullptr);
  ~OrsaRegistry() override;

  void sync() override;
  void loadChildren() override;
  void loadValues() override;
  int setBool(const char* name, int value) override;
  int setInt(const char* name, int value) override;
  int setString(const char* name, const char* text) override;
  int deleteValue(const char* name) override;

  HKEY readKey = nullptr;
  HKEY writeKey = nullptr;
  IOrsaBase* owner = nullptr;  // not owned
  std::string keyName;

 private:
  void loadSubkeys();
  void buildInterfaceTree();
};

// "Interface", "Instrument", "MarrowParams", "OrsaInfo", "Alias" or empty.
std::string recordTypeFor(const OrsaRegistry& store, const std::string& keyName);

// Kinds 1 to 6 (product root, VISAInfo, product root with the interface tree,
// Params, Alias, InstrumentFavorites); null for any other kind.
IOrsaBase* createOrsaStore(int kind);

}  // namespace cvconfig
