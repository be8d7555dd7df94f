// STUB: PEI import.
#include "common/Driver.h"

#include "varsmm/store/PeiImport.h"

EFI_STATUS ImportPeiVariables() {
  return EFI_NOT_FOUND;
}
