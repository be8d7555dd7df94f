// The platform the SMI fuzz targets drive: the whole VarSmm driver started natively on the
// emulated platform over a flash part with a spare area, and a communication area filled with a
// canary byte. Any start-up that does not succeed cleanly stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/VarSmmPlatform.h"

namespace fuzz {

class StartedDriver {
 protected:
  // areaSize bytes per flash area; a communication area of at least commSize bytes, all canary.
  // Trace prints the start-up status.
  StartedDriver(size_t areaSize, size_t commSize, uint8_t canary, bool trace) {
    host::MachineConfig config;
    config.smramSize = 4u << 20;
    config.bootPoolSize = 2u << 20;
    config.commBufferSize = commSize;
    machine_ = std::make_unique<host::Machine>(config);
    flash_ = std::make_unique<host::FlashChip>(areaSize, true);
    // With the platform's Secure Boot firmware the driver binds the crypto services, so that
    // authenticated writes reach the descriptor checks and the signature verification.
    host::PlatformConfig platformConfig;
    platformConfig.secureBoot.enabled = true;
    platform_ = std::make_unique<host::VarSmmPlatform>(*machine_, *flash_, platformConfig);
    std::string error;
    driver_ = host::LoadVarSmm(true, "", &error);
    Require(driver_.Valid(), "the driver loads");
    const EFI_STATUS started = platform_->Start(driver_);
    if (trace) std::fprintf(stderr, "Start: 0x%llx\n", static_cast<unsigned long long>(started));
    Require(started == EFI_SUCCESS, "the driver starts");
    Require(machine_->Faults().empty(), "start-up leaves no Machine fault");
    missingServices_ = machine_->MissingServices().size();
    comm_ = machine_->CommArea();
    Require(machine_->CommAreaSize() >= commSize, "the communication area is large enough");
    std::memset(comm_, canary, commSize);
  }

  ~StartedDriver() {
    platform_.reset();
    flash_.reset();
    machine_.reset();
  }

  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  host::DriverImage driver_;
  uint8_t* comm_ = nullptr;
  size_t missingServices_ = 0;  // what start-up left missing; a request must not add to it

 private:
  static void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz: start-up check failed: %s\n", what);
    __builtin_trap();
  }
};

}  // namespace fuzz
