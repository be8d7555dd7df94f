// The two forms in which integration tests run a driver: linked natively into the test, or the
// built PE32+ image through the emulator's loader.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/Machine.h"

namespace test {

enum class DriverForm { Native, Pe };

// "Native" or "Pe": a test-name suffix.
std::string DriverFormName(DriverForm form);
inline void PrintTo(DriverForm form, std::ostream* os) {
  *os << DriverFormName(form);
}
// Names TEST_P instances after their form.
inline std::string DriverFormTestName(const ::testing::TestParamInfo<DriverForm>& info) {
  return DriverFormName(info.param);
}

// The forms this build can run: both when the images are built, else the native one.
std::vector<DriverForm> BuiltDriverForms();

// The driver in the given form: natively from its image entry and reset function, or the image
// file named (relative to the built images' folder). Sets *error and returns an invalid image when
// the file cannot be loaded.
host::DriverImage LoadDriverForm(DriverForm form, EFI_IMAGE_ENTRY_POINT nativeEntry,
                                 std::function<void()> nativeReset, const std::string& imageName,
                                 std::string* error);

}  // namespace test
