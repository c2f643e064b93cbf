/* Links the header usage against libvisa.so: every function it names must be
 * exported under its C name. Built, not run (it would need a daemon). */
#include "visa.h"

ViStatus cvHeaderUsage(void);

int main(void) { return cvHeaderUsage() < VI_SUCCESS ? 1 : 0; }
