// The caller's side of the variable SMI handler: each request laid out byte by byte in the
// communication-buffer format, sent through the Machine's SMI and decoded from the same bytes.
#include "host/VariableSmiClient.h"

#include <algorithm>
#include <cstring>

#include "host/Poison.h"
#include "varsmm/frame/DriverEntry.h"

namespace host {

namespace {

// Function codes of the requests.
constexpr uint64_t kGetVariable = 0xC000000000000000ULL;
constexpr uint64_t kGetNextVariableName = 0xC000000000000001ULL;
constexpr uint64_t kSetVariable = 0xC000000000000002ULL;
constexpr uint64_t kQueryVariableInfo = 0xC000000000000003ULL;
constexpr uint64_t kLock = 0xC000000000000004ULL;
constexpr uint64_t kRuntimeBegun = 0xC000000000000005ULL;
constexpr uint64_t kWriteRestriction = 0xC000000000000006ULL;
constexpr uint64_t kSetProperty = 0xC000000000000007ULL;
constexpr uint64_t kGetProperty = 0xC000000000000008ULL;

// Header sizes; the name follows the header.
constexpr size_t kVariableHeader = 48;  // GetVariable and SetVariable
// Function code at 0, name-area size at 8 and GUID at 16 make 32 bytes.
constexpr size_t kNextNameHeader = 32;
// The attributes sit at 8, and the three 64-bit figures that come back at 16, 24 and 32 end the
// request at 40.
constexpr size_t kQueryRequest = 40;
constexpr size_t kLockHeader = 32;
// 8 bytes of function code, 16 of GUID, 8 of name size and the 24-byte record at 32 add up to 56.
constexpr size_t kPropertyHeader = 56;
constexpr size_t kPropertySize = 24;

using Bytes = std::vector<uint8_t>;

// There is no range check here: the caller must have sized bytes with Request first. Copying with
// memcpy also means that offset needs no alignment.
void Put(Bytes& bytes, size_t offset, const void* value, size_t size) {
  std::memcpy(bytes.data() + offset, value, size);
}
void Put64(Bytes& bytes, size_t offset, uint64_t value) {
  Put(bytes, offset, &value, sizeof(value));
}
void Put32(Bytes& bytes, size_t offset, uint32_t value) {
  Put(bytes, offset, &value, sizeof(value));
}
uint64_t Get64(const Bytes& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}
uint32_t Get32(const Bytes& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// The name as the handler expects it: UTF-16 with its terminator.
Bytes NameBytes(const std::u16string& name) {
  // The extra zero-filled unit is the terminator, so u"Boot" gives 10 bytes and an empty name
  // gives 2.
  Bytes bytes((name.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(bytes.data(), name.data(), name.size() * sizeof(char16_t));
  return bytes;
}

// A request of headerSize + tail bytes starting with function.
Bytes Request(uint64_t function, size_t headerSize, size_t tail) {
  // Fields that a caller does not fill go out as zero, for example the attributes of a Get
  // request.
  Bytes bytes(headerSize + tail, 0);
  Put64(bytes, 0, function);
  return bytes;
}

// Sends request through the Machine's SMI in place; the status the handler wrote, or the SMI's
// own error when it was not delivered.
EFI_STATUS Send(Machine& machine, Bytes& request) {
  // TriggerSmi takes the size by pointer, so it works on a local copy and the request vector keeps
  // its length for the reads that follow.
  size_t size = request.size();
  const EFI_STATUS delivered = machine.TriggerSmi(kNvramMailboxGuid, request.data(), &size);
  if (EFI_ERROR(delivered)) return delivered;
  // The status comes back in the eight bytes that carried the function code, so even the smallest
  // request has to be 8 bytes long.
  return Get64(request, 0);
}

}  // namespace

SmiVariable VariableSmiClient::Get(const std::u16string& name, const EFI_GUID& guid,
                                   uint64_t room) {
  const Bytes nameBytes = NameBytes(name);
  // The data area follows the name directly: with u"Boot" the name takes bytes 48 to 57 and the
  // value starts at 58.
  Bytes request = Request(kGetVariable, kVariableHeader, nameBytes.size() + room);
  Put(request, 8, &guid, sizeof(guid));
  Put64(request, 32, nameBytes.size());
  Put64(request, 40, room);
  Put(request, kVariableHeader, nameBytes.data(), nameBytes.size());

  SmiVariable result;
  result.status = Send(machine_, request);
  result.attributes = Get32(request, 24);
  result.dataSize = Get64(request, 40);
  if (result.status == EFI_SUCCESS) {
    const size_t offset = kVariableHeader + nameBytes.size();
    // The handler may report more bytes than there was room for; the smaller of the two keeps the
    // copy inside the request.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(result.dataSize, room));
    result.data.assign(request.begin() + offset, request.begin() + offset + size);
  }
  return result;
}

EFI_STATUS VariableSmiClient::GetNext(std::u16string* name, EFI_GUID* guid, uint64_t nameRoom,
                                      uint64_t* nameSize) {
  const Bytes nameBytes = NameBytes(*name);
  // The tail is nameRoom alone, not the length of the name, because the next name is returned over
  // the previous one in the same area.
  Bytes request = Request(kGetNextVariableName, kNextNameHeader, nameRoom);
  Put64(request, 8, nameRoom);
  Put(request, 16, guid, sizeof(*guid));
  // A previous name longer than the area is cut off, as a careless caller would send it.
  Put(request, kNextNameHeader, nameBytes.data(),
      std::min<size_t>(nameBytes.size(), static_cast<size_t>(nameRoom)));

  const EFI_STATUS status = Send(machine_, request);
  const uint64_t returned = Get64(request, 8);
  if (nameSize != nullptr) *nameSize = returned;
  // The size has been handed out by now, so a caller that gets EFI_BUFFER_TOO_SMALL can retry with
  // it, while name and guid still hold the previous variable.
  if (status != EFI_SUCCESS) return status;
  std::memcpy(guid, request.data() + 16, sizeof(*guid));
  // Bytes become UTF-16 units, limited to the area that was sent: 12 returned bytes give 6 units,
  // terminator included, and an odd last byte is dropped.
  const size_t units = static_cast<size_t>(std::min<uint64_t>(returned, nameRoom)) / 2;
  std::u16string next(units, u'\0');
  std::memcpy(next.data(), request.data() + kNextNameHeader, units * sizeof(char16_t));
  // Cuts at the first terminator. If there is none, find returns the end and the whole length is
  // kept.
  next.resize(std::find(next.begin(), next.end(), u'\0') - next.begin());
  *name = next;
  return status;
}

EFI_STATUS VariableSmiClient::Set(const std::u16string& name, const EFI_GUID& guid,
                                  uint32_t attributes, const std::vector<uint8_t>& data) {
  const Bytes nameBytes = NameBytes(name);
  Bytes request = Request(kSetVariable, kVariableHeader, nameBytes.size() + data.size());
  Put(request, 8, &guid, sizeof(guid));
  Put32(request, 24, attributes);
  Put64(request, 32, nameBytes.size());
  Put64(request, 40, data.size());
  Put(request, kVariableHeader, nameBytes.data(), nameBytes.size());
  // The data goes right behind the name's terminator, at 48 plus the name size. The handler can
  // find it only through the name size stored at 32.
  if (!data.empty()) Put(request, kVariableHeader + nameBytes.size(), data.data(), data.size());
  return Send(machine_, request);
}

SmiQueryInfo VariableSmiClient::Query(uint32_t attributes) {
  Bytes request = Request(kQueryVariableInfo, kQueryRequest, 0);
  Put32(request, 8, attributes);
  SmiQueryInfo result;
  result.status = Send(machine_, request);
  // The figures are read whatever the status is, so check status before using them.
  result.maximumStorageSize = Get64(request, 16);
  result.remainingStorageSize = Get64(request, 24);
  result.maximumVariableSize = Get64(request, 32);
  return result;
}

EFI_STATUS VariableSmiClient::Lock(const std::u16string& name, const EFI_GUID& guid) {
  const Bytes nameBytes = NameBytes(name);
  Bytes request = Request(kLock, kLockHeader, nameBytes.size());
  // Here the name size comes before the GUID, the reverse of the order in Get, Set and the
  // property requests.
  Put64(request, 8, nameBytes.size());
  Put(request, 16, &guid, sizeof(guid));
  Put(request, kLockHeader, nameBytes.data(), nameBytes.size());
  return Send(machine_, request);
}

EFI_STATUS VariableSmiClient::RuntimeBegun() {
  // The function code is the whole request, and its eight bytes are just enough for the returned
  // status.
  Bytes request = Request(kRuntimeBegun, 8, 0);
  return Send(machine_, request);
}

EFI_STATUS VariableSmiClient::WriteRestriction() {
  Bytes request = Request(kWriteRestriction, 8, 0);
  return Send(machine_, request);
}

EFI_STATUS VariableSmiClient::SetProperty(const std::u16string& name, const EFI_GUID& guid,
                                          const std::vector<uint8_t>& property) {
  const Bytes nameBytes = NameBytes(name);
  Bytes request = Request(kSetProperty, kPropertyHeader, nameBytes.size());
  Put(request, 8, &guid, sizeof(guid));
  Put64(request, 24, nameBytes.size());
  // A vector longer than 24 bytes is cut, since more would run into the name area at 56 and could
  // pass the end of the request.
  Put(request, 32, property.data(), std::min(property.size(), kPropertySize));
  Put(request, kPropertyHeader, nameBytes.data(), nameBytes.size());
  return Send(machine_, request);
}

EFI_STATUS VariableSmiClient::GetProperty(const std::u16string& name, const EFI_GUID& guid,
                                          std::vector<uint8_t>* property) {
  const Bytes nameBytes = NameBytes(name);
  Bytes request = Request(kGetProperty, kPropertyHeader, nameBytes.size());
  Put(request, 8, &guid, sizeof(guid));
  Put64(request, 24, nameBytes.size());
  Put(request, kPropertyHeader, nameBytes.data(), nameBytes.size());
  const EFI_STATUS status = Send(machine_, request);
  if (status == EFI_SUCCESS && property != nullptr) {
    property->assign(request.begin() + 32, request.begin() + 32 + kPropertySize);
  }
  return status;
}

std::vector<uint8_t> VariableSmiClient::Raw(const std::vector<uint8_t>& request, size_t offset,
                                            EFI_STATUS* delivered) {
  const size_t area = machine_.CommAreaSize();
  // Testing offset first keeps area - offset from wrapping, and no sum is formed that could
  // overflow. With an area of 4096 and an offset of 4090, a 10-byte request is refused because
  // only 6 bytes are left.
  if (offset > area || request.size() > area - offset) {
    if (delivered != nullptr) *delivered = EFI_BAD_BUFFER_SIZE;
    return {};
  }
  uint8_t* place = machine_.CommArea() + offset;
  if (!request.empty()) std::memcpy(place, request.data(), request.size());
  // Everything around the request is out of bounds for the handler.
  PoisonMemory(machine_.CommArea(), offset);
  // With an area of 4096, an offset of 16 and a 48-byte request, 16 bytes are poisoned in front
  // and 4032 behind. The request has to be copied in before this point.
  PoisonMemory(place + request.size(), area - offset - request.size());
  UINTN size = request.size();
  const EFI_STATUS status = machine_.TriggerSmiRaw(kNvramMailboxGuid, place, &size);
  // The whole area is opened again before returning, whatever the status, or the next request
  // written there would be reported as a bad access.
  UnpoisonMemory(machine_.CommArea(), area);
  if (delivered != nullptr) *delivered = status;
  // The length is that of the request sent, not the size variable, which the SMI call may have
  // changed.
  return Bytes(place, place + request.size());
}

}  // namespace host
