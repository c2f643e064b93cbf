// Dynamic libraries. A module handle is the dynamic loader's handle. Loading
// and freeing may happen on any thread; the loader serialises them. Modules
// are never searched for in the current directory by this layer.
#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <string>

#include "win32.h"

namespace cvplat {
namespace {

thread_local std::string moduleError;

void failModule(DWORD code) {
  const char* text = dlerror();
  moduleError = text ? text : "";
  SetLastError(code);
}

bool isSelfName(const char* name) {
  return strcasecmp(name, "VISA32") == 0 || strcasecmp(name, "VISA32.dll") == 0;
}

// The object that holds this layer: libvisa.so in the product, the program
// itself when the layer is linked statically into it (tests, tools). Never
// closed, so it stays valid for the life of the process.
void* selfModule() {
  static void* const self = [] {
    Dl_info info;
    link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(&selfModule), &info, reinterpret_cast<void**>(&map),
                 RTLD_DL_LINKMAP) ||
        !map) {
      return static_cast<void*>(nullptr);
    }
    // The main program's entry has an empty name; dlopen(NULL) names it.
    if (!map->l_name || !*map->l_name) return dlopen(nullptr, RTLD_NOW);
    return dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
  }();
  return self;
}

}  // namespace

std::string lastModuleError() { return moduleError; }

}  // namespace cvplat

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // dlopen("") would hand back the main program.
  if (!*fileName) {
    cvplat::moduleError = "empty module name";
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (cvplat::isSelfName(fileName)) {
    void* self = cvplat::selfModule();
    if (!self) cvplat::failModule(ERROR_MOD_NOT_FOUND);
    return self;
  }
  dlerror();
  void* module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (!module) cvplat::failModule(ERROR_MOD_NOT_FOUND);
  return module;
}

// Like Windows, the result holds no reference of its own.
HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (!moduleName) return dlopen(nullptr, RTLD_NOW);
  if (!*moduleName) {
    cvplat::moduleError = "empty module name";
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (cvplat::isSelfName(moduleName)) {
    void* self = cvplat::selfModule();
    if (!self) cvplat::failModule(ERROR_MOD_NOT_FOUND);
    return self;
  }
  dlerror();
  void* module = dlopen(moduleName, RTLD_NOW | RTLD_NOLOAD);
  if (!module) {
    cvplat::failModule(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(module);  // drops the reference RTLD_NOLOAD just took
  return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A value below 64K is an ordinal on Windows; there are no ordinals here.
  if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    cvplat::moduleError = "no ordinal entry points";
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* entry = dlsym(module, procName);
  if (!entry) {
    cvplat::failModule(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(entry);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (module == cvplat::selfModule()) return TRUE;
  dlerror();
  if (dlclose(module) != 0) {
    cvplat::failModule(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
