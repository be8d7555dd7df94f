// StoreOps: the table of nine operations through which every store image is changed. Each
// operation receives the table it was called through, so an implementation can reach the state
// that follows its table. Addresses given to slots 0 to 3 lie inside the store image.
#pragma once

#include "common/uefi/Base.h"

struct StoreOps;

// 0. Opens a bracket of changes. Returns true when writes may proceed.
typedef BOOLEAN (*STORE_BEGIN_WRITE)(StoreOps* Ops, UINT8* Address, UINTN Size);
// 1. Closes the bracket. Returns true on success (callers ignore it).
typedef BOOLEAN (*STORE_END_WRITE)(StoreOps* Ops, UINT8* Address, UINTN Size);
// 2. Erases the image range (and the flash behind it) to 0xFF. Returns true on success; on
//    failure the image shows what the flash holds.
typedef BOOLEAN (*STORE_ERASE_RANGE)(StoreOps* Ops, UINT8* Address, UINTN Size);
// 3. Programs Size bytes of Source at Address (Source may be the image range itself). Returns
//    true on success; on failure the image shows what the flash holds.
typedef BOOLEAN (*STORE_PROGRAM_RANGE)(StoreOps* Ops, UINT8* Address, UINTN Size,
                                       const VOID* Source);
// 4. Prepares an area to receive a whole new image: empty but for its header. Returns a status;
//    the warning STORE_REWRITE_IN_PLACE when the only area was erased.
typedef EFI_STATUS (*STORE_BEGIN_REWRITE)(StoreOps* Ops, UINT8* Image, UINTN Size);
// 5. Completes (Failed false) or abandons (Failed true) a rewrite. Returns a status.
typedef EFI_STATUS (*STORE_END_REWRITE)(StoreOps* Ops, BOOLEAN Failed, UINT8* Image);
// 6. Follows the image to a new address (virtual-address change). Returns a status.
typedef EFI_STATUS (*STORE_CONVERT_POINTERS)(StoreOps* Ops, UINT8* NewImage);
// 7. Checks that the flash still holds what the image says. Returns a status.
typedef EFI_STATUS (*STORE_VERIFY_AREA)(StoreOps* Ops, UINT8* Image);
// 8. Chooses the area to use and reads it into the image; *BodyOffset (optional) receives the
//    offset of the first record. Returns a status (warnings 3 and 5 are not errors).
typedef EFI_STATUS (*STORE_LOAD_AREA)(StoreOps* Ops, UINT8* Image, UINTN Size, BOOLEAN NoWrite,
                                      UINT32* BodyOffset);

struct StoreOps {
  STORE_BEGIN_WRITE BeginWrite;
  STORE_END_WRITE EndWrite;
  STORE_ERASE_RANGE EraseRange;
  STORE_PROGRAM_RANGE ProgramRange;
  STORE_BEGIN_REWRITE BeginRewrite;
  STORE_END_REWRITE EndRewrite;
  STORE_CONVERT_POINTERS ConvertPointers;
  STORE_VERIFY_AREA VerifyArea;
  STORE_LOAD_AREA LoadArea;
};
static_assert(sizeof(StoreOps) == 9 * sizeof(VOID*));

// BeginRewrite's warning: the only area has been erased and re-headed, so the caller rebuilds
// the content record by record instead of writing it in bulk.
inline constexpr EFI_STATUS STORE_REWRITE_IN_PLACE = 0x4000000000000001ULL;
