// The platform the acceptance scenarios boot VarSmm.efi on, laid out from the published interfaces
// alone: the DXE-phase NVRAM driver's mailbox variable, store context and shadow buffers, the
// flash part and its HOB, the PEI HOBs, the SMM runtime-services table, and a client that encodes
// variable-service SMI requests byte by byte. Nothing here uses the driver's own headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "common/uefi/SystemTable.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "tests/support/StoreImageBuilder.h"

namespace acceptance {

// Returns the GUID of the text form; aborts on a malformed text.
EFI_GUID Guid(const char* text);
// Returns true when both GUIDs hold the same 16 bytes.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

// GUIDs of the variable service and its platform, from their published text forms.
extern const EFI_GUID kMailboxGuid;            // "NvramMailBox", SMI handler type, own protocol
extern const EFI_GUID kSmmVariableGuid;        // the PI SMM variable protocol
extern const EFI_GUID kBypassTableGuid;        // SMM configuration table: runtime-access bypass
extern const EFI_GUID kSmmRuntimeTableGuid;    // SMM configuration table: runtime services
extern const EFI_GUID kNvramUpdateGuid;        // NVRAM update protocol
extern const EFI_GUID kVariableCheckGuid;      // variable check protocol
extern const EFI_GUID kVariableLockGuid;       // variable lock facility
extern const EFI_GUID kPolicySmiGuid;          // second SMI handler
extern const EFI_GUID kReadyToLockGuid;        // SMM ready-to-lock protocol
extern const EFI_GUID kGlobalVariableGuid;     // EFI global variables
extern const EFI_GUID kDefaultsGuid;           // "StdDefaults" / "MfgDefaults"
extern const EFI_GUID kPeiRecordHobGuid;       // PEI record HOBs
extern const EFI_GUID kPeiRecordVariableGuid;  // "ZolPeiVarStr"
extern const EFI_GUID kPeiAuthStoreGuid;       // PEI variable store, authenticated form
extern const EFI_GUID kPeiStoreGuid;           // PEI variable store, plain form
extern const EFI_GUID kTestGuid;               // a vendor GUID of the scenarios' own variables
extern const EFI_GUID kOtherGuid;              // a second one
extern const EFI_GUID kMorGuid;                // "MemoryOverwriteRequestControl"
extern const EFI_GUID kMorLockGuid;            // "MemoryOverwriteRequestControlLock"

// UEFI attribute bits.
inline constexpr uint32_t kNv = 0x01, kBs = 0x02, kRt = 0x04, kAppend = 0x40;
// Record flag bits as stored in the store images.
inline constexpr uint8_t kRecordRuntime = 0x01, kRecordValid = 0x80;

// Variable-service SMI function codes.
inline constexpr uint64_t kFnGetVariable = 0xC000000000000000ULL;
inline constexpr uint64_t kFnGetNextName = 0xC000000000000001ULL;
inline constexpr uint64_t kFnSetVariable = 0xC000000000000002ULL;
inline constexpr uint64_t kFnQueryInfo = 0xC000000000000003ULL;
inline constexpr uint64_t kFnLock = 0xC000000000000004ULL;
inline constexpr uint64_t kFnRuntime = 0xC000000000000005ULL;
inline constexpr uint64_t kFnWriteRestriction = 0xC000000000000006ULL;
inline constexpr uint64_t kFnSetProperty = 0xC000000000000007ULL;
inline constexpr uint64_t kFnGetProperty = 0xC000000000000008ULL;

// The variable-lock facility's protocol: a revision, then its five members in this order.
struct PolicyProtocol {
  uint64_t Revision;
  // Returns EFI_WRITE_PROTECTED: the rules cannot be switched off.
  EFI_STATUS(EFIAPI* DisablePolicy)();
  // Sets *enabled; returns 0.
  EFI_STATUS(EFIAPI* IsPolicyEnabled)(BOOLEAN* enabled);
  // Appends one rule (a policy entry as PolicyEntry lays it out); returns its status.
  EFI_STATUS(EFIAPI* RegisterPolicy)(const void* entry);
  // Copies the rule table into buffer (*size bytes of room; receives the bytes used).
  EFI_STATUS(EFIAPI* DumpPolicy)(uint8_t* buffer, uint32_t* size);
  // Closes registration for good; returns 0, or EFI_WRITE_PROTECTED when already closed.
  EFI_STATUS(EFIAPI* LockPolicy)();
};
static_assert(sizeof(PolicyProtocol) == 48);

// Lock types of a policy entry.
inline constexpr uint8_t kLockNone = 0, kLockNow = 1, kLockOnCreate = 2, kLockOnVarState = 3;

// One rule, as the scenarios describe it; PolicyEntry lays it out.
struct PolicyRule {
  EFI_GUID space{};             // the vendor GUID it governs
  bool wholeNamespace = false;  // no name: the rule covers every name of the namespace
  std::u16string name;          // '#' stands for one hexadecimal digit
  uint32_t minSize = 0;
  uint32_t maxSize = 0xFFFFFFFF;
  uint32_t required = 0;   // attributes that must be present
  uint32_t forbidden = 0;  // attributes that must be absent
  uint8_t lockType = kLockNone;
  EFI_GUID controlGuid{};  // lock on variable state: the controlling variable
  std::u16string controlName;
  uint8_t controlValue = 0;  // the value of its first byte that locks
};
// Returns the policy entry of a rule: 44-byte head (version 0x10000, size, name offset,
// namespace, sizes, attributes, lock type), the controlling variable for lock type 3, the name.
std::vector<uint8_t> PolicyEntry(const PolicyRule& rule);
// Returns the entry RequestToLock registers for (name, guid): a lock-now rule without limits.
std::vector<uint8_t> LockNowEntry(const std::u16string& name, const EFI_GUID& guid);
// Returns the names of the entries of a dumped rule table, walked by their size fields
// ("<whole namespace>" for a name-less entry).
std::vector<std::string> PolicyNames(const std::vector<uint8_t>& table);

// The policy SMI frame: "VCPC", revision 1, command, result (out), parameters from 20.
inline constexpr uint32_t kPolicySignature = 0x43504356;
inline constexpr uint32_t kPolicyDisable = 1, kPolicyIsEnabled = 2, kPolicyRegister = 3,
                          kPolicyDump = 4, kPolicyLock = 5;
inline constexpr size_t kPolicyHeader = 20;
inline constexpr size_t kPolicyPageData = 33;  // dump: page data starts here
inline constexpr size_t kPolicyPageSize = 16327;
// Returns a frame of the header and parameterBytes zero bytes; the result field holds a marker
// (0xA5 bytes) so that an unanswered frame can be told apart.
std::vector<uint8_t> PolicyFrame(uint32_t command, size_t parameterBytes);
// Register: the entry at 20.
std::vector<uint8_t> PolicyRegisterFrame(const std::vector<uint8_t>& entry);
// Dump: the page at 20, room for one page of data from 33.
std::vector<uint8_t> PolicyDumpFrame(uint32_t page);
// The result field of an answered frame.
EFI_STATUS PolicyResult(const std::vector<uint8_t>& frame);

// The DXE driver's store descriptor: image, size, GUID-store top, free pointer, first record,
// GUID count, last record size, enumeration hint, flags, body offset, operations.
struct DxeStoreDescriptor {
  uint8_t* Image;
  uint64_t Size;
  uint8_t* GuidStoreTop;
  uint8_t* FreePointer;
  uint8_t* FirstRecord;
  uint16_t GuidCount;
  uint16_t LastRecordSize;
  uint8_t* EnumerationHint;
  uint8_t Flags;
  uint32_t BodyOffset;
  void* Operations;
};
static_assert(sizeof(DxeStoreDescriptor) == 72);
static_assert(offsetof(DxeStoreDescriptor, GuidCount) == 40);
static_assert(offsetof(DxeStoreDescriptor, EnumerationHint) == 48);
static_assert(offsetof(DxeStoreDescriptor, Flags) == 56);
static_assert(offsetof(DxeStoreDescriptor, BodyOffset) == 60);
static_assert(offsetof(DxeStoreDescriptor, Operations) == 64);

// The four variable services, in the order both installed protocols list them.
struct VariableServices {
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

// A variable as a store image shows it.
struct ImageVariable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};
// Returns the current variables of an NVAR store image in record order, read with the record
// format's rules (newest data of each chain, GUID index or inline GUID, 8-bit or UTF-16 name).
std::vector<ImageVariable> ParseStore(const uint8_t* image, size_t size, size_t bodyOffset,
                                      bool nonVolatile);

// A variable as the driver serves it.
struct ServedVariable {
  std::u16string name;
  EFI_GUID guid{};
};

struct BoardConfig {
  size_t areaSize = 0x10000;  // bytes of one flash area and of the NvStoreHob store size
  bool withSpare = true;
  bool flashProvider = true;  // install the flash provider protocol
  bool nvStoreHob = true;
  uint32_t modeFlags = 0;
  bool smmRuntimeTable = true;  // the SMM runtime-services configuration table
  bool mailbox = true;          // the DXE side serves "NvramMailBox"
  uint8_t commitFlag = 0;
  size_t dxeNvSize = 0;          // 0: the area size
  int64_t dxeNvBodyOffset = -1;  // -1: the flash area's body offset (0 without a flash area)
  size_t dxeVolatileSize = 0x10000;
  EFI_STATUS completionStatus = EFI_SUCCESS;
  // A larger flash part (bytes, a multiple of 8 KiB; 0: just the areas) with the NvStoreHob's
  // areas at these offsets (spare 0: right after the main area), and a flash window of
  // windowLength bytes from the part's base (0: the whole part).
  size_t flashSize = 0;
  size_t mainOffset = 0;
  size_t spareOffset = 0;
  uint64_t windowLength = 0;
};

// One GetVariable call the driver made to the DXE-phase runtime services.
struct DxeGetCall {
  std::u16string name;
  EFI_GUID guid{};
  uint64_t dataSize = 0;
};

class Board {
 public:
  Board(host::Machine& machine, const BoardConfig& config);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- Before Boot ---
  // The DXE driver's volatile store (its "NvramMailBox" record is already there).
  test::StoreImageBuilder& DxeVolatileBuilder() { return *dxeVolatileBuilder_; }
  // The DXE driver's NV copy (for the commit flag); erased with the area's body offset.
  test::StoreImageBuilder& DxeNvBuilder() { return *dxeNvBuilder_; }
  // Writes a used flash area (header, state 0xF0) holding the builder's records into the main
  // area. The builder must have the area size and the area's body offset.
  void WriteMainArea(const test::StoreImageBuilder& records);
  // A builder for WriteMainArea.
  test::StoreImageBuilder AreaBuilder() const;
  // Body offset of a flash area of the configured size.
  size_t AreaBodyOffset() const;

  // Loads VarSmm.efi and starts it. Returns the image's status.
  EFI_STATUS Boot();

  // --- After Boot ---
  host::Machine& machine() { return machine_; }
  host::FlashChip* flash() { return flash_.get(); }
  std::vector<uint8_t>& DxeNv() { return dxeNv_; }
  std::vector<uint8_t>& DxeVolatile() { return dxeVolatile_; }
  uint8_t* ShadowStatus() { return shadowStatus_; }
  int CompletionCalls() const;
  const std::vector<DxeGetCall>& DxeGetCalls() const;
  EFI_RUNTIME_SERVICES& SmmRuntime() { return smmRuntime_; }
  // The flash area in use (state 0xF0), or empty when none is.
  std::vector<uint8_t> AreaInUse() const;
  // Flash addresses of the areas the NvStoreHob names (spare 0 without one).
  uint64_t MainAddress() const { return mainAddress_; }
  uint64_t SpareAddress() const { return spareAddress_; }

  // The installed protocols' service tables, or null.
  VariableServices* SmmVariable() const;
  VariableServices* MailboxServices() const;

  // The variable-lock facility's protocol, or null.
  PolicyProtocol* Policy() const;
  // Installs the SMM ready-to-lock protocol: the platform leaves its set-up phase.
  void SignalReadyToLock();

  // --- SMI client ---
  // Delivers request to the variable SMI handler. Returns the status the handler wrote into the
  // first 8 bytes (the request is updated with the answer).
  EFI_STATUS Send(std::vector<uint8_t>& request);
  EFI_STATUS SmiGet(const std::u16string& name, const EFI_GUID& guid, uint32_t* attributes,
                    std::vector<uint8_t>* data, uint64_t room = 256);
  EFI_STATUS SmiSet(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                    const std::vector<uint8_t>& data);
  // Every variable GetNextVariableName hands out from an empty name on, until it stops; *end
  // receives the status that ended the walk.
  std::vector<ServedVariable> SmiEnumerate(EFI_STATUS* end = nullptr);

  // Lock request of the variable SMI handler. Returns the status it answers.
  EFI_STATUS SmiLock(const std::u16string& name, const EFI_GUID& guid);

  // Delivers frame to the policy SMI handler. Returns the status the handler gave the SMM core
  // (the frame is updated with the answer).
  EFI_STATUS PolicySend(std::vector<uint8_t>& frame);
  // Registers an entry through the policy SMI handler. Returns the result field.
  EFI_STATUS SmiRegisterPolicy(const std::vector<uint8_t>& entry);
  // Fetches the whole rule table through the policy SMI handler: page 0, then pages 1, 2, ...
  // while the more-pages flag is set. Returns the first failing result, else 0.
  EFI_STATUS SmiDumpPolicies(std::vector<uint8_t>* table);

  // Reads through a service table. Returns the service's status.
  static EFI_STATUS ProtocolGet(const VariableServices* services, const std::u16string& name,
                                const EFI_GUID& guid, uint32_t* attributes,
                                std::vector<uint8_t>* data);
  static EFI_STATUS ProtocolSet(const VariableServices* services, const std::u16string& name,
                                const EFI_GUID& guid, uint32_t attributes,
                                const std::vector<uint8_t>& data);

 private:
  host::Machine& machine_;
  BoardConfig config_;
  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<test::StoreImageBuilder> dxeVolatileBuilder_;
  std::unique_ptr<test::StoreImageBuilder> dxeNvBuilder_;
  std::vector<uint8_t> dxeNv_;
  std::vector<uint8_t> dxeVolatile_;
  DxeStoreDescriptor nvDescriptor_{};
  DxeStoreDescriptor volatileDescriptor_{};
  std::vector<uint8_t> storeContext_;
  uint8_t mailboxData_[32] = {};
  uint8_t shadowStatus_[2] = {};
  EFI_RUNTIME_SERVICES smmRuntime_{};
  host::DriverImage image_;
  uint64_t mainAddress_ = 0;
  uint64_t spareAddress_ = 0;
};

// --- Request encoding (offsets from the aligned start of the request) ---
std::vector<uint8_t> NameBytes(const std::u16string& name);  // UTF-16 with its terminator
void Put64(std::vector<uint8_t>& buffer, size_t offset, uint64_t value);
void Put32(std::vector<uint8_t>& buffer, size_t offset, uint32_t value);
void PutGuid(std::vector<uint8_t>& buffer, size_t offset, const EFI_GUID& guid);
void PutBytes(std::vector<uint8_t>& buffer, size_t offset, const std::vector<uint8_t>& bytes);
uint64_t Get64(const std::vector<uint8_t>& buffer, size_t offset);
uint32_t Get32(const std::vector<uint8_t>& buffer, size_t offset);
EFI_GUID GetGuid(const std::vector<uint8_t>& buffer, size_t offset);

// GetVariable: 48-byte header, the name, room bytes of data area (filled with 0xCC).
std::vector<uint8_t> GetVariableRequest(const std::u16string& name, const EFI_GUID& guid,
                                        uint64_t room);
// GetNextVariableName: 32-byte header and a name area of areaSize bytes holding previous.
std::vector<uint8_t> GetNextRequest(const std::u16string& previous, const EFI_GUID& guid,
                                    size_t areaSize);
// SetVariable: 48-byte header, the name, the data.
std::vector<uint8_t> SetVariableRequest(const std::u16string& name, const EFI_GUID& guid,
                                        uint32_t attributes, const std::vector<uint8_t>& data);
// QueryVariableInfo: 40 bytes.
std::vector<uint8_t> QueryRequest(uint32_t attributes);
// Lock: 32-byte header and the name.
std::vector<uint8_t> LockRequest(const std::u16string& name, const EFI_GUID& guid);
// Property set or get: 56-byte header (property record at 32) and the name.
std::vector<uint8_t> PropertyRequest(uint64_t code, const std::u16string& name,
                                     const EFI_GUID& guid, const std::vector<uint8_t>& property);
// A 24-byte property record.
std::vector<uint8_t> PropertyRecord(uint16_t revision, uint16_t flags, uint32_t attributes,
                                    uint64_t minSize, uint64_t maxSize);

// Text for test messages.
std::string Text(const std::u16string& name);
// A test-name form of a case label: its letters and digits, each word capitalised.
std::string CaseName(const char* label);

}  // namespace acceptance
