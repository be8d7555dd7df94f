// The platform's setup browser as far as the variable store sees it: the password fields it keeps
// in "ZOLQSBSetup" (plain or scrambled with the platform's multiplier, the build's
// VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER) and the data it writes to the password pseudo-variables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

inline constexpr size_t kPasswordFieldSize = 40;
inline constexpr size_t kZolqsbSetupSize = 81;

// The password's UTF-16 code units, zero-padded to 40 bytes (longer passwords are cut).
std::vector<uint8_t> PlainPasswordField(const std::u16string& password);
// The field as the browser stores it: code unit i (1-based, padding included) XORed with the low
// 16 bits of i times the multiplier.
std::vector<uint8_t> ScrambledPasswordField(const std::u16string& password);
// "ZOLQSBSetup" data: the user field, the administrator field (40 bytes each, empty: not set) and
// the browser's setting byte.
std::vector<uint8_t> ZolqsbSetupData(const std::vector<uint8_t>& userField,
                                     const std::vector<uint8_t>& adminField, uint8_t setting = 0);
// The data of a password pseudo-variable request: the code units and a 0 terminator.
std::vector<uint8_t> PasswordRequestData(const std::u16string& password);

}  // namespace host
