#include <sys/types.h>

#include "win32.h"

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  d->Revision = static_cast<BYTE>(revision);
  d->DaclPresent = FALSE;
  d->Dacl = nullptr;
  d->DaclDefaulted = FALSE;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, void* dacl, BOOL defaulted) {
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (!d || d->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  d->DaclPresent = present ? TRUE : FALSE;
  d->Dacl = present ? dacl : nullptr;
  d->DaclDefaulted = defaulted ? TRUE : FALSE;
  return TRUE;
}

namespace cvplat {

// The file mode of a new named object: a present, null DACL lets every user
// open it (0666); anything else (no attributes, default or real DACL) keeps
// it to the creating user (0600). Applied with fchmod, never via the umask.
mode_t fileModeFor(LPSECURITY_ATTRIBUTES sa) {
  if (!sa || !sa->lpSecurityDescriptor) return 0600;
  auto* d = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  return d->DaclPresent && d->Dacl == nullptr ? 0666 : 0600;
}

}  // namespace cvplat
