// Status descriptions: the one table that gives every status code its text,
// used by viStatusDesc and by the error log. The table is constant data, so any
// thread may call in at any time, with or without the library's lock.
#pragma once

#include "visa.h"

// The text of `status`, "NAME: description", or "<No description was found for
// this error.>" for a code the table does not hold. When `found` is not null it
// is set to 1 for a code in the table and 0 otherwise. The text is static and
// stays valid for the life of the process; every text fits, with its
// terminator, in a 256-byte viStatusDesc buffer.
const char* statusDescription(ViStatus status, int* found = nullptr);
