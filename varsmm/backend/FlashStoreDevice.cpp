// The flash implementation of the store operations. Every change is made in flash first; a
// separate source reaches the image only when the flash write succeeded, and after a failed flash
// operation the range is read back, so the image always shows what the flash holds.
#include "common/Driver.h"

#include "varsmm/backend/FlashStoreDevice.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/Platform.h"
#include "varsmm/Flags.h"
#include "varsmm/backend/AreaHeader.h"
#include "varsmm/backend/ScratchPool.h"

namespace {

// LoadArea reads this much of each area before it chooses one.
constexpr UINTN LOAD_PREFIX_SIZE = 256;

// An 8-byte word read from a byte image (the erased-range test).
typedef UINT64 __attribute__((may_alias)) IMAGE_WORD;

FlashStoreDevice* DeviceOf(StoreOps* Ops) {
  return reinterpret_cast<FlashStoreDevice*>(Ops);
}

// Addresses are plain integers here; the distance between image and flash wraps modulo 2^64.
UINT64 AddressOf(const VOID* Pointer) {
  return static_cast<UINT64>(reinterpret_cast<UINTN>(Pointer));
}

VOID SetDelta(FlashStoreDevice* Device, const UINT8* Image) {
  Device->Delta = static_cast<INT64>(Device->Main - AddressOf(Image));
}

VOID ExchangeAreas(FlashStoreDevice* Device, const UINT8* Image) {
  const UINT64 main = Device->Main;
  Device->Main = Device->Spare;
  Device->Spare = main;
  SetDelta(Device, Image);
}

UINT64 ReadFvLength(const UINT8* Image) {
  UINT64 length = 0;
  CopyMem(&length, Image + AREA_FV_LENGTH_OFFSET, sizeof(length));
  return length;
}

// The error report of a failed flash operation. Most reports stop once the OS runs; the erase
// routine's report does not.
VOID ReportFlashError(bool EvenAtRuntime) {
  if (EvenAtRuntime || !gVarSmmFlags.Runtime) {
    ReportStatusCode(STORE_REPORT_ERROR_TYPE, STORE_REPORT_FLASH_ERROR);
  }
}

bool EnableFlash(FlashStoreDevice* Device) {
  if (!EFI_ERROR(Device->Flash->Enable())) return true;
  ReportFlashError(false);
  return false;
}

VOID DisableFlash(FlashStoreDevice* Device) {
  (void)Device->Flash->Disable();
}

// Programs Size bytes of Buffer at flash address Address; a size of 0 succeeds without a call.
bool WriteFlash(FlashStoreDevice* Device, UINT64 Address, UINTN Size, const VOID* Buffer) {
  if (Size == 0) return true;
  if (!EFI_ERROR(Device->Flash->Write(Address, Size, const_cast<VOID*>(Buffer)))) return true;
  ReportFlashError(false);
  return false;
}

// Erases [Address, Address + Size) of flash and keeps every byte of the touched 4 KiB blocks
// that lies outside the range: the block edges are saved in a scratch slot and written back.
bool EraseFlash(FlashStoreDevice* Device, UINT64 Address, UINTN Size) {
  if (Size == 0) return true;
  if (Size - 1 > ~0ULL - Address) return false;  // the range would wrap past the top
  const UINT64 last = Address + (Size - 1);
  const UINTN head = Address % FLASH_BLOCK_SIZE;
  const UINTN tail = FLASH_BLOCK_SIZE - 1 - last % FLASH_BLOCK_SIZE;
  const UINT64 blockStart = Address - head;
  const UINT64 end = last + 1;  // used only with a tail, when it cannot wrap
  UINT8* edges = nullptr;
  if (head + tail != 0) {
    edges = static_cast<UINT8*>(AcquireScratch(head + tail));
    if (edges == nullptr) return false;
    bool saved = head == 0 || !EFI_ERROR(Device->Flash->Read(blockStart, head, edges));
    if (saved && tail != 0) saved = !EFI_ERROR(Device->Flash->Read(end, tail, edges + head));
    if (!saved) {
      ReleaseScratch(edges);
      return false;
    }
  }
  bool erased = !EFI_ERROR(Device->Flash->Erase(Address, Size));
  if (erased) erased = WriteFlash(Device, blockStart, head, edges);
  if (erased) erased = WriteFlash(Device, end, tail, edges + head);
  ReleaseScratch(edges);
  if (!erased) ReportFlashError(true);
  return erased;
}

// True when the Size bytes at Address are all 0xFF. Aligned words are tested eight bytes at a
// time.
bool IsErased(const UINT8* Address, UINTN Size) {
  while (Size != 0 && (AddressOf(Address) & 7) != 0) {
    if (*Address != 0xFF) return false;
    ++Address;
    --Size;
  }
  for (; Size >= 8; Address += 8, Size -= 8) {
    if (*reinterpret_cast<const IMAGE_WORD*>(Address) != ~0ULL) return false;
  }
  for (; Size != 0; ++Address, --Size) {
    if (*Address != 0xFF) return false;
  }
  return true;
}

// Finds the flash address of an image range and checks that the range lies inside the main area.
bool MapRange(const FlashStoreDevice* Device, const UINT8* Address, UINTN Size, UINT64* Flash) {
  if (Device->Flash == nullptr || Address == nullptr) return false;
  *Flash = AddressOf(Address) + static_cast<UINT64>(Device->Delta);
  const UINT64 offset = *Flash - Device->Main;
  return offset <= Device->Size && Size <= Device->Size - offset;
}

// The area state of the area at flash address Area, from its signature and the State byte at
// StateOffset; unreadable reads as invalid.
UINT8 ReadFlashState(FlashStoreDevice* Device, UINT64 Area, UINTN StateOffset) {
  UINT32 signature = 0;
  if (EFI_ERROR(Device->Flash->Read(Area + AREA_SIGNATURE_OFFSET, sizeof(signature), &signature)) ||
      signature != EFI_FVH_SIGNATURE) {
    return AREA_STATE_INVALID;
  }
  UINT8 stored = AREA_STORED_ERASED;
  if (EFI_ERROR(Device->Flash->Read(Area + StateOffset, 1, &stored))) return AREA_STATE_INVALID;
  return StateFromStoredByte(stored);
}

// The area state of an area from the first LOAD_PREFIX_SIZE bytes of it in Prefix, and the
// offset of its State byte (*StateOffset, 0 with an invalid header). A header whose file header
// would not fit in the area is invalid; a State byte past the prefix (a long extension header) is
// read from flash.
UINT8 PrefixState(FlashStoreDevice* Device, UINT64 Area, const UINT8* Prefix, UINTN Size,
                  UINTN* StateOffset) {
  *StateOffset = 0;
  const UINT32 bodyOffset = BodyOffset(Prefix, Size);
  if (bodyOffset == 0) return AREA_STATE_INVALID;
  const UINTN stateOffset = bodyOffset - AREA_FILE_HEADER_SIZE + AREA_STATE_FIELD;
  *StateOffset = stateOffset;
  if (stateOffset < LOAD_PREFIX_SIZE) return StateFromStoredByte(Prefix[stateOffset]);
  UINT8 stored = AREA_STORED_ERASED;
  if (EFI_ERROR(Device->Flash->Read(Area + stateOffset, 1, &stored))) return AREA_STATE_INVALID;
  return StateFromStoredByte(stored);
}

// Erases the whole main area and programs the first BodyOffset bytes of Image into it, inside
// one Enable/Disable bracket. On failure the image shows what the flash holds.
EFI_STATUS HeadMainArea(FlashStoreDevice* Device, UINT8* Image, UINTN BodyOffset) {
  if (!EnableFlash(Device)) return EFI_DEVICE_ERROR;
  if (!EraseFlash(Device, Device->Main, Device->Size)) {
    DisableFlash(Device);
    (void)Device->Flash->Read(Device->Main, Device->Size, Image);
    return EFI_DEVICE_ERROR;
  }
  if (!WriteFlash(Device, Device->Main, BodyOffset, Image)) {
    DisableFlash(Device);
    (void)Device->Flash->Read(Device->Main, BodyOffset, Image);
    return EFI_DEVICE_ERROR;
  }
  DisableFlash(Device);
  return EFI_SUCCESS;
}

BOOLEAN FlashBeginWrite(StoreOps* Ops, UINT8*, UINTN) {
  FlashStoreDevice* device = DeviceOf(Ops);
  if (device->Flash == nullptr) return FALSE;
  return EnableFlash(device) ? TRUE : FALSE;
}

BOOLEAN FlashEndWrite(StoreOps* Ops, UINT8*, UINTN) {
  FlashStoreDevice* device = DeviceOf(Ops);
  if (device->Flash == nullptr) return FALSE;
  return EFI_ERROR(device->Flash->Disable()) ? FALSE : TRUE;
}

BOOLEAN FlashEraseRange(StoreOps* Ops, UINT8* Address, UINTN Size) {
  FlashStoreDevice* device = DeviceOf(Ops);
  if (Size == 0) return TRUE;
  UINT64 flash = 0;
  if (!MapRange(device, Address, Size, &flash)) return FALSE;
  // An image range that is already erased shows an erased flash range: nothing to do.
  if (IsErased(Address, Size)) return TRUE;
  const bool erased = EraseFlash(device, flash, Size);
  if (device->Delta == 0) return erased ? TRUE : FALSE;  // the image is the flash itself
  if (erased) {
    SetMem(Address, Size, 0xFF);
    return TRUE;
  }
  // A failed erase may have lost the block edges outside the range too: read back every touched
  // block that lies in the area.
  const UINT64 offset = flash - device->Main;
  const UINT64 head = flash % FLASH_BLOCK_SIZE;
  const UINT64 tail = FLASH_BLOCK_SIZE - 1 - (flash + (Size - 1)) % FLASH_BLOCK_SIZE;
  const UINT64 first = offset >= head ? offset - head : 0;
  const UINT64 end = device->Size - (offset + Size) >= tail ? offset + Size + tail : device->Size;
  (void)device->Flash->Read(device->Main + first, end - first, Address - (offset - first));
  return FALSE;
}

BOOLEAN FlashProgramRange(StoreOps* Ops, UINT8* Address, UINTN Size, const VOID* Source) {
  FlashStoreDevice* device = DeviceOf(Ops);
  if (Size == 0) return TRUE;
  UINT64 flash = 0;
  if (Source == nullptr || !MapRange(device, Address, Size, &flash)) return FALSE;
  if (WriteFlash(device, flash, Size, Source)) {
    // Record writing builds each record in the image and passes the image itself as Source.
    if (Source != Address && device->Delta != 0) CopyMem(Address, Source, Size);
    return TRUE;
  }
  if (device->Delta != 0) (void)device->Flash->Read(flash, Size, Address);
  return FALSE;
}

EFI_STATUS FlashBeginRewrite(StoreOps* Ops, UINT8* Image, UINTN Size) {
  FlashStoreDevice* device = DeviceOf(Ops);
  if (device->Flash == nullptr) return EFI_NOT_READY;
  if (Image == nullptr || Size < AREA_PLAIN_BODY_OFFSET) return EFI_INVALID_PARAMETER;
  if (!gVarSmmFlags.Runtime) ReportStatusCode(STORE_REPORT_PROGRESS_TYPE, STORE_REPORT_REWRITE);
  device->Size = Size;

  UINTN bodyOffset = BodyOffset(Image, Size);
  const bool intact = bodyOffset != 0 && ReadFvLength(Image) == Size;
  if (!intact) {
    // A minimal header; the other header bytes stay as they are.
    const UINT64 fvLength = Size;
    const UINT32 signature = EFI_FVH_SIGNATURE;
    const UINT16 headerLength = AREA_HEADER_LENGTH;
    const UINT16 noExtension = 0;
    CopyMem(Image + AREA_FV_LENGTH_OFFSET, &fvLength, sizeof(fvLength));
    CopyMem(Image + AREA_SIGNATURE_OFFSET, &signature, sizeof(signature));
    CopyMem(Image + AREA_HEADER_LENGTH_OFFSET, &headerLength, sizeof(headerLength));
    CopyMem(Image + AREA_EXT_HEADER_OFFSET_OFFSET, &noExtension, sizeof(noExtension));
    Image[AREA_PLAIN_STATE_OFFSET] = AREA_STORED_IN_USE;
    bodyOffset = AREA_PLAIN_BODY_OFFSET;
  }
  const UINTN stateOffset = bodyOffset - AREA_FILE_HEADER_SIZE + AREA_STATE_FIELD;

  if (device->Spare != 0) {
    if (!intact) {
      // The area in use had no valid header: leave it an empty store in use, so that it still
      // wins over the receiving area until the rewrite completes.
      const EFI_STATUS status = HeadMainArea(device, Image, bodyOffset);
      if (EFI_ERROR(status)) return status;
    }
    ExchangeAreas(device, Image);
    device->RewriteOpen = TRUE;
    Image[stateOffset] = AREA_STORED_REWRITING;
  } else {
    // The only area must be usable as soon as it is headed again, or the next load would find
    // no usable area and erase the rebuilt content.
    Image[stateOffset] = AREA_STORED_IN_USE;
  }

  const EFI_STATUS status = HeadMainArea(device, Image, bodyOffset);
  if (EFI_ERROR(status)) {
    if (device->RewriteOpen) {
      // Back to the area in use, and to its content in the image.
      ExchangeAreas(device, Image);
      device->RewriteOpen = FALSE;
      (void)device->Flash->Read(device->Main, Size, Image);
    }
    return status;
  }
  SetMem(Image + bodyOffset, Size - bodyOffset, 0xFF);
  return device->Spare != 0 ? EFI_SUCCESS : STORE_REWRITE_IN_PLACE;
}

EFI_STATUS FlashEndRewrite(StoreOps* Ops, BOOLEAN Failed, UINT8* Image) {
  FlashStoreDevice* device = DeviceOf(Ops);
  if (device->Spare == 0) return EFI_SUCCESS;
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  if (Failed) {
    if (device->RewriteOpen) {
      ExchangeAreas(device, Image);
      device->RewriteOpen = FALSE;
    }
    return EFI_SUCCESS;
  }
  if (!device->RewriteOpen) return EFI_NOT_STARTED;
  if (device->Flash == nullptr) return EFI_NOT_READY;
  const UINT32 bodyOffset = BodyOffset(Image, device->Size);
  if (bodyOffset == 0) return EFI_DEVICE_ERROR;
  const UINTN stateOffset = bodyOffset - AREA_FILE_HEADER_SIZE + AREA_STATE_FIELD;

  // The old area is marked superseded before the new one is marked in use: after a power loss
  // between the two writes the old area (0x1F, usable) still wins over the new one (0x03).
  const UINT8 superseded = static_cast<UINT8>(Image[stateOffset] & ~0x1C);
  if (!EnableFlash(device)) return EFI_DEVICE_ERROR;
  const bool marked = WriteFlash(device, device->Spare + stateOffset, 1, &superseded);
  DisableFlash(device);
  if (!marked) return EFI_DEVICE_ERROR;

  const UINT8 inUse = static_cast<UINT8>(Image[stateOffset] & ~0x0C);
  if (!Ops->BeginWrite(Ops, Image + stateOffset, 1)) return EFI_DEVICE_ERROR;
  const BOOLEAN programmed = Ops->ProgramRange(Ops, Image + stateOffset, 1, &inUse);
  (void)Ops->EndWrite(Ops, Image + stateOffset, 1);
  if (!programmed) return EFI_DEVICE_ERROR;
  device->RewriteOpen = FALSE;
  return EFI_SUCCESS;
}

// Converts one pointer-sized field through the runtime services' ConvertPointer.
template <typename T>
EFI_STATUS ConvertField(EFI_RUNTIME_SERVICES* Runtime, T* Field) {
  VOID* address = reinterpret_cast<VOID*>(*Field);
  const EFI_STATUS status = Runtime->ConvertPointer(0, &address);
  if (!EFI_ERROR(status)) *Field = reinterpret_cast<T>(address);
  return status;
}

EFI_STATUS FlashConvertPointers(StoreOps* Ops, UINT8* NewImage) {
  FlashStoreDevice* device = DeviceOf(Ops);
  EFI_RUNTIME_SERVICES* runtime = gFrame.RuntimeServices;
  if (runtime == nullptr && gFrame.SystemTable != nullptr) {
    runtime = gFrame.SystemTable->RuntimeServices;
  }
  if (runtime == nullptr || runtime->ConvertPointer == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = ConvertField(runtime, &device->Main);
  if (EFI_ERROR(status)) return status;
  SetDelta(device, NewImage);
  if (device->Spare != 0 && EFI_ERROR(status = ConvertField(runtime, &device->Spare)))
    return status;
  if (EFI_ERROR(status = ConvertField(runtime, &device->Flash))) return status;
  StoreOps& ops = device->Ops;
  if (EFI_ERROR(status = ConvertField(runtime, &ops.BeginWrite)) ||
      EFI_ERROR(status = ConvertField(runtime, &ops.EndWrite)) ||
      EFI_ERROR(status = ConvertField(runtime, &ops.EraseRange)) ||
      EFI_ERROR(status = ConvertField(runtime, &ops.ProgramRange)) ||
      EFI_ERROR(status = ConvertField(runtime, &ops.BeginRewrite)) ||
      EFI_ERROR(status = ConvertField(runtime, &ops.EndRewrite)) ||
      EFI_ERROR(status = ConvertField(runtime, &ops.ConvertPointers)) ||
      EFI_ERROR(status = ConvertField(runtime, &ops.VerifyArea)) ||
      EFI_ERROR(status = ConvertField(runtime, &ops.LoadArea))) {
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FlashVerifyArea(StoreOps* Ops, UINT8* Image) {
  FlashStoreDevice* device = DeviceOf(Ops);
  if (device->Flash == nullptr) return EFI_NOT_READY;
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 bodyOffset = BodyOffset(Image, device->Size);
  const UINT8 imageState = AreaState(Image, device->Size);
  if (bodyOffset == 0 || (imageState & AREA_BIT_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  const UINTN stateOffset = bodyOffset - AREA_FILE_HEADER_SIZE + AREA_STATE_FIELD;
  const UINT8 mainState = ReadFlashState(device, device->Main, stateOffset);
  const UINT8 spareState =
      device->Spare != 0 ? ReadFlashState(device, device->Spare, stateOffset) : AREA_STATE_INVALID;
  if (mainState == imageState &&
      (spareState == AREA_STATE_INVALID || PreferMain(mainState, spareState, nullptr))) {
    return EFI_SUCCESS;
  }
  // A fresh area was put in place from outside (a flash tool).
  if (mainState == AREA_STATE_FRESH) return EFI_MEDIA_CHANGED;
  if (device->Spare == 0) return EFI_VOLUME_CORRUPTED;
  return spareState == AREA_STATE_FRESH ? EFI_MEDIA_CHANGED : EFI_VOLUME_CORRUPTED;
}

EFI_STATUS FlashLoadArea(StoreOps* Ops, UINT8* Image, UINTN Size, BOOLEAN NoWrite,
                         UINT32* BodyOffsetOut) {
  FlashStoreDevice* device = DeviceOf(Ops);
  if (device->Flash == nullptr) return EFI_NOT_READY;
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  if (Size < LOAD_PREFIX_SIZE) return EFI_OUT_OF_RESOURCES;
  if (device->Spare != 0 && Size < 2 * LOAD_PREFIX_SIZE) return EFI_OUT_OF_RESOURCES;
  device->RewriteOpen = FALSE;

  EFI_STATUS status = device->Flash->Read(device->Main, LOAD_PREFIX_SIZE, Image);
  if (EFI_ERROR(status)) return status;
  UINT8 spareState = AREA_STATE_INVALID;
  UINTN spareStateOffset = 0;
  if (device->Spare != 0) {
    UINT8* sparePrefix = Image + LOAD_PREFIX_SIZE;
    status = device->Flash->Read(device->Spare, LOAD_PREFIX_SIZE, sparePrefix);
    if (EFI_ERROR(status)) return status;
    spareState = PrefixState(device, device->Spare, sparePrefix, Size, &spareStateOffset);
  }
  UINTN mainStateOffset = 0;
  const UINT8 mainState = PrefixState(device, device->Main, Image, Size, &mainStateOffset);

  bool spareUsable = false;
  bool useMain = PreferMain(mainState, spareState, &spareUsable);
  // The area that lost the choice, now the spare.
  UINT8 loserState = spareState;
  UINTN loserStateOffset = spareStateOffset;
  if (!useMain && spareUsable) {
    ExchangeAreas(device, Image);
    useMain = true;
    loserState = mainState;
    loserStateOffset = mainStateOffset;
  }
  SetDelta(device, Image);
  device->Size = Size;
  status = device->Flash->Read(device->Main, Size, Image);
  if (EFI_ERROR(status)) return status;

  status = EFI_SUCCESS;
  bool checkArea = true;
  if (!useMain) {
    // No usable area: create an empty store, unless nothing may be written.
    if (NoWrite) {
      status = EFI_VOLUME_CORRUPTED;
      checkArea = false;
    } else {
      const EFI_STATUS began = Ops->BeginRewrite(Ops, Image, Size);
      const EFI_STATUS ended = Ops->EndRewrite(Ops, EFI_ERROR(began) ? TRUE : FALSE, Image);
      if (EFI_ERROR(began) || EFI_ERROR(ended)) {
        status = EFI_DEVICE_ERROR;
        checkArea = false;
      } else {
        status = EFI_WARN_WRITE_FAILURE;
      }
    }
  }
  if (checkArea) {
    if (ReadFvLength(Image) != Size) status = EFI_INVALID_PARAMETER;
    if (!NoWrite && status == EFI_SUCCESS && device->Spare != 0 && AreaUsable(loserState) &&
        (loserState & AREA_BIT_DELETED) == 0) {
      // The area that lost is still usable and not superseded: mark it superseded, before the
      // chosen one is lowered below, so that every later load (and one after a power loss in
      // between) makes the same choice.
      const UINT8 superseded = static_cast<UINT8>((loserState ^ 0xFF) & ~0x1C);
      if (!EnableFlash(device)) return EFI_DEVICE_ERROR;
      const bool marked = WriteFlash(device, device->Spare + loserStateOffset, 1, &superseded);
      DisableFlash(device);
      if (!marked) return EFI_DEVICE_ERROR;
    }
    if (!NoWrite && !EFI_ERROR(status) && AreaState(Image, Size) == AREA_STATE_FRESH) {
      // Take the fresh area into use.
      const UINTN stateOffset = BodyOffset(Image, Size) - AREA_FILE_HEADER_SIZE + AREA_STATE_FIELD;
      const UINT8 inUse = static_cast<UINT8>(Image[stateOffset] & ~AREA_BIT_MARKED_FOR_UPDATE);
      if (!Ops->BeginWrite(Ops, Image + stateOffset, 1)) return EFI_DEVICE_ERROR;
      const BOOLEAN programmed = Ops->ProgramRange(Ops, Image + stateOffset, 1, &inUse);
      (void)Ops->EndWrite(Ops, Image + stateOffset, 1);
      if (!programmed) return EFI_DEVICE_ERROR;
      status = EFI_WARN_STALE_DATA;
    }
  }
  if (BodyOffsetOut != nullptr) *BodyOffsetOut = BodyOffset(Image, Size);
  return status;
}

constexpr FlashStoreDevice DEVICE_TEMPLATE = {
    {FlashBeginWrite, FlashEndWrite, FlashEraseRange, FlashProgramRange, FlashBeginRewrite,
     FlashEndRewrite, FlashConvertPointers, FlashVerifyArea, FlashLoadArea},
    0,
    0,
    0,
    nullptr,
    0,
    FALSE,
};

}  // namespace

constinit const FlashStoreDevice kFlashStoreDeviceTemplate = DEVICE_TEMPLATE;

constinit FlashStoreDevice gFlashStoreDevice = DEVICE_TEMPLATE;

#if defined(VARSMM_HOST_BUILD)
VOID ResetFlashStoreDevice() {
  gFlashStoreDevice = kFlashStoreDeviceTemplate;
}
#endif
