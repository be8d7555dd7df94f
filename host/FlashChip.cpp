// The emulated flash part: cells, counters, fault injection and the flash interface members.
#include "host/FlashChip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace host {
namespace {

// Emulates a flash part in a byte vector and exposes it through an interface of plain static
// functions. Those functions carry no context, so they find the part through this pointer, which
// the constructor sets and the destructor clears. Each one forwards to a Do method that checks
// power and, where they apply, range and write enable, then counts the call, consults the injected
// faults, changes the cells or flags and logs the result. Erase and Write also pass through
// StartOperation and FinishOperation, which share currentOperation_ to time failures and power
// cuts. Callers must Enable before they erase or program.
FlashChip* gCurrentPart = nullptr;

// The 64-bit parameter makes byte-sized cells print as numbers rather than characters.
std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << value;
  return text.str();
}

}  // namespace

// The interface members: each reaches the live part (EFI_NOT_READY without one).
struct FlashChip::Handlers {
  static EFI_STATUS EFIAPI Read(UINT64 address, UINTN size, VOID* buffer) {
    return gCurrentPart != nullptr ? gCurrentPart->DoRead(address, size, buffer) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Erase(UINT64 address, UINTN size) {
    return gCurrentPart != nullptr ? gCurrentPart->DoErase(address, size) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Write(UINT64 address, UINTN size, VOID* buffer) {
    return gCurrentPart != nullptr ? gCurrentPart->DoWrite(address, size, buffer) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Enable() {
    return gCurrentPart != nullptr ? gCurrentPart->DoEnable() : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Disable() {
    return gCurrentPart != nullptr ? gCurrentPart->DoDisable() : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI GetFlashInterface(FlashInterface** interface) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    if (gCurrentPart == nullptr) return EFI_NOT_READY;
    // A configured error is returned before *interface is touched; a null interface, by contrast,
    // is handed out together with EFI_SUCCESS.
    if (EFI_ERROR(gCurrentPart->providerStatus_)) return gCurrentPart->providerStatus_;
    *interface = gCurrentPart->providerNull_ ? nullptr : &gCurrentPart->interface_;
    return EFI_SUCCESS;
  }
};

FlashChip::FlashChip(size_t areaSize, bool withSpare, uint64_t base)
    : base_(base), areaSize_(areaSize), withSpare_(withSpare) {
  if (gCurrentPart != nullptr) {
    std::fprintf(stderr, "FlashChip: only one flash part may live at a time\n");
    std::abort();
  }
  // The zero test must come first because the last check subtracts 1. That check asks whether the
  // last byte still has a 64-bit address, so a range ending exactly at the top of the address
  // space is accepted.
  if (areaSize == 0 || areaSize % kBlockSize != 0 || base % kBlockSize != 0 ||
      (withSpare ? 2 * areaSize : areaSize) - 1 > ~0ULL - base) {
    std::fprintf(stderr, "FlashChip: the range must be whole 4 KiB blocks\n");
    std::abort();
  }
  bytes_.assign(withSpare ? 2 * areaSize : areaSize, 0xFF);
  // Initialised by position, so the order must follow the members of FlashInterface. The fourth
  // member has no handler and stays null.
  interface_ = FlashInterface{Handlers::Read, Handlers::Erase,  Handlers::Write,
                              nullptr,        Handlers::Enable, Handlers::Disable};
  provider_ = FlashProviderProtocol{Handlers::GetFlashInterface};
  gCurrentPart = this;
}

FlashChip::~FlashChip() {
  if (gCurrentPart == this) gCurrentPart = nullptr;
}

FlashChip* FlashChip::Current() {
  return gCurrentPart;
}

// Comparing size with the bytes left after offset avoids the overflow that address + size could
// cause. In a 0x1000-byte part, offset 0xFF0 takes 0x10 bytes but not 0x11. An empty range right
// at the end counts as inside.
bool FlashChip::InRange(uint64_t address, size_t size) const {
  if (address < base_) return false;
  const uint64_t offset = address - base_;
  return offset <= bytes_.size() && size <= bytes_.size() - offset;
}

// The pointer goes into bytes_, so it must not be kept across a successful Load, which swaps in
// other storage.
uint8_t* FlashChip::At(uint64_t address) {
  if (!InRange(address, 1)) {
    std::fprintf(stderr, "FlashChip::At: 0x%llx lies outside the part\n",
                 static_cast<unsigned long long>(address));
    std::abort();
  }
  return bytes_.data() + (address - base_);
}

std::vector<uint8_t> FlashChip::Bytes(uint64_t address, size_t size) const {
  if (!InRange(address, size)) {
    std::fprintf(stderr, "FlashChip::Bytes: range outside the part\n");
    std::abort();
  }
  const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(address - base_);
  return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(size));
}

// Overwrites the cells outright, so unlike a Write through the interface it can turn 0 bits back
// to 1.
void FlashChip::SetBytes(uint64_t address, const std::vector<uint8_t>& bytes) {
  if (!InRange(address, bytes.size())) {
    std::fprintf(stderr, "FlashChip::SetBytes: range outside the part\n");
    std::abort();
  }
  std::copy(bytes.begin(), bytes.end(),
            bytes_.begin() + static_cast<std::ptrdiff_t>(address - base_));
}

// The machine is remembered before the outcome of the installation is known, so violations can be
// forwarded to it even if installing failed.
EFI_STATUS FlashChip::Install(Machine& machine) {
  machine_ = &machine;
  return machine.InstallSmmProtocol(kFlashProviderProtocolGuid, &provider_);
}

void FlashChip::SetProviderAnswer(EFI_STATUS status, bool nullInterface) {
  providerStatus_ = status;
  providerNull_ = nullInterface;
}

FlashChip::Saved FlashChip::Save() const {
  return Saved{bytes_,     providerStatus_, providerNull_,    reads_,     erases_,
               programs_,  enables_,        disables_,        enabled_,   powered_,
               log_,       violations_,     failOperations_,  failCalls_, cutAfter_,
               cutDuring_, cutPrefix_,      currentOperation_};
}

void FlashChip::Restore(const Saved& saved) {
  if (saved.bytes.size() != bytes_.size()) {
    std::fprintf(stderr, "host::FlashChip: a snapshot of another part restored\n");
    std::abort();
  }
  std::memcpy(bytes_.data(), saved.bytes.data(), bytes_.size());
  providerStatus_ = saved.providerStatus;
  providerNull_ = saved.providerNull;
  reads_ = saved.reads;
  erases_ = saved.erases;
  programs_ = saved.programs;
  enables_ = saved.enables;
  disables_ = saved.disables;
  enabled_ = saved.enabled;
  powered_ = saved.powered;
  log_ = saved.log;
  violations_ = saved.violations;
  failOperations_ = saved.failOperations;
  failCalls_ = saved.failCalls;
  cutAfter_ = saved.cutAfter;
  cutDuring_ = saved.cutDuring;
  cutPrefix_ = saved.cutPrefix;
  currentOperation_ = saved.currentOperation;
}

// Injected faults stay armed and apply to the restarted numbers: with operation 3 set to fail, the
// third operation after the reset fails, even if it already failed once before. Violations are
// kept as well.
void FlashChip::ResetCounters() {
  reads_ = erases_ = programs_ = enables_ = disables_ = 0;
  log_.clear();
}

std::vector<FlashLogEntry> FlashChip::LogOf(FlashCall call) const {
  std::vector<FlashLogEntry> entries;
  for (const auto& entry : log_) {
    if (entry.call == call) entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> FlashChip::TakeViolations() {
  std::vector<std::string> taken;
  taken.swap(violations_);
  return taken;
}

// The pointer is compared with the current Machine before it is used, so faults go only to a
// Machine that is still the current one. The violation is stored here either way.
void FlashChip::Violation(const std::string& what) {
  violations_.push_back(what);
  if (machine_ != nullptr && Machine::Current() == machine_) {
    machine_->RecordFault("flash part: " + what);
  }
}

// Numbers accumulate in a set and are not consumed when they fire. Operation 0 never occurs,
// because numbering starts at 1.
void FlashChip::FailOperation(uint64_t k) {
  failOperations_.insert(k);
}

void FlashChip::FailCall(FlashCall call, uint64_t n) {
  failCalls_.insert({call, n});
}

// There is one slot, so a later call replaces the earlier cut, and k = 0 cancels it.
void FlashChip::CutPowerAfter(uint64_t k) {
  cutAfter_ = k;
}

void FlashChip::CutPowerDuring(uint64_t k, size_t prefix) {
  cutDuring_ = k;
  cutPrefix_ = prefix;
}

// Failures set by FailOperation and FailCall survive, and the counters run on, so their numbers
// still refer to the same sequence.
void FlashChip::RestorePower() {
  powered_ = true;
  enabled_ = false;
  cutAfter_ = 0;
  cutDuring_ = 0;
  cutPrefix_ = 0;
}

// Does not turn the power back on after a cut that has already happened; that takes RestorePower.
void FlashChip::ClearFaults() {
  failOperations_.clear();
  failCalls_.clear();
  cutAfter_ = 0;
  cutDuring_ = 0;
  cutPrefix_ = 0;
}

bool FlashChip::FailsNow(FlashCall call, uint64_t count) const {
  return failCalls_.count({call, count}) != 0;
}

// The caller has already incremented its own counter, so the sum is this operation's number: 2
// erases and 3 programs make it operation 5. An injected failure is tested before a cut and leaves
// the prefix at 0, so if both name the same operation nothing is carried out.
bool FlashChip::StartOperation(FlashCall call, uint64_t count, EFI_STATUS* status, size_t* prefix) {
  currentOperation_ = erases_ + programs_;
  *prefix = 0;
  if (failOperations_.count(currentOperation_) != 0 || FailsNow(call, count)) {
    *status = EFI_DEVICE_ERROR;
    return false;
  }
  if (cutDuring_ == currentOperation_) {
    *status = EFI_DEVICE_ERROR;
    *prefix = cutPrefix_;
    return false;
  }
  *status = EFI_SUCCESS;
  return true;
}

// Must run after the cells are changed, for failed operations too. With CutPowerAfter the
// operation itself still reports its own status, and the calls that follow find the power off.
void FlashChip::FinishOperation() {
  if (cutAfter_ != 0 && cutAfter_ == currentOperation_) powered_ = false;
  if (cutDuring_ != 0 && cutDuring_ == currentOperation_) powered_ = false;
}

EFI_STATUS FlashChip::DoRead(uint64_t address, size_t size, void* buffer) {
  if (!powered_) return EFI_DEVICE_ERROR;
  // An empty read succeeds without being counted or logged, whatever its address or buffer. Reads
  // need no Enable.
  if (size == 0) return EFI_SUCCESS;
  if (buffer == nullptr || !InRange(address, size)) {
    Violation("Read of " + std::to_string(size) + " bytes at " + Hex(address) +
              (buffer == nullptr ? " into no buffer" : " outside the part"));
    return EFI_INVALID_PARAMETER;
  }
  // Counted only after the refusals above, so a rejected call does not use up a number meant for
  // FailCall. An injected failure leaves the buffer untouched.
  ++reads_;
  FlashLogEntry entry{FlashCall::Read, address, size, {}, EFI_SUCCESS};
  if (FailsNow(FlashCall::Read, reads_)) {
    entry.status = EFI_DEVICE_ERROR;
  } else {
    std::memcpy(buffer, bytes_.data() + (address - base_), size);
  }
  log_.push_back(entry);
  return entry.status;
}

EFI_STATUS FlashChip::DoErase(uint64_t address, size_t size) {
  if (!powered_) return EFI_DEVICE_ERROR;
  if (size == 0) return EFI_SUCCESS;
  if (!InRange(address, size)) {
    Violation("Erase of " + std::to_string(size) + " bytes at " + Hex(address) +
              " outside the part");
    return EFI_INVALID_PARAMETER;
  }
  if (!enabled_) {
    Violation("Erase at " + Hex(address) + " while the flash is not enabled");
    return EFI_WRITE_PROTECTED;
  }
  ++erases_;
  EFI_STATUS status = EFI_SUCCESS;
  size_t prefix = 0;
  // Whole blocks: the base is block aligned, so offsets round like addresses.
  const uint64_t offset = address - base_;
  const uint64_t first = offset - offset % kBlockSize;
  // Using the last byte rather than the end keeps a range that stops on a block boundary from
  // taking in the next block. Offset 0x1800 with size 0x1000 has its last byte at 0x27FF, so
  // 0x1000 up to 0x3000 is erased. The end stays inside the part, which consists of whole blocks.
  const uint64_t last = offset + size - 1;
  const uint64_t end = last - last % kBlockSize + kBlockSize;
  size_t count = static_cast<size_t>(end - first);
  if (!StartOperation(FlashCall::Erase, erases_, &status, &prefix)) {
    // The prefix is 0 for an injected failure, so nothing is erased. For a cut it counts from the
    // start of the first block, not from the requested address.
    count = std::min(count, prefix);
  }
  std::memset(bytes_.data() + first, 0xFF, count);
  // The log keeps the address and size as requested, not the range rounded to blocks.
  log_.push_back(FlashLogEntry{FlashCall::Erase, address, size, {}, status});
  FinishOperation();
  return status;
}

EFI_STATUS FlashChip::DoWrite(uint64_t address, size_t size, const void* buffer) {
  if (!powered_) return EFI_DEVICE_ERROR;
  if (size == 0) return EFI_SUCCESS;
  if (buffer == nullptr || !InRange(address, size)) {
    Violation("Write of " + std::to_string(size) + " bytes at " + Hex(address) +
              (buffer == nullptr ? " from no buffer" : " outside the part"));
    return EFI_INVALID_PARAMETER;
  }
  if (!enabled_) {
    Violation("Write at " + Hex(address) + " while the flash is not enabled");
    return EFI_WRITE_PROTECTED;
  }
  ++programs_;
  const auto* data = static_cast<const uint8_t*>(buffer);
  EFI_STATUS status = EFI_SUCCESS;
  size_t prefix = 0;
  size_t count = size;
  if (!StartOperation(FlashCall::Write, programs_, &status, &prefix)) {
    // Only these first bytes are programmed and checked for raised bits; the rest of the cells
    // keep their content.
    count = std::min(prefix, size);
  }
  uint8_t* cells = bytes_.data() + (address - base_);
  for (size_t i = 0; i < count; ++i) {
    // Finds bits that are 1 in the data but 0 in the cell, and must run before the cell changes.
    // Writing 0x1F over 0xF0 is reported and leaves 0x10. Each such byte adds its own violation,
    // but the returned status is not affected.
    if ((data[i] & ~cells[i]) != 0) {
      Violation("Write at " + Hex(address + i) + " would raise bits (" + Hex(cells[i]) + " <- " +
                Hex(data[i]) + ")");
    }
    cells[i] &= data[i];
  }
  // The data is logged in full even when the write failed or was cut short, so the log shows the
  // request and not what the cells hold.
  log_.push_back(FlashLogEntry{FlashCall::Write, address, size,
                               std::vector<uint8_t>(data, data + size), status});
  FinishOperation();
  return status;
}

// Enabling sets a flag and does not nest: one Disable ends the bracket however many Enable calls
// came before. An injected failure leaves the flag as it was. These calls have their own counter
// and take no operation number.
EFI_STATUS FlashChip::DoEnable() {
  if (!powered_) return EFI_DEVICE_ERROR;
  ++enables_;
  FlashLogEntry entry{FlashCall::Enable, 0, 0, {}, EFI_SUCCESS};
  if (FailsNow(FlashCall::Enable, enables_)) {
    entry.status = EFI_DEVICE_ERROR;
  } else {
    enabled_ = true;
  }
  log_.push_back(entry);
  return entry.status;
}

// An injected failure leaves the flag unchanged, so a part that was enabled goes on accepting
// erases and programs.
EFI_STATUS FlashChip::DoDisable() {
  if (!powered_) return EFI_DEVICE_ERROR;
  ++disables_;
  FlashLogEntry entry{FlashCall::Disable, 0, 0, {}, EFI_SUCCESS};
  if (FailsNow(FlashCall::Disable, disables_)) {
    entry.status = EFI_DEVICE_ERROR;
  } else {
    enabled_ = false;
  }
  log_.push_back(entry);
  return entry.status;
}

// Works on the cells directly, so it also succeeds with the power off. An existing file is
// replaced.
bool FlashChip::Save(const std::string& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(reinterpret_cast<const char*>(bytes_.data()),
             static_cast<std::streamsize>(bytes_.size()));
  return static_cast<bool>(file);
}

bool FlashChip::Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::vector<uint8_t> content((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
  // The content is read into a separate vector and swapped in only once its size matches, which is
  // what keeps the cells intact on failure. Counters, log, power and faults are not reset by a
  // load.
  if (file.bad() || content.size() != bytes_.size()) return false;
  bytes_.swap(content);
  return true;
}

}  // namespace host
