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

// A present, null DACL lets every user open the object; anything else (no
// attributes, a default or a real DACL) keeps it to the creating user.
bool isOpenSecurityDescriptor(LPSECURITY_ATTRIBUTES sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  auto* d = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  return d->DaclPresent && d->Dacl == nullptr;
}

}  // namespace cvplat
