// File names of named kernel objects in the namespace directory.
#pragma once

#include <string>
#include <string_view>

namespace cvplat {

// Longest encoded name kept readable; longer ones are hashed.
constexpr size_t kMaxReadableObjectFileName = 200;

// The file name for an object name: "n-" and the name with every byte outside
// [A-Za-z0-9._-] written as %XX, or, when that would exceed
// kMaxReadableObjectFileName, "h-" and the SHA-256 of the name in hex. The
// full name is kept in the file's header either way and checked on open.
std::string objectFileName(std::string_view name);

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace cvplat
