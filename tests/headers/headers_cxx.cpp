// The same application code as the C99 check, compiled as C++.
#include "headers_c99_test.c"
#include "visa_values_test.c"
