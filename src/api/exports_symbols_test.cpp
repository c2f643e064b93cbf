// The binary interface of libvisa.so: its dynamic symbol table holds every
// VISA function of the public header, viCVMacro and the driver-facing
// functions and classes, and nothing else.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, which the test treats as failure.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The defined global and weak names of the ELF64 .dynsym section.
std::vector<std::string> definedDynamicSymbols(const std::string& image) {
  std::vector<std::string> names;
  // An image shorter than the ELF header, not ELF, or not 64-bit yields no names, and the test
  // then fails on the empty list.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  // A section header lying past the image end comes back zeroed, with type SHT_NULL and size 0, so
  // it is skipped or contributes nothing.
  auto section = [&](size_t index) {
    Elf64_Shdr s{};
    size_t at = header.e_shoff + index * header.e_shentsize;
    if (at + sizeof s <= image.size()) std::memcpy(&s, image.data() + at, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strings = section(symbols.sh_link);
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= symbols.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + symbols.sh_offset + off, sizeof sym);
      unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are imports from other libraries and local ones are not exported, so
      // both are left out.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      // A name offset outside the string section is skipped rather than read.
      if (sym.st_name >= strings.sh_size) continue;
      names.emplace_back(image.data() + strings.sh_offset + sym.st_name);
    }
  }
  return names;
}

// C names such as viRead are not mangled, so demangling fails and they come back unchanged; the
// buffer __cxa_demangle allocates is released with std::free.
std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

// Every function the public header declares: "ViStatus _VI_FUNC viName(" and
// the peek/poke "void _VI_FUNC viName(".
std::set<std::string> headerFunctions() {
  std::string header = readFile(VISA_HEADER_PATH);
  std::set<std::string> names;
  // The pattern takes either return type and either _VI_FUNC or _VI_FUNCC; for "ViStatus _VI_FUNC
  // viRead(" group 1 is viRead.
  std::regex prototype(R"((?:ViStatus|void)\s+_VI_FUNCC?\s+(vi[A-Za-z0-9]+)\s*\()");
  for (std::sregex_iterator it(header.begin(), header.end(), prototype), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// These C names are compared raw against the exported set, since they carry no mangling.
const std::set<std::string> kDriverFunctions = {
    "osCritCreate",     "osCritEnter",      "osCritLeave",
    "osEventCreate",    "osEventDestroy",   "osEventSet",
    "osEventReset",     "osEventPulse",     "osEventWaitForSingle",
    "osSemCreate",      "osSemDestroy",     "osSemP",
    "osSemV",           "osShmCreate",      "osShmAttach",
    "osShmDetach",      "osShmDestroy",     "osLongDelay",
    "osGetProcessID",   "osGetThreadID",    "osIsBadWritePtr",
    "osIsBadReadPtr",   "osIsBadCodePtr",   "osGetTime",
    "osIsProcessAlive", "osMakeObjectName", "errLog",
    "warnLog",          "infoLog",          "SetThreadName",
    "osLoadEntryPoint",
};

// For these classes any member symbol is allowed, along with their vtable and typeinfo.
const std::vector<std::string> kDriverClasses = {
    "Object",  "Session", "Context",         "List",   "ViTable", "TypeIntrData", "Resource",
    "IoParms", "Queue",   "GetHardwareType", "DumpDev"};

// The dump file and the value-to-name functions, as drivers call them.
const std::set<std::string> kDriverCxxFunctions = {
    "getViTable()",
    "RsrcMgr::getPxiImplementation()",
    "openDumpFile(char const*)",
    "dumpFile()",
    "closeDumpFile()",
    "accessPrivToString(unsigned int)",
    "bufModeToString(unsigned int)",
    "byteOrderToString(unsigned int)",
    "ioProtToString(unsigned int)",
    "memSpaceToString(unsigned int)",
    "tmoUnitToString(unsigned int)",
    "trigIdToString(short)",
    "viBoolToString(unsigned int)",
    "winAccessToString(unsigned int)",
    "tmoToString(unsigned int, char*, int)",
    "termCharToString(char, char*, int)",
    "bitWidth(unsigned int)",
    "byteWidth(unsigned int)",
};

bool driverClassSymbol(const std::string& demangled) {
  if (kDriverCxxFunctions.count(demangled)) return true;
  for (const std::string& cls : kDriverClasses) {
    // rfind at position 0 is a starts-with test, and the appended "::" keeps a name such as
    // Objects:: from matching Object.
    if (demangled.rfind(cls + "::", 0) == 0) return true;
    for (const char* prefix : {"vtable for ", "typeinfo for ", "typeinfo name for "}) {
      if (demangled == prefix + cls) return true;
    }
  }
  return false;
}

TEST(ExportsSymbolsTest, TheLibraryExportsExactlyItsInterface) {
  std::string image = readFile(VISA_LIBRARY_PATH);
  ASSERT_FALSE(image.empty()) << VISA_LIBRARY_PATH;
  std::vector<std::string> symbols = definedDynamicSymbols(image);
  ASSERT_FALSE(symbols.empty());
  std::set<std::string> exported(symbols.begin(), symbols.end());

  std::set<std::string> visa = headerFunctions();
  // If parsing found nothing, the loop below would pass with no checks, so a few known names must
  // be present first.
  ASSERT_TRUE(visa.count("viRead") && visa.count("viPeek8") && visa.count("viCVMacro") &&
              visa.count("viPrintf"))
      << "header parse found " << visa.size() << " functions";
  for (const std::string& name : visa) EXPECT_TRUE(exported.count(name)) << "missing " << name;
  for (const std::string& name : kDriverFunctions) {
    EXPECT_TRUE(exported.count(name)) << "missing " << name;
  }
  // Drivers derive from these: their typeinfo must be reachable.
  for (const char* name : {"_ZTI7Session", "_ZTI7Context", "_ZTI6Object", "_ZTI8Resource"}) {
    EXPECT_TRUE(exported.count(name)) << "missing " << demangle(name);
  }
  for (const char* name : {"_ZN15GetHardwareType15getHardwareTypeEP12HardwareType",
                           "_ZN15GetHardwareType9getOsTypeEP6OsType",
                           "_ZN15GetHardwareType14hwTypeToStringE12HardwareType"}) {
    EXPECT_TRUE(exported.count(name)) << "missing " << demangle(name);
  }
  std::set<std::string> demangled;
  for (const std::string& name : exported) demangled.insert(demangle(name));
  for (const std::string& name : kDriverCxxFunctions) {
    EXPECT_TRUE(demangled.count(name)) << "missing " << name;
  }
  for (const char* name :
       {"DumpDev::DumpDev(char const*)", "DumpDev::printf(char const*, ...)", "DumpDev::~DumpDev()",
        "Queue::dump(DumpDev*)", "TypeIntrData::dump(DumpDev*)", "ViTable::dump(DumpDev*)"}) {
    EXPECT_TRUE(demangled.count(name)) << "missing " << name;
  }
  // IoParms has no virtual operations: drivers need its members themselves.
  for (const char* name : {"_ZN7IoParmsC1Ev", "_ZN7IoParms5parseEPKcbPN8cvconfig9IOrsaBaseE"}) {
    EXPECT_TRUE(exported.count(name)) << "missing " << demangle(name);
  }

  // Each exported symbol must be a header function, a driver C function or a driver class symbol;
  // anything else is reported with both its raw and demangled name.
  for (const std::string& name : exported) {
    bool allowed =
        visa.count(name) || kDriverFunctions.count(name) || driverClassSymbol(demangle(name));
    EXPECT_TRUE(allowed) << "leaks " << name << " (" << demangle(name) << ")";
  }
}

}  // namespace
