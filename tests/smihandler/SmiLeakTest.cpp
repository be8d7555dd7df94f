// What SMM leaves of a request from outside: the built image holds a speculation barrier at every
// bound check that guards an access with an outside index or length (both SMI handlers and the
// start-up checks of the mailbox data), no SMRAM pool block is freed still holding a request's
// name or data, and a MOR key does not stay in the caller's communication buffer once served.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashChip.h"
#include "host/PeImage.h"
#include "host/StatusText.h"
#include "host/VarSmmPlatform.h"
#include "host/VariableSmiClient.h"
#include "tests/support/DriverForms.h"
#include "tests/support/MachineTest.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/smi/VariableSmiHandler.h"

namespace {

using test::DriverForm;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kVendor = {
    0x7A3E51C2, 0x0B94, 0x4D6F, {0x91, 0x2E, 0x5C, 0x7D, 0x08, 0xA3, 0xB6, 0x4F}};
constexpr UINT32 NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Returns the bytes of the file, or none.
Bytes ReadFile(const std::string& path) {
  // A file that cannot be opened gives a stream whose iterator is already at its end, so the
  // result is empty and the caller has to check for that.
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The raw bytes of every executable section of a PE32+ file.
std::vector<Bytes> CodeSections(const Bytes& file) {
  std::vector<Bytes> sections;
  host::pe::DosHeader dos{};
  // A file too short for a header yields no sections, which the test reports through its check
  // that some code was found.
  if (file.size() < sizeof dos) return sections;
  std::memcpy(&dos, file.data(), sizeof dos);
  // The COFF header follows the four-byte PE signature, hence the extra sizeof(uint32_t).
  const size_t coffAt = dos.PeHeaderOffset + sizeof(uint32_t);
  host::pe::CoffFileHeader coff{};
  if (coffAt + sizeof coff > file.size()) return sections;
  std::memcpy(&coff, file.data() + coffAt, sizeof coff);
  // The section table starts right after the optional header, whose length varies and is therefore
  // taken from the COFF header.
  size_t at = coffAt + sizeof coff + coff.SizeOfOptionalHeader;
  for (uint16_t i = 0; i < coff.NumberOfSections; ++i, at += sizeof(host::pe::SectionHeader)) {
    host::pe::SectionHeader section{};
    if (at + sizeof section > file.size()) break;
    std::memcpy(&section, file.data() + at, sizeof section);
    // Data sections are left out, so bytes that merely look like a barrier there cannot count as
    // code.
    if ((section.Characteristics & host::pe::SCN_MEM_EXECUTE) == 0) continue;
    const size_t start = section.PointerToRawData;
    // A section whose raw size runs past the end of the file is cut to the bytes that are present.
    const size_t size = std::min<size_t>(section.SizeOfRawData, file.size() - start);
    sections.emplace_back(file.begin() + start, file.begin() + start + size);
  }
  return sections;
}

// How often the barrier of site tag (lfence, then the 7-byte NOP carrying the tag) occurs.
size_t BarrierCount(const std::vector<Bytes>& code, const char (&tag)[5]) {
  Bytes marker = {0x0F, 0xAE, 0xE8, 0x0F, 0x1F, 0x80};
  marker.insert(marker.end(), tag, tag + 4);
  size_t count = 0;
  for (const Bytes& section : code) {
    for (auto it = section.begin();
         (it = std::search(it, section.end(), marker.begin(), marker.end())) != section.end();
         ++it) {
      ++count;
    }
  }
  return count;
}

TEST(LoadFenceTest, TheImageHoldsABarrierAtEveryCheckOfOutsideSizes) {
  if (test::BuiltDriverForms().size() < 2) GTEST_SKIP() << "the images are not built";
  const Bytes image = ReadFile(std::string(VARSMM_EFI_DIR) + "/VarSmm.efi");
  ASSERT_FALSE(image.empty());
  const std::vector<Bytes> code = CodeSections(image);
  ASSERT_FALSE(code.empty());
  // The tag is an array and not a pointer because BarrierCount takes a reference to exactly five
  // chars.
  struct Site {
    const char tag[5];
    const char* check;
  };
  const Site sites[] = {
      {"vSmi", "variable SMI: the buffer's length after alignment"},
      {"vFun", "variable SMI: the function code's range before the dispatch"},
      {"vHdr", "GetVariable and SetVariable: the length before the header copy"},
      {"vReq", "GetVariable and SetVariable: name and data sizes before the name copy"},
      {"vNxh", "GetNextVariableName: the length before the header copy"},
      {"vNxt", "GetNextVariableName: the name area's size before its copy"},
      {"vNxo", "GetNextVariableName: the returned name's size before it is copied out"},
      {"vQry", "QueryVariableInfo: the exact length before the copy"},
      {"vLkh", "lock: the length before the header copy"},
      {"vLck", "lock: the name size before the name copy"},
      {"vPrh", "properties: the length before the header copy"},
      {"vPrp", "properties: the name size before the name copy"},
      {"pSmi", "policy SMI: the length before the request is copied into SMRAM"},
      {"pCmd", "policy SMI: the command's range before the dispatch"},
      {"pEna", "policy is-enabled: the length before the answer is written"},
      {"pReg", "policy register: the entry's size against the request"},
      {"pDmp", "policy dump: the length before the parameters are read"},
      {"pPag", "policy dump: the page number before the snapshot offset"},
      {"mCtx", "mailbox: the store context, ShadowStatus and completion outside SMRAM"},
      {"mDsc", "mailbox: a DXE descriptor outside SMRAM before its copy"},
      {"mImg", "mailbox: the DXE store copy's size before it is copied in"},
  };
  // At least one hit is asked for, not exactly one, since a compiler may duplicate the code around
  // a check. Each site is checked even if an earlier one fails.
  for (const Site& site : sites)
    EXPECT_LE(1u, BarrierCount(code, site.tag)) << site.tag << ": " << site.check;
}

// The Machine's SMM pool, watched: every block the driver frees is searched for the bytes a test
// sent in a request.
struct PoolWatch {
  // The table's own services, kept so that the hooks can forward to them and TearDown can put them
  // back.
  decltype(EFI_SMM_SYSTEM_TABLE2::SmmAllocatePool) allocate = nullptr;
  decltype(EFI_SMM_SYSTEM_TABLE2::SmmFreePool) free = nullptr;
  // Free receives only an address, so the size recorded at allocation tells how far the block may
  // be searched.
  std::map<const void*, size_t> sizes;
  // Byte runs that must not appear whole in a freed block. None may be empty, because an empty run
  // matches at the start of any block.
  std::vector<Bytes> secrets;
  size_t frees = 0;
  std::vector<std::string> leaks;
};
// The table's services carry no context argument, so the hooks reach the watch through this
// global. It is null while no hook is installed.
PoolWatch* gWatch = nullptr;

EFI_STATUS EFIAPI WatchedAllocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  const EFI_STATUS status = gWatch->allocate(type, size, buffer);
  // The returned address means something only on success, so failed allocations are not recorded.
  if (!EFI_ERROR(status)) gWatch->sizes[*buffer] = size;
  return status;
}

// Searches the block before forwarding the call, while its contents still belong to the driver. A
// block allocated before the watch began has no known size, so it is passed on unsearched and
// uncounted.
EFI_STATUS EFIAPI WatchedFree(VOID* buffer) {
  const auto it = gWatch->sizes.find(buffer);
  if (it != gWatch->sizes.end()) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (const Bytes& secret : gWatch->secrets) {
      if (std::search(bytes, bytes + it->second, secret.begin(), secret.end()) !=
          bytes + it->second) {
        gWatch->leaks.push_back("a freed block of " + std::to_string(it->second) +
                                " bytes still holds a request's bytes");
      }
    }
    // The pool may hand out the same address again with another size, so the entry goes away with
    // the block.
    gWatch->sizes.erase(it);
    ++gWatch->frees;
  }
  return gWatch->free(buffer);
}

// Starts the driver in the form given by the parameter on a fresh flash chip and platform for each
// test. The platform refers to the flash, so TearDown releases them in the reverse order of their
// creation.
class SmiLeakTest : public test::MachineTestWithParam<DriverForm> {
 protected:
  void SetUp() override {
    MachineTestWithParam::SetUp();
    flash_ = std::make_unique<host::FlashChip>(0x10000, true);
    platform_ = std::make_unique<host::VarSmmPlatform>(machine(), *flash_);
    std::string error;
    image_ =
        test::LoadDriverForm(GetParam(), VarSmmImageEntry, ResetVarSmmState, "VarSmm.efi", &error);
    ASSERT_TRUE(image_.Valid()) << error;
    const EFI_STATUS started = platform_->Start(image_);
    ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
    client_ = std::make_unique<host::VariableSmiClient>(machine());
  }
  void TearDown() override {
    // The original services go back while the machine still exists and before the platform is torn
    // down, so no later call reaches a hook without a watch.
    if (gWatch != nullptr) {
      machine().Smst()->SmmAllocatePool = gWatch->allocate;
      machine().Smst()->SmmFreePool = gWatch->free;
      gWatch = nullptr;
    }
    client_.reset();
    platform_.reset();
    flash_.reset();
    MachineTestWithParam::TearDown();
  }

  // Call this once per test: a second call would save the hooks as the originals, and they would
  // then call themselves without end. It runs after SetUp, so blocks from the driver's start are
  // not tracked.
  void Watch() {
    watch_.allocate = machine().Smst()->SmmAllocatePool;
    watch_.free = machine().Smst()->SmmFreePool;
    // Set before the table is changed, because the hooks use it without a null check.
    gWatch = &watch_;
    machine().Smst()->SmmAllocatePool = WatchedAllocate;
    machine().Smst()->SmmFreePool = WatchedFree;
  }

  // A SetVariable request as the OS-side driver lays it out.
  static Bytes SetRequest(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                          const Bytes& data) {
    // The fixed part is 48 bytes: function at 0, GUID at 8, attributes at 24, name size at 32 and
    // data size at 40. Bytes 28 to 31 are padding and stay zero. The name follows at 48, then the
    // data.
    Bytes request(48, 0);
    const uint64_t function = SMI_VARIABLE_SET;
    // The size is in bytes and counts the terminator, so a 33-character name takes 68 bytes.
    const uint64_t nameSize = (name.size() + 1) * sizeof(char16_t);
    const uint64_t dataSize = data.size();
    std::memcpy(&request[0], &function, 8);
    std::memcpy(&request[8], &guid, 16);
    std::memcpy(&request[24], &attributes, 4);
    std::memcpy(&request[32], &nameSize, 8);
    std::memcpy(&request[40], &dataSize, 8);
    const auto* nameBytes = reinterpret_cast<const uint8_t*>(name.c_str());
    request.insert(request.end(), nameBytes, nameBytes + nameSize);
    request.insert(request.end(), data.begin(), data.end());
    return request;
  }

  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  host::DriverImage image_;
  std::unique_ptr<host::VariableSmiClient> client_;
  PoolWatch watch_;
};

TEST_P(SmiLeakTest, NoFreedPoolBlockHoldsARequestsNameOrData) {
  const std::u16string name = u"Qz7SecretName";
  const Bytes data = {0xC3, 0x5A, 0x96, 0x1E, 0xD2, 0x4B, 0x87, 0x3F, 0x60, 0xAD, 0x19, 0xE4};
  Watch();
  // The name is sought without its terminator, as 26 bytes, so it is found whatever follows it in
  // a block.
  watch_.secrets = {data, Bytes(reinterpret_cast<const uint8_t*>(name.data()),
                                reinterpret_cast<const uint8_t*>(name.data() + name.size()))};

  EXPECT_EQ(EFI_SUCCESS, client_->Set(name, kVendor, NV_BS_RT, data));
  EXPECT_EQ(data, client_->Get(name, kVendor).data);
  // Each name returned becomes the input of the next call. The walk starts from an empty name and
  // ends at the first status other than success.
  std::u16string next;
  EFI_GUID guid{};
  while (client_->GetNext(&next, &guid) == EFI_SUCCESS) {
  }
  EXPECT_EQ(EFI_SUCCESS, client_->Lock(name, kVendor));
  Bytes property;
  EXPECT_EQ(EFI_NOT_FOUND, client_->GetProperty(name, kVendor, &property));
  // A refused request has copied its name and data before the service refuses it.
  EXPECT_EQ(EFI_INVALID_PARAMETER, client_->Set(name, kVendor, EFI_VARIABLE_RUNTIME_ACCESS, data));
  // Without this lower bound the test would also pass if the hooks never saw a block.
  EXPECT_LE(8u, watch_.frees) << "the requests' copies were not seen";
  std::string leaks;
  for (const std::string& leak : watch_.leaks)
    leaks += leak + "\n";
  EXPECT_EQ("", leaks);
}

TEST_P(SmiLeakTest, AMorKeyDoesNotStayInTheCommunicationBuffer) {
  platform_->SignalReadyToLock();
  const Bytes key = {0x4D, 0x6F, 0x72, 0x4B, 0x65, 0x79, 0x21, 0x07};
  // 48 bytes of fixed fields plus 68 of name put the data at 116. This holds for all the cases
  // because their names are equally long.
  const size_t dataAt = 48 + sizeof(u"MemoryOverwriteRequestControlLock");
  const uint32_t attributes = NV_BS_RT;
  struct Case {
    const char* what;
    std::u16string name;
    EFI_GUID guid;
    EFI_STATUS status;
    bool cleared;
  };
  // The order matters: the cases share one running driver, and the wrong key is denied because the
  // first case has already locked with the right one.
  const Case cases[] = {
      {"locking with a key", u"MemoryOverwriteRequestControlLock", kMorControlLockGuid, EFI_SUCCESS,
       true},
      {"a wrong key", u"MemoryOverwriteRequestControlLock", kMorControlLockGuid, EFI_ACCESS_DENIED,
       true},
      // Another variable's eight bytes are no key: the buffer keeps them.
      {"another variable of the same name length", u"MemoryOverwriteRequestControlLocX",
       kMorControlLockGuid, EFI_SUCCESS, false},
  };
  // Differs from the key in a single bit: the first byte becomes 0x4C instead of 0x4D.
  Bytes wrong = key;
  wrong[0] ^= 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& offered = c.status == EFI_ACCESS_DENIED ? wrong : key;
    // Starts as a failure, so the check below cannot pass unless Raw reports a delivery. This is
    // the SMI's own outcome; the service's answer is read from the buffer.
    EFI_STATUS delivered = EFI_NOT_STARTED;
    const Bytes after =
        client_->Raw(SetRequest(c.name, c.guid, attributes, offered), 0, &delivered);
    ASSERT_EQ(EFI_SUCCESS, delivered);
    // 116 + 8 = 124 bytes must come back, which also keeps the reads below within the buffer.
    ASSERT_EQ(dataAt + key.size(), after.size());
    // On return the first eight bytes, which carried the function code in the request, hold the
    // service's status.
    uint64_t status = 0;
    std::memcpy(&status, after.data(), sizeof status);
    EXPECT_EQ(c.status, status) << host::StatusName(status);
    const Bytes left(after.begin() + dataAt, after.end());
    // A cleared key reads as eight zero bytes; otherwise the bytes sent must come back unchanged.
    EXPECT_EQ(c.cleared ? Bytes(key.size(), 0) : offered, left);
  }
}

// Every test of the fixture runs once for each driver form that was built.
INSTANTIATE_TEST_SUITE_P(Forms, SmiLeakTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
