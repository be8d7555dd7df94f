// The attribute rules of authenticated-write verification: which requests are refused and which
// pass untouched, before any descriptor reaches the crypto services.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "host/StatusText.h"
#include "varsmm/secureboot/AuthenticatedWrite.h"
#include "varsmm/secureboot/SecureBootState.h"

namespace {

// Sends single requests to VerifyAuthenticatedWrite and checks the status and that the in/out
// arguments come back as they went in. A table gives the request's attributes, the existing
// variable's attributes, the data and whether crypto services are present; one parameterised test
// turns a row into a call. The crypto services are reached through the global gCryptoServices,
// which the test sets anew for each row. A separate test covers the null pointers a row cannot
// express.
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Case {
  const char* label;
  UINT32 attributes;  // of the request
  UINT8 existing;     // AuthInfo.Attributes of the existing variable
  // Independent of nullData, so a row can pair a valid pointer with size 0 or a null pointer with
  // size 64.
  UINTN size;
  bool nullData;
  bool crypto;  // CryptoServices located
  EFI_STATUS expected;
};

const Case kCases[] = {
    {"count-based request", 0x17, 0x00, 600, false, true, EFI_UNSUPPORTED},
    {"count-based request on a count-based variable", 0x17, 0x11, 600, false, true,
     EFI_UNSUPPORTED},
    {"count-based bit with time-based", 0x37, 0x21, 600, false, true, EFI_UNSUPPORTED},
    {"unauthenticated", 0x07, 0x00, 8, false, false, EFI_SUCCESS},
    {"unauthenticated, no data", 0x07, 0x00, 0, true, false, EFI_SUCCESS},
    {"unauthenticated deletion", 0x00, 0x01, 0, true, false, EFI_SUCCESS},
    {"store bit only in AuthInfo", 0x07, 0x01, 8, false, false, EFI_SUCCESS},
    {"time-based rewritten as plain", 0x07, 0x21, 64, false, true, EFI_SECURITY_VIOLATION},
    {"count-based rewritten as time-based", 0x27, 0x11, 64, false, true, EFI_SECURITY_VIOLATION},
    {"time-based without data", 0x27, 0x21, 0, true, true, EFI_SECURITY_VIOLATION},
    {"time-based with size 0", 0x27, 0x00, 0, false, true, EFI_SECURITY_VIOLATION},
    {"time-based with null data", 0x27, 0x00, 64, true, true, EFI_SECURITY_VIOLATION},
    {"deletion of time-based without descriptor", 0x00, 0x21, 0, true, true,
     EFI_SECURITY_VIOLATION},
    {"deletion of count-based without descriptor", 0x00, 0x11, 0, false, true,
     EFI_SECURITY_VIOLATION},
    {"time-based without crypto", 0x27, 0x00, 64, false, false, EFI_UNSUPPORTED},
    {"plain on time-based without crypto", 0x00, 0x21, 64, false, false, EFI_UNSUPPORTED},
    // Filler bytes are no descriptor: refused before the crypto services are called.
    {"time-based with crypto", 0x27, 0x21, 64, false, true, EFI_SECURITY_VIOLATION},
    {"count-based deletion with crypto", 0x00, 0x11, 600, false, true, EFI_SECURITY_VIOLATION},
};

class AuthenticatedWriteTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { ResetSecureBootState(); }
};

TEST_P(AuthenticatedWriteTest, AnswersAndConsumesNothing) {
  const Case& c = GetParam();
  // Any non-null address stands for a located interface; it is never called here.
  UINT8 cryptoStandIn = 0;
  gSecureBoot.Crypto = c.crypto ? reinterpret_cast<CryptoServices*>(&cryptoStandIn) : nullptr;
  std::vector<uint8_t> buffer(c.size + 1, 0xA5);
  UINT32 attributes = c.attributes;
  VOID* data = c.nullData ? nullptr : buffer.data();
  UINTN size = c.size;
  AuthInfo auth = {};
  auth.Attributes = c.existing;
  auth.Timestamp = 77;
  const AuthInfo before = auth;

  const EFI_STATUS status =
      VerifyAuthenticatedWrite(u"Var", &kVendor, &attributes, &data, &size, nullptr, 0, &auth);
  EXPECT_EQ(status, c.expected) << host::StatusName(status);
  EXPECT_EQ(attributes, c.attributes);
  EXPECT_EQ(data, c.nullData ? nullptr : buffer.data());
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(auth.Attributes, before.Attributes);
  EXPECT_EQ(auth.Timestamp, before.Timestamp);
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthenticatedWriteTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so
                           // "count-based request" becomes "count_based_request". Two labels that
                           // differ only in punctuation would collide. The cast is needed because
                           // isalnum is undefined for negative char values.
                           for (const char* p = info.param.label; *p != 0; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Each call nulls one of the four in/out pointers and keeps the rest valid. In the table a
// time-based request like this one without crypto gets EFI_UNSUPPORTED, so EFI_INVALID_PARAMETER
// shows that the pointers are checked first.
TEST(AuthenticatedWriteArguments, MissingOutParametersAreRefused) {
  UINT32 attributes = 0x27;
  UINT8 bytes[64] = {};
  VOID* data = bytes;
  UINTN size = sizeof(bytes);
  AuthInfo auth = {};
  EXPECT_EQ(VerifyAuthenticatedWrite(u"Var", &kVendor, nullptr, &data, &size, nullptr, 0, &auth),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      VerifyAuthenticatedWrite(u"Var", &kVendor, &attributes, nullptr, &size, nullptr, 0, &auth),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      VerifyAuthenticatedWrite(u"Var", &kVendor, &attributes, &data, nullptr, nullptr, 0, &auth),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      VerifyAuthenticatedWrite(u"Var", &kVendor, &attributes, &data, &size, nullptr, 0, nullptr),
      EFI_INVALID_PARAMETER);
}

}  // namespace
