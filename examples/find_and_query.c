/* find_and_query: lists every resource the library knows, then opens one
 * (the alias "sim" unless a name is given) and asks it who it is.
 *
 *   find_and_query [RESOURCE]
 */
#include <stdio.h>

#include "visa.h"

/* Prints what went wrong and returns non-zero when `status` is an error. */
static int failed(ViSession vi, ViStatus status, const char* call) {
  ViChar desc[256];
  if (status >= VI_SUCCESS) return 0;
  if (viStatusDesc(vi, status, desc) < VI_SUCCESS) sprintf(desc, "status 0x%08lX", (unsigned long)status);
  fprintf(stderr, "%s failed: %s\n", call, desc);
  return 1;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "sim";
  ViSession rm = VI_NULL, instr = VI_NULL;
  ViFindList list = VI_NULL;
  ViUInt32 count = 0, i;
  ViChar desc[VI_FIND_BUFLEN];
  ViChar idn[256];
  ViStatus status;
  int code = 1;

  status = viOpenDefaultRM(&rm);
  if (failed(VI_NULL, status, "viOpenDefaultRM")) return 1;

  status = viFindRsrc(rm, "?*", &list, &count, desc);
  if (status == VI_ERROR_RSRC_NFOUND) {
    printf("no resources configured\n");
  } else if (failed(rm, status, "viFindRsrc")) {
    goto done;
  } else {
    printf("%lu resource(s):\n  %s\n", (unsigned long)count, desc);
    for (i = 1; i < count; ++i) {
      status = viFindNext(list, desc);
      if (failed(rm, status, "viFindNext")) goto done;
      printf("  %s\n", desc);
    }
  }

  status = viOpen(rm, name, VI_NULL, VI_NULL, &instr);
  if (failed(rm, status, "viOpen")) goto done;
  status = viSetAttribute(instr, VI_ATTR_TMO_VALUE, 5000);
  if (failed(instr, status, "viSetAttribute")) goto done;
  /* A socket has no end-of-message signal: a read ends at the line feed. */
  status = viSetAttribute(instr, VI_ATTR_TERMCHAR_EN, VI_TRUE);
  if (failed(instr, status, "viSetAttribute")) goto done;
  /* %t reads to the end of the answer; 255 keeps it, and its NUL, in idn. */
  status = viQueryf(instr, "*IDN?\n", "%255t", idn);
  if (failed(instr, status, "viQueryf")) goto done;
  printf("%s: %s", name, idn);
  code = 0;

done:
  if (instr != VI_NULL) viClose(instr);
  if (list != VI_NULL) viClose(list);
  status = viClose(rm);
  if (failed(VI_NULL, status, "viClose")) code = 1;
  return code;
}
