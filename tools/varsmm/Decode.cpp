// Decoding the values of the variables a firmware engineer reads most. Every decoder reads the
// data through one bounded reader: data that does not decode gives no lines (and then its hex
// dump), never a read past its end.
#include "tools/varsmm/Decode.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Frame.h"
#include "common/uefi/Guids.h"
#include "host/GuidText.h"
#include "tools/varsmm/Text.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace varsmm {
namespace {

// Bytes read in order, each read checked against what is left.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Left() const { return size_ - at_; }
  size_t At() const { return at_; }
  bool Bytes(size_t count, const uint8_t** out) {
    if (count > Left()) return false;
    *out = data_ + at_;
    at_ += count;
    return true;
  }
  template <typename T>
  bool Read(T* value) {
    const uint8_t* bytes = nullptr;
    if (!Bytes(sizeof(T), &bytes)) return false;
    std::memcpy(value, bytes, sizeof(T));
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(const uint8_t* bytes, size_t size) {
  return HexText(std::vector<uint8_t>(bytes, bytes + size));
}

std::string Guid(const uint8_t* bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return host::GuidToText(guid);
}

// A UTF-16 text of units (no terminator), as UTF-8.
std::string Utf16Text(const uint8_t* bytes, size_t units) {
  std::u16string text(units, u'\0');
  std::memcpy(text.data(), bytes, units * 2);
  text.resize(std::find(text.begin(), text.end(), u'\0') - text.begin());
  return Utf16ToUtf8(text);
}

bool MatchesPattern(const std::string& name, const char* prefix) {
  const size_t length = std::strlen(prefix);
  if (name.size() != length + 4 || name.compare(0, length, prefix) != 0) return false;
  for (size_t i = length; i < name.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool IsGlobal(const VariableId& id) {
  return std::memcmp(&id.guid, &kEfiGlobalVariableGuid, sizeof id.guid) == 0;
}

// --- Device paths ---

// One node's text; body is the node's bytes after its 4-byte header.
std::string NodeText(uint8_t type, uint8_t subType, const uint8_t* body, size_t size) {
  Reader r(body, size);
  switch (type << 8 | subType) {
    case 0x0101: {  // PCI
      uint8_t function = 0, device = 0;
      if (r.Read(&function) && r.Read(&device))
        return "Pci(" + Hex(device) + "," + Hex(function) + ")";
      break;
    }
    case 0x0201: {  // ACPI
      uint32_t hid = 0, uid = 0;
      if (!r.Read(&hid) || !r.Read(&uid)) break;
      if (hid == 0x0A0341D0) return "PciRoot(" + Hex(uid) + ")";
      if (hid == 0x0A0841D0) return "PcieRoot(" + Hex(uid) + ")";
      return "Acpi(" + Hex(hid) + "," + Hex(uid) + ")";
    }
    case 0x0302: {  // SCSI
      uint16_t pun = 0, lun = 0;
      if (r.Read(&pun) && r.Read(&lun)) return "Scsi(" + Hex(pun) + "," + Hex(lun) + ")";
      break;
    }
    case 0x0305: {  // USB
      uint8_t port = 0, interface = 0;
      if (r.Read(&port) && r.Read(&interface))
        return "USB(" + Hex(port) + "," + Hex(interface) + ")";
      break;
    }
    case 0x030B: {  // MAC address
      const uint8_t* mac = nullptr;
      uint8_t ifType = 0;
      if (r.Bytes(32, &mac) && r.Read(&ifType)) {
        return "MAC(" + HexBytes(mac, 6) + "," + Hex(ifType) + ")";
      }
      break;
    }
    case 0x030C:  // IPv4
      return "IPv4()";
    case 0x030D:  // IPv6
      return "IPv6()";
    case 0x0312: {  // SATA
      uint16_t port = 0, multiplier = 0, lun = 0;
      if (r.Read(&port) && r.Read(&multiplier) && r.Read(&lun))
        return "Sata(" + Hex(port) + "," + Hex(multiplier) + "," + Hex(lun) + ")";
      break;
    }
    case 0x0317: {  // NVMe namespace
      uint32_t nsid = 0;
      const uint8_t* eui = nullptr;
      if (r.Read(&nsid) && r.Bytes(8, &eui))
        return "NVMe(" + Hex(nsid) + "," + HexBytes(eui, 8) + ")";
      break;
    }
    case 0x0318: {  // URI
      const uint8_t* uri = nullptr;
      r.Bytes(size, &uri);
      return "Uri(" + std::string(reinterpret_cast<const char*>(uri), size) + ")";
    }
    case 0x0401: {  // hard drive
      uint32_t partition = 0;
      uint64_t start = 0, length = 0;
      const uint8_t* signature = nullptr;
      uint8_t format = 0, signatureType = 0;
      if (!r.Read(&partition) || !r.Read(&start) || !r.Read(&length) || !r.Bytes(16, &signature) ||
          !r.Read(&format) || !r.Read(&signatureType))
        break;
      std::string sig = signatureType == 2 ? "GPT," + Guid(signature)
                        : signatureType == 1
                            ? "MBR," + Hex(signature[0] | signature[1] << 8 | signature[2] << 16 |
                                           static_cast<uint32_t>(signature[3]) << 24)
                            : "None";
      return "HD(" + std::to_string(partition) + "," + sig + "," + Hex(start) + "," + Hex(length) +
             ")";
    }
    case 0x0404:  // file path
      return Utf16Text(body, size / 2);
    case 0x0406:  // firmware file
      if (size >= 16) return "FvFile(" + Guid(body) + ")";
      break;
    case 0x0407:  // firmware volume
      if (size >= 16) return "Fv(" + Guid(body) + ")";
      break;
    case 0x0104:
    case 0x0310:
    case 0x0403:  // vendor nodes
      if (size >= 16) {
        const char* kind = type == 1 ? "VenHw" : type == 3 ? "VenMsg" : "VenMedia";
        return std::string(kind) + "(" + Guid(body) +
               (size > 16 ? "," + HexBytes(body + 16, size - 16) : "") + ")";
      }
      break;
    case 0x0501: {  // BBS
      uint16_t deviceType = 0, status = 0;
      if (!r.Read(&deviceType) || !r.Read(&status)) break;
      const uint8_t* text = nullptr;
      r.Bytes(r.Left(), &text);
      std::string description(reinterpret_cast<const char*>(text), size - 4);
      description.resize(std::strlen(description.c_str()));
      return "BBS(" + Hex(deviceType) + "," + description + ")";
    }
    default:
      break;
  }
  return "Path(" + std::to_string(type) + "," + std::to_string(subType) + "," +
         HexBytes(body, size) + ")";
}

}  // namespace

std::string DevicePathText(const uint8_t* path, size_t size, bool* wellFormed) {
  std::string text;
  Reader r(path, size);
  *wellFormed = false;
  while (r.Left() > 0) {
    uint8_t type = 0, subType = 0;
    uint16_t length = 0;
    const size_t at = r.At();
    if (!r.Read(&type) || !r.Read(&subType) || !r.Read(&length) || length < 4 ||
        length - 4u > r.Left()) {
      return text + "(a node at byte " + std::to_string(at) + " does not fit)";
    }
    const uint8_t* body = nullptr;
    (void)r.Bytes(length - 4u, &body);
    if (type == 0x7F) {
      if (subType == 0xFF) {
        *wellFormed = r.Left() == 0;
        return *wellFormed ? text : text + "(bytes after the end node)";
      }
      text += ",";
      continue;
    }
    if (!text.empty() && text.back() != ',') text += "/";
    text += NodeText(type, subType, body, length - 4u);
  }
  return text + "(no end node)";
}

namespace {

// EFI_LOAD_OPTION: attributes, the size of the device path list, the description (UTF-16 with
// its terminator), the device path list, the optional data.
bool DecodeLoadOption(const std::vector<uint8_t>& data, std::vector<std::string>* lines) {
  Reader r(data.data(), data.size());
  uint32_t attributes = 0;
  uint16_t pathSize = 0;
  if (!r.Read(&attributes) || !r.Read(&pathSize)) return false;
  std::u16string description;
  for (;;) {
    char16_t unit = 0;
    if (!r.Read(&unit)) return false;
    if (unit == 0) break;
    description += unit;
  }
  const uint8_t* path = nullptr;
  if (!r.Bytes(pathSize, &path)) return false;
  std::string flags;
  if (attributes & 0x1) flags += " ACTIVE";
  if (attributes & 0x2) flags += " FORCE_RECONNECT";
  if (attributes & 0x8) flags += " HIDDEN";
  flags += (attributes & 0x1F00) == 0x100 ? " APP" : (attributes & 0x1F00) == 0 ? " BOOT" : "";
  lines->push_back("Attributes   " + Hex(attributes) + flags);
  lines->push_back("Description  " + Utf16ToUtf8(description));
  bool wellFormed = false;
  lines->push_back("DevicePath   " + DevicePathText(path, pathSize, &wellFormed));
  const uint8_t* optional = nullptr;
  const size_t optionalSize = r.Left();
  (void)r.Bytes(optionalSize, &optional);
  lines->push_back("OptionalData " +
                   (optionalSize == 0 ? std::string("-")
                                      : std::to_string(optionalSize) + " bytes " +
                                            HexBytes(optional, std::min<size_t>(optionalSize, 32)) +
                                            (optionalSize > 32 ? "..." : "")));
  return true;
}

bool DecodeOrder(const std::vector<uint8_t>& data, const char* prefix,
                 std::vector<std::string>* lines) {
  if (data.size() % 2 != 0) return false;
  std::string list;
  for (size_t i = 0; i < data.size(); i += 2) {
    char name[24];
    std::snprintf(name, sizeof name, "%s%04X", prefix, data[i] | data[i + 1] << 8);
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  lines->push_back(list.empty() ? "(empty)" : list);
  return true;
}

bool DecodeAscii(const std::vector<uint8_t>& data, std::vector<std::string>* lines) {
  std::string text;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == 0) {
      if (i + 1 != data.size()) return false;
      break;
    }
    if (data[i] < 0x20 || data[i] >= 0x7F) return false;
    text += static_cast<char>(data[i]);
  }
  lines->push_back("\"" + text + "\"");
  return true;
}

const char* SignatureTypeName(const EFI_GUID& type) {
  static constexpr struct {
    const EFI_GUID* guid;
    const char* name;
  } kNames[] = {{&kCertX509Guid, "X509"},
                {&kCertSha256Guid, "SHA256"},
                {&kCertX509Sha256Guid, "X509_SHA256"},
                {&kCertX509Sha384Guid, "X509_SHA384"},
                {&kCertX509Sha512Guid, "X509_SHA512"},
                {&kCertRsa2048Guid, "RSA2048"},
                {&kCertRsa2048Sha256Guid, "RSA2048_SHA256"},
                {&kCertRsa2048Sha1Guid, "RSA2048_SHA1"},
                {&kCertExternalManagementGuid, "EXTERNAL_MANAGEMENT"}};
  for (const auto& n : kNames) {
    if (std::memcmp(n.guid, &type, sizeof type) == 0) return n.name;
  }
  return nullptr;
}

std::string NameText(const X509Name& name) {
  static constexpr const char* kKinds[] = {"", "DC", "CN", "C", "L", "ST", "O", "OU"};
  std::string text;
  for (UINT64 i = 0; i < name.Count && i < X509_NAME_ENTRY_MAX; ++i) {
    const X509NameEntry& e = name.Entries[i];
    if (e.Kind >= std::size(kKinds) || e.Value == nullptr) continue;
    text += (text.empty() ? "" : ", ") + std::string(kKinds[e.Kind]) + "=" + e.Value;
  }
  return text.empty() ? "-" : text;
}

std::string DateText(INT64 seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  char text[32];
  if (gmtime_r(&t, &utc) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
    return std::to_string(seconds);
  return text;
}

// The certificate's fields through the driver's own parser, in a work heap of the tool's own that
// stands in for the frame's while it parses.
void DescribeCertificate(const uint8_t* der, size_t size, std::vector<std::string>* lines) {
  struct Heap {
    Heap() : pool(static_cast<uint8_t*>(std::aligned_alloc(16, WORK_HEAP_SIZE))) {
      previous = gFrame.WorkHeap;
      gFrame.WorkHeap = LayOutWorkHeap(pool);
      BlockReset();
    }
    ~Heap() {
      gFrame.WorkHeap = previous;
      std::free(pool);
    }
    uint8_t* pool;
    WORK_HEAP_HEADER* previous;
  } heap;
  const CertificateRecord* record = ParseCertificate(der, size);
  if (record == nullptr) {
    lines->push_back("      (the certificate does not parse)");
  } else {
    lines->push_back("      Subject  " + NameText(record->Subject));
    lines->push_back("      Issuer   " + NameText(record->Issuer));
    lines->push_back("      Serial   " +
                     HexBytes(record->Serial, std::min<UINT64>(record->SerialLength, 20)));
    lines->push_back("      NotAfter " + DateText(record->NotAfter));
  }
}

bool DecodeSignatureLists(const std::vector<uint8_t>& data, std::vector<std::string>* lines) {
  Reader r(data.data(), data.size());
  size_t index = 0;
  std::vector<std::string> out;
  while (r.Left() > 0) {
    EFI_SIGNATURE_LIST list;
    if (!r.Read(&list) || list.SignatureListSize < sizeof list ||
        list.SignatureListSize - sizeof list > r.Left() || list.SignatureSize <= 16 ||
        list.SignatureHeaderSize > list.SignatureListSize - sizeof list)
      return false;
    const size_t body = list.SignatureListSize - sizeof list - list.SignatureHeaderSize;
    if (body % list.SignatureSize != 0) return false;
    const uint8_t* header = nullptr;
    (void)r.Bytes(list.SignatureHeaderSize, &header);
    const char* name = SignatureTypeName(list.SignatureType);
    const size_t count = body / list.SignatureSize;
    out.push_back("List " + std::to_string(index++) + ": " +
                  (name ? std::string(name) : host::GuidToText(list.SignatureType)) + ", " +
                  std::to_string(count) + " signature" + (count == 1 ? "" : "s") + " of " +
                  std::to_string(list.SignatureSize) + " bytes");
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* entry = nullptr;
      (void)r.Bytes(list.SignatureSize, &entry);
      const size_t dataSize = list.SignatureSize - 16;
      out.push_back("  Owner " + Guid(entry) +
                    (name != nullptr && std::strcmp(name, "X509") == 0
                         ? ""
                         : "  " + HexBytes(entry + 16, std::min<size_t>(dataSize, 32)) +
                               (dataSize > 32 ? "..." : "")));
      if (name != nullptr && std::strcmp(name, "X509") == 0)
        DescribeCertificate(entry + 16, dataSize, &out);
    }
  }
  if (out.empty()) out.push_back("(no signature lists)");
  lines->insert(lines->end(), out.begin(), out.end());
  return true;
}

}  // namespace

std::vector<std::string> DecodeVariable(const VariableId& id, const std::vector<uint8_t>& data) {
  const std::string name = Utf16ToUtf8(id.name);
  std::vector<std::string> lines;
  bool decoded = false;
  const bool global = IsGlobal(id);
  const bool imageSecurity =
      std::memcmp(&id.guid, &kImageSecurityDatabaseGuid, sizeof id.guid) == 0;
  if (global && (MatchesPattern(name, "Boot") || MatchesPattern(name, "Driver") ||
                 MatchesPattern(name, "SysPrep") || MatchesPattern(name, "PlatformRecovery"))) {
    decoded = DecodeLoadOption(data, &lines);
  } else if (global && (name == "BootOrder" || name == "BootNext" || name == "BootCurrent")) {
    decoded = DecodeOrder(data, "Boot", &lines);
  } else if (global && name == "DriverOrder") {
    decoded = DecodeOrder(data, "Driver", &lines);
  } else if (global && name == "SysPrepOrder") {
    decoded = DecodeOrder(data, "SysPrep", &lines);
  } else if (global && name == "Timeout" && data.size() == 2) {
    const unsigned seconds = data[0] | data[1] << 8;
    lines.push_back(seconds == 0xFFFF ? "wait for a key" : std::to_string(seconds) + " seconds");
    decoded = true;
  } else if (global && (name == "PlatformLang" || name == "Lang" || name == "PlatformLangCodes" ||
                        name == "LangCodes")) {
    decoded = DecodeAscii(data, &lines);
  } else if ((global && (name == "PK" || name == "KEK" || name == "PKDefault" ||
                         name == "KEKDefault" || name == "dbDefault" || name == "dbxDefault")) ||
             (imageSecurity && (name == "db" || name == "dbx" || name == "dbt" || name == "dbr"))) {
    decoded = DecodeSignatureLists(data, &lines);
  }
  if (!decoded) return {};
  return lines;
}

std::string DecodeSummary(const VariableId& id, const std::vector<uint8_t>& data) {
  const std::vector<std::string> lines = DecodeVariable(id, data);
  if (lines.empty()) return "";
  // A load option by its description and path; the others by their first line.
  if (lines.size() >= 3 && lines[1].rfind("Description  ", 0) == 0)
    return lines[1].substr(13) + "  " + lines[2].substr(13);
  std::string summary = lines[0];
  if (lines.size() > 1) summary += " (+" + std::to_string(lines.size() - 1) + " lines)";
  return summary;
}

}  // namespace varsmm
