// The parts of the PE/COFF image format the emulator's loader reads: DOS stub header, PE signature,
// COFF file header, PE32+ optional header, section headers and base relocation blocks. All
// structures are little-endian and are copied out of the file bytes, never cast in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::pe {

inline constexpr uint16_t DOS_MAGIC = 0x5A4D;         // "MZ"
inline constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t MACHINE_X64 = 0x8664;
inline constexpr uint16_t OPTIONAL_MAGIC_PE32 = 0x10B;
inline constexpr uint16_t OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
inline constexpr uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;

// COFF file header characteristics.
inline constexpr uint16_t FILE_RELOCS_STRIPPED = 0x0001;

// The start of the file: only the magic and the offset of the PE signature matter to a loader.
struct DosHeader {
  uint16_t Magic;
  uint16_t Unused[29];
  uint32_t PeHeaderOffset;  // e_lfanew: file offset of the PE signature
};
static_assert(sizeof(DosHeader) == 64);
static_assert(offsetof(DosHeader, PeHeaderOffset) == 0x3C);

struct CoffFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(CoffFileHeader) == 20);
static_assert(offsetof(CoffFileHeader, SizeOfOptionalHeader) == 16);

struct DataDirectory {
  uint32_t VirtualAddress;  // RVA
  uint32_t Size;            // bytes
};
static_assert(sizeof(DataDirectory) == 8);

// Indices into the optional header's data directories.
inline constexpr uint32_t DIRECTORY_EXPORT = 0;
inline constexpr uint32_t DIRECTORY_IMPORT = 1;
inline constexpr uint32_t DIRECTORY_BASE_RELOCATION = 5;
inline constexpr uint32_t DIRECTORY_COUNT = 16;

struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;  // RVA
  uint32_t BaseOfCode;
  uint64_t ImageBase;  // the preferred load address
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;    // bytes of the loaded image, headers included
  uint32_t SizeOfHeaders;  // bytes of DOS stub, PE headers and section table in the file
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;  // how many of the directories below are present
  DataDirectory Directories[DIRECTORY_COUNT];
};
static_assert(offsetof(OptionalHeader64, AddressOfEntryPoint) == 16);
static_assert(offsetof(OptionalHeader64, ImageBase) == 24);
static_assert(offsetof(OptionalHeader64, SectionAlignment) == 32);
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(OptionalHeader64, SizeOfHeaders) == 60);
static_assert(offsetof(OptionalHeader64, Subsystem) == 68);
static_assert(offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(OptionalHeader64, Directories) == 112);
static_assert(sizeof(OptionalHeader64) == 240);

// Section characteristics.
inline constexpr uint32_t SCN_CNT_CODE = 0x00000020;
inline constexpr uint32_t SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr uint32_t SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
inline constexpr uint32_t SCN_MEM_READ = 0x40000000;
inline constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

struct SectionHeader {
  char Name[8];
  uint32_t VirtualSize;       // bytes in memory; 0 means SizeOfRawData
  uint32_t VirtualAddress;    // RVA
  uint32_t SizeOfRawData;     // bytes in the file
  uint32_t PointerToRawData;  // file offset
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, VirtualAddress) == 12);
static_assert(offsetof(SectionHeader, PointerToRawData) == 20);
static_assert(offsetof(SectionHeader, Characteristics) == 36);

// One block of the base relocation directory: the page it patches, then 16-bit entries of
// (type << 12 | offset in page) up to BlockSize bytes from the block's start.
struct BaseRelocationBlock {
  uint32_t PageRva;
  uint32_t BlockSize;  // bytes, this header included
};
static_assert(sizeof(BaseRelocationBlock) == 8);

inline constexpr uint16_t REL_BASED_ABSOLUTE = 0;  // padding, nothing to patch
inline constexpr uint16_t REL_BASED_DIR64 = 10;    // 64-bit address: add the load delta

}  // namespace host::pe
