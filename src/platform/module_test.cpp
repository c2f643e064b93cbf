#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "win32.h"

namespace {

// The math library is on every glibc system and not linked into the tests.
constexpr const char* kLibrary = "libm.so.6";

TEST(Module, LoadLookUpAndFree) {
  HMODULE m = LoadLibraryA(kLibrary);
  ASSERT_NE(m, nullptr) << cvplat::lastModuleError();
  auto cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(m, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(GetModuleHandleA(kLibrary), m);

  SetLastError(0);
  EXPECT_EQ(GetProcAddress(m, "no_such_entry_point"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(cvplat::lastModuleError().find("no_such_entry_point"), std::string::npos)
      << cvplat::lastModuleError();
  // Ordinals do not exist here; the value must not be read as a name.
  EXPECT_EQ(GetProcAddress(m, reinterpret_cast<LPCSTR>(uintptr_t(5))), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST(Module, MissingLibraries) {
  const char* names[] = {"libcvvisa_no_such_library.so", "/nonexistent/dir/INSTR32.so",
                         "./AUTOCF32.so", ""};
  for (const char* name : names) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
    EXPECT_FALSE(cvplat::lastModuleError().empty()) << name;
  }
  for (const char* name : {"libcvvisa_not_loaded.so", ""}) {
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
  }
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "cos"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
}

// Linked statically into this test, the layer's own module is the program.
TEST(Module, Visa32IsThisLibrary) {
  HMODULE program = GetModuleHandleA(nullptr);
  ASSERT_NE(program, nullptr);
  for (const char* name : {"VISA32", "visa32", "Visa32.DLL", "VISA32.dll"}) {
    EXPECT_EQ(LoadLibraryA(name), program) << name;
    EXPECT_EQ(GetModuleHandleA(name), program) << name;
  }
  for (const char* name : {"VISA3", "VISA32.so", "VISA32.dllx", "xVISA32"}) {
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
  }
  // Freeing the own module never unloads it.
  HMODULE self = LoadLibraryA("VISA32");
  EXPECT_TRUE(FreeLibrary(self));
  EXPECT_TRUE(FreeLibrary(self));
  EXPECT_EQ(LoadLibraryA("visa32.dll"), self);
  EXPECT_NE(GetProcAddress(self, "malloc"), nullptr) << cvplat::lastModuleError();
}

}  // namespace
