// Loading a driver in either form.
#include <gtest/gtest.h>

#include "tests/support/DriverForms.h"

namespace test {

// Names the driver forms, lists those the build can run and loads a driver in a chosen one, so
// that the same test can run against each.
std::string DriverFormName(DriverForm form) {
  return form == DriverForm::Native ? "Native" : "Pe";
}

std::vector<DriverForm> BuiltDriverForms() {
#if defined(VARSMM_EFI_BUILT)
  return {DriverForm::Native, DriverForm::Pe};
#else
  return {DriverForm::Native};
#endif
}

host::DriverImage LoadDriverForm(DriverForm form, EFI_IMAGE_ENTRY_POINT nativeEntry,
                                 std::function<void()> nativeReset, const std::string& imageName,
                                 std::string* error) {
  // The native form reads no file, so imageName is unused and *error is left as it was.
  if (form == DriverForm::Native)
    return host::DriverImage::Native(nativeEntry, std::move(nativeReset));
  return host::DriverImage::LoadPe(std::string(VARSMM_EFI_DIR) + "/" + imageName, error);
}

}  // namespace test
