// varsmm export and import: a whole store in or out as a JSON variable store. Import goes
// through SetVariable on the booted driver, so every rule applies, and names each variable the
// driver refused.
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <utility>

#include "host/GuidText.h"
#include "host/StatusText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/ImageFile.h"
#include "tools/varsmm/JsonStore.h"
#include "tools/varsmm/VariableAccess.h"

namespace varsmm {
namespace {

using Key = std::pair<std::u16string, std::string>;
Key KeyOf(const VariableId& id) {
  return {id.name, host::GuidToText(id.guid)};
}

// The authentication descriptor a time-based authenticated write starts with: the EFI_TIME of
// the variable, then a WIN_CERTIFICATE_UEFI_GUID of the PKCS#7 type that carries no signature.
// The driver decides whether such a write is allowed (in setup mode, for instance).
std::vector<uint8_t> TimeBasedDescriptor(const std::vector<uint8_t>& time) {
  constexpr uint32_t kCertificateLength = 24;  // the WIN_CERTIFICATE_UEFI_GUID header alone
  constexpr uint16_t kRevision = 0x0200;
  constexpr uint16_t kTypeEfiGuid = 0x0EF1;
  constexpr EFI_GUID kPkcs7 = {
      0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
  std::vector<uint8_t> bytes(16 + kCertificateLength, 0);
  if (!time.empty()) std::memcpy(bytes.data(), time.data(), 16);
  std::memcpy(bytes.data() + 16, &kCertificateLength, 4);
  std::memcpy(bytes.data() + 20, &kRevision, 2);
  std::memcpy(bytes.data() + 22, &kTypeEfiGuid, 2);
  std::memcpy(bytes.data() + 24, &kPkcs7, 16);
  return bytes;
}

}  // namespace

SessionAction DefineExport(CLI::App* sub) {
  auto file = std::make_shared<std::string>("-");
  sub->add_option("FILE", *file, "the JSON file to write (default: standard output)");
  return [file](DriverSession& session) {
    std::vector<JsonVariable> store;
    // The store is what outlives the boot: the non-volatile variables.
    for (ListedVariable& v : ReadAllVariables(session.Client())) {
      if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
      store.push_back({v.id, v.attributes, std::move(v.data), {}, {}});
    }
    if (*file != "-" && SameFile(*file, session.Path()))
      throw UsageFailure(*file + " is the image: export writes the JSON store to another file");
    std::string error;
    std::cout.flush();
    if (!WriteFileSafely(*file, WriteJsonStore(store), &error)) throw UsageFailure(error);
    return kExitOk;
  };
}

SessionAction DefineImport(CLI::App* sub) {
  struct Options {
    std::string file;
    bool replace = false;
  };
  auto o = std::make_shared<Options>();
  sub->add_option("FILE", o->file, "the JSON variable store; - for standard input")->required();
  sub->add_flag("--replace", o->replace,
                "delete the variables the file does not hold, so that the store is the file's");
  return [o](DriverSession& session) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadInput(o->file, &bytes, &error)) throw UsageFailure(error);
    std::vector<JsonVariable> store;
    if (!ReadJsonStore(std::string(bytes.begin(), bytes.end()), &store, &error))
      throw UsageFailure(o->file + ": " + error);

    std::map<Key, ListedVariable> current;
    for (ListedVariable& v : ReadAllVariables(session.Client()))
      current.emplace(KeyOf(v.id), std::move(v));
    size_t written = 0, unchanged = 0, deleted = 0, refused = 0;
    const auto refuse = [&](const VariableId& id, const char* what, EFI_STATUS status) {
      std::cerr << "varsmm: import: " << what << " " << id.Text()
                << " refused: " << host::StatusName(status) << "\n";
      ++refused;
    };
    if (o->replace) {
      std::map<Key, bool> kept;
      for (const JsonVariable& v : store)
        kept[KeyOf(v.id)] = true;
      for (const auto& [key, v] : current) {
        if (kept.count(key) != 0 || (v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
        const EFI_STATUS status = session.Client().Set(v.id.name, v.id.guid, 0, {});
        // A variable the store only shows from its defaults has nothing to delete.
        if (status == EFI_NOT_FOUND) continue;
        if (EFI_ERROR(status)) {
          refuse(v.id, "deleting", status);
        } else {
          ++deleted;
        }
      }
    }
    for (const JsonVariable& v : store) {
      const auto found = current.find(KeyOf(v.id));
      // A variable that already holds the value is left alone: no wear, and no refusal for a
      // locked variable that is as the file has it.
      if (found != current.end() && found->second.attributes == v.attributes &&
          found->second.data == v.data) {
        ++unchanged;
        continue;
      }
      std::vector<uint8_t> data = v.data;
      if ((v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
        std::vector<uint8_t> descriptor = TimeBasedDescriptor(v.time);
        data.insert(data.begin(), descriptor.begin(), descriptor.end());
      }
      const EFI_STATUS status = session.Client().Set(v.id.name, v.id.guid, v.attributes, data);
      if (EFI_ERROR(status)) {
        refuse(v.id, "setting", status);
      } else {
        ++written;
      }
    }
    std::cerr << "varsmm: import: " << written << " written, " << unchanged << " unchanged, "
              << deleted << " deleted, " << refused << " refused\n";
    if (refused == 0) return kExitOk;
    // What the driver accepted is kept; the refusals are named above.
    session.KeepChangesOnFailure();
    return kExitStatus;
  };
}

}  // namespace varsmm
