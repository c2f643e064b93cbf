/*
 * Backs configuration stores with registry keys below the product root, in the 64-bit view of
 * HKEY_LOCAL_MACHINE. Each store opens a write key and a read key in its constructor and fills its
 * value cache on the first loadValues. On the first loadChildren it builds its children: the
 * interface tree for the root, the two alias sections for "Alias", and plain subkeys otherwise.
 * Writes go to the registry first and reach the cache only when they succeed; createOrsaStore maps
 * record kinds to the key each record reads.
 */
#include "config/OrsaRegistry.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace cvconfig {

namespace {
constexpr REGSAM kWriteAccess = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;
}  // namespace

std::string recordTypeFor(const OrsaRegistry& store, const std::string& keyName) {
  // With an owner, the answer rests on the store's own key name, not on the keyName argument, so
  // children of an INTF key are "Instrument".
  if (store.owner) return startsWithNoCase(store.keyName, "INTF") ? "Instrument" : "";
  if (startsWithNoCase(keyName, "INTF")) return "Interface";
  if (equalsNoCase(keyName, "Params")) return "MarrowParams";
  if (equalsNoCase(keyName, "OrsaInfo")) return "OrsaInfo";
  if (equalsNoCase(keyName, "Devices") || equalsNoCase(keyName, "VisaDevices")) return "Alias";
  return "";
}

OrsaRegistry::OrsaRegistry(IOrsaBase* ownerStore, const char* key)
    : keyName(key ? key : "OrsaInfo") {
  owner = ownerStore;
  recordType = recordTypeFor(*this, keyName);
  name = keyName;

  HKEY parentKey;
  char subKey[256];
  if (owner) {
    auto* registryOwner = dynamic_cast<OrsaRegistry*>(owner);
    // An owner of any other type leaves both keys null.
    if (!registryOwner) return;
    parentKey = registryOwner->readKey;
    std::snprintf(subKey, sizeof subKey, "%s", keyName.c_str());
  } else {
    parentKey = HKEY_LOCAL_MACHINE;
    if (key && *key)
      std::snprintf(subKey, sizeof subKey, "%s\\%s", kProductRoot, key);
    else
      std::snprintf(subKey, sizeof subKey, "%s", kProductRoot);
  }
  // RegCreateKeyExA creates the key when it is missing; if it fails, writes return 0.
  if (RegCreateKeyExA(parentKey, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, kWriteAccess, nullptr,
                      &writeKey, nullptr) != ERROR_SUCCESS)
    writeKey = nullptr;
  if (RegOpenKeyExA(parentKey, subKey, 0, kReadAccess, &readKey) != ERROR_SUCCESS) readKey = nullptr;
  values.clear();
}

OrsaRegistry::~OrsaRegistry() {
  if (readKey) RegCloseKey(readKey);
  if (writeKey) RegCloseKey(writeKey);
}

void OrsaRegistry::sync() {}

void OrsaRegistry::loadValues() {
  // Loads only into an empty cache, so later calls keep the cached texts, including ones changed
  // locally.
  if (!values.empty() || !readKey) return;
  for (DWORD index = 0;; ++index) {
    char valueName[1024];
    BYTE data[1024];
    DWORD nameLen = sizeof valueName, dataLen = sizeof data, type = 0;
    if (RegEnumValueA(readKey, index, valueName, &nameLen, nullptr, &type, data, &dataLen) !=
        ERROR_SUCCESS)
      break;
    if (dataLen == 0) continue;
    std::string text;
    switch (type) {
      case REG_SZ:
        // strnlen stops at dataLen, so data without a terminator is still bounded.
        text.assign(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), dataLen));
        break;
      case REG_DWORD: {
        if (dataLen < 4) continue;
        int32_t number;
        std::memcpy(&number, data, 4);
        // The value is read as signed: a stored 0xFFFFFFFF reads as "-1".
        text = std::to_string(number);
        break;
      }
      case REG_BINARY:
        // Only the first byte counts: bytes 01 02 read as "1".
        text = std::to_string(unsigned(data[0]));
        break;
      default:
        // Other types, such as REG_EXPAND_SZ and REG_MULTI_SZ, are left out of the cache.
        continue;
    }
    values[std::string(valueName, nameLen)] = text;
  }
}

int OrsaRegistry::setString(const char* valueName, const char* text) {
  if (!text) return deleteValue(valueName);
  if (!writeKey || RegSetValueExA(writeKey, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                  static_cast<DWORD>(std::strlen(text) + 1)) != ERROR_SUCCESS)
    return 0;
  return IOrsaBase::setString(valueName, text);
}

int OrsaRegistry::setInt(const char* valueName, int value) {
  if (!writeKey || RegSetValueExA(writeKey, valueName, 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&value), 4) != ERROR_SUCCESS)
    return 0;
  // The cache holds the decimal text, while the registry keeps a REG_DWORD.
  return IOrsaBase::setInt(valueName, value);
}

// The registry holds text for booleans, not numbers.
int OrsaRegistry::setBool(const char* valueName, int value) {
  // Unlike the base, any non-zero value is "True"; the call reaches this class's setString, which
  // writes the registry as well as the cache.
  return setString(valueName, value != 0 ? "True" : "False");
}

// Success is the registry's answer: a value the cache never held (not loaded
// yet, or of a type the cache skips) is still deleted.
int OrsaRegistry::deleteValue(const char* valueName) {
  if (!writeKey || RegDeleteValueA(writeKey, valueName) != ERROR_SUCCESS) return 0;
  IOrsaBase::deleteValue(valueName);
  return 1;
}

void OrsaRegistry::loadChildren() {
  // Children are built once; a later call keeps the existing ones.
  if (!children.empty()) return;
  if (equalsNoCase(keyName, "OrsaInfo")) {
    buildInterfaceTree();
  } else if (equalsNoCase(keyName, "Alias")) {
    // With null owners, these open "Devices" and "VisaDevices" under the product root, not below
    // "Alias".
    children["BriskAlias"] = new OrsaRegistry(nullptr, "Devices");
    children["VisaAlias"] = new OrsaRegistry(nullptr, "VisaDevices");
  } else {
    loadSubkeys();
  }
}

namespace {
DWORD subkeyCount(HKEY key) {
  DWORD count = 0;
  if (!key || RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return 0;
  return count;
}

std::string subkeyName(HKEY key, DWORD index) {
  char buffer[256];
  DWORD len = sizeof buffer;
  if (RegEnumKeyExA(key, index, buffer, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return {};
  return std::string(buffer, len);
}

// Replaces a map entry, destroying the store it held.
void putChild(IOrsaBase::ChildMap& children, const std::string& childName, IOrsaBase* store) {
  auto [it, inserted] = children.emplace(childName, store);
  if (!inserted) {
    // Keys compare without case, so "intf0" replaces "INTF0"; the old store is deleted unless it
    // is the same object.
    if (it->second != store) delete it->second;
    it->second = store;
  }
}
}  // namespace

void OrsaRegistry::loadSubkeys() {
  DWORD count = subkeyCount(readKey);
  for (DWORD i = 0; i < count; ++i) {
    std::string sub = subkeyName(readKey, i);
    auto* child = new OrsaRegistry(this, sub.c_str());
    child->name = sub;
    child->recordType = recordTypeFor(*this, sub);
    putChild(children, sub, child);
  }
}

void OrsaRegistry::buildInterfaceTree() {
  // A local store for the "Aliases" subkey, closed when this method returns.
  OrsaRegistry aliases(this, "Aliases");
  DWORD count = subkeyCount(readKey);
  for (DWORD i = 0; i < count; ++i) {
    std::string sub = subkeyName(readKey, i);
    if (!startsWithNoCase(sub, "INTF")) continue;
    auto* intf = new OrsaRegistry(this, sub.c_str());

    char visaName[256];
    intf->getString("VISAName", visaName, sizeof visaName, "");
    // The name falls back from VISAName to Name to the key itself: with no VISAName and a Name of
    // "GPIB0", the name is "GPIB0".
    if (!*visaName) intf->getString("Name", visaName, sizeof visaName, "");
    if (!*visaName) std::snprintf(visaName, sizeof visaName, "%s", sub.c_str());

    char intfType[256];
    intf->getString("VISAIntfType", intfType, sizeof intfType, "");
    std::string type = intfType;
    bool memacc = equalsNoCase(type, "PXI") || equalsNoCase(type, "VXI") || equalsNoCase(type, "GPIB-VXI");
    // These setBool calls write "True" or "False" into each interface key as well as into its
    // cache.
    intf->setBool("SupportsIntfc", equalsNoCase(type, "GPIB"));
    intf->setBool("SupportsMemacc", memacc);
    intf->setBool("SupportsBackplane", memacc);

    char interfaceName[256];
    intf->getString("Interface", interfaceName, sizeof interfaceName, "");
    aliases.loadValues();
    auto alias = aliases.values.find(interfaceName);
    auto cached = intf->values.find("Interface");
    // Only the cache changes: an "Interface" value that names an alias reads as that alias's
    // value, while the registry keeps the name.
    if (alias != aliases.values.end() && cached != intf->values.end()) cached->second = alias->second;

    intf->name = visaName;
    intf->recordType = "Interface";
    // Children are keyed by the chosen name, so of two interfaces with the same name only the
    // later is kept.
    putChild(children, visaName, intf);

    intf->loadChildren();
    char intfVisaName[256];
    // Device names use the stored VISAName, not the fallback chosen above: "GPIB0" with subkey "5"
    // gives "GPIB0::5".
    intf->getString("VISAName", intfVisaName, sizeof intfVisaName, "");
    for (auto& device : intf->children) {
      auto* store = static_cast<OrsaRegistry*>(device.second);
      store->name = std::string(intfVisaName) + "::" + store->keyName;
      store->recordType = "Instrument";
      store->parentName = intf->name;
      store->parent = intf;
    }
  }
}

IOrsaBase* createOrsaStore(int kind) {
  // Kinds 1 and 3 both open the product root, whose children are the interface tree; a failed
  // allocation returns null, and the record then works without a store.
  switch (kind) {
    case 1:
    case 3: return new (std::nothrow) OrsaRegistry(nullptr, nullptr);
    case 2: return new (std::nothrow) OrsaRegistry(nullptr, "VISAInfo");
    case 4: return new (std::nothrow) OrsaRegistry(nullptr, "Params");
    case 5: return new (std::nothrow) OrsaRegistry(nullptr, "Alias");
    case 6: return new (std::nothrow) OrsaRegistry(nullptr, "InstrumentFavorites");
    default: return nullptr;
  }
}

}  // namespace cvconfig

