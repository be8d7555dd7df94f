// The keep rules of a store rebuild: the lists of variables that survive it, the predicates over
// them, and the carry hooks that bring "BootOrder" with its boot options into the rebuilt store.
#include "common/Driver.h"

#include "varsmm/services/KeepRules.h"

#include "common/Memory.h"
#include "common/uefi/Guids.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

// {77FA9ABD-0359-4D32-BD60-28F4E78F784B}: on the keep list, yet dropped by the second compaction.
constexpr EFI_GUID kCompactionDroppedGuid = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

// Every entry of the boot order fits in the buffer: at most 50 options are carried.
constexpr UINTN BOOT_ORDER_BUFFER_SIZE = 100;
// "Boot####" and its terminator (18 bytes).
constexpr UINTN BOOT_OPTION_NAME_UNITS = 9;

// Only a lone "*" is a wildcard; a name such as "Boot*" would be compared literally.
bool IsWildcard(const CHAR16* Name) {
  return Name[0] == u'*' && Name[1] == 0;
}

// Writes "Boot" and Option as four upper-case hexadecimal digits into Name. Returns the number
// of characters written.
UINTN FormatBootOptionName(UINT16 Option, CHAR16 (&Name)[BOOT_OPTION_NAME_UNITS]) {
  constexpr CHAR16 DIGITS[] = u"0123456789ABCDEF";
  const CHAR16 prefix[] = u"Boot";
  UINTN length = 0;
  for (UINTN i = 0; prefix[i] != 0; ++i)
    Name[length++] = prefix[i];
  // The shift takes the values 12, 8, 4 and 0, so the highest digit comes first and leading zeros
  // stay. Option 0x001A gives "Boot001A": 8 characters, with the terminator in the ninth and last
  // unit.
  for (UINTN shift = 16; shift != 0;) {
    shift -= 4;
    Name[length++] = DIGITS[(Option >> shift) & 0xF];
  }
  Name[length] = 0;
  return length;
}

}  // namespace

// A "*" entry covers every variable under its GUID, and the entry with a null name ends the walk,
// so it must stay last. "BootOrder" and the boot options are not listed: in a defaults rebuild
// CarryBootOptions brings them over.
constinit const NameGuidEntry ReclaimKeepList[] = {
    {u"KEK", kEfiGlobalVariableGuid},
    {u"PK", kEfiGlobalVariableGuid},
    {u"*", kImageSecurityDatabaseGuid},
    {u"SecureBootSetup",
     {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}}},
    {u"*", {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}}},
    {u"ConIn", kEfiGlobalVariableGuid},
    {u"ConOut", kEfiGlobalVariableGuid},
    {u"MemoryOverwriteRequestControl",
     {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}}},
    {u"MemoryOverwriteRequestControlLock",
     {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}}},
    {u"*", {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}}},
    {u"*", {0x86A885EE, 0xD71E, 0x2ED6, {0x0F, 0xC1, 0x9D, 0x6C, 0xCC, 0x96, 0x77, 0xEB}}},
    {u"HiiDBSize", {0x1B838190, 0x4625, 0x4EAD, {0xAB, 0xC9, 0xCD, 0x5E, 0x6A, 0xF1, 0x8F, 0xE0}}},
    {u"TlsCaCertificate",
     {0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}}},
    {u"DeploymentModeNv",
     {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}}},
    {u"VendorKeysNv",
     {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}}},
    {u"OrpaSecureVerifyKey",
     {0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}}},
    {u"SaveZOLQSBSetup",
     {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}}},
    {nullptr, {}},
};

// Consulted by ReclaimKeepRules and IsReclaimPreferred, but not by KeepListRules or the defaults
// rebuild filter.
constinit const NameGuidEntry PeiGuidList[] = {
    {u"*", {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}}},
    {nullptr, {}},
};

// An entry matches when its GUID is equal and its name is either the wildcard or the same string.
// A null argument matches nothing, so callers may pass one on unchecked.
bool MatchNameGuidList(const NameGuidEntry* List, const CHAR16* VariableName,
                       const EFI_GUID* VendorGuid) {
  if (List == nullptr || VariableName == nullptr || VendorGuid == nullptr) return false;
  for (const NameGuidEntry* entry = List; entry->Name != nullptr; ++entry) {
    if (!CompareGuid(entry->Guid, *VendorGuid)) continue;
    if (IsWildcard(entry->Name) || SameString(entry->Name, VariableName)) return true;
  }
  return false;
}

// The whole list counts here, including the GUID that IsKeptInReclaim refuses.
// DefaultsRebuildFilter uses this predicate in keep-list mode.
bool IsOnKeepList(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  return MatchNameGuidList(ReclaimKeepList, VariableName, VendorGuid);
}

bool IsOnPeiGuidList(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  return MatchNameGuidList(PeiGuidList, VariableName, VendorGuid);
}

bool IsKeptInReclaim(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  // The refusal withdraws only this rule's vote. A variable under that GUID still passes
  // ReclaimKeepRules if a later rule, such as HasDefaultCopy, accepts it.
  if (VendorGuid == nullptr || CompareGuid(*VendorGuid, kCompactionDroppedGuid)) return false;
  return MatchNameGuidList(ReclaimKeepList, VariableName, VendorGuid);
}

bool HasDefaultCopy(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (VariableName == nullptr || VendorGuid == nullptr) return false;
  // The defaults variables count as having a copy themselves, so ReclaimKeepRules keeps the data
  // that the defaults stores are opened from.
  if (IsDefaultsVariable(VariableName, VendorGuid)) return true;
  // The count is capped at the number of slots so that the walk cannot run past the array.
  const UINT32 count =
      gStoreList.StoreCount <= STORE_LIST_SLOTS ? gStoreList.StoreCount : STORE_LIST_SLOTS;
  for (UINT32 i = 0; i < count; ++i) {
    const StoreDescriptor* store = &gStoreList.Slots[i];
    // Stores not marked read-only are skipped; otherwise a variable's own copy in a writable store
    // would pass for its default.
    if ((store->Flags & STORE_READ_ONLY) == 0) continue;
    if (FindVariable(VariableName, VendorGuid, store, nullptr) != nullptr) return true;
  }
  return false;
}

// Wider than IsKeptInReclaim in that it accepts the whole keep list, yet it does not look for a
// default copy.
bool IsReclaimPreferred(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  return IsOnKeepList(VariableName, VendorGuid) || IsOnPeiGuidList(VariableName, VendorGuid);
}

// One accepting rule is enough, so the order affects only how much work is done; the defaults
// lookup, which searches stores, comes last. The null entry ends the table.
constinit VARIABLE_PREDICATE const ReclaimKeepRules[] = {IsKeptInReclaim, IsOnPeiGuidList,
                                                         HasDefaultCopy, nullptr};
constinit VARIABLE_PREDICATE const KeepListRules[] = {IsOnKeepList, nullptr};

// Stops at the first predicate that accepts. A null or empty table accepts nothing.
bool AnyPredicate(VARIABLE_PREDICATE const* Table, const CHAR16* VariableName,
                  const EFI_GUID* VendorGuid) {
  if (Table == nullptr) return false;
  for (VARIABLE_PREDICATE const* entry = Table; *entry != nullptr; ++entry) {
    if ((*entry)(VariableName, VendorGuid)) return true;
  }
  return false;
}

// Lets a predicate table serve as a copy filter: Context must be a null-ended table such as
// ReclaimKeepRules. A null Context copies nothing, unlike in DefaultsRebuildFilter, where it
// copies nearly everything.
bool AnyPredicateFilter(const VOID* Context, const CHAR16* VariableName,
                        const EFI_GUID* VendorGuid) {
  return AnyPredicate(static_cast<VARIABLE_PREDICATE const*>(Context), VariableName, VendorGuid);
}

constinit POST_COPY_HOOK const CarryHooks[] = {CarryBootOptions, nullptr};

// Hooks run in table order, and the first error ends the walk and is returned, so later hooks do
// not run. A null table succeeds.
EFI_STATUS RunHookTable(POST_COPY_HOOK const* Table, EFI_GET_VARIABLE ReadFromSource,
                        COPY_TO_DESTINATION CopyToDestination) {
  if (Table == nullptr) return EFI_SUCCESS;
  for (POST_COPY_HOOK const* entry = Table; *entry != nullptr; ++entry) {
    const EFI_STATUS status = (*entry)(ReadFromSource, CopyToDestination);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// RebuildDefaults hands this to CopyVariables only in keep-list mode; in its other modes no boot
// options are carried.
EFI_STATUS RunCarryHooks(EFI_GET_VARIABLE ReadFromSource, COPY_TO_DESTINATION CopyToDestination) {
  return RunHookTable(CarryHooks, ReadFromSource, CopyToDestination);
}

// Copies "BootOrder" first, then each option it names, reading the order through ReadFromSource
// and leaving the copying to CopyToDestination. An error partway returns at once and does not undo
// the copies already made.
EFI_STATUS CarryBootOptions(EFI_GET_VARIABLE ReadFromSource,
                            COPY_TO_DESTINATION CopyToDestination) {
  if (ReadFromSource == nullptr || CopyToDestination == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 bootOrderName[] = u"BootOrder";
  EFI_GUID globalGuid = kEfiGlobalVariableGuid;
  UINT8 bootOrder[BOOT_ORDER_BUFFER_SIZE];
  // In: the buffer's capacity. Out: the bytes read, which bound the loop below.
  UINTN size = sizeof(bootOrder);
  // Without a boot order that fits the buffer nothing is carried, and that is no failure.
  if (EFI_ERROR(ReadFromSource(bootOrderName, &globalGuid, nullptr, &size, bootOrder))) {
    return EFI_SUCCESS;
  }
  // Keeps the loop inside the buffer should the reader report success with a larger size.
  if (size > sizeof(bootOrder)) return EFI_SUCCESS;

  EFI_STATUS status = CopyToDestination(bootOrderName, &globalGuid);
  // A boot order already in the destination is accepted. EFI_NOT_FOUND is an error here, unlike
  // for the options below, because the source has just supplied this variable.
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;

  // The subtraction cannot wrap, since offset advances only while two bytes remain. An odd last
  // byte is ignored: size 5 handles offsets 0 and 2, then stops with one byte left. Size 0 carries
  // no options.
  for (UINTN offset = 0; size - offset >= sizeof(UINT16); offset += sizeof(UINT16)) {
    // Entries are little-endian and joined byte by byte, so the byte buffer needs no alignment:
    // 0x1A, 0x00 becomes option 0x001A.
    const UINT16 option =
        static_cast<UINT16>(bootOrder[offset] | static_cast<UINT16>(bootOrder[offset + 1]) << 8);
    CHAR16 optionName[BOOT_OPTION_NAME_UNITS];
    if (FormatBootOptionName(option, optionName) != 8) return EFI_OUT_OF_RESOURCES;
    status = CopyToDestination(optionName, &globalGuid);
    // A boot option the source lacks, or the destination already holds, is no failure.
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND && status != EFI_ALREADY_STARTED) {
      return status;
    }
  }
  return EFI_SUCCESS;
}
