// The platform the SMI fuzz targets drive: the whole VarSmm driver started natively on the
// emulated platform over a flash part with a spare area, and a communication area filled with a
// canary byte. Any start-up that does not succeed cleanly stops the run.
//
// The driver is started once per process; that started platform is saved (the Machine, the flash
// part, the platform's own part and the driver's globals) and put back at the end of every input,
// so that each input meets exactly the platform a fresh start-up leaves, at a fraction of its
// cost. (Putting it back within the input also frees what the input made, so that the fuzzer's
// leak detection sees every input balanced.)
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
#include "tests/fuzz/DriverGlobals.h"

namespace fuzz {

class StartedDriver {
 protected:
  // areaSize bytes per flash area; a communication area of at least commSize bytes, all canary.
  // Trace prints the start-up status (of the one real start-up).
  StartedDriver(size_t areaSize, size_t commSize, uint8_t canary, bool trace) {
    started_ = &Started::Get(areaSize, commSize, trace);
    machine_ = started_->machine.get();
    flash_ = started_->flash.get();
    platform_ = started_->platform.get();
    missingServices_ = machine_->MissingServices().size();
    comm_ = machine_->CommArea();
    std::memset(comm_, canary, commSize);
  }
  ~StartedDriver() { started_->Restore(); }

  host::Machine* machine_ = nullptr;
  host::FlashChip* flash_ = nullptr;
  host::VarSmmPlatform* platform_ = nullptr;
  uint8_t* comm_ = nullptr;
  size_t missingServices_ = 0;  // what start-up left missing; a request must not add to it

 private:
  struct Started;

 private:
  // The started platform of this process and what it held right after start-up.
  struct Started {
    std::unique_ptr<host::Machine> machine;
    std::unique_ptr<host::FlashChip> flash;
    std::unique_ptr<host::VarSmmPlatform> platform;
    host::DriverImage driver;
    std::shared_ptr<const host::MachineSnapshot> machineSaved;
    host::FlashChip::Saved flashSaved;
    std::shared_ptr<const host::VarSmmPlatform::Saved> platformSaved;
    DriverGlobals globals;

    // The one started platform; a target asks for the same platform on every input.
    static Started& Get(size_t areaSize, size_t commSize, bool trace) {
      static Started* started = nullptr;
      static size_t startedArea = 0, startedComm = 0;
      if (started == nullptr) {
        started = new Started(areaSize, commSize, trace);
        startedArea = areaSize;
        startedComm = commSize;
      }
      Require(startedArea == areaSize && startedComm == commSize, "one platform per process");
      return *started;
    }

    Started(size_t areaSize, size_t commSize, bool trace) {
      host::MachineConfig config;
      config.smramSize = 4u << 20;
      config.bootPoolSize = 2u << 20;
      config.commBufferSize = commSize;
      machine = std::make_unique<host::Machine>(config);
      flash = std::make_unique<host::FlashChip>(areaSize, true);
      // With the platform's Secure Boot firmware the driver binds the crypto services, so that
      // authenticated writes reach the descriptor checks and the signature verification.
      host::PlatformConfig platformConfig;
      platformConfig.secureBoot.enabled = true;
      platform = std::make_unique<host::VarSmmPlatform>(*machine, *flash, platformConfig);
      std::string error;
      driver = host::LoadVarSmm(true, "", &error);
      Require(driver.Valid(), "the driver loads");
      const EFI_STATUS status = platform->Start(driver);
      if (trace) std::fprintf(stderr, "Start: 0x%llx\n", static_cast<unsigned long long>(status));
      Require(status == EFI_SUCCESS, "the driver starts");
      Require(machine->Faults().empty(), "start-up leaves no Machine fault");
      Require(machine->CommAreaSize() >= commSize, "the communication area is large enough");
      machineSaved = machine->Save();
      flashSaved = flash->Save();
      platformSaved = platform->Save();
      globals.Save();
    }

    void Restore() {
      machine->Restore(*machineSaved);
      flash->Restore(flashSaved);
      platform->Restore(*platformSaved);
      globals.Restore();
    }
  };

  Started* started_ = nullptr;

  static void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz: start-up check failed: %s\n", what);
    __builtin_trap();
  }
};

}  // namespace fuzz
