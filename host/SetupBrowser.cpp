// The setup browser's password fields, written apart from the driver's code.
#include "host/SetupBrowser.h"

#include <algorithm>

namespace host {

static_assert(VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER >= 0 &&
                  VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER <= 0xFFFF,
              "the scrambling multiplier is a 16-bit value");

std::vector<uint8_t> PlainPasswordField(const std::u16string& password) {
  std::vector<uint8_t> field(kPasswordFieldSize, 0);
  const size_t units = std::min(password.size(), kPasswordFieldSize / 2);
  for (size_t i = 0; i < units; ++i) {
    field[2 * i] = static_cast<uint8_t>(password[i] & 0xFF);
    field[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
  }
  return field;
}

std::vector<uint8_t> ScrambledPasswordField(const std::u16string& password) {
  std::vector<uint8_t> field = PlainPasswordField(password);
  for (size_t i = 1; i <= kPasswordFieldSize / 2; ++i) {
    const auto mask = static_cast<uint16_t>(i * VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER);
    field[2 * (i - 1)] ^= static_cast<uint8_t>(mask & 0xFF);
    field[2 * (i - 1) + 1] ^= static_cast<uint8_t>(mask >> 8);
  }
  return field;
}

std::vector<uint8_t> ZolqsbSetupData(const std::vector<uint8_t>& userField,
                                     const std::vector<uint8_t>& adminField, uint8_t setting) {
  std::vector<uint8_t> data(kZolqsbSetupSize, 0);
  std::copy_n(userField.begin(), std::min(userField.size(), kPasswordFieldSize), data.begin());
  std::copy_n(adminField.begin(), std::min(adminField.size(), kPasswordFieldSize),
              data.begin() + kPasswordFieldSize);
  data[2 * kPasswordFieldSize] = setting;
  return data;
}

std::vector<uint8_t> PasswordRequestData(const std::u16string& password) {
  std::vector<uint8_t> data;
  for (char16_t unit : password) {
    data.push_back(static_cast<uint8_t>(unit & 0xFF));
    data.push_back(static_cast<uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

}  // namespace host
