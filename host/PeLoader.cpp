// The PE32+ loader. The file is untrusted input: every offset and size read from it is checked
// against what is left of the file or the image before any arithmetic that could wrap.
#include "host/PeLoader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/PeImage.h"

namespace host {

namespace {

// Images larger than this are refused before anything is mapped.
constexpr uint64_t MAX_IMAGE_SIZE = 256u << 20;
// The COFF limit on sections in an image.
constexpr uint32_t MAX_SECTIONS = 96;
constexpr size_t OPTIONAL_FIXED_SIZE = offsetof(pe::OptionalHeader64, Directories);

// Copies a T from offset of bytes; false when it does not fit.
template <typename T>
bool ReadAt(const uint8_t* bytes, uint64_t length, uint64_t offset, T* out) {
  if (offset > length || sizeof(T) > length - offset) return false;
  std::memcpy(out, bytes + offset, sizeof(T));
  return true;
}

// True when [offset, offset + size) lies inside [0, limit).
bool RangeInside(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Bytes a section occupies in memory.
uint64_t SectionExtent(const pe::SectionHeader& section) {
  return section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
}

int ProtectionOf(uint32_t characteristics) {
  int protection = PROT_NONE;
  if (characteristics & pe::SCN_MEM_READ) protection |= PROT_READ;
  if (characteristics & pe::SCN_MEM_WRITE) protection |= PROT_WRITE;
  if (characteristics & pe::SCN_MEM_EXECUTE) protection |= PROT_EXEC;
  return protection;
}

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The headers a loader reads, checked against the file.
struct Headers {
  pe::CoffFileHeader file;
  pe::OptionalHeader64 optional;
  std::vector<pe::SectionHeader> sections;
};

// Fills *headers from file, or returns why the file is not a loadable image.
std::string ParseHeaders(const uint8_t* bytes, uint64_t length, Headers* headers) {
  pe::DosHeader dos;
  if (!ReadAt(bytes, length, 0, &dos)) return "file too small for a DOS header";
  if (dos.Magic != pe::DOS_MAGIC) return "no MZ signature";
  const uint64_t peOffset = dos.PeHeaderOffset;
  uint32_t signature = 0;
  if (!ReadAt(bytes, length, peOffset, &signature)) return "PE header offset beyond the file";
  if (signature != pe::PE_SIGNATURE) return "no PE signature";
  const uint64_t fileHeaderOffset = peOffset + sizeof(signature);
  if (!ReadAt(bytes, length, fileHeaderOffset, &headers->file)) {
    return "COFF file header beyond the file";
  }
  const pe::CoffFileHeader& file = headers->file;
  if (file.Machine != pe::MACHINE_X64) return "machine is not x86-64";

  // The optional header may stop after the directories it declares.
  const uint64_t optionalOffset = fileHeaderOffset + sizeof(pe::CoffFileHeader);
  const uint64_t optionalSize = file.SizeOfOptionalHeader;
  if (optionalSize < OPTIONAL_FIXED_SIZE) return "optional header too small";
  if (!RangeInside(optionalOffset, optionalSize, length)) return "optional header beyond the file";
  pe::OptionalHeader64& optional = headers->optional;
  std::memset(&optional, 0, sizeof(optional));
  std::memcpy(&optional, bytes + optionalOffset,
              optionalSize < sizeof(optional) ? optionalSize : sizeof(optional));
  if (optional.Magic != pe::OPTIONAL_MAGIC_PE32_PLUS) return "not a PE32+ optional header";
  if (optional.NumberOfRvaAndSizes > pe::DIRECTORY_COUNT) return "too many data directories";
  if (optionalSize <
      OPTIONAL_FIXED_SIZE + optional.NumberOfRvaAndSizes * sizeof(pe::DataDirectory)) {
    return "optional header too small for its data directories";
  }
  for (uint32_t i = optional.NumberOfRvaAndSizes; i < pe::DIRECTORY_COUNT; ++i) {
    optional.Directories[i] = {};
  }
  if (optional.Subsystem != pe::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    return "subsystem is not EFI boot service driver";
  }
  if (!IsPowerOfTwo(optional.SectionAlignment)) return "section alignment not a power of two";
  if (optional.SizeOfImage == 0 || optional.SizeOfImage > MAX_IMAGE_SIZE) {
    return "image size out of range";
  }
  if (optional.SizeOfHeaders > optional.SizeOfImage) return "headers larger than the image";
  if (optional.SizeOfHeaders > length) return "headers beyond the end of the file";

  if (file.NumberOfSections == 0 || file.NumberOfSections > MAX_SECTIONS) {
    return "section count out of range";
  }
  const uint64_t tableOffset = optionalOffset + optionalSize;
  const uint64_t tableSize = uint64_t{file.NumberOfSections} * sizeof(pe::SectionHeader);
  if (!RangeInside(tableOffset, tableSize, optional.SizeOfHeaders)) {
    return "section table outside the headers";
  }
  headers->sections.resize(file.NumberOfSections);
  std::memcpy(headers->sections.data(), bytes + tableOffset, tableSize);

  // Sections lie after the headers, aligned, in ascending order without overlap, inside the
  // image; their file data lies inside the file.
  uint64_t previousEnd = optional.SizeOfHeaders;
  for (const pe::SectionHeader& section : headers->sections) {
    const uint64_t extent = SectionExtent(section);
    if (section.SizeOfRawData != 0 &&
        !RangeInside(section.PointerToRawData, section.SizeOfRawData, length)) {
      return "section raw data beyond the end of the file";
    }
    if (!RangeInside(section.VirtualAddress, extent, optional.SizeOfImage)) {
      return "section outside SizeOfImage";
    }
    if (section.VirtualAddress % optional.SectionAlignment != 0) return "section not aligned";
    if (section.VirtualAddress < previousEnd) return "sections overlap or are out of order";
    previousEnd = section.VirtualAddress + extent;
  }

  if (optional.AddressOfEntryPoint >= optional.SizeOfImage) return "entry point outside the image";
  bool entryInCode = false;
  for (const pe::SectionHeader& section : headers->sections) {
    const uint64_t offset = uint64_t{optional.AddressOfEntryPoint} - section.VirtualAddress;
    if ((section.Characteristics & pe::SCN_MEM_EXECUTE) &&
        optional.AddressOfEntryPoint >= section.VirtualAddress && offset < SectionExtent(section)) {
      entryInCode = true;
    }
  }
  if (!entryInCode) return "entry point not in an executable section";

  if (optional.Directories[pe::DIRECTORY_IMPORT].Size != 0) return "image has an import table";
  const pe::DataDirectory& relocations = optional.Directories[pe::DIRECTORY_BASE_RELOCATION];
  if (!RangeInside(relocations.VirtualAddress, relocations.Size, optional.SizeOfImage)) {
    return "relocation directory outside the image";
  }
  return {};
}

// Applies the relocation directory to the image at base. Every block and target is checked; a
// failure leaves the image partly patched, which the caller discards.
std::string Relocate(uint8_t* image, const Headers& headers, uint64_t delta) {
  const pe::DataDirectory& directory = headers.optional.Directories[pe::DIRECTORY_BASE_RELOCATION];
  const uint64_t imageSize = headers.optional.SizeOfImage;
  if (directory.Size == 0) {
    if (delta != 0 && (headers.file.Characteristics & pe::FILE_RELOCS_STRIPPED)) {
      return "relocations stripped: the image cannot be loaded away from its preferred base";
    }
    return {};
  }
  // The directory is read from a copy, so that a relocation aimed at the directory itself cannot
  // change the blocks still to be walked.
  const std::vector<uint8_t> blocks(image + directory.VirtualAddress,
                                    image + directory.VirtualAddress + directory.Size);
  uint64_t offset = 0;
  while (offset < blocks.size()) {
    pe::BaseRelocationBlock block;
    if (!ReadAt(blocks.data(), blocks.size(), offset, &block)) {
      return "relocation block header truncated";
    }
    if (block.BlockSize < sizeof(block)) return "relocation block smaller than its header";
    if (block.BlockSize > blocks.size() - offset) return "relocation block overruns its directory";
    if ((block.BlockSize - sizeof(block)) % sizeof(uint16_t) != 0) {
      return "relocation block of odd size";
    }
    const uint64_t entries = (block.BlockSize - sizeof(block)) / sizeof(uint16_t);
    for (uint64_t i = 0; i < entries; ++i) {
      uint16_t entry = 0;
      std::memcpy(&entry, blocks.data() + offset + sizeof(block) + i * sizeof(entry),
                  sizeof(entry));
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{block.PageRva} + (entry & 0x0FFF);
      if (type == pe::REL_BASED_ABSOLUTE) continue;
      if (type != pe::REL_BASED_DIR64) {
        return "unsupported relocation type " + std::to_string(type);
      }
      if (!RangeInside(target, sizeof(uint64_t), imageSize)) {
        return "relocation target outside the image";
      }
      uint64_t value = 0;
      std::memcpy(&value, image + target, sizeof(value));
      value += delta;
      std::memcpy(image + target, &value, sizeof(value));
    }
    offset += block.BlockSize;
  }
  return {};
}

// Gives every section its own protection, headers and gaps read-only. With sections aligned
// below the page size, pages are shared between sections and the whole image stays RWX.
std::string Protect(uint8_t* image, size_t mappedLength, const Headers& headers,
                    uint64_t pageSize) {
  if (headers.optional.SectionAlignment < pageSize) {
    if (mprotect(image, mappedLength, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
      return Errno("mprotect");
    }
    return {};
  }
  if (mprotect(image, mappedLength, PROT_READ) != 0) return Errno("mprotect");
  for (const pe::SectionHeader& section : headers.sections) {
    const uint64_t extent = SectionExtent(section);
    if (extent == 0) continue;
    // Aligned sections start on a page; the rounded end stays before the next section.
    if (mprotect(image + section.VirtualAddress, RoundUp(extent, pageSize),
                 ProtectionOf(section.Characteristics)) != 0) {
      return Errno("mprotect");
    }
  }
  return {};
}

}  // namespace

LoadedPeImage::~LoadedPeImage() {
  if (base != 0) munmap(reinterpret_cast<void*>(base), mappedLength);
}

PeLoadResult LoadPeImage(const std::vector<uint8_t>& file, uintptr_t requestedAddress) {
  PeLoadResult result;
  Headers headers;
  result.error = ParseHeaders(file.data(), file.size(), &headers);
  if (!result.error.empty()) return result;

  const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (requestedAddress % pageSize != 0) {
    result.error = "requested address is not page-aligned";
    return result;
  }
  const size_t mappedLength = RoundUp(headers.optional.SizeOfImage, pageSize);
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (requestedAddress != 0 ? MAP_FIXED_NOREPLACE : 0);
  void* address = mmap(reinterpret_cast<void*>(requestedAddress), mappedLength,
                       PROT_READ | PROT_WRITE, flags, -1, 0);
  if (address == MAP_FAILED) {
    result.error = Errno("mmap");
    return result;
  }
  auto image = std::make_shared<LoadedPeImage>();
  image->base = reinterpret_cast<uintptr_t>(address);
  image->mappedLength = mappedLength;
  if (requestedAddress != 0 && image->base != requestedAddress) {
    result.error = "requested address is not available";
    return result;
  }

  // Anonymous memory is zero, which fills every byte the file does not supply.
  auto* bytes = static_cast<uint8_t*>(address);
  std::memcpy(bytes, file.data(), headers.optional.SizeOfHeaders);
  for (const pe::SectionHeader& section : headers.sections) {
    const uint64_t extent = SectionExtent(section);
    const uint64_t copied = section.SizeOfRawData < extent ? section.SizeOfRawData : extent;
    if (copied == 0) continue;
    std::memcpy(bytes + section.VirtualAddress, file.data() + section.PointerToRawData, copied);
  }

  const uint64_t delta = image->base - headers.optional.ImageBase;
  result.error = Relocate(bytes, headers, delta);
  if (result.error.empty()) result.error = Protect(bytes, mappedLength, headers, pageSize);
  if (!result.error.empty()) return result;

  image->size = headers.optional.SizeOfImage;
  image->entry = image->base + headers.optional.AddressOfEntryPoint;
  image->preferredBase = headers.optional.ImageBase;
  result.image = std::move(image);
  return result;
}

}  // namespace host
