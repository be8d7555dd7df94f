// The SMM ready-to-lock notification.
#include "common/Driver.h"

#include "varsmm/policy/ReadyToLock.h"

#include "varsmm/Flags.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/policy/MorLock.h"

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  gVarSmmFlags.ReadyToLock = true;
  // Every boot starts with the MOR lock open and MOR present; then the filter turns on.
  MorReadyToLock();
  // From here on no policy, check handler or property can be added, and the policies apply.
  LockVariablePolicy();
  CloseVariableCheckRegistration();
  return EFI_SUCCESS;
}
