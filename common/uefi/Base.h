// Base UEFI types (UEFI 2.10, section 2.3): integer widths, EFI_STATUS, EFI_GUID, table headers.
// Written for x86-64 only; the same definitions serve the PE32+ images and the host build.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every function reached through a UEFI or PI table uses the Microsoft x64 calling convention. The
// PE32+ build targets x86_64-unknown-windows, where it is the default; the host compiler is told.
#if defined(_WIN64) || defined(__MINGW64__)
#define EFIAPI
#elif defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#error "VarSmm is built for x86-64 only"
#endif

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINTN EFI_TPL;

static_assert(sizeof(UINTN) == 8 && sizeof(EFI_HANDLE) == 8 && sizeof(EFI_EVENT) == 8);
static_assert(sizeof(BOOLEAN) == 1 && sizeof(CHAR16) == 2);

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// Status codes. Errors have the top bit set; warnings do not.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
constexpr EFI_STATUS EncodeError(UINTN code) { return EFI_ERROR_BIT | code; }
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);            // image failed to load
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);     // a parameter is wrong
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);           // not supported / declined
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);       // size wrong for the request
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);      // size out-value says needed
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);             // no data pending yet
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);          // hardware failed
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);       // target cannot be written
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);      // allocation or space failed
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);     // inconsistent file system
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);          // no space left on volume
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);             // no medium present
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);        // medium changed
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);            // item not found
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);        // access refused
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);          // server did not answer
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);           // no device mapping
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);              // time-out expired
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);          // protocol not started
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);      // already started / done
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);              // operation aborted
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);           // ICMP error
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);           // TFTP error
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);       // protocol error
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25); // version mismatch
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);   // security check failed
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);            // CRC mismatch
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);         // beginning or end of media
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);          // end of file
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);     // invalid language
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);     // data compromised
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EncodeError(34);  // address conflict
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EncodeError(35);           // HTTP error
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;                 // warning: unknown glyph
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;                // warning: delete failed
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;                 // warning: write failed
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;              // warning: truncated
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;                    // warning: stale data

// A GUID as stored: u32, u16, u16, then eight bytes, little-endian.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
static_assert(offsetof(EFI_GUID, Data2) == 4 && offsetof(EFI_GUID, Data3) == 6);
static_assert(offsetof(EFI_GUID, Data4) == 8);

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// Enumerations are 4 bytes in every table that carries them.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4);

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4);

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4);

inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr UINTN EFI_PAGE_SIZE = 4096;

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;
