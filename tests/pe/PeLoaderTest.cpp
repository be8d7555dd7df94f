// The PE32+ loader against the built probe image: relocation away from the preferred base, running
// the loaded code, independent copies, page protections, and a table of corrupted copies that must
// each be refused with a reason.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "host/PeImage.h"
#include "host/PeLoader.h"
#include "tests/images/ProbeDriver.h"

namespace {

using host::LoadedPeImage;
using host::LoadPeImage;
using host::PeLoadResult;
namespace pe = host::pe;

// The directory macro must expand to a string literal, because it is joined to the file name by
// literal concatenation at compile time.
const char* const kProbePath = VARSMM_EFI_DIR "/test/ProbeDriver.efi";

// A file that cannot be opened gives an empty vector and no error; SetUp is where that becomes a
// test failure.
std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Copies bytes out because header and slot offsets need not suit T's alignment. There is no bounds
// check: offset + sizeof(T) must lie within the file.
template <typename T>
T Get(const std::vector<uint8_t>& file, uint64_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// Overwrites in place and does not grow the file. T decides how many bytes change, so callers with
// plain integer constants name it: Put<uint32_t> with 0xFFFFFFFE writes four bytes.
template <typename T>
void Put(std::vector<uint8_t>& file, uint64_t offset, T value) {
  std::memcpy(file.data() + offset, &value, sizeof(T));
}

// Where the headers of a good image lie in its file, for reading and patching.
struct Layout {
  uint64_t peOffset = 0;
  uint64_t fileHeader = 0;
  uint64_t optional = 0;
  uint64_t sectionTable = 0;
  // A copy taken at construction. Patching the file later does not change it, so a corruption can
  // still ask for the good SizeOfImage after it has altered the bytes.
  pe::OptionalHeader64 opt = {};
  std::vector<pe::SectionHeader> sections;

  // Follows the header chain without checking it, so it must be built from an intact image, before
  // any corruption is applied.
  explicit Layout(const std::vector<uint8_t>& file) {
    peOffset = Get<uint32_t>(file, offsetof(pe::DosHeader, PeHeaderOffset));
    // Skips the four signature bytes in front of the COFF header.
    fileHeader = peOffset + 4;
    const auto coff = Get<pe::CoffFileHeader>(file, fileHeader);
    optional = fileHeader + sizeof(pe::CoffFileHeader);
    opt = Get<pe::OptionalHeader64>(file, optional);
    // The table starts after the size the file header declares for the optional header, which need
    // not equal the size of the struct.
    sectionTable = optional + coff.SizeOfOptionalHeader;
    for (uint16_t i = 0; i < coff.NumberOfSections; ++i) {
      sections.push_back(Get<pe::SectionHeader>(file, SectionOffset(i)));
    }
  }
  uint64_t SectionOffset(size_t index) const {
    return sectionTable + index * sizeof(pe::SectionHeader);
  }
  uint64_t OptionalField(size_t offset) const { return optional + offset; }
  // File offset of a directory entry. An entry holds the RVA first and the size 4 bytes later,
  // which the truncated block header case relies on when it patches at + 4.
  uint64_t Directory(uint32_t index) const {
    return optional + offsetof(pe::OptionalHeader64, Directories) +
           index * sizeof(pe::DataDirectory);
  }
  // File offset of an RVA inside a section's raw data.
  uint64_t FileOffset(uint64_t rva) const {
    // With a section at RVA 0x2000 whose raw data starts at file offset 0x600, RVA 0x2010 gives
    // 0x610. The limit is SizeOfRawData, so a zero-filled tail that exists only in memory counts
    // as having no file data.
    for (const pe::SectionHeader& s : sections) {
      // The sum is widened to 64 bits so that an address near the top of the 32-bit range cannot
      // wrap.
      if (rva >= s.VirtualAddress && rva < uint64_t{s.VirtualAddress} + s.SizeOfRawData) {
        return s.PointerToRawData + (rva - s.VirtualAddress);
      }
    }
    // Records a failure but does not stop the test; the caller carries on with offset 0.
    ADD_FAILURE() << "RVA " << rva << " has no file data";
    return 0;
  }
  // Index of the first section that has all the bits of characteristics and none of without. The
  // default of 0 excludes nothing.
  size_t SectionWith(uint32_t characteristics, uint32_t without = 0) const {
    for (size_t i = 0; i < sections.size(); ++i) {
      if ((sections[i].Characteristics & characteristics) == characteristics &&
          (sections[i].Characteristics & without) == 0) {
        return i;
      }
    }
    ADD_FAILURE() << "no such section";
    return 0;
  }
};

// RVAs of every DIR64 slot of the image, read from the file independently of the loader.
std::vector<uint64_t> Dir64Targets(const std::vector<uint8_t>& file, const Layout& layout) {
  std::vector<uint64_t> targets;
  const pe::DataDirectory dir = layout.opt.Directories[pe::DIRECTORY_BASE_RELOCATION];
  const uint64_t start = layout.FileOffset(dir.VirtualAddress);
  // Blocks vary in length, so the walk advances by each block's own size. It ends only if those
  // sizes are nonzero, which is another reason to pass an intact file.
  for (uint64_t offset = 0; offset < dir.Size;) {
    const auto block = Get<pe::BaseRelocationBlock>(file, start + offset);
    // BlockSize counts the header too, so the two-byte entries start right after it and run to the
    // end of the block.
    for (uint64_t at = sizeof(block); at < block.BlockSize; at += 2) {
      const auto entry = Get<uint16_t>(file, start + offset + at);
      // The top four bits are the type and the low twelve the offset within the page. For page
      // 0x3000, entry 0xA010 has type 10 (DIR64) and targets RVA 0x3010. Other types, such as
      // padding, are skipped.
      if ((entry >> 12) == pe::REL_BASED_DIR64) targets.push_back(block.PageRva + (entry & 0xFFF));
    }
    offset += block.BlockSize;
  }
  return targets;
}

// The smallest boot-services table the probe's image entry needs without a Machine: only the
// probe control protocol can be located, so the frame finds no SMST and no SMRAM map.
PROBE_CONTROL_PROTOCOL* gControl = nullptr;

// A boot service is a bare function pointer with no room for context, so the protocol to hand out
// comes from the global gControl. For any other GUID the output pointer is left untouched.
EFI_STATUS EFIAPI LocateOnlyControl(EFI_GUID* protocol, VOID*, VOID** interface) {
  if (std::memcmp(protocol, &kProbeControlProtocolGuid, sizeof(EFI_GUID)) != 0) {
    return EFI_NOT_FOUND;
  }
  *interface = gControl;
  return EFI_SUCCESS;
}

// The system table points at the bootServices member of the same object, so a copy would still
// refer to the original's table. Apart from LocateProtocol the services stay null, and an image
// that called one would crash.
struct FakeFirmware {
  EFI_BOOT_SERVICES bootServices = {};
  EFI_SYSTEM_TABLE systemTable = {};
  PROBE_CONTROL_PROTOCOL control = {};

  FakeFirmware() {
    bootServices.LocateProtocol = LocateOnlyControl;
    systemTable.BootServices = &bootServices;
  }
  // Runs the image's entry point with this firmware. Returns its status.
  EFI_STATUS Start(const LoadedPeImage& image) {
    // Set on each start, so the image finds the control block of the firmware that is starting it
    // even after another FakeFirmware was used.
    gControl = &control;
    auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image.entry);
    // The handle is only a non-null placeholder value; nothing in the fake firmware looks at it.
    return entry(reinterpret_cast<EFI_HANDLE>(0x1000), &systemTable);
  }
};

// Testing the lower bound first keeps the subtraction from wrapping, and comparing the offset
// avoids computing base + size. The address just past the image is outside.
bool Inside(const void* pointer, const LoadedPeImage& image) {
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  return address >= image.base && address - image.base < image.size;
}

// The protection string ("r-x") of the page holding address, from this process's maps.
std::string PagePermissions(uintptr_t address) {
  // Opened afresh on each call, so the answer reflects mappings and protections as they are now.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    // A line starts like "1000-3000 r-xp", with hexadecimal addresses and an exclusive end.
    // Address 0x2FFF would match it and 0x3000 would not.
    const size_t dash = range.find('-');
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The fourth character tells private from shared mappings and is dropped. A page mapped with
    // no access gives "---", which differs from "unmapped".
    if (address >= start && address < end) return perms.substr(0, 3);
  }
  return "unmapped";
}

// Builds the string in the order PagePermissions returns it, so the two can be compared directly.
std::string ExpectedPermissions(uint32_t characteristics) {
  std::string perms = "---";
  if (characteristics & pe::SCN_MEM_READ) perms[0] = 'r';
  if (characteristics & pe::SCN_MEM_WRITE) perms[1] = 'w';
  if (characteristics & pe::SCN_MEM_EXECUTE) perms[2] = 'x';
  return perms;
}

// An address at which length bytes are free right now.
uintptr_t FreeAddress(size_t length) {
  // The kernel picks the range, so it is page-aligned. It is released again before returning, so
  // nothing reserves it and a later mapping may take it.
  void* probe = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(probe, MAP_FAILED);
  munmap(probe, length);
  return reinterpret_cast<uintptr_t>(probe);
}

// Reads the probe once per suite instead of once per test. Tests get it as const and copy it
// before patching, so one test's changes cannot reach the next.
class PeLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { file_ = new std::vector<uint8_t>(ReadFile(kProbePath)); }
  static void TearDownTestSuite() {
    delete file_;
    file_ = nullptr;
  }
  // A fatal failure here keeps the test body from running; building a Layout from an empty file
  // would read out of bounds.
  void SetUp() override { ASSERT_FALSE(File().empty()) << kProbePath << " is missing"; }
  static const std::vector<uint8_t>& File() { return *file_; }

  static std::vector<uint8_t>* file_;
};
std::vector<uint8_t>* PeLoaderTest::file_ = nullptr;

TEST_F(PeLoaderTest, RelocatesEverySlotWhenLoadedAwayFromThePreferredBase) {
  const Layout layout(File());
  PeLoadResult loaded = LoadPeImage(File());
  ASSERT_NE(loaded.image, nullptr) << loaded.error;
  const LoadedPeImage& image = *loaded.image;
  EXPECT_EQ(image.preferredBase, layout.opt.ImageBase);
  // Without a real distance between the two bases the slot checks below would pass even if nothing
  // had been relocated.
  EXPECT_NE(image.base, image.preferredBase);
  EXPECT_EQ(image.size, layout.opt.SizeOfImage);
  EXPECT_EQ(image.entry, image.base + layout.opt.AddressOfEntryPoint);
  // The mapped headers must match the file byte for byte, so the loader may not write the actual
  // base into the ImageBase field.
  EXPECT_EQ(
      std::memcmp(reinterpret_cast<void*>(image.base), File().data(), layout.opt.SizeOfHeaders), 0);

  const std::vector<uint64_t> targets = Dir64Targets(File(), layout);
  ASSERT_FALSE(targets.empty()) << "the probe has an initialised global pointer";
  for (uint64_t target : targets) {
    const auto linked = Get<uint64_t>(File(), layout.FileOffset(target));
    // The subtraction is unsigned, so a pointer below the preferred base wraps to a huge value and
    // fails here as well.
    ASSERT_LT(linked - image.preferredBase, image.size) << "slot at RVA " << target;
    uint64_t loadedValue;
    std::memcpy(&loadedValue, reinterpret_cast<void*>(image.base + target), sizeof(loadedValue));
    // With preferred base 0x10000, a slot linked as 0x12340 and an image loaded at 0x7F0000, the
    // slot must hold 0x7F2340.
    EXPECT_EQ(loadedValue, linked - image.preferredBase + image.base) << "slot at RVA " << target;
  }
}

TEST_F(PeLoaderTest, AtThePreferredBaseSlotsKeepTheirLinkedValues) {
  // The linked base is rarely free in this process, so the copy is given a free one.
  std::vector<uint8_t> file = File();
  const Layout layout(file);
  const uintptr_t address = FreeAddress(layout.opt.SizeOfImage);
  // Only the header field changes; the slots still hold addresses for the old base. That suits
  // this test, which compares them with the file and does not run the image.
  Put<uint64_t>(file, layout.OptionalField(offsetof(pe::OptionalHeader64, ImageBase)), address);
  PeLoadResult loaded = LoadPeImage(file, address);
  ASSERT_NE(loaded.image, nullptr) << loaded.error;
  EXPECT_EQ(loaded.image->base, loaded.image->preferredBase);
  for (uint64_t target : Dir64Targets(file, layout)) {
    uint64_t loadedValue;
    std::memcpy(&loadedValue, reinterpret_cast<void*>(loaded.image->base + target),
                sizeof(loadedValue));
    EXPECT_EQ(loadedValue, Get<uint64_t>(file, layout.FileOffset(target)));
  }
}

TEST_F(PeLoaderTest, LoadedCodeRunsAndSeesItsGlobalPointerInsideTheImage) {
  PeLoadResult loaded = LoadPeImage(File());
  ASSERT_NE(loaded.image, nullptr) << loaded.error;
  FakeFirmware firmware;
  // A status other than success shows that the returned value really came from the control block.
  firmware.control.EntryStatus = EFI_WARN_STALE_DATA;
  // Filling both blocks first proves that the image wrote them. Cleared starts as zeros, so the
  // check for zeros would otherwise pass with no memset at all.
  std::memset(&firmware.control.Copied, 0xAA, sizeof(firmware.control.Copied));
  std::memset(&firmware.control.Cleared, 0xAA, sizeof(firmware.control.Cleared));

  EXPECT_EQ(firmware.Start(*loaded.image), EFI_WARN_STALE_DATA);
  const PROBE_CONTROL_PROTOCOL& seen = firmware.control;
  EXPECT_EQ(seen.EntryCount, 1u);
  // Fatal, because the pointer is dereferenced below: one left at its linked value could point at
  // unmapped memory.
  ASSERT_TRUE(Inside(seen.MarkerPointer, *loaded.image));
  EXPECT_EQ(seen.MarkerPointer, seen.MarkerAddress);
  EXPECT_EQ(*seen.MarkerPointer, PROBE_MARKER);
  // memcpy and memset come from the image's own compiler-support routines.
  const PROBE_BLOCK pattern = ProbePattern();
  EXPECT_EQ(std::memcmp(&seen.Copied, &pattern, sizeof(pattern)), 0);
  const PROBE_BLOCK zero = {};
  EXPECT_EQ(std::memcmp(&seen.Cleared, &zero, sizeof(zero)), 0);
  // Without SMM Base2 and SMM Access2 the frame has nothing SMM-side.
  EXPECT_EQ(seen.Smst, nullptr);
  EXPECT_EQ(seen.SmramRanges, nullptr);
  EXPECT_EQ(seen.WorkHeap, nullptr);
}

TEST_F(PeLoaderTest, TwoLoadsAreIndependentCopies) {
  PeLoadResult first = LoadPeImage(File());
  PeLoadResult second = LoadPeImage(File());
  ASSERT_NE(first.image, nullptr) << first.error;
  ASSERT_NE(second.image, nullptr) << second.error;
  // Saved now because the first image is released before its address is checked for the last time.
  const uintptr_t firstBase = first.image->base;
  const uintptr_t secondBase = second.image->base;
  // The ranges are half-open, so two images that merely touch do not overlap.
  EXPECT_TRUE(firstBase + first.image->size <= secondBase ||
              secondBase + second.image->size <= firstBase);

  FakeFirmware firmware;
  ASSERT_EQ(firmware.Start(*first.image), EFI_SUCCESS);
  ASSERT_EQ(firmware.Start(*first.image), EFI_SUCCESS);
  // Globals live in the loaded copy, so starting the same one twice counts to 2.
  EXPECT_EQ(firmware.control.EntryCount, 2u);
  EXPECT_TRUE(Inside(firmware.control.MarkerPointer, *first.image));

  ASSERT_EQ(firmware.Start(*second.image), EFI_SUCCESS);
  EXPECT_EQ(firmware.control.EntryCount, 1u) << "the second copy has its own globals";
  EXPECT_TRUE(Inside(firmware.control.MarkerPointer, *second.image));

  // Releasing one copy unmaps it and leaves the other working.
  first.image.reset();
  EXPECT_EQ(PagePermissions(firstBase), "unmapped");
  ASSERT_EQ(firmware.Start(*second.image), EFI_SUCCESS);
  // The second start of the second copy: its counter went on from 1, untouched by the release of
  // the first.
  EXPECT_EQ(firmware.control.EntryCount, 2u);
}

TEST_F(PeLoaderTest, LoadsAtARequestedAddressOnlyWhenItIsFreeAndAligned) {
  const Layout layout(File());
  const uintptr_t address = FreeAddress(layout.opt.SizeOfImage);
  PeLoadResult loaded = LoadPeImage(File(), address);
  ASSERT_NE(loaded.image, nullptr) << loaded.error;
  EXPECT_EQ(loaded.image->base, address);

  // The first image is still held, so the address is occupied. The loader must refuse it and
  // neither replace the mapping nor choose another place.
  PeLoadResult again = LoadPeImage(File(), address);
  EXPECT_EQ(again.image, nullptr);
  EXPECT_FALSE(again.error.empty());
  EXPECT_EQ(PagePermissions(address), "r--") << "the loaded image stays mapped";

  // This address is both misaligned and inside the image already loaded; the reason given must be
  // the alignment.
  PeLoadResult unaligned = LoadPeImage(File(), address + 0x10);
  EXPECT_EQ(unaligned.image, nullptr);
  EXPECT_NE(unaligned.error.find("page-aligned"), std::string::npos) << unaligned.error;
}

TEST_F(PeLoaderTest, EachSectionGetsTheProtectionItAsksFor) {
  const Layout layout(File());
  PeLoadResult loaded = LoadPeImage(File());
  ASSERT_NE(loaded.image, nullptr) << loaded.error;
  EXPECT_EQ(PagePermissions(loaded.image->base), "r--") << "headers";
  for (const pe::SectionHeader& section : layout.sections) {
    // A VirtualSize of zero means the raw size is the extent. It is needed for the last byte: an
    // extent of 0x1800 ends in the section's second page, which must be protected like the first.
    const uint64_t extent = section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
    // The name field has no terminator when all of its bytes are used, so the length is bounded.
    const std::string name(section.Name, strnlen(section.Name, sizeof(section.Name)));
    const std::string expected = ExpectedPermissions(section.Characteristics);
    EXPECT_EQ(PagePermissions(loaded.image->base + section.VirtualAddress), expected) << name;
    EXPECT_EQ(PagePermissions(loaded.image->base + section.VirtualAddress + extent - 1), expected)
        << name << " (last byte)";
  }
  // Independent of what the headers ask for, code must not be writable (index 1) and data must not
  // be executable (index 2).
  const size_t code = layout.SectionWith(pe::SCN_MEM_EXECUTE);
  const size_t data = layout.SectionWith(pe::SCN_MEM_WRITE);
  EXPECT_EQ(PagePermissions(loaded.image->base + layout.sections[code].VirtualAddress)[1], '-');
  EXPECT_EQ(PagePermissions(loaded.image->base + layout.sections[data].VirtualAddress)[2], '-');
}

TEST_F(PeLoaderTest, SectionsAlignedBelowThePageShareRwxPages) {
  std::vector<uint8_t> file = File();
  const Layout layout(file);
  // Only the declared alignment changes; the sections keep their addresses. The declaration alone
  // must make the loader stop protecting sections separately.
  Put<uint32_t>(file, layout.OptionalField(offsetof(pe::OptionalHeader64, SectionAlignment)),
                0x200);
  PeLoadResult loaded = LoadPeImage(file);
  ASSERT_NE(loaded.image, nullptr) << loaded.error;
  // Steps through whole pages from RVA 0, so the headers are covered too.
  for (uint64_t offset = 0; offset < loaded.image->size; offset += 0x1000) {
    EXPECT_EQ(PagePermissions(loaded.image->base + offset), "rwx") << "page at RVA " << offset;
  }
  FakeFirmware firmware;
  EXPECT_EQ(firmware.Start(*loaded.image), EFI_SUCCESS);
}

// --- Corrupted images ---

struct Corruption {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const Layout&)> patch;
  const char* error;  // a part of the reason the loader must give
};

// Width 2 is for Magic and Subsystem, whose neighbours a four-byte write would also overwrite. Any
// other width writes four bytes.
void PutOptional(std::vector<uint8_t>& file, const Layout& layout, size_t field, uint32_t value,
                 size_t width = 4) {
  if (width == 2) {
    Put<uint16_t>(file, layout.OptionalField(field), static_cast<uint16_t>(value));
  } else {
    Put<uint32_t>(file, layout.OptionalField(field), value);
  }
}

// Writes four bytes, so field must be the offset of a 32-bit member of the section header.
void PutSection(std::vector<uint8_t>& file, const Layout& layout, size_t index, size_t field,
                uint32_t value) {
  Put<uint32_t>(file, layout.SectionOffset(index) + field, value);
}

// File offset of the block: its page RVA is at + 0, its size at + 4 and its first entry at + 8.
uint64_t FirstRelocationBlock(const Layout& layout) {
  return layout.FileOffset(layout.opt.Directories[pe::DIRECTORY_BASE_RELOCATION].VirtualAddress);
}

// Each case aims at one check of the loader. The rest of the file stays plausible, because a
// different check firing first would give another reason and fail the test.
const Corruption kCorruptions[] = {
    {"Empty", [](auto& f, auto&) { f.clear(); }, "too small for a DOS header"},
    {"BadMz", [](auto& f, auto&) { f[0] = 'X'; }, "no MZ signature"},
    {"PeOffsetAtEndOfFile",
     [](auto& f, auto&) { Put<uint32_t>(f, 0x3C, static_cast<uint32_t>(f.size() - 2)); },
     "PE header offset beyond the file"},
    {"PeOffsetHuge", [](auto& f, auto&) { Put<uint32_t>(f, 0x3C, 0xFFFFFFFE); },
     "PE header offset beyond the file"},
    {"BadPeSignature", [](auto& f, auto& l) { f[l.peOffset + 1] = 'X'; }, "no PE signature"},
    {"WrongMachine", [](auto& f, auto& l) { Put<uint16_t>(f, l.fileHeader + 0, uint16_t{0x014C}); },
     "not x86-64"},
    {"Pe32Magic",
     [](auto& f, auto& l) { PutOptional(f, l, offsetof(pe::OptionalHeader64, Magic), 0x10B, 2); },
     "not a PE32+ optional header"},
    {"OptionalHeaderTooSmall",
     [](auto& f, auto& l) {
       // The fixed part of a PE32+ optional header takes 112 bytes before the directories, so 100
       // cannot hold it.
       Put<uint16_t>(f, l.fileHeader + offsetof(pe::CoffFileHeader, SizeOfOptionalHeader),
                     uint16_t{100});
     },
     "optional header too small"},
    {"OptionalHeaderTooSmallForItsDirectories",
     [](auto& f, auto& l) {
       // 144 bytes hold the fixed part and four directory entries, fewer than the header's own
       // count claims.
       Put<uint16_t>(f, l.fileHeader + offsetof(pe::CoffFileHeader, SizeOfOptionalHeader),
                     uint16_t{112 + 8 * 4});
     },
     "too small for its data directories"},
    {"TooManyDirectories",
     [](auto& f, auto& l) {
       // The format defines 16 directories, so 17 is the first count that is too high.
       PutOptional(f, l, offsetof(pe::OptionalHeader64, NumberOfRvaAndSizes), 17);
     },
     "too many data directories"},
    {"WrongSubsystem",
     [](auto& f, auto& l) { PutOptional(f, l, offsetof(pe::OptionalHeader64, Subsystem), 10, 2); },
     "subsystem"},
    {"SectionAlignmentNotPowerOfTwo",
     [](auto& f, auto& l) {
       // 0x1800 has two bits set, so it is no power of two although it is larger than a page.
       PutOptional(f, l, offsetof(pe::OptionalHeader64, SectionAlignment), 0x1800);
     },
     "section alignment"},
    {"ZeroImageSize",
     [](auto& f, auto& l) { PutOptional(f, l, offsetof(pe::OptionalHeader64, SizeOfImage), 0); },
     "image size out of range"},
    {"HugeImageSize",
     [](auto& f, auto& l) {
       PutOptional(f, l, offsetof(pe::OptionalHeader64, SizeOfImage), 0xFFFFF000);
     },
     "image size out of range"},
    {"HeadersLargerThanImage",
     [](auto& f, auto& l) {
       PutOptional(f, l, offsetof(pe::OptionalHeader64, SizeOfHeaders), l.opt.SizeOfImage + 1);
     },
     "headers larger than the image"},
    {"NoSections",
     [](auto& f, auto& l) {
       Put<uint16_t>(f, l.fileHeader + offsetof(pe::CoffFileHeader, NumberOfSections), uint16_t{0});
     },
     "section count"},
    {"SectionTableBeyondHeaders",
     [](auto& f, auto& l) {
       // Sixty section headers of 40 bytes need 2400 bytes, more than the headers have room for.
       Put<uint16_t>(f, l.fileHeader + offsetof(pe::CoffFileHeader, NumberOfSections),
                     uint16_t{60});
     },
     "section table outside the headers"},
    {"SectionRawDataBeyondFile",
     [](auto& f, auto& l) {
       // The data starts inside the file and only its end lies beyond, so checking the start alone
       // would miss it.
       PutSection(f, l, 0, offsetof(pe::SectionHeader, PointerToRawData),
                  static_cast<uint32_t>(f.size() - 16));
     },
     "section raw data beyond the end of the file"},
    {"SectionRawDataWraps",
     [](auto& f, auto& l) {
       // Added in 32 bits, this offset and a raw size of 0x100 or more would wrap to a small
       // number and look valid.
       PutSection(f, l, 0, offsetof(pe::SectionHeader, PointerToRawData), 0xFFFFFF00);
     },
     "section raw data beyond the end of the file"},
    {"SectionBeyondSizeOfImage",
     [](auto& f, auto& l) {
       PutSection(f, l, l.sections.size() - 1, offsetof(pe::SectionHeader, VirtualSize),
                  l.opt.SizeOfImage);
     },
     "section outside SizeOfImage"},
    {"SectionVirtualAddressWraps",
     [](auto& f, auto& l) {
       // In 32 bits 0xFFFFF000 + 0x2000 is 0x1000, which would seem to end inside the image.
       PutSection(f, l, 0, offsetof(pe::SectionHeader, VirtualAddress), 0xFFFFF000);
       PutSection(f, l, 0, offsetof(pe::SectionHeader, VirtualSize), 0x2000);
     },
     "section outside SizeOfImage"},
    {"SectionsOverlap",
     [](auto& f, auto& l) {
       PutSection(f, l, 1, offsetof(pe::SectionHeader, VirtualAddress),
                  l.sections[0].VirtualAddress);
     },
     "sections overlap"},
    {"SectionOverHeaders",
     [](auto& f, auto& l) { PutSection(f, l, 0, offsetof(pe::SectionHeader, VirtualAddress), 0); },
     "sections overlap"},
    {"EntryOutsideImage",
     [](auto& f, auto& l) {
       // The first RVA past the image, so the limit must be exclusive.
       PutOptional(f, l, offsetof(pe::OptionalHeader64, AddressOfEntryPoint), l.opt.SizeOfImage);
     },
     "entry point outside the image"},
    {"EntryInData",
     [](auto& f, auto& l) {
       PutOptional(f, l, offsetof(pe::OptionalHeader64, AddressOfEntryPoint),
                   l.sections[l.SectionWith(pe::SCN_MEM_WRITE)].VirtualAddress);
     },
     "entry point not in an executable section"},
    {"ImportDirectory",
     [](auto& f, auto& l) {
       // The entry points at data that exists in the image, so the refusal comes from having
       // imports and not from a bad address.
       Put<pe::DataDirectory>(
           f, l.Directory(pe::DIRECTORY_IMPORT),
           {l.opt.Directories[pe::DIRECTORY_BASE_RELOCATION].VirtualAddress, 20});
     },
     "image has an import table"},
    {"RelocationDirectoryOutsideImage",
     [](auto& f, auto& l) {
       // Starts 8 bytes before the end of the image and claims 16, so the second half lies
       // outside.
       Put<pe::DataDirectory>(f, l.Directory(pe::DIRECTORY_BASE_RELOCATION),
                              {l.opt.SizeOfImage - 8, 16});
     },
     "relocation directory outside the image"},
    {"RelocationBlockOverruns",
     [](auto& f, auto& l) {
       // The block claims 8 bytes more than the whole directory holds.
       Put<uint32_t>(f, FirstRelocationBlock(l) + 4,
                     l.opt.Directories[pe::DIRECTORY_BASE_RELOCATION].Size + 8);
     },
     "relocation block overruns"},
    {"RelocationBlockSmallerThanItsHeader",
     [](auto& f, auto& l) { Put<uint32_t>(f, FirstRelocationBlock(l) + 4, 4); },
     "smaller than its header"},
    {"RelocationBlockHeaderTruncated",
     [](auto& f, auto& l) {
       // The directory claims 4 bytes past its one block.
       Put<uint32_t>(f, l.Directory(pe::DIRECTORY_BASE_RELOCATION) + 4,
                     Get<uint32_t>(f, FirstRelocationBlock(l) + 4) + 4);
     },
     "relocation block header truncated"},
    {"UnknownRelocationType",
     [](auto& f, auto& l) {
       const uint64_t entry = FirstRelocationBlock(l) + 8;
       // Keeps the page offset and replaces only the type: 0xA010 becomes 0x3010. The target stays
       // valid, so the type alone is at fault.
       Put<uint16_t>(f, entry,
                     static_cast<uint16_t>((3 << 12) | (Get<uint16_t>(f, entry) & 0xFFF)));
     },
     "unsupported relocation type 3"},
    {"RelocationTargetOutsideImage",
     [](auto& f, auto& l) { Put<uint32_t>(f, FirstRelocationBlock(l), l.opt.SizeOfImage - 4); },
     "relocation target outside the image"},
    {"RelocationsStrippedAwayFromBase",
     [](auto& f, auto& l) {
       Put<pe::DataDirectory>(f, l.Directory(pe::DIRECTORY_BASE_RELOCATION), {0, 0});
       const uint64_t at = l.fileHeader + offsetof(pe::CoffFileHeader, Characteristics);
       // The flag is added with an OR to keep the other characteristics. No address is requested,
       // so the image would need the relocations it now says it lacks.
       Put<uint16_t>(f, at, static_cast<uint16_t>(Get<uint16_t>(f, at) | pe::FILE_RELOCS_STRIPPED));
     },
     "relocations stripped"},
    {"TruncatedInOptionalHeader", [](auto& f, auto& l) { f.resize(l.optional + 64); },
     "optional header beyond the file"},
    {"TruncatedInHeaders", [](auto& f, auto& l) { f.resize(l.sectionTable + 8); },
     "headers beyond the end of the file"},
    {"TruncatedInSections", [](auto& f, auto&) { f.resize(f.size() - 0x100); },
     "section raw data beyond the end of the file"},
};

class CorruptedImageTest : public PeLoaderTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptedImageTest, IsRefusedWithAReason) {
  std::vector<uint8_t> file = File();
  // Must come before the patch, which may truncate or even empty the file.
  const Layout layout(file);
  GetParam().patch(file, layout);
  PeLoadResult loaded = LoadPeImage(file);
  EXPECT_EQ(loaded.image, nullptr);
  // Matches part of the text, so the loader may add details such as numbers around it.
  EXPECT_NE(loaded.error.find(GetParam().error), std::string::npos) << loaded.error;
  EXPECT_EQ(loaded.error.find('\n'), std::string::npos);
}

// Names each case after its corruption, as in IsRefusedWithAReason/BadMz, so a failure can be told
// apart without counting table entries.
INSTANTIATE_TEST_SUITE_P(Cases, CorruptedImageTest, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
