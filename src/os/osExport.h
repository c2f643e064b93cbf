// Marks the functions that interface drivers link against in libvisa.so.
// The library is built with hidden visibility; only what carries this mark is
// part of its binary interface.
#pragma once

#define OS_EXPORT __attribute__((visibility("default")))
