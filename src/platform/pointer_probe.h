// How the pointer probes learn about the address space. Exposed so tests can
// check each way of asking the kernel against the same cases.
#pragma once

#include <cstdint>

namespace cvplat::probe {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool read = false;
  bool write = false;
  bool exec = false;
};

enum class MapSource {
  Any,    // the fastest that works
  Query,  // PROCMAP_QUERY ioctl on /proc/self/maps (Linux 6.11+)
  Text,   // parsing /proc/self/maps
};

// The mapping that holds `address`; false when none does (or, for Query, the
// kernel lacks the ioctl; see queryAvailable()).
bool findMapping(uintptr_t address, Mapping* out, MapSource source = MapSource::Any);
bool queryAvailable();

}  // namespace cvplat::probe
