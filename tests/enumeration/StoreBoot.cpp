// Booting the stores over an emulated flash part, and the hook tables of this test binary.
#include "tests/enumeration/StoreBoot.h"

#include "host/FlashArea.h"
#include "host/StoreBoot.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/store/StoreStartup.h"

// No read, write or post-write hooks: the services answer from the stores. The enumeration hooks
// are those of GetNextVariableNameTest.cpp.
EFI_GET_VARIABLE const GetVariableHooks[] = {nullptr};
EFI_SET_VARIABLE const SetVariableHooks[] = {nullptr};
SET_VARIABLE_POST_HOOK const SetVariablePostHooks[] = {nullptr};

namespace test {

StoreImageBuilder AreaBuilder(size_t size) {
  StoreImageBuilder builder(size, kAreaBody);
  host::FlashAreaLayout layout;
  layout.areaSize = size;
  host::WriteFlashArea(builder.At(0), layout);
  return builder;
}

void StoreBootTest::TearDown() {
  flash_.reset();
  MachineTest::TearDown();
}

EFI_STATUS StoreBootTest::Boot(const std::vector<uint8_t>& area, uint32_t modeFlags) {
  flash_.reset();  // one part at a time
  if (booted_) RemakeMachine({});
  booted_ = true;
  flash_ = std::make_unique<host::FlashChip>(area.size(), true);
  flash_->SetBytes(flash_->MainAddress(), area);
  return host::BootNativeStores(machine(), *flash_, modeFlags);
}

}  // namespace test
