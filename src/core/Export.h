// Marks the classes and functions that interface drivers link against in
// libvisa.so. The library is built with hidden visibility; only what carries
// this mark is part of its binary interface.
#pragma once

#define CVVISA_CLASS_EXPORT __attribute__((visibility("default")))
