// libvisa.so's ELF constructor and destructor, which run the load hook. Built
// into the shared library only: the statically linked tests call the hook
// themselves when they want it.
#include <cstdio>

#include "api/LoadHook.h"
#include "platform/win32.h"

namespace {

__attribute__((constructor)) void libraryAttach() {
  if (libraryLoadHook(1) == 1) return;
  // A library cannot refuse to load: it stays loaded and answers nothing.
  markLibraryInert();
  const char* reason = libraryLoadFailure();
  std::fprintf(stderr,
               "libvisa.so: not usable, every call will return VI_ERROR_SYSTEM_ERROR: %s "
               "(is cvvisad serving %s?)\n",
               reason ? reason : "the load hook failed", cvplat::runtimeDir().c_str());
}

__attribute__((destructor)) void libraryDetach() {
  if (!libraryInert()) libraryLoadHook(0);
}

}  // namespace
