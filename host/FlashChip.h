// An emulated flash part behind the flash provider protocol: a byte array for a flash range that
// holds the main store area and, optionally, the spare area right after it. It erases whole 4 KiB
// blocks, programs by clearing bits only, counts every call, and injects failures and power cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/Machine.h"
#include "varsmm/backend/FlashInterface.h"

namespace host {

// The calls of the flash interface, for counting and fault injection.
enum class FlashCall { Read, Erase, Write, Enable, Disable };

// One call that reached the part (in range, powered, allowed), in order.
struct FlashLogEntry {
  FlashCall call;
  uint64_t address = 0;
  size_t size = 0;
  std::vector<uint8_t> data;  // the bytes a Write was asked to program
  EFI_STATUS status = EFI_SUCCESS;
};

// Semantics:
// - Read copies bytes out. Erase sets to 0xFF every byte of every 4 KiB block the range touches.
//   Write programs new = old & data: a bit can only go from 1 to 0.
// - Write and Erase are allowed only between Enable and Disable. Outside that bracket they are
//   refused with EFI_WRITE_PROTECTED, change nothing and are recorded as a violation, as are
//   accesses outside the range and programs that would raise a bit (those are still performed,
//   as the hardware would: the bit simply stays 0).
// - Every Erase and Write that is carried out gets the next operation number, 1 first; erases and
//   programs are also counted on their own. Refused calls get no number.
// - Fault injection: operation k can be made to fail (EFI_DEVICE_ERROR, no effect); the power can
//   be cut after operation k, or during it with a prefix of its bytes done. Without power every
//   call fails with EFI_DEVICE_ERROR and the flash keeps what it held at the cut.
// Only one part lives at a time: the interface members take no context and reach Current().
class FlashChip {
 public:
  static constexpr uint64_t kDefaultBase = 0xFF000000;
  static constexpr size_t kBlockSize = FLASH_BLOCK_SIZE;

  // An erased part: the main area at base and, with a spare, the spare area right after it.
  // areaSize must be a non-zero multiple of 4 KiB and base 4 KiB aligned; a second live part
  // aborts.
  FlashChip(size_t areaSize, bool withSpare, uint64_t base = kDefaultBase);
  ~FlashChip();
  FlashChip(const FlashChip&) = delete;
  FlashChip& operator=(const FlashChip&) = delete;

  // Returns the live part, or null.
  static FlashChip* Current();

  uint64_t Base() const { return base_; }
  uint64_t MainAddress() const { return base_; }
  // Returns the spare area's address, or 0 without one.
  uint64_t SpareAddress() const { return withSpare_ ? base_ + areaSize_ : 0; }
  size_t AreaSize() const { return areaSize_; }
  // Returns the bytes of the whole range (one or two areas).
  size_t Size() const { return bytes_.size(); }

  // Direct access to the cells, bypassing the interface, counters and faults (what a test or a
  // flash programmer sees). At() aborts for an address outside the range.
  uint8_t* At(uint64_t address);
  std::vector<uint8_t> Bytes(uint64_t address, size_t size) const;
  void SetBytes(uint64_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t>& Cells() { return bytes_; }

  // The flash interface and the provider protocol that hands it out.
  FlashInterface* Interface() { return &interface_; }
  FlashProviderProtocol* Provider() { return &provider_; }
  // Installs the provider protocol into the Machine's SMM database; later violations are also
  // recorded as the Machine's faults. Returns the installation's status.
  EFI_STATUS Install(Machine& machine);
  // Makes GetFlashInterface answer status (EFI_SUCCESS: the interface, or null when
  // nullInterface), for start-up paths that find no usable flash.
  void SetProviderAnswer(EFI_STATUS status, bool nullInterface = false);

  // --- Counters (since construction or ResetCounters) ---
  uint64_t Reads() const { return reads_; }
  uint64_t Erases() const { return erases_; }
  uint64_t Programs() const { return programs_; }
  uint64_t Operations() const { return erases_ + programs_; }  // the last operation number
  uint64_t Enables() const { return enables_; }
  uint64_t Disables() const { return disables_; }
  bool Enabled() const { return enabled_; }
  // Zeroes the counters (operation numbers start again at 1) and clears the log.
  void ResetCounters();
  // Every call that reached the part, in order.
  const std::vector<FlashLogEntry>& Log() const { return log_; }
  // Returns the log entries of one kind of call.
  std::vector<FlashLogEntry> LogOf(FlashCall call) const;

  // Refused and out-of-contract calls, one line each; Take returns and clears them.
  const std::vector<std::string>& Violations() const { return violations_; }
  std::vector<std::string> TakeViolations();

  // --- Fault injection ---
  // Operation k (an Erase or Write) fails with EFI_DEVICE_ERROR and changes nothing.
  void FailOperation(uint64_t k);
  // The n-th call of that kind (1 first, as counted) fails with EFI_DEVICE_ERROR, no effect.
  void FailCall(FlashCall call, uint64_t n);
  // The power goes off right after operation k has been carried out.
  void CutPowerAfter(uint64_t k);
  // The power goes off during operation k: a Write leaves its first prefix bytes programmed, an
  // Erase the first prefix bytes of its blocks erased; the call fails with EFI_DEVICE_ERROR.
  void CutPowerDuring(uint64_t k, size_t prefix);
  bool PowerOn() const { return powered_; }
  // A reboot: power back on, the part locked (not enabled), no cut pending. Content is kept.
  void RestorePower();
  // Forgets every injected failure and pending cut.
  void ClearFaults();

  // --- Snapshots ---
  // Everything the part's calls and the fault injection change: the cells, counters, log,
  // violations, pending faults and cuts, power and enable state, and the provider's answer.
  struct Saved {
    std::vector<uint8_t> bytes;
    EFI_STATUS providerStatus;
    bool providerNull;
    uint64_t reads, erases, programs, enables, disables;
    bool enabled, powered;
    std::vector<FlashLogEntry> log;
    std::vector<std::string> violations;
    std::set<uint64_t> failOperations;
    std::set<std::pair<FlashCall, uint64_t>> failCalls;
    uint64_t cutAfter, cutDuring;
    size_t cutPrefix;
    uint64_t currentOperation;
  };
  Saved Save() const;
  // Puts the part back as saved; the cells stay where they are.
  void Restore(const Saved& saved);

  // --- Files: the range exactly as the part holds it (main area, then spare area) ---
  // Returns false when the file cannot be written.
  bool Save(const std::string& path) const;
  // Returns false when the file cannot be read or its size is not Size(); the cells stay as
  // they were then.
  bool Load(const std::string& path);

 private:
  struct Handlers;  // the interface members
  friend struct Handlers;

  bool InRange(uint64_t address, size_t size) const;
  void Violation(const std::string& what);
  bool FailsNow(FlashCall call, uint64_t count) const;
  EFI_STATUS DoRead(uint64_t address, size_t size, void* buffer);
  EFI_STATUS DoErase(uint64_t address, size_t size);
  EFI_STATUS DoWrite(uint64_t address, size_t size, const void* buffer);
  EFI_STATUS DoEnable();
  EFI_STATUS DoDisable();
  // Numbers an operation and applies its faults. Returns false (with *status) when it must not
  // run normally; *prefix is then the bytes to carry out before the cut (or 0).
  bool StartOperation(FlashCall call, uint64_t count, EFI_STATUS* status, size_t* prefix);
  void FinishOperation();

  uint64_t base_;
  size_t areaSize_;
  bool withSpare_;
  std::vector<uint8_t> bytes_;
  FlashInterface interface_;
  FlashProviderProtocol provider_;
  EFI_STATUS providerStatus_ = EFI_SUCCESS;
  bool providerNull_ = false;
  Machine* machine_ = nullptr;

  uint64_t reads_ = 0, erases_ = 0, programs_ = 0, enables_ = 0, disables_ = 0;
  bool enabled_ = false;
  bool powered_ = true;
  std::vector<FlashLogEntry> log_;
  std::vector<std::string> violations_;

  std::set<uint64_t> failOperations_;
  std::set<std::pair<FlashCall, uint64_t>> failCalls_;
  uint64_t cutAfter_ = 0;   // 0: none
  uint64_t cutDuring_ = 0;  // 0: none
  size_t cutPrefix_ = 0;
  uint64_t currentOperation_ = 0;
};

}  // namespace host
