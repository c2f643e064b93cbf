// The process's handle table: maps the 32-bit handle numbers of the VISA
// interface to objects, remembering which process registered each entry and
// under which name.
//
// 0 is never handed out; 1 to 255 only on request; 256 to size - 1 round-robin,
// so a freed number is not reused until the search has come round the whole
// dynamic range.
//
// Ownership: the table never owns objects or names; an object's destructor
// frees its entry. Threads: no lock of its own; every caller holds the
// library-wide critical section. The table is per process: a forked child
// sees a copy whose entries all fail its lookups.
#pragma once

#include "core/Export.h"
#include "visa.h"

class DumpDev;
class Object;

class CVVISA_CLASS_EXPORT ViTable {
 public:
  // Sized from "MaxSessNbr" (clamped to 10..32511) plus 256.
  ViTable();
  ~ViTable();
  ViTable(const ViTable&) = delete;
  ViTable& operator=(const ViTable&) = delete;

  // Called only by Object::addToViTable.
  ViStatus add(Object* object, const char* name, ViSession* out, ViSession requested);
  // `name` may be null when the caller does not want it.
  ViStatus lookup(ViSession handle, Object** object, const char** name = nullptr);
  // Called only by the Object destructor.
  ViStatus remove(ViSession handle);
  // True when the entry holds an object this process registered; `*object` is
  // the entry's object, or null when the index is outside the table.
  bool entryAt(ViInt32 index, Object** object);
  // The object, or null (lookup's failure logged).
  Object* lookupObject(ViSession handle);
  // The size, the next number, and every occupied entry with its registering
  // process and the object's own dump.
  void dump(DumpDev* dev);

  ViInt32 size = 0;
  ViInt32 nextIndex = kFirstDynamic;
  ViInt32 firstDynamic = kFirstDynamic;
  Object** objects = nullptr;
  ViUInt64* processIds = nullptr;
  const char** names = nullptr;

  static constexpr ViInt32 kFirstDynamic = 256;
};

// The process's table, made on first use; null (logged) when it cannot be allocated.
CVVISA_CLASS_EXPORT ViTable* getViTable();
// The table if it has been made, without making it.
ViTable* currentViTable();
// Deletes the table; the next getViTable makes a new one.
CVVISA_CLASS_EXPORT void deleteViTable();

// Names the calling thread for debuggers (at most 15 characters are kept).
// A C name, like the other driver-facing functions.
extern "C" CVVISA_CLASS_EXPORT void SetThreadName(const char* name);
