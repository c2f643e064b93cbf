#include "trace/TraceStatus.h"
