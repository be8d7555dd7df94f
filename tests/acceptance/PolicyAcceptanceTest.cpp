// Variable policies on VarSmm.efi: rules registered through the policy SMI handler and through the
// policy protocol, kept open until ready-to-lock and enforced from then on; registration checks,
// the locked engine, the paged dump, lock requests meeting registered rules, and the bounds of
// the "VCPC" frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

// The two namespaces keep rule kinds apart. A rule without a name covers every variable of its
// GUID, so writes under kRuleGuid in the enforcement test are judged by named rules alone, while
// names under kWideGuid always have a whole-namespace rule to fall back on.
const EFI_GUID kRuleGuid = Guid("3C5E7A90-1B2D-4F46-8A0B-7D9C2E4F6A18");  // named rules
const EFI_GUID kWideGuid = Guid("A8F2C614-5D3B-4E79-B0A1-62C4E8D9F357");  // namespace rules

// Only the length matters to the size rules; the fixed byte lets a read back be compared with
// Filled(n) to tell how long the last accepted write was.
std::vector<uint8_t> Filled(size_t size) {
  return std::vector<uint8_t>(size, 'd');
}

// The two rules start-up registers, in table order.
std::vector<uint8_t> StartupTable() {
  // Table entries lie back to back without padding. Each is a 44-byte fixed part plus the name
  // with its two-byte terminator: 44 + 32 bytes for HwErrRecSupport and 44 + 26 for ZolPeiVarStr,
  // 146 in total. Each expected table must start with these bytes because start-up registers them
  // before a test can add its own.
  std::vector<uint8_t> table = LockNowEntry(u"HwErrRecSupport", kGlobalVariableGuid);
  const std::vector<uint8_t> pei = LockNowEntry(u"ZolPeiVarStr", kPeiRecordVariableGuid);
  table.insert(table.end(), pei.begin(), pei.end());
  return table;
}

void Append(std::vector<uint8_t>& table, const std::vector<uint8_t>& entry) {
  table.insert(table.end(), entry.begin(), entry.end());
}

// Fills in the namespace and name only. The remaining defaults already make an entry that
// registration accepts, so a test sets just the field it examines.
PolicyRule Rule(const EFI_GUID& space, const std::u16string& name) {
  PolicyRule rule;
  rule.space = space;
  rule.name = name;
  return rule;
}

// Leaves the name empty and sets the flag, which gives an entry of the fixed part alone, 44 bytes
// when no controlling variable is added.
PolicyRule WholeNamespace(const EFI_GUID& space) {
  PolicyRule rule;
  rule.space = space;
  rule.wholeNamespace = true;
  return rule;
}

enum class Route { Smi, Protocol };

// googletest finds this function by argument-dependent lookup, so it has to stay in the namespace
// that declares Route.
void PrintTo(Route route, std::ostream* os) {
  *os << (route == Route::Smi ? "policy SMI handler" : "policy protocol");
}

// googletest accepts only letters, digits and underscores in a parameter name and needs each one
// to be unique, so the readable text from PrintTo, with its spaces, can't be used here.
std::string RouteName(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::Smi ? "ThroughSmi" : "ThroughProtocol";
}

// Shared by the tests that run once and, through PolicyRouteTest, by those repeated for each
// route. A test calls BootWithPolicy first, since the other helpers work on the board it booted.
class PolicyTest : public AcceptanceTest {
 protected:
  // Boots and expects the policy protocol to be there.
  Board& BootWithPolicy() {
    // ASSERT macros need a function that returns void, so a missing protocol is only recorded here
    // and the board is still returned. That is why the tests repeat the check with ASSERT_NE
    // before they use the pointer.
    Board& board = BootBoard();
    EXPECT_NE(board.Policy(), nullptr) << "no variable-lock protocol installed";
    return board;
  }
  // The protocol gets a bare pointer and has to take the length from the entry's own size field,
  // whereas the SMI route also has a frame around the entry. Both must give the same status for
  // the same bytes, including malformed ones. The protocol pointer isn't checked here, so the
  // caller has to do that first.
  EFI_STATUS Register(Route route, const std::vector<uint8_t>& entry) {
    if (route == Route::Smi) return board().SmiRegisterPolicy(entry);
    return board().Policy()->RegisterPolicy(entry.data());
  }
  // Expects the table a paged SMI dump returns to hold exactly these bytes.
  void ExpectTable(const std::vector<uint8_t>& expected) {
    // ASSERT_EQ leaves only this helper when the dump fails; the calling test carries on. The
    // names are compared first because they make a readable failure message, then the bytes, which
    // also pins the order: start-up entries, then the others in the order they were registered.
    std::vector<uint8_t> table;
    ASSERT_EQ(board().SmiDumpPolicies(&table), EFI_SUCCESS);
    EXPECT_EQ(PolicyNames(table), PolicyNames(expected));
    EXPECT_TRUE(table == expected) << "the dumped table differs from the entries registered";
  }
};

// Runs each TEST_P once per route. Tests that need both routes at once, or just one, use
// PolicyTest directly.
class PolicyRouteTest : public PolicyTest, public ::testing::WithParamInterface<Route> {};

// One SetVariable through the variable SMI handler and the status it must get.
struct Write {
  // Shown only in the failure trace. In the tables below, attributes of 0 together with empty data
  // make the write a delete.
  const char* why;
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
  EFI_STATUS expected;
};

// Writes run in table order on one board, so each row starts from the variables that earlier rows
// left behind. Moving or removing a row can change the status a later one gets. EXPECT_EQ lets the
// remaining rows run after a mismatch.
void RunWrites(Board& board, const std::vector<Write>& writes) {
  for (const Write& w : writes) {
    SCOPED_TRACE(testing::Message()
                 << Text(w.name) << ", " << w.data.size() << " bytes: " << w.why);
    EXPECT_EQ(board.SmiSet(w.name, w.guid, w.attributes, w.data), w.expected);
  }
}

constexpr uint32_t kNvBs = kNv | kBs;

// Every kind of rule, registered before ready-to-lock: nothing is enforced until then, and from
// then on each write is judged by the rule that matches its name best.
TEST_P(PolicyRouteTest, RulesAreOpenUntilReadyToLockAndEnforcedAfter) {
  Board& board = BootWithPolicy();
  ASSERT_NE(board.Policy(), nullptr);

  // Both bounds are inclusive: 4 and 8 bytes pass, 3 and 9 are refused.
  PolicyRule sized = Rule(kRuleGuid, u"Sized");
  sized.minSize = 4;
  sized.maxSize = 8;
  PolicyRule attr = Rule(kRuleGuid, u"Attr");
  attr.maxSize = 64;
  attr.required = kNv;
  attr.forbidden = kRt;
  PolicyRule lockedNow = Rule(kRuleGuid, u"LockedNow");
  lockedNow.lockType = kLockNow;
  PolicyRule onCreate = Rule(kRuleGuid, u"OnCreate");
  onCreate.lockType = kLockOnCreate;
  // The lock depends on another variable: OnState is locked only while Control exists, is exactly
  // one byte long and holds 0x5A. Control lives in kOtherGuid, where no rule is registered, so the
  // test can change it freely even after ready-to-lock.
  PolicyRule onState = Rule(kRuleGuid, u"OnState");
  onState.lockType = kLockOnVarState;
  onState.controlGuid = kOtherGuid;
  onState.controlName = u"Control";
  onState.controlValue = 0x5A;
  // The next four rules overlap on purpose. The score is the number of '#' characters matched, and
  // the lowest wins: VarAB scores 0 with its exact rule and 2 with Var##, while Var1F scores 1
  // with Var1# and 2 with Var##. The whole-namespace rule applies only when no named rule matches.
  // Their different limits show which rule judged a write.
  PolicyRule wide = WholeNamespace(kWideGuid);
  wide.maxSize = 4;
  PolicyRule twoDigits = Rule(kWideGuid, u"Var##");
  twoDigits.maxSize = 16;
  PolicyRule oneDigit = Rule(kWideGuid, u"Var1#");
  oneDigit.lockType = kLockNow;
  PolicyRule exact = Rule(kWideGuid, u"VarAB");
  exact.maxSize = 32;
  // Two rules with the same wildcard name and the same score. The first allows up to 8 bytes and
  // the second locks, so an accepted 8-byte write to Tie1 can only have been judged by the first.
  // Swapping their registration order would reverse the result.
  PolicyRule tieFirst = Rule(kWideGuid, u"Tie#");
  tieFirst.maxSize = 8;
  PolicyRule tieSecond = Rule(kWideGuid, u"Tie#");
  tieSecond.lockType = kLockNow;
  // Registration order matters only for the Tie# pair. Var1# is registered after Var## and still
  // wins by its lower score.
  for (const PolicyRule* rule : {&sized, &attr, &lockedNow, &onCreate, &onState, &wide, &twoDigits,
                                 &oneDigit, &exact, &tieFirst, &tieSecond}) {
    SCOPED_TRACE(rule->wholeNamespace ? "whole namespace" : Text(rule->name));
    EXPECT_EQ(Register(GetParam(), PolicyEntry(*rule)), EFI_SUCCESS);
  }

  // Before ready-to-lock every rule is still open.
  RunWrites(board, {
                       {"below the minimum", u"Sized", kRuleGuid, kNvBs, Filled(2), EFI_SUCCESS},
                       {"lacks NV, has RT", u"Attr", kRuleGuid, kBs | kRt, Filled(1), EFI_SUCCESS},
                       {"delete", u"Attr", kRuleGuid, 0, {}, EFI_SUCCESS},
                       {"locked now", u"LockedNow", kRuleGuid, kNvBs, Filled(1), EFI_SUCCESS},
                       {"create", u"OnCreate", kRuleGuid, kNvBs, Filled(1), EFI_SUCCESS},
                       {"rewrite", u"OnCreate", kRuleGuid, kNvBs, Filled(2), EFI_SUCCESS},
                       {"delete", u"OnCreate", kRuleGuid, 0, {}, EFI_SUCCESS},
                       {"locking value", u"Control", kOtherGuid, kNvBs, {0x5A}, EFI_SUCCESS},
                       {"controlled", u"OnState", kRuleGuid, kNvBs, Filled(1), EFI_SUCCESS},
                       {"other value", u"Control", kOtherGuid, kNvBs, {0x11}, EFI_SUCCESS},
                       {"namespace maximum", u"Other", kWideGuid, kNvBs, Filled(10), EFI_SUCCESS},
                       {"Var1#: locked now", u"Var1F", kWideGuid, kNvBs, Filled(1), EFI_SUCCESS},
                       {"start-up lock",
                        u"HwErrRecSupport",
                        kGlobalVariableGuid,
                        kNv | kBs | kRt,
                        {0x01, 0x00},
                        EFI_SUCCESS},
                   });

  // The writes above also prepare the state for enforcement. Attr was deleted because rewriting an
  // existing variable with different attributes is an error in its own right, which would hide the
  // rule's answer. OnCreate was deleted so that it can be created once more, and Control was left
  // at 0x11, which doesn't lock OnState.
  board.SignalReadyToLock();
  // The order carries the OnCreate and OnState rows. OnCreate is created by its first row and
  // locked from the next one on. OnState follows Control through 0x11, absent, 0x5A, two bytes and
  // 0x11 again, and its data grows from 2 to 6 bytes. A refused size gives EFI_INVALID_PARAMETER
  // and a lock EFI_WRITE_PROTECTED, so the status also tells which check refused the write.
  RunWrites(
      board,
      {
          {"below the minimum", u"Sized", kRuleGuid, kNvBs, Filled(3), EFI_INVALID_PARAMETER},
          {"above the maximum", u"Sized", kRuleGuid, kNvBs, Filled(9), EFI_INVALID_PARAMETER},
          {"the minimum", u"Sized", kRuleGuid, kNvBs, Filled(4), EFI_SUCCESS},
          {"the maximum", u"Sized", kRuleGuid, kNvBs, Filled(8), EFI_SUCCESS},
          {"a delete skips the size rules", u"Sized", kRuleGuid, 0, {}, EFI_SUCCESS},
          {"required NV missing", u"Attr", kRuleGuid, kBs, Filled(1), EFI_INVALID_PARAMETER},
          {"forbidden RT present", u"Attr", kRuleGuid, kNvBs | kRt, Filled(1),
           EFI_INVALID_PARAMETER},
          {"attributes as required", u"Attr", kRuleGuid, kNvBs, Filled(64), EFI_SUCCESS},
          {"above the maximum", u"Attr", kRuleGuid, kNvBs, Filled(65), EFI_INVALID_PARAMETER},
          {"a delete skips the attribute rules", u"Attr", kRuleGuid, 0, {}, EFI_SUCCESS},
          {"locked now", u"LockedNow", kRuleGuid, kNvBs, Filled(1), EFI_WRITE_PROTECTED},
          {"a delete does not skip the lock", u"LockedNow", kRuleGuid, 0, {}, EFI_WRITE_PROTECTED},
          {"absent: may be created", u"OnCreate", kRuleGuid, kNvBs, Filled(1), EFI_SUCCESS},
          {"exists: locked", u"OnCreate", kRuleGuid, kNvBs, Filled(2), EFI_WRITE_PROTECTED},
          {"exists: no delete", u"OnCreate", kRuleGuid, 0, {}, EFI_WRITE_PROTECTED},
          {"control holds another value", u"OnState", kRuleGuid, kNvBs, Filled(2), EFI_SUCCESS},
          {"no policy on the control", u"Control", kOtherGuid, 0, {}, EFI_SUCCESS},
          {"control absent", u"OnState", kRuleGuid, kNvBs, Filled(3), EFI_SUCCESS},
          {"no policy on the control", u"Control", kOtherGuid, kNvBs, {0x5A}, EFI_SUCCESS},
          {"control holds the locking value", u"OnState", kRuleGuid, kNvBs, Filled(4),
           EFI_WRITE_PROTECTED},
          {"no delete while the control locks", u"OnState", kRuleGuid, 0, {}, EFI_WRITE_PROTECTED},
          {"control of two bytes", u"Control", kOtherGuid, kNvBs, {0x5A, 0x00}, EFI_SUCCESS},
          {"a control larger than one byte is no lock", u"OnState", kRuleGuid, kNvBs, Filled(5),
           EFI_SUCCESS},
          {"control back to another value", u"Control", kOtherGuid, kNvBs, {0x11}, EFI_SUCCESS},
          {"open again", u"OnState", kRuleGuid, kNvBs, Filled(6), EFI_SUCCESS},
          {"exact name beats Var##", u"VarAB", kWideGuid, kNvBs, Filled(20), EFI_SUCCESS},
          {"Var## (score 2)", u"Var2C", kWideGuid, kNvBs, Filled(16), EFI_SUCCESS},
          {"Var## takes lower-case digits", u"Var2c", kWideGuid, kNvBs, Filled(10), EFI_SUCCESS},
          {"Var## maximum", u"Var2C", kWideGuid, kNvBs, Filled(17), EFI_INVALID_PARAMETER},
          {"Var1# (score 1) beats Var##", u"Var1F", kWideGuid, kNvBs, Filled(1),
           EFI_WRITE_PROTECTED},
          {"Var1# takes lower-case digits", u"Var1f", kWideGuid, kNvBs, Filled(1),
           EFI_WRITE_PROTECTED},
          {"not hex digits: the namespace rule", u"VarGG", kWideGuid, kNvBs, Filled(4),
           EFI_SUCCESS},
          {"not hex digits: the namespace maximum", u"VarGG", kWideGuid, kNvBs, Filled(5),
           EFI_INVALID_PARAMETER},
          {"longer name: the namespace rule", u"Var2CD", kWideGuid, kNvBs, Filled(5),
           EFI_INVALID_PARAMETER},
          {"namespace rule", u"Other", kWideGuid, kNvBs, Filled(5), EFI_INVALID_PARAMETER},
          {"namespace rule", u"Other", kWideGuid, kNvBs, Filled(2), EFI_SUCCESS},
          {"a delete skips the namespace maximum", u"Other", kWideGuid, 0, {}, EFI_SUCCESS},
          {"equal scores: the earlier Tie# judges", u"Tie1", kWideGuid, kNvBs, Filled(8),
           EFI_SUCCESS},
          {"equal scores: the earlier maximum", u"Tie1", kWideGuid, kNvBs, Filled(9),
           EFI_INVALID_PARAMETER},
          {"no rule for this namespace", u"Sized", kTestGuid, kNvBs, Filled(100), EFI_SUCCESS},
          {"start-up lock",
           u"HwErrRecSupport",
           kGlobalVariableGuid,
           kNv | kBs | kRt,
           {0x01, 0x00},
           EFI_WRITE_PROTECTED},
          {"start-up lock", u"ZolPeiVarStr", kPeiRecordVariableGuid, kNvBs, Filled(4),
           EFI_WRITE_PROTECTED},
      });
  // Refused writes changed nothing.
  std::vector<uint8_t> data;
  // LockedNow was written before ready-to-lock, so finding it here shows that the refused delete
  // left it in place.
  EXPECT_EQ(board.SmiGet(u"LockedNow", kRuleGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Filled(1));
  // One byte is what the single allowed creation stored; the refused two-byte rewrite and the
  // refused delete came after it.
  EXPECT_EQ(board.SmiGet(u"OnCreate", kRuleGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Filled(1));
  // The accepted write had 16 bytes and the refused one 17. Variable names are case-sensitive, so
  // the 10-byte write to Var2c went to another variable and doesn't show here.
  EXPECT_EQ(board.SmiGet(u"Var2C", kWideGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Filled(16));
}

// Registration takes valid entries only, refuses a name an entry already names exactly (a '#'
// in the new name is no hex digit, so wildcards may repeat), and keeps the table unchanged on
// every refusal.
TEST_P(PolicyRouteTest, RegistrationChecksEntriesAndRefusesExactDuplicates) {
  BootWithPolicy();
  ASSERT_NE(board().Policy(), nullptr);
  const auto named = [](const std::u16string& name) { return PolicyEntry(Rule(kRuleGuid, name)); };
  // Takes the entry by value and returns the altered copy, so each row can damage a valid entry in
  // one place without affecting the rule it was built from.
  const auto changed = [](std::vector<uint8_t> entry,
                          const std::function<void(std::vector<uint8_t>&)>& change) {
    change(entry);
    return entry;
  };
  // With a controlling variable, its GUID, value byte and one padding byte follow the fixed part,
  // so the controlling name starts at 44 + 18 = 62. "Ctl" with its terminator takes 8 bytes, which
  // puts the rule's own name at offset 70.
  PolicyRule state = Rule(kRuleGuid, u"Ruled");
  state.lockType = kLockOnVarState;
  state.controlGuid = kOtherGuid;
  state.controlName = u"Ctl";
  // Has a controlling variable but no name of its own, so the entry ends with the controlling
  // name: 62 + 4 = 66 bytes.
  PolicyRule stateOnly = WholeNamespace(kRuleGuid);
  stateOnly.lockType = kLockOnVarState;
  stateOnly.controlName = u"C";
  PolicyRule limited = Rule(kRuleGuid, u"Rule");
  limited.maxSize = 3;

  struct Row {
    const char* label;
    std::vector<uint8_t> entry;
    EFI_STATUS expected;
  };
  // Rows build on one another: a duplicate is one only because an earlier row registered the name.
  // The malformed entries use names of their own, Bad1 to Bad6, so that their refusal can't come
  // from a duplicate. Patched offsets are 0 for the version, 4 for the size, 6 for the name
  // offset, 28 for the maximum size and 40 for the lock type. Size 43 is one below the fixed part,
  // and name offset 46 skips the first character of a name that starts at 44.
  const Row rows[] = {
      {"a named rule", named(u"Rule"), EFI_SUCCESS},
      {"the same name again", named(u"Rule"), EFI_ALREADY_STARTED},
      {"the same name with other limits", PolicyEntry(limited), EFI_ALREADY_STARTED},
      {"the same name in lower case", named(u"rule"), EFI_SUCCESS},
      {"the same name in another namespace", PolicyEntry(Rule(kOtherGuid, u"Rule")), EFI_SUCCESS},
      {"a wildcard", named(u"Rul#"), EFI_SUCCESS},
      {"the same wildcard again", named(u"Rul#"), EFI_SUCCESS},
      {"a name the wildcard covers", named(u"RulE"), EFI_SUCCESS},
      {"a name-less rule", PolicyEntry(WholeNamespace(kRuleGuid)), EFI_SUCCESS},
      {"a second name-less rule", PolicyEntry(WholeNamespace(kRuleGuid)), EFI_SUCCESS},
      {"a start-up lock's name", PolicyEntry(Rule(kGlobalVariableGuid, u"HwErrRecSupport")),
       EFI_ALREADY_STARTED},
      {"255 wildcards", named(std::u16string(255, u'#')), EFI_SUCCESS},
      {"256 wildcards", named(std::u16string(256, u'#')), EFI_INVALID_PARAMETER},
      {"lock on variable state", PolicyEntry(state), EFI_SUCCESS},
      {"version 0x20000", changed(named(u"Bad1"), [](auto& e) { Put32(e, 0, 0x20000); }),
       EFI_INVALID_PARAMETER},
      {"size 43", changed(PolicyEntry(WholeNamespace(kRuleGuid)), [](auto& e) { e[4] = 43; }),
       EFI_INVALID_PARAMETER},
      {"maximum size 0", changed(named(u"Bad2"), [](auto& e) { Put32(e, 28, 0); }),
       EFI_INVALID_PARAMETER},
      {"lock type 4", changed(named(u"Bad3"), [](auto& e) { e[40] = 4; }), EFI_INVALID_PARAMETER},
      {"name offset 46", changed(named(u"Bad4"), [](auto& e) { e[6] = 46; }),
       EFI_INVALID_PARAMETER},
      {"bytes after the name's terminator",
       changed(named(u"Bad5"),
               [](auto& e) {
                 // The size field is raised along with the data, so the entry agrees with its own
                 // length and only the name ending too early is wrong. Writing the low byte of the
                 // size is enough because the entry is shorter than 256 bytes: 54 grows to 56.
                 e.push_back(0);
                 e.push_back(0);
                 e[4] = static_cast<uint8_t>(e.size());
               }),
       EFI_INVALID_PARAMETER},
      {"a name without terminator", changed(named(u"Bad6"), [](auto& e) { e[e.size() - 2] = 'X'; }),
       EFI_INVALID_PARAMETER},
      {"lock on state with the name inside the controlling name",
       changed(PolicyEntry(state), [](auto& e) { e[6] = 62; }), EFI_INVALID_PARAMETER},
      {"lock on state with an unterminated controlling name",
       changed(PolicyEntry(stateOnly),
               [](auto& e) {
                 // Cuts the terminator off the controlling name, 66 to 64 bytes, and moves both
                 // the size and the name offset to the new end. An offset equal to the size means
                 // the rule has no name, so the missing terminator is the only fault left.
                 e.pop_back();
                 e.pop_back();
                 e[4] = static_cast<uint8_t>(e.size());
                 e[6] = static_cast<uint8_t>(e.size());
               }),
       EFI_INVALID_PARAMETER},
  };
  // Only rows expected to succeed are added. A refused entry that still reached the table, even in
  // part, would therefore show up as a difference in the final dump.
  std::vector<uint8_t> expected = StartupTable();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Register(GetParam(), row.entry), row.expected);
    if (row.expected == EFI_SUCCESS) Append(expected, row.entry);
  }
  ExpectTable(expected);
}

INSTANTIATE_TEST_SUITE_P(Routes, PolicyRouteTest, ::testing::Values(Route::Smi, Route::Protocol),
                         RouteName);

// From ready-to-lock on the engine is closed: no registration and no second lock through either
// route, never disabled, reported enabled, and its table still readable.
TEST_F(PolicyTest, TheLockedEngineRefusesChangesAndStillDumps) {
  Board& board = BootWithPolicy();
  PolicyProtocol* policy = board.Policy();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->Revision, 0x10000u);
  const std::vector<uint8_t> viaSmi = PolicyEntry(Rule(kRuleGuid, u"ViaSmi"));
  PolicyRule capped = WholeNamespace(kWideGuid);
  capped.maxSize = 2;
  const std::vector<uint8_t> viaProtocol = PolicyEntry(capped);
  ASSERT_EQ(board.SmiRegisterPolicy(viaSmi), EFI_SUCCESS);
  ASSERT_EQ(policy->RegisterPolicy(viaProtocol.data()), EFI_SUCCESS);
  // Disabling is refused even before ready-to-lock, so this answer doesn't come from the lock.
  EXPECT_EQ(policy->DisablePolicy(), EFI_WRITE_PROTECTED);
  std::vector<uint8_t> disable = PolicyFrame(kPolicyDisable, 0);
  // Two statuses are involved: the handler's own, which says that the frame was answered, and the
  // one in the frame's result field, which says what became of the command.
  EXPECT_EQ(board.PolicySend(disable), EFI_SUCCESS);
  EXPECT_EQ(PolicyResult(disable), EFI_WRITE_PROTECTED);

  board.SignalReadyToLock();
  const std::vector<uint8_t> late = PolicyEntry(Rule(kRuleGuid, u"Late"));
  EXPECT_EQ(policy->RegisterPolicy(late.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(policy->RegisterPolicy(nullptr), EFI_WRITE_PROTECTED)
      << "a locked engine answers so before looking at the entry";
  EXPECT_EQ(board.SmiRegisterPolicy(late), EFI_WRITE_PROTECTED);
  EXPECT_EQ(policy->DisablePolicy(), EFI_WRITE_PROTECTED);
  // The frame is built anew because the first answer was written into it; otherwise the old result
  // could pass for the new one.
  disable = PolicyFrame(kPolicyDisable, 0);
  EXPECT_EQ(board.PolicySend(disable), EFI_SUCCESS);
  EXPECT_EQ(PolicyResult(disable), EFI_WRITE_PROTECTED);
  EXPECT_EQ(policy->LockPolicy(), EFI_WRITE_PROTECTED);
  std::vector<uint8_t> lock = PolicyFrame(kPolicyLock, 0);
  EXPECT_EQ(board.PolicySend(lock), EFI_SUCCESS);
  EXPECT_EQ(PolicyResult(lock), EFI_WRITE_PROTECTED);
  // Starts as FALSE so that TRUE can only have been stored by the call.
  BOOLEAN enabled = FALSE;
  EXPECT_EQ(policy->IsPolicyEnabled(&enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, TRUE);
  std::vector<uint8_t> isEnabled = PolicyFrame(kPolicyIsEnabled, 1);
  EXPECT_EQ(board.PolicySend(isEnabled), EFI_SUCCESS);
  EXPECT_EQ(PolicyResult(isEnabled), EFI_SUCCESS);
  // The answer byte directly follows the 20-byte header, which is why this frame asks for one byte
  // of payload.
  EXPECT_EQ(isEnabled[20], TRUE);
  // The rules registered before are in force.
  EXPECT_EQ(board.SmiSet(u"Wide", kWideGuid, kNvBs, Filled(3)), EFI_INVALID_PARAMETER);

  // The late registrations are left out: the table holds the 146 start-up bytes, 58 for ViaSmi and
  // 44 for the name-less rule, 248 in all.
  std::vector<uint8_t> expected = StartupTable();
  Append(expected, viaSmi);
  Append(expected, viaProtocol);
  ExpectTable(expected);
  // The protocol's dump: a size query, too little room, then the table.
  const uint32_t total = static_cast<uint32_t>(expected.size());
  // The size goes both ways: room available going in, table size coming out. Zero room with a null
  // buffer is the way to ask for the size.
  uint32_t size = 0;
  EXPECT_EQ(policy->DumpPolicy(nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, total);
  // The 16 spare bytes hold a marker value, so a write beyond the table can be seen, and the
  // returned size has to drop from the room offered to the bytes used.
  std::vector<uint8_t> buffer(total + 16, 0xEE);
  // One byte short is the closest case that must be refused, and the needed size is reported again
  // so that the caller can retry.
  size = total - 1;
  EXPECT_EQ(policy->DumpPolicy(buffer.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, total);
  size = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(policy->DumpPolicy(buffer.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, total);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  EXPECT_EQ(buffer[total], 0xEE) << "the dump wrote past the table";
  EXPECT_EQ(policy->DumpPolicy(buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  // A null buffer is accepted only with size 0. These 8 bytes are also too few for the table, so
  // the answer shows that the pointer is checked before the room.
  size = 8;
  EXPECT_EQ(policy->DumpPolicy(nullptr, &size), EFI_INVALID_PARAMETER);
}

// The SMI dump: page 0 takes a snapshot and tells its size, pages 1, 2, ... carry 16327 bytes
// each; the last page clears the more-pages flag and releases the snapshot, and any other
// command releases it as well.
TEST_F(PolicyTest, TheSmiDumpIsPaged) {
  Board& board = BootWithPolicy();
  ASSERT_NE(board.Policy(), nullptr);
  const std::vector<uint8_t> startup = StartupTable();

  struct Page {
    EFI_STATUS result;
    uint32_t total, size;
    uint8_t more;
    std::vector<uint8_t> data;
  };
  // Sends one dump request and unpacks the answer. The fill starts at byte 24, after the header
  // and the page number at 20, so total, size and the more-pages flag read as 0xEE bytes unless
  // the handler wrote them. The size is checked before the copy because such a leftover value
  // would reach far past the end of the frame.
  const auto fetch = [&](uint32_t page) {
    std::vector<uint8_t> frame = PolicyDumpFrame(page);
    std::fill(frame.begin() + 24, frame.end(), 0xEE);
    EXPECT_EQ(board.PolicySend(frame), EFI_SUCCESS);
    Page answer{PolicyResult(frame), Get32(frame, 24), Get32(frame, 28), frame[32], {}};
    if (answer.size <= kPolicyPageSize) {
      answer.data.assign(
          frame.begin() + kPolicyPageData,
          frame.begin() + static_cast<std::ptrdiff_t>(kPolicyPageData + answer.size));
    }
    return answer;
  };

  // A table smaller than a page: page 0, then one page with all of it.
  Page page = fetch(0);
  EXPECT_EQ(page.result, EFI_SUCCESS);
  EXPECT_EQ(page.total, startup.size());
  EXPECT_EQ(page.size, 0u) << "page 0 carries no data";
  EXPECT_EQ(page.more, 1);
  page = fetch(1);
  EXPECT_EQ(page.result, EFI_SUCCESS);
  EXPECT_EQ(page.total, startup.size());
  EXPECT_EQ(page.size, startup.size());
  EXPECT_EQ(page.more, 0);
  EXPECT_TRUE(page.data == startup);
  // Without a snapshot the fields must come back as zeros, not as the 0xEE filling: the handler
  // clears them even when it refuses the page.
  page = fetch(1);
  EXPECT_EQ(page.result, EFI_TIMEOUT) << "the last page released the snapshot";
  EXPECT_EQ(page.total, 0u);
  EXPECT_EQ(page.size, 0u);
  EXPECT_EQ(page.more, 0);

  // Two rules that fill the table to exactly two pages.
  std::vector<uint8_t> expected = startup;
  // Half of what the start-up entries leave free in two pages: (2 * 16327 - 146) / 2 = 16254 bytes
  // per entry.
  const size_t bigEntry = (2 * kPolicyPageSize - startup.size()) / 2;
  // The first letter differs because a second entry with the same name would be refused. Of the
  // 16254 bytes, 46 are the fixed part and the terminator, which leaves 16208 / 2 = 8104
  // characters: the tag and 8103 times 'x'.
  for (char16_t tag : {u'A', u'B'}) {
    const std::vector<uint8_t> entry = PolicyEntry(
        Rule(kRuleGuid, std::u16string(1, tag) + std::u16string((bigEntry - 46) / 2 - 1, u'x')));
    ASSERT_EQ(entry.size(), bigEntry);
    ASSERT_EQ(board.Policy()->RegisterPolicy(entry.data()), EFI_SUCCESS);
    Append(expected, entry);
  }
  ASSERT_EQ(expected.size(), 2 * kPolicyPageSize);

  // Counted after the registrations, so anything they keep allocated is already included and only
  // a snapshot can move the number.
  const size_t allocations = machine().SmramAllocationCount();
  page = fetch(0);
  EXPECT_EQ(page.result, EFI_SUCCESS);
  EXPECT_EQ(page.total, expected.size());
  EXPECT_EQ(page.more, 1);
  page = fetch(1);
  EXPECT_EQ(page.result, EFI_SUCCESS);
  EXPECT_EQ(page.size, kPolicyPageSize);
  EXPECT_EQ(page.more, 1);
  std::vector<uint8_t> table = page.data;
  // The table ends exactly at the page boundary, so page 2 is full and still has to be the last
  // one; an empty third page must not be announced.
  page = fetch(2);
  EXPECT_EQ(page.result, EFI_SUCCESS);
  EXPECT_EQ(page.total, expected.size());
  EXPECT_EQ(page.size, kPolicyPageSize);
  EXPECT_EQ(page.more, 0);
  Append(table, page.data);
  EXPECT_TRUE(table == expected);
  EXPECT_EQ(machine().SmramAllocationCount(), allocations) << "the snapshot was not released";
  // The snapshot went with page 2, so this is a timeout. The same request with a snapshot in
  // place, just below, gets EFI_INVALID_PARAMETER.
  EXPECT_EQ(fetch(3).result, EFI_TIMEOUT);

  // A page past the end is refused; the snapshot stays for the pages that exist.
  EXPECT_EQ(fetch(0).result, EFI_SUCCESS);
  EXPECT_EQ(fetch(3).result, EFI_INVALID_PARAMETER);
  page = fetch(1);
  EXPECT_EQ(page.result, EFI_SUCCESS);
  EXPECT_TRUE(std::equal(page.data.begin(), page.data.end(), expected.begin()));
  // Another command in between releases the snapshot.
  std::vector<uint8_t> isEnabled = PolicyFrame(kPolicyIsEnabled, 1);
  EXPECT_EQ(board.PolicySend(isEnabled), EFI_SUCCESS);
  EXPECT_EQ(PolicyResult(isEnabled), EFI_SUCCESS);
  EXPECT_EQ(fetch(2).result, EFI_TIMEOUT);
  EXPECT_EQ(machine().SmramAllocationCount(), allocations);
  // A second page 0 starts over.
  EXPECT_EQ(fetch(0).result, EFI_SUCCESS);
  // The first snapshot is still held at this point. If it weren't released when the second is
  // taken, the allocation count at the end would be one too high.
  EXPECT_EQ(fetch(0).result, EFI_SUCCESS);
  // Page 2 is read without page 1 before it: pages may be fetched in any order, and the last one
  // releases the snapshot even if others were never read.
  page = fetch(2);
  EXPECT_EQ(page.result, EFI_SUCCESS);
  EXPECT_EQ(page.more, 0);
  EXPECT_TRUE(std::equal(page.data.begin(), page.data.end(), expected.begin() + kPolicyPageSize));
  EXPECT_EQ(machine().SmramAllocationCount(), allocations);
}

// A lock request of the variable SMI handler registers a lock-now rule; over a rule of the same
// name it succeeds only when that rule already refuses the variable.
TEST_F(PolicyTest, LockRequestsMeetRegisteredRules) {
  Board& board = BootWithPolicy();
  PolicyProtocol* policy = board.Policy();
  ASSERT_NE(policy, nullptr);
  PolicyRule sizeOnly = Rule(kRuleGuid, u"SizeOnly");
  sizeOnly.maxSize = 4;
  PolicyRule frozen = Rule(kRuleGuid, u"Frozen");
  frozen.lockType = kLockNow;
  PolicyRule onCreate = Rule(kRuleGuid, u"Created");
  onCreate.lockType = kLockOnCreate;
  PolicyRule absent = Rule(kRuleGuid, u"NotCreated");
  absent.lockType = kLockOnCreate;
  // Covers Wild12 and Wild13 with a wildcard. A lock request looks for an exact name, so this rule
  // doesn't stand in the way of a separate lock for Wild12.
  PolicyRule wild = Rule(kRuleGuid, u"Wild##");
  wild.maxSize = 4;
  std::vector<uint8_t> expected = StartupTable();
  for (const PolicyRule* rule : {&sizeOnly, &frozen, &onCreate, &absent, &wild}) {
    const std::vector<uint8_t> entry = PolicyEntry(*rule);
    ASSERT_EQ(policy->RegisterPolicy(entry.data()), EFI_SUCCESS);
    Append(expected, entry);
  }
  // Created has to exist before its lock request, because a lock-on-create rule refuses the
  // variable only once it is there. NotCreated has the same rule and no variable, and its request
  // is denied.
  ASSERT_EQ(board.SmiSet(u"Created", kRuleGuid, kNvBs, Filled(1)), EFI_SUCCESS);

  EXPECT_EQ(board.SmiLock(u"SizeOnly", kRuleGuid), EFI_ACCESS_DENIED);
  EXPECT_EQ(board.SmiLock(u"Frozen", kRuleGuid), EFI_SUCCESS);
  EXPECT_EQ(board.SmiLock(u"Created", kRuleGuid), EFI_SUCCESS) << "it exists: locked already";
  EXPECT_EQ(board.SmiLock(u"NotCreated", kRuleGuid), EFI_ACCESS_DENIED);
  EXPECT_EQ(board.SmiLock(u"HwErrRecSupport", kGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(board.SmiLock(u"Fresh", kRuleGuid), EFI_SUCCESS);
  EXPECT_EQ(board.SmiLock(u"Fresh", kRuleGuid), EFI_SUCCESS);
  EXPECT_EQ(board.SmiLock(u"Wild12", kRuleGuid), EFI_SUCCESS) << "Wild## is no exact match";
  // One entry for Fresh although it was requested twice: the second request met the lock-now rule
  // made by the first and added nothing. Requests answered by an existing rule, such as Frozen,
  // leave no entry either.
  Append(expected, LockNowEntry(u"Fresh", kRuleGuid));
  Append(expected, LockNowEntry(u"Wild12", kRuleGuid));
  ExpectTable(expected);

  board.SignalReadyToLock();
  // Fresh and Wild12 were never written, so a lock-now rule also stops creation. NotCreated can
  // still be created, which shows that its denied request left no lock behind.
  RunWrites(board, {
                       {"size rule only", u"SizeOnly", kRuleGuid, kNvBs, Filled(4), EFI_SUCCESS},
                       {"locked", u"Fresh", kRuleGuid, kNvBs, Filled(1), EFI_WRITE_PROTECTED},
                       {"locked", u"Wild12", kRuleGuid, kNvBs, Filled(1), EFI_WRITE_PROTECTED},
                       {"Wild## only", u"Wild13", kRuleGuid, kNvBs, Filled(4), EFI_SUCCESS},
                       {"lock on create", u"NotCreated", kRuleGuid, kNvBs, Filled(1), EFI_SUCCESS},
                   });
  EXPECT_EQ(board.SmiLock(u"Later", kRuleGuid), EFI_ACCESS_DENIED);
}

// The "VCPC" frame: frames out of bounds or in SMRAM get no answer at all, the others an answer
// in the result field.
TEST_F(PolicyTest, SmiFramesOutOfBoundsGetNoAnswer) {
  Board& board = BootWithPolicy();
  struct Row {
    const char* label;
    std::function<std::vector<uint8_t>()> build;
    // When false, the handler itself must fail and leave each byte of the frame alone, and the
    // result column isn't used.
    bool answered;
    EFI_STATUS result;
  };
  // A frame is the 20-byte header plus payload, and 0x4000 bytes is the largest size answered.
  // Registering needs at least 20 + 44 = 64 bytes, so 63 is one short. The truncated entry still
  // claims 64 bytes in its size field while only 62 follow the header. Disable needs no payload
  // because its answer is the result field; is-enabled needs one byte more for its flag.
  const Row rows[] = {
      {"page 1 without page 0", [] { return PolicyDumpFrame(1); }, true, EFI_TIMEOUT},
      {"is-enabled at the 0x4000 limit",
       [] { return PolicyFrame(kPolicyIsEnabled, 0x4000 - kPolicyHeader); }, true, EFI_SUCCESS},
      {"one byte above 0x4000",
       [] { return PolicyFrame(kPolicyIsEnabled, 0x4001 - kPolicyHeader); }, false, 0},
      {"shorter than the header",
       [] {
         auto f = PolicyFrame(kPolicyDisable, 0);
         f.resize(19);
         return f;
       },
       false, 0},
      {"disable in the header alone", [] { return PolicyFrame(kPolicyDisable, 0); }, true,
       EFI_WRITE_PROTECTED},
      {"revision 2",
       [] {
         auto f = PolicyFrame(kPolicyIsEnabled, 1);
         Put32(f, 4, 2);
         return f;
       },
       true, EFI_INVALID_PARAMETER},
      {"wrong signature",
       [] {
         auto f = PolicyFrame(kPolicyIsEnabled, 1);
         f[3] = 'D';
         return f;
       },
       true, EFI_INVALID_PARAMETER},
      {"command 0", [] { return PolicyFrame(0, 1); }, true, EFI_UNSUPPORTED},
      {"command 6", [] { return PolicyFrame(6, 1); }, true, EFI_UNSUPPORTED},
      {"is-enabled without room for the answer", [] { return PolicyFrame(kPolicyIsEnabled, 0); },
       true, EFI_INVALID_PARAMETER},
      {"register in 63 bytes",
       [] {
         auto f = PolicyRegisterFrame(PolicyEntry(WholeNamespace(kRuleGuid)));
         f.resize(63);
         return f;
       },
       true, EFI_INVALID_PARAMETER},
      {"register of an entry longer than the frame",
       [] {
         auto f = PolicyRegisterFrame(PolicyEntry(Rule(kRuleGuid, u"Truncated")));
         f.resize(f.size() - 2);
         return f;
       },
       true, EFI_INVALID_PARAMETER},
      {"dump one byte short of a page",
       [] {
         auto f = PolicyDumpFrame(0);
         f.pop_back();
         return f;
       },
       true, EFI_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<uint8_t> frame = row.build();
    // Kept because PolicySend overwrites the frame with the answer, so an unanswered frame can be
    // compared with what was sent.
    const std::vector<uint8_t> sent = frame;
    const EFI_STATUS handler = board.PolicySend(frame);
    if (!row.answered) {
      EXPECT_EQ(handler, EFI_INVALID_PARAMETER);
      EXPECT_TRUE(frame == sent) << "an unanswered frame was changed";
      continue;
    }
    EXPECT_EQ(handler, EFI_SUCCESS);
    EXPECT_EQ(PolicyResult(frame), row.result);
  }

  // A frame inside SMRAM is never trusted.
  const std::vector<uint8_t> frame = PolicyFrame(kPolicyIsEnabled, 1);
  void* smram = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  // The frame has to be real SMRAM and otherwise valid, since the same bytes outside SMRAM are
  // answered; the address is then the only reason for the refusal. The InSmram check confirms that
  // premise.
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, frame.size(), &smram), EFI_SUCCESS);
  ASSERT_TRUE(machine().InSmram(smram, frame.size()));
  std::memcpy(smram, frame.data(), frame.size());
  UINTN size = frame.size();
  EXPECT_EQ(machine().TriggerSmiRaw(kPolicySmiGuid, smram, &size), EFI_INVALID_PARAMETER);
  // The bytes must be unchanged, because even an error written to the result field would be a
  // write into SMRAM at an address the caller chose.
  EXPECT_EQ(std::memcmp(smram, frame.data(), frame.size()), 0);
  EXPECT_EQ(smst->SmmFreePool(smram), EFI_SUCCESS);

  // The is-enabled answer and the refused registrations left the table as it was.
  std::vector<uint8_t> isEnabled = PolicyFrame(kPolicyIsEnabled, 0x4000 - kPolicyHeader);
  EXPECT_EQ(board.PolicySend(isEnabled), EFI_SUCCESS);
  EXPECT_EQ(isEnabled[20], TRUE);
  ExpectTable(StartupTable());
}

}  // namespace
}  // namespace acceptance
