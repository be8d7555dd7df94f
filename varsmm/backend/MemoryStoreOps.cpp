// The memory implementation of the store operations.
#include "common/Driver.h"

#include "varsmm/backend/MemoryStoreOps.h"

#include "common/Memory.h"
#include "common/Platform.h"
#include "varsmm/Flags.h"
#include "varsmm/backend/AreaHeader.h"

namespace {

BOOLEAN MemoryBeginWrite(StoreOps*, UINT8*, UINTN) {
  return TRUE;
}

BOOLEAN MemoryEndWrite(StoreOps*, UINT8*, UINTN) {
  return TRUE;
}

// Filling with 0xFF gives memory the same erased state that the flash back end leaves.
BOOLEAN MemoryEraseRange(StoreOps*, UINT8* Address, UINTN Size) {
  SetMem(Address, Size, 0xFF);
  return TRUE;
}

// The copy replaces whatever the range held, so no erase is needed first, unlike flash, where
// programming cannot turn cleared bits back on.
BOOLEAN MemoryProgramRange(StoreOps*, UINT8* Address, UINTN Size, const VOID* Source) {
  CopyMem(Address, Source, Size);
  return TRUE;
}

EFI_STATUS MemoryBeginRewrite(StoreOps* Ops, UINT8* Image, UINTN Size) {
  if (!gVarSmmFlags.Runtime) ReportStatusCode(STORE_REPORT_PROGRESS_TYPE, STORE_REPORT_REWRITE);
  if (!Ops->BeginWrite(Ops, Image, Size)) return EFI_DEVICE_ERROR;
  // With an invalid header (or one that does not fit) the whole image is erased.
  const UINT32 bodyOffset = BodyOffset(Image, Size);
  // The header below bodyOffset survives: with an offset of 72, bytes 72 to Size - 1 become 0xFF.
  // The result is kept so that the bracket is closed even after a failed erase.
  const BOOLEAN erased = Ops->EraseRange(Ops, Image + bodyOffset, Size - bodyOffset);
  (void)Ops->EndWrite(Ops, Image, Size);
  return erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// BeginRewrite erased the image itself, so a failed rewrite has no old content to return to here.
EFI_STATUS MemoryEndRewrite(StoreOps*, BOOLEAN, UINT8*) {
  return EFI_SUCCESS;
}

EFI_STATUS MemoryConvertPointers(StoreOps*, UINT8*) {
  return EFI_SUCCESS;
}

EFI_STATUS MemoryVerifyArea(StoreOps*, UINT8*) {
  return EFI_SUCCESS;
}

// The body offset is left unwritten, so a caller must not rely on it after this success.
EFI_STATUS MemoryLoadArea(StoreOps*, UINT8*, UINTN, BOOLEAN, UINT32*) {
  return EFI_SUCCESS;
}

}  // namespace

constinit StoreOps MemoryStoreOps = {
    MemoryBeginWrite,      MemoryEndWrite,     MemoryEraseRange,
    MemoryProgramRange,    MemoryBeginRewrite, MemoryEndRewrite,
    MemoryConvertPointers, MemoryVerifyArea,   MemoryLoadArea,
};
