// varsmm secureboot: the Secure Boot state a boot shows, the mode and the variables that publish
// it, then every signature list of PK, KEK, db, dbx, dbt and dbr, decoded as get decodes them
// (each entry's owner and, for certificates, what the driver's own certificate parser reads).
#include <iostream>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/StatusText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/Decode.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/VariableText.h"
#include "varsmm/secureboot/SecureBootState.h"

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

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

std::string Utf8(const std::u16string& name) {
  return std::string(name.begin(), name.end());
}

// A one-byte variable's value, "absent", or its bytes in hex when it is not one byte long.
std::string ByteText(host::VariableSmiClient& client, const char16_t* name, const EFI_GUID& guid) {
  const host::SmiVariable variable = client.Get(name, guid);
  if (variable.status == EFI_NOT_FOUND) return "absent";
  if (EFI_ERROR(variable.status)) return host::StatusName(variable.status);
  if (variable.data.size() != 1) return Hex(variable.data);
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
  return "unknown";
}

}  // namespace

SessionAction DefineSecureBoot(CLI::App*) {
  return [](DriverSession& session) {
    host::VariableSmiClient& client = session.Client();
    const host::SmiVariable deployment = client.Get(u"DeploymentModeNv", kDeploymentModeGuid);
    // The driver takes the mode as User when "DeploymentModeNv" is absent.
    const int mode = EFI_ERROR(deployment.status) || deployment.data.empty()
                         ? static_cast<int>(SECURE_BOOT_MODE_USER)
                         : deployment.data[0];
    std::cout << "Mode        " << ModeName(mode) << " (" << mode << ")\n";
    std::cout << "SetupMode   " << ByteText(client, u"SetupMode", kEfiGlobalVariableGuid) << "\n";
    std::cout << "SecureBoot  " << ByteText(client, u"SecureBoot", kEfiGlobalVariableGuid) << "\n";
    std::cout << "VendorKeys  " << ByteText(client, u"VendorKeys", kEfiGlobalVariableGuid) << "\n";
    for (const KeyVariable& key : kKeyVariables) {
      VariableId id;
      id.name = key.name;
      id.guid = *key.guid;
      const host::SmiVariable variable = client.Get(id.name, id.guid);
      if (variable.status == EFI_NOT_FOUND) {
        std::cout << Utf8(id.name) << ": absent\n";
        continue;
      }
      if (EFI_ERROR(variable.status))
        throw StatusFailure("GetVariable " + id.Text(), variable.status);
      std::cout << Utf8(id.name) << ": " << variable.data.size() << " bytes\n";
      const std::vector<std::string> lines = DecodeVariable(id, variable.data);
      if (lines.empty()) std::cout << "  not a sequence of signature lists\n";
      for (const std::string& line : lines)
        std::cout << "  " << line << "\n";
    }
    return kExitOk;
  };
}

}  // namespace varsmm
