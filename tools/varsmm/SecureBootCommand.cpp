// varsmm secureboot: the Secure Boot state a boot shows, the mode and the variables that publish
// it, then every signature list of PK, KEK, db, dbx, dbt and dbr, with each entry's owner and,
// for certificates, what the driver's own certificate parser reads from them.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "common/Frame.h"
#include "common/uefi/Guids.h"
#include "host/GuidText.h"
#include "host/StatusText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"
#include "varsmm/secureboot/SecureBootState.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace varsmm {

namespace {

struct KeyVariable {
  const char16_t* name;
  const EFI_GUID* guid;
};
const KeyVariable kKeyVariables[] = {
    {u"PK", &kEfiGlobalVariableGuid},      {u"KEK", &kEfiGlobalVariableGuid},
    {u"db", &kImageSecurityDatabaseGuid},  {u"dbx", &kImageSecurityDatabaseGuid},
    {u"dbt", &kImageSecurityDatabaseGuid}, {u"dbr", &kImageSecurityDatabaseGuid},
};

struct TypeName {
  const EFI_GUID* guid;
  const char* name;
  bool x509;
};
const TypeName kTypeNames[] = {
    {&kCertX509Guid, "X509", true},
    {&kCertSha256Guid, "SHA256", false},
    {&kCertRsa2048Guid, "RSA2048", false},
    {&kCertRsa2048Sha256Guid, "RSA2048_SHA256", false},
    {&kCertRsa2048Sha1Guid, "RSA2048_SHA1", false},
    {&kCertX509Sha256Guid, "X509_SHA256", false},
    {&kCertX509Sha384Guid, "X509_SHA384", false},
    {&kCertX509Sha512Guid, "X509_SHA512", false},
    {&kCertExternalManagementGuid, "EXTERNAL_MANAGEMENT", false},
};

const TypeName* FindType(const EFI_GUID& guid) {
  for (const TypeName& type : kTypeNames) {
    if (std::memcmp(type.guid, &guid, sizeof guid) == 0) return &type;
  }
  return nullptr;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

std::string Utf8(const char16_t* name) {
  std::string text;
  for (; *name != 0; ++name)
    text += static_cast<char>(*name);
  return text;
}

// A Name as "CN=..., O=..." in the order its attributes were met.
std::string NameText(const X509Name& name) {
  static const char* const kinds[] = {"", "DC", "CN", "C", "L", "ST", "O", "OU"};
  std::string text;
  for (UINT64 i = 0; i < name.Count; ++i) {
    const X509NameEntry& entry = name.Entries[i];
    if (!text.empty()) text += ", ";
    text += entry.Kind < 8 ? kinds[entry.Kind] : "?";
    text += "=";
    text += reinterpret_cast<const char*>(entry.Value);
  }
  if (name.Email != nullptr) {
    if (!text.empty()) text += ", ";
    text += std::string("emailAddress=") + reinterpret_cast<const char*>(name.Email);
  }
  return text.empty() ? "-" : text;
}

std::string TimeText(INT64 seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  if (gmtime_r(&t, &utc) == nullptr) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The driver's work heap for the parser, in host memory while the object lives (the driver's own,
// when it is linked in, is put back afterwards).
class ParserHeap {
 public:
  ParserHeap() : pool_(static_cast<uint8_t*>(std::aligned_alloc(16, WORK_HEAP_SIZE))) {
    previous_ = gFrame.WorkHeap;
    gFrame.WorkHeap = LayOutWorkHeap(pool_);
  }
  ~ParserHeap() {
    gFrame.WorkHeap = previous_;
    std::free(pool_);
  }
  ParserHeap(const ParserHeap&) = delete;
  ParserHeap& operator=(const ParserHeap&) = delete;

 private:
  uint8_t* pool_;
  WORK_HEAP_HEADER* previous_;
};

// One X.509 entry as the driver's parser reads it.
std::string CertificateText(const uint8_t* der, size_t size) {
  ParserHeap heap;
  BlockReset();
  const CertificateRecord* record = ParseCertificate(der, size);
  std::string text;
  if (record == nullptr) {
    text = "certificate that does not parse";
  } else {
    text = "subject " + NameText(record->Subject) + "; issuer " + NameText(record->Issuer) +
           "; serial " + Hex(record->Serial, record->SerialLength) + "; not after " +
           TimeText(record->NotAfter);
  }
  BlockReset();
  return text;
}

// Every list of one key variable's data, two-space indented.
void PrintLists(const std::vector<uint8_t>& data) {
  size_t at = 0;
  while (data.size() - at >= sizeof(EFI_SIGNATURE_LIST)) {
    EFI_SIGNATURE_LIST list;
    std::memcpy(&list, data.data() + at, sizeof list);
    if (list.SignatureListSize < sizeof list || list.SignatureListSize > data.size() - at ||
        list.SignatureHeaderSize > list.SignatureListSize - sizeof list) {
      std::cout << "  list at byte " << at << " does not fit: " << data.size() - at
                << " bytes left that are no signature list\n";
      return;
    }
    const TypeName* type = FindType(list.SignatureType);
    const size_t body = list.SignatureListSize - sizeof list - list.SignatureHeaderSize;
    const size_t count = list.SignatureSize == 0 ? 0 : body / list.SignatureSize;
    std::cout << "  list " << (type != nullptr ? type->name : host::GuidToText(list.SignatureType))
              << ", " << count << (count == 1 ? " entry" : " entries") << "\n";
    const uint8_t* entry = data.data() + at + sizeof list + list.SignatureHeaderSize;
    for (size_t i = 0; i < count && list.SignatureSize >= sizeof(EFI_GUID); ++i) {
      EFI_GUID owner;
      std::memcpy(&owner, entry, sizeof owner);
      const uint8_t* signature = entry + sizeof owner;
      const size_t signatureSize = list.SignatureSize - sizeof owner;
      std::cout << "    owner " << host::GuidToText(owner) << ": "
                << (type != nullptr && type->x509 ? CertificateText(signature, signatureSize)
                                                  : Hex(signature, signatureSize))
                << "\n";
      entry += list.SignatureSize;
    }
    at += list.SignatureListSize;
  }
  if (at != data.size()) std::cout << "  " << data.size() - at << " bytes after the last list\n";
}

// A one-byte variable's value, "absent", or its bytes in hex when it is not one byte long.
std::string ByteText(host::VariableSmiClient& client, const char16_t* name, const EFI_GUID& guid) {
  const host::SmiVariable variable = client.Get(name, guid);
  if (variable.status == EFI_NOT_FOUND) return "absent";
  if (EFI_ERROR(variable.status)) return host::StatusName(variable.status);
  if (variable.data.size() != 1) return Hex(variable.data.data(), variable.data.size());
  return std::to_string(variable.data[0]);
}

const char* ModeName(int mode) {
  switch (mode) {
    case SECURE_BOOT_MODE_USER:
      return "User";
    case SECURE_BOOT_MODE_SETUP:
      return "Setup";
    case SECURE_BOOT_MODE_AUDIT:
      return "Audit";
    case SECURE_BOOT_MODE_DEPLOYED:
      return "Deployed";
  }
  return nullptr;
}

}  // namespace

SessionAction DefineSecureBoot(CLI::App*) {
  return [](DriverSession& session) {
    host::VariableSmiClient& client = session.Client();
    const host::SmiVariable deployment = client.Get(u"DeploymentModeNv", kDeploymentModeGuid);
    // The driver reads the mode as User when "DeploymentModeNv" is absent.
    const int mode = EFI_ERROR(deployment.status) || deployment.data.empty()
                         ? static_cast<int>(SECURE_BOOT_MODE_USER)
                         : deployment.data[0];
    const char* name = ModeName(mode);
    std::cout << "Mode        " << (name != nullptr ? name : "unknown") << " (" << mode << ")\n";
    std::cout << "SetupMode   " << ByteText(client, u"SetupMode", kEfiGlobalVariableGuid) << "\n";
    std::cout << "SecureBoot  " << ByteText(client, u"SecureBoot", kEfiGlobalVariableGuid) << "\n";
    std::cout << "VendorKeys  " << ByteText(client, u"VendorKeys", kEfiGlobalVariableGuid) << "\n";
    for (const KeyVariable& key : kKeyVariables) {
      const host::SmiVariable variable = client.Get(key.name, *key.guid);
      std::cout << Utf8(key.name);
      if (variable.status == EFI_NOT_FOUND) {
        std::cout << ": absent\n";
        continue;
      }
      if (EFI_ERROR(variable.status))
        throw StatusFailure("GetVariable " + Utf8(key.name), variable.status);
      std::cout << ": " << variable.data.size() << " bytes\n";
      PrintLists(variable.data);
    }
    return kExitOk;
  };
}

}  // namespace varsmm
