// The record writers: the only code that creates or retires records. A store grows only at its
// free pointer, and every change is ordered so that a power loss leaves the store readable: a
// record is programmed with an erased signature and signed last, an update is a continuation
// linked from the chain's newest record only after it is complete, and a retirement clears one
// bit. The new bytes are built in the image at their final place and programmed from there
// through the store's StoreOps.
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/backend/StoreOps.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

// The authentication state carried from one version of a variable to the next.
struct AuthInfo {
  UINT8 Attributes;     // EFI_VARIABLE_NON_VOLATILE of the store, and the variable's 0x10/0x20
  UINT64 Timestamp;     // kept in the extension of every record of an authenticated variable
  UINT8 KeyDigest[32];  // kept in the first record's extension
};

// The GuidStore numbers a record's one-byte GUID index reaches: 0 .. 255.
inline constexpr UINTN GUID_INDEX_LIMIT = 256;

// How a complete first record is laid out: what WriteFullRecord writes, and what a measurement
// of a copy adds up without writing, so that both follow the same rules.
struct FullRecordLayout {
  UINTN Size;         // the record's Size: header, GUID or its index, name, data, extension
  UINT8 Flags;        // the record's NVAR_* flags
  UINTN Extension;    // bytes of the authenticated extension; 0 for none
  UINTN NameLength;   // characters before the terminator
  bool Narrow;        // the name is kept in 8-bit characters
  UINTN GuidIndex;    // the GuidStore number an index-form record names
  bool GuidStored;    // the GuidStore already holds the GUID, at GuidIndex
  bool GuidInline;    // the record carries its GUID
  bool NewGuidEntry;  // the GUID takes GuidStore number GuidCount
};

// Lays out in *Layout the record of VariableName with Attributes and PrefixSize + DataSize bytes
// of data, for a store of GuidCount GUIDs of which number GuidIndex holds the GUID (GuidCount or
// more: none does). TemplateInline keeps the GUID in the record. Returns false when the record
// cannot be described (too large for its Size field).
bool LayOutFullRecord(const CHAR16* VariableName, UINT32 Attributes, UINTN DataSize,
                      UINTN PrefixSize, bool TemplateInline, UINTN GuidIndex, UINT16 GuidCount,
                      FullRecordLayout* Layout);
// True when a record laid out as Layout fits a store whose free pointer lies Available bytes below
// its image end and whose GuidStore holds GuidCount GUIDs: it must end 16 x GUID count + 26 bytes
// below the image end, and 16 further down when it brings a GUID the GuidStore lacks.
bool FullRecordFits(UINTN Available, UINT16 GuidCount, const FullRecordLayout& Layout);
// Appends one complete first record at the free pointer. TemplateRecord (optional) makes the
// record keep its GUID inline when the template does; Auth (optional) supplies the extension of
// an authenticated variable; PrefixData/PrefixSize are placed before Data (append writes during
// a reclaim). EFI_SUCCESS; EFI_UNSUPPORTED without operations; EFI_OUT_OF_RESOURCES when the
// record does not fit or cannot be described (store unchanged); EFI_DEVICE_ERROR when the flash
// refused (write position repaired).
EFI_STATUS WriteFullRecord(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                           UINT32 Attributes, UINTN DataSize, const VOID* Data,
                           StoreDescriptor* Store, const NvarRecord* TemplateRecord,
                           const AuthInfo* Auth, const VOID* PrefixData, UINTN PrefixSize);
// True when an update with Attributes keeps the form of the variable whose first record is
// FirstRecord in Store: the same runtime-access, hardware-error-record and authenticated-write
// form, and the store's own non-volatile bit.
bool UpdateKeepsForm(const NvarRecord* FirstRecord, UINT32 Attributes,
                     const StoreDescriptor* Store);
// Appends one continuation record after NewestRecord of the chain that starts at FirstRecord and
// links it. NameSize is the stored name's length in bytes (terminator included). An update with
// equal data and no append bit writes nothing, unless it is authenticated and carries a new
// timestamp. EFI_INVALID_PARAMETER when the request disagrees
// with the variable's form; EFI_ABORTED when the current data cannot be located; otherwise as
// WriteFullRecord.
EFI_STATUS WriteUpdateRecord(const NvarRecord* FirstRecord, UINTN NameSize, UINT32 Attributes,
                             UINTN DataSize, const VOID* Data, const NvarRecord* NewestRecord,
                             const AuthInfo* Auth, StoreDescriptor* Store, StoreOps* Ops);
// Retires the variable: clears NVAR_VALID of FirstRecord. EFI_UNSUPPORTED without operations,
// EFI_DEVICE_ERROR when the flash refused.
EFI_STATUS MarkDeleted(const NvarRecord* FirstRecord, StoreDescriptor* Store);
// Fills *Info from the variable that starts at FirstRecord in Store (all zero but the store's
// non-volatile bit for an unauthenticated variable).
VOID ReadAuthInfo(const NvarRecord* FirstRecord, const StoreDescriptor* Store, AuthInfo* Info);
// After a failed write: moves the free pointer past whatever reached the image, so that nothing
// is ever programmed over non-erased bytes. ReachedPosition is how far the record building got;
// Anchor is the record whose chain decides whether a complete record counts.
VOID RepairWritePosition(StoreDescriptor* Store, const UINT8* ReachedPosition, UINTN RecordSize,
                         const NvarRecord* Anchor);
// True when the store may be written at its free pointer: the record that ends there is valid
// (when there is one), the header bytes at the free pointer and the next GUID slot are erased.
bool IsStoreClean(const StoreDescriptor* Store);
