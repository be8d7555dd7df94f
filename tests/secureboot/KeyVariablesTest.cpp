// Which class a variable belongs to for Secure Boot, by name and GUID.
#include <gtest/gtest.h>

#include <string>

#include "common/uefi/Guids.h"
#include "varsmm/secureboot/KeyVariables.h"

namespace {

constexpr EFI_GUID kOther = {0x0C0FFEE0, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Case {
  const char16_t* name;
  const EFI_GUID* guid;
  KeyVariableKind kind;
};

const Case kCases[] = {
    {u"db", &kImageSecurityDatabaseGuid, KindImageSecurityDb},
    {u"dbx", &kImageSecurityDatabaseGuid, KindImageSecurityDb},
    {u"anything", &kImageSecurityDatabaseGuid, KindImageSecurityDb},
    {u"PK", &kImageSecurityDatabaseGuid, KindImageSecurityDb},
    {u"PK", &kEfiGlobalVariableGuid, KindPk},
    {u"PK", &kOther, KindPrivate},
    {u"pk", &kEfiGlobalVariableGuid, KindPrivate},
    {u"PKx", &kEfiGlobalVariableGuid, KindPrivate},
    {u"KEK", &kEfiGlobalVariableGuid, KindKek},
    {u"KEK", &kOther, KindPrivate},
    {u"KE", &kEfiGlobalVariableGuid, KindPrivate},
    {u"OsRecoveryOrder", &kEfiGlobalVariableGuid, KindOsRecovery},
    {u"OsRecoveryOrder", &kOther, KindPrivate},
    {u"OsRecovery0001", &kOther, KindOsRecovery},
    {u"OsRecovery0001", &kEfiGlobalVariableGuid, KindOsRecovery},
    {u"OsRecoveryFFFF", &kOther, KindOsRecovery},
    {u"OsRecovery00A1", &kOther, KindOsRecovery},
    {u"OsRecovery00a1", &kOther, KindPrivate},
    {u"OsRecovery", &kOther, KindPrivate},
    {u"OsRecovery1", &kOther, KindPrivate},
    {u"OsRecovery00001", &kOther, KindPrivate},
    {u"OsRecovery00G1", &kOther, KindPrivate},
    {u"dbDefault", &kEfiGlobalVariableGuid, KindPrivate},
    {u"", &kEfiGlobalVariableGuid, KindPrivate},
};

TEST(KeyVariablesTest, ClassifiesByNameAndGuid) {
  for (const Case& c : kCases) {
    const std::u16string name(c.name);
    EXPECT_EQ(c.kind, ClassifyKeyVariable(name.c_str(), c.guid))
        << std::string(name.begin(), name.end());
  }
}

TEST(KeyVariablesTest, PredicatesAgreeWithTheClass) {
  for (const Case& c : kCases) {
    const std::u16string name(c.name);
    const bool db = c.kind == KindImageSecurityDb;
    // The predicates look at the name and GUID alone; the database GUID comes first only in the
    // classification.
    if (!db) {
      EXPECT_EQ(c.kind == KindPk, IsPk(name.c_str(), c.guid));
      EXPECT_EQ(c.kind == KindKek, IsKek(name.c_str(), c.guid));
      EXPECT_EQ(c.kind == KindOsRecovery, IsOsRecovery(name.c_str(), c.guid));
    }
  }
}

}  // namespace
