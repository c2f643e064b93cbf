/*
 * Edits a registry-style configuration hive of VISA interfaces, devices, aliases and favourites
 * from command-line arguments. run strips an optional leading --registry, picks a command by name,
 * and each cmd* function checks its arguments before it touches the hive. Commands that change
 * anything put their reads and writes inside edit, which holds one RegTransaction and commits it
 * only when the body returns 0. Key wraps one open HKEY and lists its subkeys and values, and
 * render turns a value into the text that list and get print. No text goes to a stream: Command
 * appends it to the caller's Output, and commands return 0, 1 for failure or 2 for a usage error.
 */
#include "Visaconf.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "config/IOrsaBase.h"
#include "config/OrsaRegistry.h"
#include "platform/registry.h"
#include "platform/win32.h"

namespace visaconf {
namespace {

using cvconfig::equalsNoCase;
using cvconfig::kProductRoot;
using cvconfig::startsWithNoCase;

// run appends this unchanged to Output::text for --help, -h and help; usage errors only print a
// hint that points here.
constexpr const char* kUsage =
    "usage: visaconf [--registry FILE] COMMAND [ARGUMENTS]\n"
    "\n"
    "Edits the VISA configuration hive: CVVISA_REGISTRY, or the installed default.\n"
    "Keys are given below \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion\" unless\n"
    "they start with \"HKEY_LOCAL_MACHINE\\\". Booleans take 1/0, true/false, yes/no or on/off "
    "and\n"
    "are stored as \"True\"/\"False\", the way the library writes them.\n"
    "\n"
    "Commands:\n"
    "  list\n"
    "      Interfaces with their devices, then aliases and favourites.\n"
    "  add-interface VISANAME TYPE [--key INTFxx] [NAME=VALUE ...]\n"
    "      Adds an interface such as GPIB0 (TYPE: GPIB, VXI, GPIB-VXI, ASRL, PXI, TCPIP, USB,\n"
    "      RSIB). The key defaults to the first free INTFn. Values: Discoverable, EnableExport\n"
    "      (booleans), Name, Interface, LANName (texts); for ASRL also DevicePath, the absolute\n"
    "      path of its device node (without it, ASRLn is /dev/ttyS<n-1>).\n"
    "  add-serial-ports [--dev DIR]\n"
    "      Adds an ASRL interface with its ASRLn::INSTR device, numbered from the first free\n"
    "      ASRLn, for every ttyUSB* and ttyACM* node of DIR (default /dev) that no ASRL\n"
    "      interface names yet.\n"
    "  remove-interface VISANAME|KEY\n"
    "      Removes an interface and its devices.\n"
    "  add-device RESOURCE [NAME=VALUE ...]\n"
    "      Adds a device under the interface its resource string names, for example\n"
    "      GPIB0::22::INSTR. Values: StaticallyDefined, Discoverable, FavoriteConnection,\n"
    "      AutoIdentify (booleans), InstrumentKey, IDNIdentificationType, FriendlyName (texts).\n"
    "  remove-device RESOURCE\n"
    "  add-alias [--brisk] ALIAS ADDRESS\n"
    "      A VISA alias (key VisaDevices) or, with --brisk, a BRISK alias (key Devices).\n"
    "  remove-alias [--brisk] ALIAS\n"
    "  add-favorite INSTRUMENTKEY on|off\n"
    "  remove-favorite INSTRUMENTKEY\n"
    "  get KEY [VALUE]\n"
    "      One value, or every value of the key.\n"
    "  set KEY VALUE DATA [--type string|dword|bool]\n"
    "      Sets a value (default type string), creating the key.\n"
    "  unset KEY VALUE\n"
    "      Deletes a value.\n"
    "  import FILE\n"
    "      Merges a .reg file into the hive (nothing changes if the file has an error).\n"
    "  export FILE [KEY]\n"
    "      Writes the hive, or one key and everything below it, as a .reg file.\n"
    "  --help\n"
    "      This text.\n";

// Routes text into the caller's Output and turns each kind of message into its exit code, so a
// command can end with return cmd.fail(...) or return cmd.usage(...). fail returns 1 and usage
// returns 2; both prefix visaconf: and add a newline, and usage also adds the hint about --help.
class Command {
 public:
  explicit Command(Output* out) : out_(out) {}

  // The format attribute counts the implicit this as argument 1, hence 2 and 3; with it the
  // compiler checks the printf arguments at every call.
  int usage(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    append(&out_->error, "visaconf: ", format, args);
    va_end(args);
    out_->error += "\nTry 'visaconf --help'.\n";
    return 2;
  }

  int fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    append(&out_->error, "visaconf: ", format, args);
    va_end(args);
    out_->error += "\n";
    return 1;
  }

  // Normal output adds no prefix and no newline, so each format string carries its own line end.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    append(&out_->text, "", format, args);
    va_end(args);
  }

  // Takes back what was printed since printed() returned `mark`.
  size_t printed() const { return out_->text.size(); }
  // edit takes a mark before the body runs and calls this when the commit fails, so success lines
  // such as "added device ..." do not claim changes that were never written.
  void unprint(size_t mark) { out_->text.resize(mark); }

 private:
  // Each variadic caller brackets exactly one call here with va_start and va_end, because a
  // va_list can be walked only once. vsnprintf cuts a longer message to 4095 characters plus the
  // terminator.
  static void append(std::string* to, const char* prefix, const char* format, va_list args) {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    *to += prefix;
    *to += buffer;
  }

  // Not owned: Command only appends to the Output that run was given.
  Output* out_;
};

// Maps the statuses these commands meet to short reasons; any other code prints as "error "
// followed by its number.
std::string errorText(LSTATUS status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      return "permission denied (the hive or its folder is not writable)";
    case ERROR_BADDB:
      return "the hive file is damaged; fix it or import a good copy";
    case ERROR_INVALID_PARAMETER:
      return "invalid name";
    case ERROR_MORE_DATA:
      return "value too large";
    default:
      return "error " + std::to_string(status);
  }
}

// Runs a command's reads and writes as one step under the hive's lock, so two
// commands at the same moment never decide from the same state (both taking
// the first free INTFn key, both adding one name), and writes the hive once:
// with all of the command's changes, or none when it fails.
int edit(Command& cmd, const std::function<int()>& body) {
  // The transaction lives until edit returns, so body runs entirely inside it; its status tells
  // whether the hive could be opened for the edit at all.
  cvplat::RegTransaction transaction(cvplat::registryPath());
  if (transaction.status() != ERROR_SUCCESS) {
    // The transaction's own problem text is more specific, so errorText serves only when that text
    // is empty.
    std::string why =
        transaction.problem().empty() ? errorText(transaction.status()) : transaction.problem();
    return cmd.fail("cannot change the hive: %s", why.c_str());
  }
  // Everything printed after this mark belongs to the body and can be taken back if the commit
  // fails.
  size_t mark = cmd.printed();
  // A non-zero code returns before commit, so none of the body's partial changes are written. The
  // body's own error message stays in Output.
  if (int code = body()) return code;
  LSTATUS status = transaction.commit();
  if (status != ERROR_SUCCESS) {
    cmd.unprint(mark);
    return cmd.fail("cannot write the hive: %s", errorText(status).c_str());
  }
  return 0;
}

// A key path below HKEY_LOCAL_MACHINE: absolute, or relative to the product root.
std::string keyPath(const std::string& key) {
  // The prefix is matched case-insensitively and removed: "hkey_local_machine\SOFTWARE\X" becomes
  // "SOFTWARE\X", while "INTF0" becomes the product root, a backslash, then INTF0.
  const std::string hklm = "HKEY_LOCAL_MACHINE\\";
  if (startsWithNoCase(key, hklm.c_str())) return key.substr(hklm.size());
  // An empty key names the product root itself, without a trailing backslash.
  if (key.empty()) return kProductRoot;
  return std::string(kProductRoot) + "\\" + key;
}

// Owns at most one registry handle and closes it on destruction. Copying is deleted so the handle
// is closed once. The open calls resolve paths from HKEY_LOCAL_MACHINE in the 64-bit view, which
// is why callers pass keyPath results without the root's name.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  LSTATUS open(const std::string& path) {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key_);
  }
  LSTATUS openForWrite(const std::string& path) {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                         &key_);
  }
  // RegCreateKeyExA opens the key when it already exists and creates any missing keys along the
  // path. That is why add-device checks for an existing key first and why set can create KEY.
  LSTATUS create(const std::string& path) {
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_, nullptr);
  }
  HKEY get() const { return key_; }

  // Enumerates by index until the API reports anything but success, which at the end of the list
  // is ERROR_NO_MORE_ITEMS. The 256-byte buffer holds the 255-character limit on key names plus
  // the terminator, and len comes back without the terminator.
  std::vector<std::string> subkeys() const {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD len = sizeof name;
      if (RegEnumKeyExA(key_, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      names.emplace_back(name, len);
    }
    return names;
  }

  struct Value {
    std::string name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // Reads each index twice: the first call passes no buffer and only learns the type and data
  // size, and the second fills a buffer of that size.
  std::vector<Value> values() const {
    std::vector<Value> result;
    for (DWORD i = 0;; ++i) {
      char name[16384];
      DWORD nameLen = sizeof name, type = 0, dataLen = 0;
      if (RegEnumValueA(key_, i, name, &nameLen, nullptr, &type, nullptr, &dataLen) !=
          ERROR_SUCCESS)
        break;
      std::vector<BYTE> data(dataLen);
      // The first call overwrote nameLen with the name's length, so it must be reset to the buffer
      // size before the second call.
      nameLen = sizeof name;
      if (RegEnumValueA(key_, i, name, &nameLen, nullptr, &type, data.data(), &dataLen) !=
          ERROR_SUCCESS)
        break;
      // The second call reports the bytes it actually wrote, which can be fewer than the size
      // learned first.
      data.resize(dataLen);
      result.push_back({std::string(name, nameLen), type, std::move(data)});
    }
    return result;
  }

  // Matches the name case-insensitively and returns render's text, so a DWORD comes back as "5
  // (dword)" and not a bare number. It returns nullopt only when no value has the name; an empty
  // string value gives "".
  std::optional<std::string> text(const char* name) const {
    for (auto& value : values())
      if (equalsNoCase(value.name, name)) return render(value);
    return std::nullopt;
  }

  // Strings stop at the first NUL inside the data, which drops the terminator that setText stores.
  // Numbers of the right width print in decimal with their kind. A DWORD whose data is not 4
  // bytes, and every other type, falls through to the hex form.
  static std::string render(const Value& value) {
    char buffer[64];
    switch (value.type) {
      case REG_SZ:
      case REG_EXPAND_SZ:
        return std::string(
            reinterpret_cast<const char*>(value.data.data()),
            strnlen(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
      case REG_DWORD:
        if (value.data.size() == 4) {
          uint32_t number;
          std::memcpy(&number, value.data.data(), 4);
          std::snprintf(buffer, sizeof buffer, "%u (dword)", number);
          return buffer;
        }
        break;
      case REG_QWORD:
        if (value.data.size() == 8) {
          uint64_t number;
          std::memcpy(&number, value.data.data(), 8);
          std::snprintf(buffer, sizeof buffer, "%llu (qword)",
                        static_cast<unsigned long long>(number));
          return buffer;
        }
        break;
    }
    // Each byte prints as two hex digits, separated by commas: bytes 0x01 and 0xAB give "01,ab",
    // followed by " (type N)" with the numeric type.
    std::string hex;
    for (BYTE b : value.data) {
      std::snprintf(buffer, sizeof buffer, "%s%02x", hex.empty() ? "" : ",", b);
      hex += buffer;
    }
    std::snprintf(buffer, sizeof buffer, " (type %u)", value.type);
    return hex + buffer;
  }

 private:
  // Null until an open or create succeeds; the destructor closes only a non-null handle.
  HKEY key_ = nullptr;
};

// Matches only these eight words, case-insensitively: "YES" gives true, while "2", "y" or "" give
// nullopt.
std::optional<bool> parseBool(const std::string& text) {
  for (const char* yes : {"1", "true", "yes", "on"})
    if (equalsNoCase(text, yes)) return true;
  for (const char* no : {"0", "false", "no", "off"})
    if (equalsNoCase(text, no)) return false;
  return std::nullopt;
}

enum class Kind { Bool, Text };
// The NAME=VALUE names that add-interface accepts, and whether each takes a boolean. CaseLess lets
// "discoverable=yes" match, and parseAssignments stores the table's spelling, "Discoverable".
const std::map<std::string, Kind, cvconfig::CaseLess> kInterfaceValues = {
    {"Discoverable", Kind::Bool}, {"EnableExport", Kind::Bool}, {"Name", Kind::Text},
    {"Interface", Kind::Text},    {"LANName", Kind::Text},      {"DevicePath", Kind::Text},
};
// The same kind of table for add-device.
const std::map<std::string, Kind, cvconfig::CaseLess> kDeviceValues = {
    {"StaticallyDefined", Kind::Bool},  {"Discoverable", Kind::Bool},
    {"FavoriteConnection", Kind::Bool}, {"AutoIdentify", Kind::Bool},
    {"InstrumentKey", Kind::Text},      {"IDNIdentificationType", Kind::Text},
    {"FriendlyName", Kind::Text},
};
// Compared case-insensitively by add-interface, which then stores the type upper-cased.
const char* const kInterfaceTypes[] = {"GPIB", "VXI",   "GPIB-VXI", "ASRL",
                                       "PXI",  "TCPIP", "USB",      "RSIB"};

// name holds the table's spelling, and text has booleans already turned into "True" or "False".
struct Assignment {
  std::string name;
  std::string text;  // what is stored
};

// Checks NAME=VALUE arguments against a table; on error returns false with a message.
bool parseAssignments(const std::vector<std::string>& args, size_t from,
                      const std::map<std::string, Kind, cvconfig::CaseLess>& table,
                      std::vector<Assignment>* out, std::string* error) {
  // Arguments before from are positional and are skipped. Each argument splits at its first '=',
  // so "Name=a=b" stores "a=b" under Name and "Name=" stores an empty text. A leading '=' is
  // rejected. A name given twice is pushed twice, and because the values are written in order, the
  // later one wins.
  for (size_t i = from; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "expected NAME=VALUE, got '" + args[i] + "'";
      return false;
    }
    std::string name = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    auto known = table.find(name);
    if (known == table.end()) {
      *error = "unknown value name '" + name + "'";
      return false;
    }
    if (known->second == Kind::Bool) {
      auto flag = parseBool(value);
      if (!flag) {
        *error = "'" + name + "' takes a boolean, got '" + value + "'";
        return false;
      }
      // Every boolean spelling is stored as the same two words, so "on" and "1" both become
      // "True".
      value = *flag ? "True" : "False";
    }
    out->push_back({known->first, value});
  }
  return true;
}

// The length includes the terminating NUL, as REG_SZ data carries it; render strips it again when
// reading.
LSTATUS setText(HKEY key, const std::string& name, const std::string& text) {
  return RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// The VISA name an interface key goes by, as the library derives it.
std::string interfaceVisaName(const std::string& keyName) {
  // Prefers VISAName over Name and skips an empty one. An interface key with neither is addressed
  // by its key name, for example INTF3.
  Key key;
  if (key.open(keyPath(keyName)) != ERROR_SUCCESS) return keyName;
  for (const char* value : {"VISAName", "Name"}) {
    auto text = key.text(value);
    if (text && !text->empty()) return *text;
  }
  return keyName;
}

// Lists only direct subkeys of the product root whose names start with INTF in any case. It
// returns an empty list when the root cannot be opened, so list then shows "(none)".
std::vector<std::string> interfaceKeys() {
  Key root;
  std::vector<std::string> keys;
  if (root.open(kProductRoot) != ERROR_SUCCESS) return keys;
  for (auto& name : root.subkeys())
    if (startsWithNoCase(name, "INTF")) keys.push_back(name);
  return keys;
}

// The interface key whose VISA name or key name is `name`.
std::optional<std::string> findInterface(const std::string& name) {
  // Accepts either a key name such as INTF0 or a VISA name such as GPIB0, and returns the first
  // match in enumeration order. Each check reopens the key through interfaceVisaName.
  for (auto& key : interfaceKeys())
    if (equalsNoCase(key, name.c_str()) || equalsNoCase(interfaceVisaName(key), name.c_str()))
      return key;
  return std::nullopt;
}

// 255 is the limit on key names, a backslash would split the name into two path levels, and
// control characters are refused.
bool validKeyComponent(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c == '\\' || c < 0x20) return false;
  return true;
}

// The first INTFn key that no interface has.
std::string freeInterfaceKey() {
  // Tries INTF0, INTF1 and so on against the existing key names, case-insensitively. With INTF0
  // and INTF2 present it returns INTF1. A key such as INTFgpib blocks no number. The loop ends
  // because the list of existing keys is finite.
  auto existing = interfaceKeys();
  for (int n = 0;; ++n) {
    std::string candidate = "INTF" + std::to_string(n);
    bool used = false;
    for (auto& k : existing) used |= equalsNoCase(k, candidate.c_str());
    if (!used) return candidate;
  }
}

// Creates an interface key with its name, type and values.
LSTATUS createInterface(const std::string& keyName, const std::string& visaName,
                        const std::string& type, const std::vector<Assignment>& values) {
  // Stops at the first failing write and returns that status. A key already created stays only in
  // the transaction that edit leaves uncommitted.
  Key key;
  LSTATUS status = key.create(keyPath(keyName));
  // The VISA name is always written as VISAName, so interfaceVisaName finds it before any Name
  // value passed in the assignments.
  if (status == ERROR_SUCCESS) status = setText(key.get(), "VISAName", visaName);
  if (status == ERROR_SUCCESS) status = setText(key.get(), "VISAIntfType", type);
  for (auto& value : values)
    if (status == ERROR_SUCCESS) status = setText(key.get(), value.name, value.text);
  return status;
}

// Runs outside edit, so it only reads. Each interface prints one header line with its VISA name,
// key and type, then its other values, then each device subkey with its values.
int cmdList(Command& cmd) {
  auto keys = interfaceKeys();
  cmd.print("Interfaces:\n");
  if (keys.empty()) cmd.print("  (none)\n");
  for (auto& keyName : keys) {
    Key intf;
    // An interface key that cannot be opened is skipped without a message.
    if (intf.open(keyPath(keyName)) != ERROR_SUCCESS) continue;
    std::string visaName = interfaceVisaName(keyName);
    cmd.print("  %s  [%s]  type=%s\n", visaName.c_str(), keyName.c_str(),
              intf.text("VISAIntfType").value_or("").c_str());
    for (auto& value : intf.values()) {
      // These two values already appear on the header line, so they are not repeated.
      if (equalsNoCase(value.name, "VISAName") || equalsNoCase(value.name, "VISAIntfType"))
        continue;
      cmd.print("      %s = %s\n", value.name.c_str(), Key::render(value).c_str());
    }
    for (auto& device : intf.subkeys()) {
      cmd.print("    %s::%s\n", intf.text("VISAName").value_or("").c_str(), device.c_str());
      Key dev;
      if (dev.open(keyPath(keyName + "\\" + device)) != ERROR_SUCCESS) continue;
      for (auto& value : dev.values())
        cmd.print("        %s = %s\n", value.name.c_str(), Key::render(value).c_str());
    }
  }
  // The three fixed keys print in this order; a key that is missing or holds no values shows
  // "(none)".
  for (auto [title, path] :
       {std::pair{"VISA aliases", "VisaDevices"}, std::pair{"BRISK aliases", "Devices"},
        std::pair{"Favourites", "InstrumentFavorites"}}) {
    cmd.print("%s:\n", title);
    Key key;
    std::vector<Key::Value> values;
    if (key.open(keyPath(path)) == ERROR_SUCCESS) values = key.values();
    if (values.empty()) cmd.print("  (none)\n");
    for (auto& value : values)
      cmd.print("  %s = %s\n", value.name.c_str(), Key::render(value).c_str());
  }
  return 0;
}

// --key may appear anywhere. The other arguments are positional: VISANAME, then TYPE, then
// NAME=VALUE pairs. All argument checks run before edit, so bad input never opens the hive for
// writing.
int cmdAddInterface(Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  std::string keyName;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--key") {
      if (++i == args.size()) return cmd.usage("--key needs a value");
      keyName = args[i];
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.size() < 2) return cmd.usage("add-interface needs VISANAME and TYPE");
  std::string visaName = rest[0], type = rest[1];
  // "::" is refused because locateDevice splits a resource string at its first "::" to find the
  // interface name.
  if (!validKeyComponent(visaName) || visaName.find("::") != std::string::npos)
    return cmd.fail("invalid interface name '%s'", visaName.c_str());
  bool knownType = false;
  for (const char* t : kInterfaceTypes) knownType |= equalsNoCase(type, t);
  if (!knownType) return cmd.fail("unknown interface type '%s'", type.c_str());
  // Upper-casing lets the check below compare exactly with "ASRL": "asrl" and "gpib-vxi" are
  // stored as "ASRL" and "GPIB-VXI".
  for (auto& t : type) t = static_cast<char>(std::toupper(static_cast<unsigned char>(t)));
  std::vector<Assignment> values;
  std::string error;
  if (!parseAssignments(rest, 2, kInterfaceValues, &values, &error))
    return cmd.fail("%s", error.c_str());
  for (auto& value : values) {
    if (!equalsNoCase(value.name, "DevicePath")) continue;
    if (type != "ASRL") return cmd.fail("DevicePath is only for ASRL interfaces");
    // The path must start with '/'; an empty text is refused by the same check.
    if (value.text.empty() || value.text[0] != '/')
      return cmd.fail("DevicePath must be an absolute path, not '%s'", value.text.c_str());
  }
  // A custom key must start with INTF, or interfaceKeys would never list the interface.
  if (!keyName.empty() && (!startsWithNoCase(keyName, "INTF") || !validKeyComponent(keyName)))
    return cmd.fail("interface keys are named INTF followed by anything, not '%s'",
                    keyName.c_str());
  return edit(cmd, [&] {
    // findInterface also matches key names, so a VISA name equal to an existing key such as INTF0
    // is refused as well.
    if (findInterface(visaName)) return cmd.fail("interface '%s' already exists", visaName.c_str());
    if (keyName.empty()) {
      // keyName is captured by reference, so the chosen key is the one created and printed below.
      keyName = freeInterfaceKey();
    } else {
      for (auto& k : interfaceKeys())
        if (equalsNoCase(k, keyName.c_str()))
          return cmd.fail("key '%s' already exists", keyName.c_str());
    }
    LSTATUS status = createInterface(keyName, visaName, type, values);
    if (status != ERROR_SUCCESS)
      return cmd.fail("cannot add interface: %s", errorText(status).c_str());
    cmd.print("added interface %s (key %s)\n", visaName.c_str(), keyName.c_str());
    return 0;
  });
}

// The serial adapter nodes of `dir` (ttyACM*, then ttyUSB*, each by number),
// as full paths; false when the directory cannot be read.
bool serialNodes(const std::string& dir, std::vector<std::string>* paths, int* error) {
  // errno is saved right after opendir fails, before any other call can change it.
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *error = errno;
    return false;
  }
  struct Node {
    std::string prefix;
    unsigned long number;
    std::string name;
  };
  std::vector<Node> nodes;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    for (const char* prefix : {"ttyACM", "ttyUSB"}) {
      size_t length = std::strlen(prefix);
      // A name qualifies only as the prefix followed by one or more digits and nothing else:
      // ttyUSB10 counts, while ttyUSB and ttyUSB0a do not.
      if (name.compare(0, length, prefix) != 0 || name.size() == length) continue;
      std::string digits = name.substr(length);
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      nodes.push_back({prefix, std::strtoul(digits.c_str(), nullptr, 10), name});
    }
  }
  closedir(d);
  // Sorting by prefix puts ttyACM before ttyUSB, and sorting by number puts ttyUSB2 before
  // ttyUSB10, which plain text order would reverse.
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.number < b.number;
  });
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  for (auto& node : nodes) paths->push_back(base + "/" + node.name);
  return true;
}

// The node a path names, through links and extra slashes, when it resolves.
std::string canonicalPath(const std::string& path) {
  // realpath needs a buffer of PATH_MAX bytes. When the path does not resolve, for example a node
  // that no longer exists, the path is returned as given and is then compared only as text.
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// --dev without a following directory, like any other argument, gives the usage error. The
// directory is read before edit, so a read error changes nothing.
int cmdAddSerialPorts(Command& cmd, const std::vector<std::string>& args) {
  std::string dir = "/dev";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--dev" && i + 1 < args.size()) {
      dir = args[++i];
    } else {
      return cmd.usage("add-serial-ports takes only --dev DIR");
    }
  }
  std::vector<std::string> nodes;
  int error = 0;
  if (!serialNodes(dir, &nodes, &error))
    return cmd.fail("cannot read '%s': %s", dir.c_str(), std::strerror(error));
  return edit(cmd, [&] {
    // Comparing resolved paths counts a DevicePath that is a link to /dev/ttyUSB0 as naming that
    // node, so the node is not added a second time.
    std::vector<std::string> named;
    for (auto& keyName : interfaceKeys()) {
      Key key;
      if (key.open(keyPath(keyName)) != ERROR_SUCCESS) continue;
      if (!equalsNoCase(key.text("VISAIntfType").value_or(""), "ASRL")) continue;
      if (auto path = key.text("DevicePath")) named.push_back(canonicalPath(*path));
    }
    // number is kept across nodes, so each search for a free ASRLn starts where the last one
    // stopped; with ASRL1 and ASRL2 configured, the first new node becomes ASRL3.
    int number = 1;
    size_t added = 0;
    for (auto& node : nodes) {
      if (std::find(named.begin(), named.end(), canonicalPath(node)) != named.end()) continue;
      while (findInterface("ASRL" + std::to_string(number))) ++number;
      std::string visaName = "ASRL" + std::to_string(number);
      std::string keyName = freeInterfaceKey();
      LSTATUS status = createInterface(keyName, visaName, "ASRL", {{"DevicePath", node}});
      // The port as a device too, so that finding resources lists it.
      Key device;
      // The device key gets no values. A failure for any node fails the whole command, and edit
      // then writes none of the ports.
      if (status == ERROR_SUCCESS) status = device.create(keyPath(keyName + "\\INSTR"));
      if (status != ERROR_SUCCESS)
        return cmd.fail("cannot add interface: %s", errorText(status).c_str());
      cmd.print("added %s::INSTR (key %s) for %s\n", visaName.c_str(), keyName.c_str(),
                node.c_str());
      ++added;
    }
    // Printed both when the directory had no matching nodes and when every node was already named
    // by an ASRL interface.
    if (added == 0) cmd.print("no new serial ports in %s\n", dir.c_str());
    return 0;
  });
}

// RegDeleteTreeA removes the key together with all its subkeys and values, so removing an
// interface also removes its devices.
int deleteKey(Command& cmd, const std::string& path, const char* what) {
  LSTATUS status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  if (status != ERROR_SUCCESS)
    return cmd.fail("cannot remove %s: %s", what, errorText(status).c_str());
  return 0;
}

// Accepts either a VISA name or a key name through findInterface. The message repeats the argument
// as given.
int cmdRemoveInterface(Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 2) return cmd.usage("remove-interface needs one name");
  return edit(cmd, [&] {
    auto key = findInterface(args[1]);
    if (!key) return cmd.fail("no interface '%s'", args[1].c_str());
    if (int code = deleteKey(cmd, keyPath(*key), "interface")) return code;
    cmd.print("removed interface %s\n", args[1].c_str());
    return 0;
  });
}

// The interface key and the device key a resource string belongs under.
bool locateDevice(Command& cmd, const std::string& resource, std::string* intfKey,
                  std::string* devKey, int* code) {
  // "GPIB0::22::INSTR" gives the interface name GPIB0 and the device key "22::INSTR"; only the
  // first "::" splits. "GPIB0::" and "::INSTR" are refused. On false, *code holds fail's return
  // value of 1.
  size_t sep = resource.find("::");
  if (sep == std::string::npos || sep == 0 || sep + 2 >= resource.size()) {
    *code = cmd.fail("'%s' is not a resource string such as GPIB0::22::INSTR", resource.c_str());
    return false;
  }
  auto key = findInterface(resource.substr(0, sep));
  if (!key) {
    *code =
        cmd.fail("no interface '%s' is configured; add it first", resource.substr(0, sep).c_str());
    return false;
  }
  *intfKey = *key;
  *devKey = resource.substr(sep + 2);
  if (!validKeyComponent(*devKey)) {
    *code = cmd.fail("'%s' cannot be stored as a device key", devKey->c_str());
    return false;
  }
  return true;
}

// The NAME=VALUE pairs are checked before edit. The resource string is resolved inside it, because
// the interface lookup reads the hive.
int cmdAddDevice(Command& cmd, const std::vector<std::string>& args) {
  if (args.size() < 2) return cmd.usage("add-device needs a resource string");
  std::vector<Assignment> values;
  std::string error, intfKey, devKey;
  if (!parseAssignments(args, 2, kDeviceValues, &values, &error))
    return cmd.fail("%s", error.c_str());
  return edit(cmd, [&] {
    int code = 0;
    if (!locateDevice(cmd, args[1], &intfKey, &devKey, &code)) return code;
    Key existing;
    // Without this check, create would simply open the existing key and overwrite its values.
    if (existing.open(keyPath(intfKey + "\\" + devKey)) == ERROR_SUCCESS)
      return cmd.fail("device '%s' already exists", args[1].c_str());
    Key key;
    LSTATUS status = key.create(keyPath(intfKey + "\\" + devKey));
    for (auto& value : values)
      if (status == ERROR_SUCCESS) status = setText(key.get(), value.name, value.text);
    if (status != ERROR_SUCCESS)
      return cmd.fail("cannot add device: %s", errorText(status).c_str());
    cmd.print("added device %s\n", args[1].c_str());
    return 0;
  });
}

// Checking that the key opens first gives a plain "no device" message instead of the status text
// from the delete.
int cmdRemoveDevice(Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 2) return cmd.usage("remove-device needs one resource string");
  return edit(cmd, [&] {
    std::string intfKey, devKey;
    int code = 0;
    if (!locateDevice(cmd, args[1], &intfKey, &devKey, &code)) return code;
    Key existing;
    if (existing.open(keyPath(intfKey + "\\" + devKey)) != ERROR_SUCCESS)
      return cmd.fail("no device '%s'", args[1].c_str());
    if ((code = deleteKey(cmd, keyPath(intfKey + "\\" + devKey), "device"))) return code;
    cmd.print("removed device %s\n", args[1].c_str());
    return 0;
  });
}

// Creates KEY and any missing parents before writing, and data is written with its exact size, so
// string callers include the NUL through textBytes.
int setValueIn(Command& cmd, const std::string& path, const std::string& name, DWORD type,
               const std::vector<BYTE>& data) {
  Key key;
  LSTATUS status = key.create(path);
  if (status == ERROR_SUCCESS)
    status = RegSetValueExA(key.get(), name.c_str(), 0, type, data.data(),
                            static_cast<DWORD>(data.size()));
  if (status != ERROR_SUCCESS)
    return cmd.fail("cannot set '%s': %s", name.c_str(), errorText(status).c_str());
  return 0;
}

// Appends the terminating NUL that REG_SZ data carries: "On" becomes 3 bytes.
std::vector<BYTE> textBytes(const std::string& text) {
  std::vector<BYTE> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Opens without creating, so a missing key, like a missing value, reports "not found" through
// errorText.
int deleteValueIn(Command& cmd, const std::string& path, const std::string& name) {
  Key key;
  LSTATUS status = key.openForWrite(path);
  if (status == ERROR_SUCCESS) status = RegDeleteValueA(key.get(), name.c_str());
  if (status != ERROR_SUCCESS)
    return cmd.fail("cannot remove '%s': %s", name.c_str(), errorText(status).c_str());
  return 0;
}

// --brisk may appear anywhere. The alias becomes the value name and the address its string data,
// under Devices with the flag or VisaDevices without it.
int cmdAlias(Command& cmd, const std::vector<std::string>& args, bool add) {
  std::vector<std::string> rest;
  bool brisk = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--brisk")
      brisk = true;
    else
      rest.push_back(args[i]);
  }
  std::string path = keyPath(brisk ? "Devices" : "VisaDevices");
  if (add) {
    if (rest.size() != 2) return cmd.usage("add-alias needs ALIAS and ADDRESS");
    if (rest[0].empty() || rest[1].empty()) return cmd.fail("alias and address must not be empty");
    return edit(cmd, [&] { return setValueIn(cmd, path, rest[0], REG_SZ, textBytes(rest[1])); });
  }
  if (rest.size() != 1) return cmd.usage("remove-alias needs ALIAS");
  return edit(cmd, [&] { return deleteValueIn(cmd, path, rest[0]); });
}

// parseBool accepts eight words, but only on and off pass the extra check, so "yes" or "1" are
// refused. The stored text is "On" or "Off", not the "True"/"False" used for other booleans.
int cmdFavorite(Command& cmd, const std::vector<std::string>& args, bool add) {
  std::string path = keyPath("InstrumentFavorites");
  if (add) {
    if (args.size() != 3) return cmd.usage("add-favorite needs INSTRUMENTKEY and on|off");
    auto state = parseBool(args[2]);
    if (!state || (!equalsNoCase(args[2], "on") && !equalsNoCase(args[2], "off")))
      return cmd.fail("a favourite is 'on' or 'off', not '%s'", args[2].c_str());
    if (args[1].empty()) return cmd.fail("the instrument key must not be empty");
    return edit(cmd, [&] {
      return setValueIn(cmd, path, args[1], REG_SZ, textBytes(*state ? "On" : "Off"));
    });
  }
  if (args.size() != 2) return cmd.usage("remove-favorite needs INSTRUMENTKEY");
  return edit(cmd, [&] { return deleteValueIn(cmd, path, args[1]); });
}

// Runs outside edit. A missing key reports "not found", and value names match case-insensitively,
// with the first match printed.
int cmdGet(Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3) return cmd.usage("get needs KEY and optionally VALUE");
  Key key;
  LSTATUS status = key.open(keyPath(args[1]));
  if (status != ERROR_SUCCESS)
    return cmd.fail("key '%s': %s", args[1].c_str(), errorText(status).c_str());
  if (args.size() == 3) {
    for (auto& value : key.values())
      if (equalsNoCase(value.name, args[2].c_str())) {
        cmd.print("%s\n", Key::render(value).c_str());
        return 0;
      }
    return cmd.fail("value '%s' not found in '%s'", args[2].c_str(), args[1].c_str());
  }
  for (auto& value : key.values())
    cmd.print("%s = %s\n", value.name.c_str(), Key::render(value).c_str());
  return 0;
}

// --type may appear anywhere. Strings and booleans are stored as REG_SZ, and booleans as "True" or
// "False".
int cmdSet(Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  std::string type = "string";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--type") {
      if (++i == args.size()) return cmd.usage("--type needs string, dword or bool");
      type = args[i];
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.size() != 3) return cmd.usage("set needs KEY, VALUE and DATA");
  const std::string& data = rest[2];
  DWORD regType = REG_SZ;
  std::vector<BYTE> bytes;
  if (type == "string") {
    bytes = textBytes(data);
  } else if (type == "bool") {
    auto flag = parseBool(data);
    if (!flag) return cmd.fail("'%s' is not a boolean", data.c_str());
    bytes = textBytes(*flag ? "True" : "False");
  } else if (type == "dword") {
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts "0x10" as 16 and reads "010" as octal 8. The range runs from INT32_MIN to
    // UINT32_MAX, so "-1" is stored as 0xFFFFFFFF and get later prints "4294967295 (dword)". *end
    // refuses trailing text such as "12abc", and errno refuses numbers too large for long long.
    long long number = std::strtoll(data.c_str(), &end, 0);
    if (data.empty() || *end || errno || number < INT32_MIN || number > UINT32_MAX)
      return cmd.fail("'%s' is not a 32-bit number", data.c_str());
    uint32_t value = static_cast<uint32_t>(number);
    regType = REG_DWORD;
    bytes.resize(4);
    std::memcpy(bytes.data(), &value, 4);
  } else {
    return cmd.usage("unknown type '%s' (string, dword or bool)", type.c_str());
  }
  return edit(cmd, [&] { return setValueIn(cmd, keyPath(rest[0]), rest[1], regType, bytes); });
}

// The key is opened first so that a missing key reports "key ...: not found", separate from a
// missing value.
int cmdUnset(Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 3) return cmd.usage("unset needs KEY and VALUE");
  return edit(cmd, [&] {
    Key key;
    LSTATUS status = key.open(keyPath(args[1]));
    if (status != ERROR_SUCCESS)
      return cmd.fail("key '%s': %s", args[1].c_str(), errorText(status).c_str());
    return deleteValueIn(cmd, keyPath(args[1]), args[2]);
  });
}

// Runs outside edit. Text from the import call is shown in preference to errorText.
int cmdImport(Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 2) return cmd.usage("import needs FILE");
  std::string error;
  LSTATUS status = cvplat::regImportFile(args[1], &error);
  if (status != ERROR_SUCCESS)
    return cmd.fail("cannot import '%s': %s", args[1].c_str(),
                    error.empty() ? errorText(status).c_str() : error.c_str());
  cmd.print("imported %s\n", args[1].c_str());
  return 0;
}

// Without KEY the whole SOFTWARE branch is written; KEY goes through keyPath like every other key
// argument. Success prints nothing.
int cmdExport(Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3)
    return cmd.usage("export needs FILE and optionally KEY");
  std::string path = args.size() == 3 ? keyPath(args[2]) : std::string("SOFTWARE");
  std::string error;
  LSTATUS status = cvplat::regExportFile(HKEY_LOCAL_MACHINE, path.c_str(), args[1], &error);
  if (status != ERROR_SUCCESS)
    return cmd.fail("cannot export to '%s': %s", args[1].c_str(),
                    error.empty() ? errorText(status).c_str() : error.c_str());
  return 0;
}

}  // namespace

// args is a copy, so removing --registry leaves the caller's vector unchanged. --registry is
// recognised only as the first argument, and setenv overwrites any CVVISA_REGISTRY already set for
// this process.
int run(const std::vector<std::string>& argsIn, Output* out) {
  Command cmd(out);
  std::vector<std::string> args = argsIn;
  if (args.size() >= 2 && args[0] == "--registry") {
    setenv("CVVISA_REGISTRY", args[1].c_str(), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return cmd.usage("no command given");
  const std::string& name = args[0];
  if (name == "--help" || name == "-h" || name == "help") {
    out->text += kUsage;
    return 0;
  }
  // list takes no arguments and reads outside edit; every other command name checks its own
  // argument count.
  if (name == "list") return args.size() == 1 ? cmdList(cmd) : cmd.usage("list takes no arguments");
  if (name == "add-interface") return cmdAddInterface(cmd, args);
  if (name == "add-serial-ports") return cmdAddSerialPorts(cmd, args);
  if (name == "remove-interface") return cmdRemoveInterface(cmd, args);
  if (name == "add-device") return cmdAddDevice(cmd, args);
  if (name == "remove-device") return cmdRemoveDevice(cmd, args);
  if (name == "add-alias") return cmdAlias(cmd, args, true);
  if (name == "remove-alias") return cmdAlias(cmd, args, false);
  if (name == "add-favorite") return cmdFavorite(cmd, args, true);
  if (name == "remove-favorite") return cmdFavorite(cmd, args, false);
  if (name == "get") return cmdGet(cmd, args);
  if (name == "set") return cmdSet(cmd, args);
  if (name == "unset") return cmdUnset(cmd, args);
  if (name == "import") return cmdImport(cmd, args);
  if (name == "export") return cmdExport(cmd, args);
  return cmd.usage("unknown command '%s'", name.c_str());
}

}  // namespace visaconf
