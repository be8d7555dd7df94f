// VarSmm's start-up on the emulated platform, natively linked and as the PE32+ image: what a normal
// start installs, the start-up failures and what they leave installed, the checks on what the
// mailbox points at, the service table choice, the StoreList orders, the commit of the DXE copy,
// the memory-only take-over, the end-of-boot-services notification and SMRAM use afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/VariableSmiClient.h"
#include "tests/frame/BootedDriver.h"
#include "varsmm/Flags.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/Shadow.h"
#include "varsmm/services/NvramUpdate.h"
#include "varsmm/smi/PolicySmiHandler.h"
#include "varsmm/store/StoreStartup.h"

namespace {

using test::BootedDriverTest;
using test::DriverForm;
using test::kBootArea;
using test::kBootVendor;
using test::ReadBack;
using test::Variable;

constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

// Compares raw bytes. A null pointer counts as no match, so the callers can hand over a GUID
// pointer without checking it first.
bool SameGuid(const EFI_GUID* a, const EFI_GUID& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof(EFI_GUID)) == 0;
}

// Every SMM protocol installation the driver makes, in order.
struct Installation {
  EFI_HANDLE handle;
  EFI_GUID guid;
  void* interface;
};
// Global because the hook that fills it is a plain EFIAPI function pointer with no context
// argument. It therefore outlives a fixture object and has to be cleared between tests.
std::vector<Installation> gInstallations;
// The machine's own install function while the hook is in place. Null means no hook is set, which
// is how TearDown knows whether there is something to restore.
decltype(EFI_SMM_SYSTEM_TABLE2::SmmInstallProtocolInterface) gMachineInstall = nullptr;

EFI_STATUS EFIAPI RecordingInstall(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                   VOID* interface) {
  // The real call goes first because a caller may pass in a null handle to ask for a new one. Only
  // after the call does *handle name the handle that the protocol landed on.
  const EFI_STATUS status = gMachineInstall(handle, protocol, type, interface);
  // A refused installation is left out, so the list shows what is really installed and the order
  // checks can index into it.
  if (!EFI_ERROR(status)) gInstallations.push_back({*handle, *protocol, interface});
  return status;
}

// The "NvramMailBox" the test serves in place of the DXE driver's.
std::vector<uint8_t> gServedMailbox;

// Follows the GetVariable contract closely enough for a caller that asks for the size first and
// then for the data. The name is ignored and the GUID alone selects the mailbox.
EFI_STATUS EFIAPI ServeMailbox(CHAR16*, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                               VOID* data) {
  if (!SameGuid(guid, kNvramMailboxGuid)) return EFI_NOT_FOUND;
  // Reports the needed size without touching the data. A 32-byte mailbox asked for with *size 0
  // gives EFI_BUFFER_TOO_SMALL and *size 32, and the repeated call then copies the bytes.
  if (*size < gServedMailbox.size()) {
    *size = gServedMailbox.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, gServedMailbox.data(), gServedMailbox.size());
  *size = gServedMailbox.size();
  // The attributes pointer is optional in GetVariable, so a caller that passes null must still get
  // its data.
  if (attributes != nullptr) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  return EFI_SUCCESS;
}

class DriverEntryTest : public BootedDriverTest {
 protected:
  // The machine's function is put back before the base class tears down, because machine() is
  // still needed for it. Clearing the saved pointer keeps the next test from restoring into a
  // machine that was not hooked.
  void TearDown() override {
    if (gMachineInstall != nullptr) {
      machine().Smst()->SmmInstallProtocolInterface = gMachineInstall;
      gMachineInstall = nullptr;
    }
    gInstallations.clear();
    BootedDriverTest::TearDown();
  }
  // Call this after Platform() and before Start(), once per test. A second call without the
  // restore in TearDown would save RecordingInstall as the machine's function, and the hook would
  // then call itself without end.
  void RecordInstallations() {
    gInstallations.clear();
    gMachineInstall = machine().Smst()->SmmInstallProtocolInterface;
    machine().Smst()->SmmInstallProtocolInterface = RecordingInstall;
  }

  // What a start-up that ended early must not have left behind.
  struct Installed {
    size_t smmInstalls;
    EFI_GET_VARIABLE serviceGetVariable;
  };
  // Take this after the platform is laid out and before Start(), so that what the platform
  // installs by itself is part of the baseline and not blamed on the driver.
  Installed Snapshot() {
    return {machine().SmmInstallCount(), platform().ServiceTable()->GetVariable};
  }
  // Mixes two kinds of check. The installation count and the service pointer are compared with the
  // snapshot, while the SMI handler, the configuration table and the completion call are things
  // only a start-up brings, so they must be absent outright.
  void ExpectNothingInstalled(const Installed& before) {
    EXPECT_EQ(before.smmInstalls, machine().SmmInstallCount());
    EXPECT_EQ(0u, machine().SmiHandlerCount(kNvramMailboxGuid));
    EXPECT_EQ(nullptr, machine().FindSmmConfigurationTable(kRuntimeAccessBypassTableGuid));
    EXPECT_EQ(before.serviceGetVariable, platform().ServiceTable()->GetVariable);
    EXPECT_EQ(0, dxe().CompletionCalls());
  }

  // Puts the variables into the DXE side's volatile buffer before start-up.
  void SetDxeVolatile(const std::vector<test::VariableContent>& variables) {
    // The image is built to the buffer's exact size, so the copy replaces the whole buffer, free
    // space included. It must happen before Start(), which is when the driver takes the contents
    // over.
    std::vector<uint8_t>& buffer = dxe().VolatileBuffer();
    const std::vector<uint8_t> image = test::StoreWith(variables, buffer.size());
    std::memcpy(buffer.data(), image.data(), buffer.size());
  }
};

TEST_P(DriverEntryTest, ANormalStartTakesOverTheStoresAndInstallsTheServices) {
  // An (empty) StdDefaults keeps the firmware's defaults out: every variable is in the NvStore.
  Platform({},
           test::FlashAreaWith({Variable(u"StdDefaults", kDefaultsGuid, test::StoreWith({}, 0x100)),
                                Variable(u"InFlash", kBootVendor, {1})}));
  // The DXE driver keeps the mailbox among its volatile variables, which the driver takes over.
  SetDxeVolatile({Variable(u"NvramMailBox", kNvramMailboxGuid, dxe().MailboxBytes()),
                  Variable(u"DxeVolatile", kBootVendor, {2})});
  // A copy by value, since Start() changes the table in place and a pointer would show the new
  // entries on both sides of the comparisons below.
  const EFI_RUNTIME_SERVICES before = *platform().ServiceTable();
  RecordInstallations();
  ASSERT_EQ(EFI_SUCCESS, Start());

  // The service runtime table: the four slots, nothing else, the header untouched.
  EFI_RUNTIME_SERVICES* table = platform().ServiceTable();
  EXPECT_NE(before.GetVariable, table->GetVariable);
  EXPECT_NE(before.GetNextVariableName, table->GetNextVariableName);
  EXPECT_NE(before.SetVariable, table->SetVariable);
  EXPECT_NE(before.QueryVariableInfo, table->QueryVariableInfo);
  // The comparison covers the whole header, its CRC32 field included, so replacing the four slots
  // must not lead to a recalculated checksum either.
  EXPECT_EQ(0, std::memcmp(&before.Hdr, &table->Hdr, sizeof before.Hdr));
  EXPECT_EQ(before.ConvertPointer, table->ConvertPointer);
  const VariableServicesTable services = {table->GetVariable, table->GetNextVariableName,
                                          table->SetVariable, table->QueryVariableInfo};
  // Neither the flash area nor the DXE buffer laid out above contains HwErrRecSupport, so finding
  // it shows that start-up created it. The two bytes {1, 0} are the 16-bit value 1 in
  // little-endian order.
  const ReadBack hwErr = Read(services, u"HwErrRecSupport", kEfiGlobalVariableGuid);
  EXPECT_EQ(EFI_SUCCESS, hwErr.status);
  EXPECT_EQ(NV_BS_RT, hwErr.attributes);
  EXPECT_EQ((std::vector<uint8_t>{1, 0}), hwErr.data);
  EXPECT_EQ(EFI_SUCCESS, Write(table->SetVariable, u"ThroughTable", NV_BS, {3}));
  EXPECT_EQ((std::vector<uint8_t>{3}), Read(services, u"ThroughTable").data);
  UINT64 maximum = 0, remaining = 0, largest = 0;
  EXPECT_EQ(EFI_SUCCESS, table->QueryVariableInfo(NV_BS, &maximum, &remaining, &largest));
  EXPECT_GT(remaining, 0u);

  // Four protocols on one new handle in order, the policy protocol last, and the mailbox protocol
  // on another handle after them.
  std::vector<Installation> ours;
  // Keeps just the five GUIDs of interest, in the order they were recorded. Installations of other
  // protocols are dropped, so they neither shift the indexes nor break the count.
  for (const Installation& i : gInstallations) {
    for (const EFI_GUID* g :
         {&kSmmVariableProtocolGuid, &kNvramUpdateProtocolGuid, &kVariableCheckProtocolGuid,
          &kVariablePolicyProtocolGuid, &kNvramMailboxGuid}) {
      if (SameGuid(&i.guid, *g)) ours.push_back(i);
    }
  }
  // Must be an ASSERT, because the lines below index ours[0] to ours[4]. Five also rules out a
  // protocol that was installed twice.
  ASSERT_EQ(5u, ours.size());
  EXPECT_TRUE(SameGuid(&ours[0].guid, kSmmVariableProtocolGuid));
  EXPECT_TRUE(SameGuid(&ours[1].guid, kNvramUpdateProtocolGuid));
  EXPECT_TRUE(SameGuid(&ours[2].guid, kVariableCheckProtocolGuid));
  EXPECT_TRUE(SameGuid(&ours[3].guid, kVariablePolicyProtocolGuid));
  EXPECT_TRUE(SameGuid(&ours[4].guid, kNvramMailboxGuid));
  EXPECT_NE(nullptr, ours[0].handle);
  EXPECT_EQ(ours[0].handle, ours[1].handle);
  EXPECT_EQ(ours[0].handle, ours[2].handle);
  EXPECT_EQ(ours[0].handle, ours[3].handle);
  EXPECT_NE(ours[0].handle, ours[4].handle);
  auto* policy = static_cast<VariablePolicyProtocol*>(ours[3].interface);
  EXPECT_EQ(VARIABLE_POLICY_PROTOCOL_REVISION, policy->Revision);
  EXPECT_EQ(1u, machine().SmiHandlerCount(kVariablePolicySmiGuid));

  // The SMM variable protocol has its own SetVariable; the mailbox protocol the service table's.
  VariableServicesTable* smmVariable = SmmVariable();
  auto* mailboxServices = Protocol<VariableServicesTable>(kNvramMailboxGuid);
  ASSERT_NE(nullptr, smmVariable);
  ASSERT_NE(nullptr, mailboxServices);
  EXPECT_EQ(table->GetVariable, smmVariable->GetVariable);
  EXPECT_EQ(table->GetNextVariableName, smmVariable->GetNextVariableName);
  EXPECT_EQ(table->QueryVariableInfo, smmVariable->QueryVariableInfo);
  // The protocol's own SetVariable marks its calls for the variable check protocol while they run,
  // which a call through the service table must not do. Sharing one function would lose that
  // distinction.
  EXPECT_NE(table->SetVariable, smmVariable->SetVariable);
  EXPECT_EQ(table->SetVariable, mailboxServices->SetVariable);
  EXPECT_EQ(table->GetVariable, mailboxServices->GetVariable);
  auto* update = Protocol<NvramUpdateProtocol>(kNvramUpdateProtocolGuid);
  ASSERT_NE(nullptr, update);
  EXPECT_NE(nullptr, update->MigrateIntoImage);
  auto* check = Protocol<VariableCheckProtocol>(kVariableCheckProtocolGuid);
  ASSERT_NE(nullptr, check);
  // 1 is the resting value. The field's first byte reads 0 while a SetVariable through the SMM
  // variable protocol is running.
  EXPECT_EQ(1u, check->NoProtocolCall);

  // The variable SMI handler answers.
  EXPECT_EQ(1u, machine().SmiHandlerCount(kNvramMailboxGuid));
  host::VariableSmiClient client(machine());
  // Takes the SMI path instead of a direct function call, so it also proves that the registered
  // handler reaches the same stores as the tables checked above.
  EXPECT_EQ((std::vector<uint8_t>{1}), client.Get(u"InFlash", kBootVendor).data);

  // The mailbox is gone, from the driver's store and from the DXE copy; the rest was taken over.
  EXPECT_EQ(EFI_NOT_FOUND, Read(*smmVariable, u"NvramMailBox", kNvramMailboxGuid).status);
  // The DXE copy held the mailbox when start-up began, so its absence here also shows that the
  // volatile shadow was rewritten after the driver had deleted the variable.
  EXPECT_EQ(EFI_NOT_FOUND,
            ReadBuffer(dxe().VolatileBuffer(), 0, u"NvramMailBox", kNvramMailboxGuid).status);
  EXPECT_EQ((std::vector<uint8_t>{2}), Read(*smmVariable, u"DxeVolatile").data);
  EXPECT_EQ(1, dxe().MailboxReads());
  EXPECT_EQ(1, dxe().CompletionCalls());

  // Both shadows refreshed, and each holds what the driver serves.
  EXPECT_EQ(0, dxe().ShadowStatus()[0]);
  EXPECT_EQ(SHADOW_REFRESHED_NV | SHADOW_REFRESHED_VOLATILE, dxe().ShadowStatus()[1]);
  EXPECT_TRUE(IsAFlashArea(dxe().NvBuffer()));
  const std::vector<Name> names = Names(*smmVariable);
  // A lower bound keeps the loop below from passing on an empty or nearly empty list. It stays
  // loose so that a further variable made by the driver does not break the test.
  EXPECT_GE(names.size(), 4u);
  for (const Name& n : names) {
    SCOPED_TRACE(std::string(n.name.begin(), n.name.end()));
    const ReadBack served = Read(*smmVariable, n.name, n.guid);
    ASSERT_EQ(EFI_SUCCESS, served.status);
    // The attributes decide which shadow must hold the variable. In the NV buffer the variables
    // start at NvBodyOffset(), behind the flash area's header, while in the volatile buffer the
    // search starts at 0.
    const bool nv = (served.attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    const ReadBack shadow = nv ? ReadBuffer(dxe().NvBuffer(), dxe().NvBodyOffset(), n.name, n.guid)
                               : ReadBuffer(dxe().VolatileBuffer(), 0, n.name, n.guid);
    EXPECT_EQ(EFI_SUCCESS, shadow.status);
    EXPECT_EQ(served.data, shadow.data);
  }
}

TEST_P(DriverEntryTest, TheConfigurationTableHoldsTheRuntimeAccessSwitch) {
  Platform();
  ASSERT_EQ(EFI_SUCCESS, Start());
  auto* bypass = static_cast<RuntimeAccessBypassTable*>(
      machine().FindSmmConfigurationTable(kRuntimeAccessBypassTableGuid));
  ASSERT_NE(nullptr, bypass);
  ASSERT_NE(nullptr, bypass->SetRuntimeAccessBypass);
  // Has to be written before the phase change. NV_BS lacks EFI_VARIABLE_RUNTIME_ACCESS, which is
  // what makes the variable subject to the switch.
  ASSERT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, u"BootOnly", NV_BS, {4}));
  ASSERT_EQ(EFI_SUCCESS, platform().EnterPhase(host::Phase::Runtime));

  // Once the OS runs, a variable without runtime access is hidden unless the switch lets it by.
  EXPECT_EQ(EFI_NOT_FOUND, Read(*SmmVariable(), u"BootOnly").status);
  EXPECT_EQ(EFI_SUCCESS, bypass->SetRuntimeAccessBypass(TRUE));
  EXPECT_EQ((std::vector<uint8_t>{4}), Read(*SmmVariable(), u"BootOnly").data);
  // Switching back matters as much as switching on. The hiding must return, so the bypass is a
  // state that can be toggled and not a one-way release.
  EXPECT_EQ(EFI_SUCCESS, bypass->SetRuntimeAccessBypass(FALSE));
  EXPECT_EQ(EFI_NOT_FOUND, Read(*SmmVariable(), u"BootOnly").status);
}

TEST_P(DriverEntryTest, StartUpFailuresEndTheEntryWithNothingInstalled) {
  struct Case {
    const char* what;
    std::function<void(host::PlatformConfig&)> configure;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"no mailbox", [](host::PlatformConfig& c) { c.dxe.mailbox = false; }, EFI_NOT_FOUND},
      {"a DXE volatile buffer of another size",
       [](host::PlatformConfig& c) { c.dxe.volatileSize = 0x8000; }, EFI_INVALID_PARAMETER},
      {"no flash provider", [](host::PlatformConfig& c) { c.flashProvider = false; },
       EFI_NOT_FOUND},
      {"a memory-only NV store and a DXE NV buffer of another size",
       [](host::PlatformConfig& c) {
         // The size mismatch is fatal just in combination with this flag. With a flash-backed
         // store the same half-sized buffer merely stops the shadows and Start() succeeds, as
         // ShadowTest checks.
         c.modeFlags = MODE_MEMORY_ONLY;
         c.dxe.nvSize = kBootArea / 2;
       },
       EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own machine, so nothing that an earlier start-up left behind can satisfy
    // or spoil the checks of the next one.
    NewMachine();
    host::PlatformConfig config;
    c.configure(config);
    // A formatted area: a memory-only store cannot format an erased one.
    Platform(config, test::FlashAreaWith({}));
    (void)dxe();  // the platform is laid out before the snapshot
    // The completion call count is not part of the snapshot because it is expected to be 0 on a
    // fresh machine, whichever step ended the start-up.
    const Installed before = Snapshot();
    EXPECT_EQ(c.status, Start());
    ExpectNothingInstalled(before);
  }
}

TEST_P(DriverEntryTest, AFailingCompletionFunctionEndsStartUpBeforeTheServicesArePublished) {
  host::PlatformConfig config;
  config.dxe.completionStatus = EFI_DEVICE_ERROR;
  Platform(config);
  const EFI_GET_VARIABLE before = platform().ServiceTable()->GetVariable;
  // The status of the completion function is passed on unchanged as the result of the entry. This
  // fixes the point where start-up splits: what came before it stays, and what follows is skipped.
  EXPECT_EQ(EFI_DEVICE_ERROR, Start());
  EXPECT_EQ(1, dxe().CompletionCalls());
  // What the second stage did stays done.
  EXPECT_EQ(1u, machine().SmiHandlerCount(kNvramMailboxGuid));
  EXPECT_NE(nullptr, SmmVariable());
  // The steps after the completion call never ran.
  EXPECT_EQ(before, platform().ServiceTable()->GetVariable);
  // The same GUID names both an SMI handler and a protocol. The handler is registered before the
  // completion call and the protocol is installed after it, so here the first is present and the
  // second is not.
  EXPECT_TRUE(machine().SmmHandles(kNvramMailboxGuid).empty());
  EXPECT_EQ(nullptr, machine().FindSmmConfigurationTable(kRuntimeAccessBypassTableGuid));
}

TEST_P(DriverEntryTest, WhatTheMailboxPointsAtIsCheckedBeforeUse) {
  // Bytes inside SMRAM, as an address the DXE side must never make the driver use.
  const auto smram = [this] { return machine().SmramDescriptor().CpuStart + 0x100; };
  // Writes 8 bytes through memcpy, so the target needs no alignment. Passing 0 makes a null
  // pointer of the field.
  const auto put = [](uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& mailbox)> change;
    EFI_STATUS status;
  };
  // The mailbox holds 8-byte pointers at offset 0 (store context), 8 (completion function) and 16
  // (ShadowStatus). Cut to 24 bytes it still contains all three, so that case can fail on the
  // length alone. The later cases leave the mailbox valid and damage what the context or its
  // descriptors point at, which shows that the checks follow the pointers down to the buffers.
  const Case cases[] = {
      {"a mailbox shorter than 32 bytes", [](auto& m) { m.resize(24); }, EFI_BAD_BUFFER_SIZE},
      {"no store context", [&](auto& m) { put(&m[0], 0); }, EFI_INVALID_PARAMETER},
      {"no completion function", [&](auto& m) { put(&m[8], 0); }, EFI_INVALID_PARAMETER},
      {"no ShadowStatus", [&](auto& m) { put(&m[16], 0); }, EFI_INVALID_PARAMETER},
      {"ShadowStatus in SMRAM", [&](auto& m) { put(&m[16], smram()); }, EFI_SECURITY_VIOLATION},
      {"the store context in SMRAM", [&](auto& m) { put(&m[0], smram()); }, EFI_SECURITY_VIOLATION},
      {"no NV descriptor",
       [&](auto&) { put(dxe().Context() + DXE_CONTEXT_NV_DESCRIPTOR_OFFSET, 0); },
       EFI_INVALID_PARAMETER},
      {"no volatile descriptor",
       [&](auto&) { put(dxe().Context() + DXE_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET, 0); },
       EFI_INVALID_PARAMETER},
      {"the volatile descriptor in SMRAM",
       [&](auto&) { put(dxe().Context() + DXE_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET, smram()); },
       EFI_SECURITY_VIOLATION},
      {"the NV buffer in SMRAM",
       [&](auto&) { DxeNvDescriptor()->Image = reinterpret_cast<UINT8*>(smram()); },
       EFI_SECURITY_VIOLATION},
      {"a volatile buffer without an image",
       [&](auto&) { DxeVolatileDescriptor()->Image = nullptr; }, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Platform();
    // The bytes are copied after Platform() because they contain addresses belonging to this
    // platform. Changing the copy leaves the DXE side's own mailbox as it was.
    gServedMailbox = dxe().MailboxBytes();
    c.change(gServedMailbox);
    EFI_RUNTIME_SERVICES* runtime = machine().RuntimeServices();
    // Replaces GetVariable alone and hands the other three services back as they are. It has to
    // precede both the snapshot and Start(), which reads the mailbox through it.
    machine().SetRuntimeVariableServices(ServeMailbox, runtime->GetNextVariableName,
                                         runtime->SetVariable, runtime->QueryVariableInfo);
    const Installed before = Snapshot();
    EXPECT_EQ(c.status, Start());
    ExpectNothingInstalled(before);
    // A zero here shows that no shadow refresh was reported, so the refusal came before the driver
    // treated the DXE buffers as its own to write.
    EXPECT_EQ(0, dxe().ShadowStatus()[1]);
  }
}

TEST_P(DriverEntryTest, WithoutTheSmmRuntimeTableTheServicesGoIntoTheSystemTable) {
  host::PlatformConfig config;
  config.smmRuntimeTable = false;
  Platform(config);
  ASSERT_EQ(EFI_SUCCESS, Start());
  EFI_RUNTIME_SERVICES* runtime = machine().RuntimeServices();
  // Confirms that the platform really fell back to the system table. Without this the checks below
  // could pass against a table that the test did not mean to examine.
  ASSERT_EQ(runtime, platform().ServiceTable());
  const VariableServicesTable services = {runtime->GetVariable, runtime->GetNextVariableName,
                                          runtime->SetVariable, runtime->QueryVariableInfo};
  EXPECT_EQ(SmmVariable()->GetVariable, runtime->GetVariable);
  EXPECT_EQ(EFI_SUCCESS, Write(runtime->SetVariable, u"ThroughSystemTable", NV_BS, {5}));
  EXPECT_EQ((std::vector<uint8_t>{5}), Read(services, u"ThroughSystemTable").data);
  EXPECT_EQ(std::vector<uint8_t>({1, 0}),
            Read(services, u"HwErrRecSupport", kEfiGlobalVariableGuid).data);
}

TEST_P(DriverEntryTest, TheStoreListOrderFollowsTheModeFlags) {
  // Each marker variable exists in exactly one store, so its place in the enumeration tells the
  // place of its store in the list.
  const auto std = test::StoreWith({Variable(u"FromStd", kBootVendor, {1})}, 0x200);
  const auto mfg = test::StoreWith({Variable(u"FromMfg", kBootVendor, {2})}, 0x200);
  struct Case {
    uint32_t mode;
    std::vector<std::u16string> order;
  };
  // In mode 0 the order is NV, standard defaults, volatile, and FromMfg is missing although
  // MfgDefaults lies in flash. MODE_MANUFACTURING puts that store in front, and
  // MODE_DEFAULTS_FIRST moves the standard defaults ahead of NV. With both flags the manufacturing
  // store still comes first. The volatile store stays last in these four cases.
  const Case cases[] = {
      {0, {u"InNv", u"FromStd", u"InVolatile"}},
      {MODE_MANUFACTURING, {u"FromMfg", u"InNv", u"FromStd", u"InVolatile"}},
      {MODE_DEFAULTS_FIRST, {u"FromStd", u"InNv", u"InVolatile"}},
      {MODE_MANUFACTURING | MODE_DEFAULTS_FIRST, {u"FromMfg", u"FromStd", u"InNv", u"InVolatile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    NewMachine();
    host::PlatformConfig config;
    config.modeFlags = c.mode;
    Platform(config, test::FlashAreaWith({Variable(u"StdDefaults", kDefaultsGuid, std),
                                          Variable(u"MfgDefaults", kDefaultsGuid, mfg),
                                          Variable(u"InNv", kBootVendor, {3})}));
    SetDxeVolatile({Variable(u"InVolatile", kBootVendor, {4})});
    ASSERT_EQ(EFI_SUCCESS, Start());
    std::vector<std::u16string> markers;
    for (const Name& n : Names(*SmmVariable())) {
      // rfind with position 0 tests for a prefix. The filter drops variables such as StdDefaults
      // and those the driver creates itself, whose places do not matter here.
      if (n.name.rfind(u"From", 0) == 0 || n.name.rfind(u"In", 0) == 0) markers.push_back(n.name);
    }
    EXPECT_EQ(c.order, markers);
  }
}

TEST_P(DriverEntryTest, TheCommitFlagWritesTheDxeCopyIntoFlashFirst) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit flag set" : "commit flag clear");
    NewMachine();
    host::PlatformConfig config;
    config.dxe.commitFlag = commit;
    Platform(config, test::FlashAreaWith({Variable(u"Changed", kBootVendor, {1})}));
    test::StoreImageBuilder dxeCopy(kBootArea, test::kBootBody);
    host::FlashAreaLayout layout;
    layout.areaSize = kBootArea;
    // Lays down the flash area's header at the start of the image. The variables are appended
    // behind it, from kBootBody on, so the copy has the same layout as the store in flash.
    host::WriteFlashArea(dxeCopy.At(0), layout);
    dxeCopy.AppendVariable(Variable(u"Changed", kBootVendor, {2}));
    dxeCopy.AppendVariable(Variable(u"OnlyInDxe", kBootVendor, {3}));
    SetDxeNvImage(dxeCopy);
    ASSERT_EQ(EFI_SUCCESS, Start());

    // Changed is 1 in flash and 2 in the DXE copy, so its value tells which side won. OnlyInDxe
    // covers the other difference, a variable that a plain start from flash must not pick up.
    const std::vector<uint8_t> changed = commit ? std::vector<uint8_t>{2} : std::vector<uint8_t>{1};
    const EFI_STATUS onlyInDxe = commit ? EFI_SUCCESS : EFI_NOT_FOUND;
    EXPECT_EQ(changed, Read(*SmmVariable(), u"Changed").data);
    EXPECT_EQ(onlyInDxe, Read(*SmmVariable(), u"OnlyInDxe").status);
    // The shadow then holds the driver's store, whichever content won.
    EXPECT_EQ(changed, ReadBuffer(dxe().NvBuffer(), dxe().NvBodyOffset(), u"Changed").data);

    // The committed content is the flash's from now on.
    Reboot();
    ASSERT_EQ(EFI_SUCCESS, Start());
    EXPECT_EQ(changed, Read(*SmmVariable(), u"Changed").data);
    EXPECT_EQ(onlyInDxe, Read(*SmmVariable(), u"OnlyInDxe").status);
  }
}

TEST_P(DriverEntryTest, AMemoryOnlyStoreTakesTheDxeCopyAndItsDefaults) {
  const auto flashStd = test::StoreWith({Variable(u"FromFlashStd", kBootVendor, {1})}, 0x200);
  const auto dxeStd = test::StoreWith({Variable(u"FromDxeStd", kBootVendor, {2})}, 0x200);
  host::PlatformConfig config;
  config.modeFlags = MODE_MEMORY_ONLY;
  Platform(config, test::FlashAreaWith({Variable(u"StdDefaults", kDefaultsGuid, flashStd)}));
  // The DXE copy holds its StdDefaults further on, where the flash copy has none.
  test::StoreImageBuilder dxeCopy(kBootArea, test::kBootBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kBootArea;
  host::WriteFlashArea(dxeCopy.At(0), layout);
  // The 300 data bytes push StdDefaults well behind the place where it sits as the first variable
  // in flash. A position found in the flash copy would therefore miss it, and the driver has to
  // look the defaults up again in the image it took over.
  dxeCopy.AppendVariable(Variable(u"OnlyInDxe", kBootVendor, std::vector<uint8_t>(300, 3)));
  dxeCopy.AppendVariable(Variable(u"StdDefaults", kDefaultsGuid, dxeStd));
  SetDxeNvImage(dxeCopy);
  // Taken before Start(), so that the comparison at the end covers start-up as well as the later
  // SetVariable.
  const std::vector<uint8_t> flashBefore = flash().Cells();
  ASSERT_EQ(EFI_SUCCESS, Start());

  EXPECT_EQ(std::vector<uint8_t>(300, 3), Read(*SmmVariable(), u"OnlyInDxe").data);
  EXPECT_EQ((std::vector<uint8_t>{2}), Read(*SmmVariable(), u"FromDxeStd").data);
  EXPECT_EQ(EFI_NOT_FOUND, Read(*SmmVariable(), u"FromFlashStd").status);
  ASSERT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, u"Written", NV_BS, {4}));
  EXPECT_EQ(flashBefore, flash().Cells());
}

TEST_P(DriverEntryTest, TheEndOfBootServicesIsNoticedInsideAndOutsideSmm) {
  // Reads gVarSmmFlags directly, which works just when the driver is linked into the test. The
  // PE32+ image carries its own copy of the flags, out of reach from here.
  if (!Native()) GTEST_SKIP() << "the flag lives in the image";
  Platform();
  ASSERT_EQ(EFI_SUCCESS, Start());
  EXPECT_FALSE(gVarSmmFlags.BootServicesEnded);
  // Inside SMM the driver waits for an SMM protocol to be installed, so it must not have joined
  // the event group too.
  EXPECT_EQ(0u, machine().EventsInGroup(kExitBootServicesEventGroupGuid));
  uint64_t interface = 0;
  ASSERT_EQ(EFI_SUCCESS,
            machine().InstallSmmProtocol(kSmmExitBootServicesProtocolGuid, &interface));
  EXPECT_TRUE(gVarSmmFlags.BootServicesEnded);

  // Outside SMM the constructors join the exit-boot-services event group instead.
  host::MachineConfig outside;
  outside.inSmm = false;
  NewMachine(outside);
  // The flag is still TRUE from the first half, and globals of the linked driver survive
  // NewMachine(). Without the reset the check for FALSE below would fail.
  ResetVarSmmState();
  // Runs the constructors by themselves, without the rest of the entry, so no platform has to be
  // laid out on the new machine.
  VarSmmConstructors(nullptr, machine().SystemTable());
  EXPECT_EQ(1u, machine().EventsInGroup(kExitBootServicesEventGroupGuid));
  EXPECT_FALSE(gVarSmmFlags.BootServicesEnded);
  machine().SignalEventGroup(kExitBootServicesEventGroupGuid);
  EXPECT_TRUE(gVarSmmFlags.BootServicesEnded);
}

TEST_P(DriverEntryTest, ServedRequestsLeaveNoSmramAllocated) {
  // Without SMM Access2 there is no SMRAM map to route frees by: the request copies still go back
  // to SMM pool, never to boot-services pool (which the Machine would record as a fault).
  for (const bool access2 : {true, false}) {
    SCOPED_TRACE(access2 ? "with SMM Access2" : "without SMM Access2");
    host::MachineConfig config;
    config.installSmmAccess2 = access2;
    NewMachine(config);
    Platform();
    ASSERT_EQ(EFI_SUCCESS, Start());
    const size_t allocations = machine().SmramAllocationCount();
    const size_t bytes = machine().SmramBytesInUse();
    host::VariableSmiClient client(machine());
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(EFI_SUCCESS, client.Set(u"Counted", kBootVendor, NV_BS, {uint8_t(round)}));
      EXPECT_EQ(EFI_SUCCESS, client.Get(u"Counted", kBootVendor).status);
      EXPECT_EQ(EFI_NOT_FOUND, client.Get(u"Missing", kBootVendor).status);
      std::u16string name;
      EFI_GUID guid{};
      EXPECT_EQ(EFI_SUCCESS, client.GetNext(&name, &guid));
      EXPECT_EQ(EFI_SUCCESS, client.Query(NV_BS).status);
      EXPECT_EQ(EFI_SUCCESS, client.Lock(u"Locked", kBootVendor));
      EXPECT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, u"Counted", NV_BS, {9}));
    }
    EXPECT_EQ(allocations, machine().SmramAllocationCount());
    EXPECT_EQ(bytes, machine().SmramBytesInUse());
    ExpectCleanMachine();
  }
}

TEST_P(DriverEntryTest, WithoutAWayToLocateSmramNothingTheDxeSideNamesIsTakenIntoUse) {
  // Neither an SMRAM map nor the buffer validation: no address from the mailbox can be checked.
  host::MachineConfig config;
  config.installSmmAccess2 = false;
  config.installBufferValidation = false;
  struct Case {
    const char* what;
    bool intoSmram;  // every address of the mailbox points into an SMRAM block
    bool commit;
  };
  const Case cases[] = {
      {"the DXE side's own addresses", false, false},
      {"the DXE side's own addresses with the commit flag", false, true},
      {"every address inside SMRAM", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine(config);
    // An SMRAM block standing for what SMM must keep to itself.
    VOID* block = nullptr;
    ASSERT_EQ(EFI_SUCCESS,
              machine().Smst()->SmmAllocatePool(EfiRuntimeServicesData, 0x1000, &block));
    auto* secret = static_cast<uint8_t*>(block);
    std::memset(secret, 0xA5, 0x1000);
    const std::vector<uint8_t> secretBefore(secret, secret + 0x1000);

    host::PlatformConfig platformConfig;
    platformConfig.dxe.commitFlag = c.commit;
    Platform(platformConfig);
    gServedMailbox = dxe().MailboxBytes();
    if (c.intoSmram) {
      const auto put = [](uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); };
      const auto base = reinterpret_cast<uint64_t>(secret);
      put(&gServedMailbox[offsetof(MailboxData, DxeStoreContext)], base);
      put(&gServedMailbox[offsetof(MailboxData, DxeCompletion)], base + 0xC00);
      put(&gServedMailbox[offsetof(MailboxData, ShadowStatus)], base + 0x800);
    }
    EFI_RUNTIME_SERVICES* runtime = machine().RuntimeServices();
    machine().SetRuntimeVariableServices(ServeMailbox, runtime->GetNextVariableName,
                                         runtime->SetVariable, runtime->QueryVariableInfo);
    // A volatile variable the DXE side holds, and the state of everything it shares.
    test::StoreImageBuilder dxeVolatile(dxe().VolatileBuffer().size());
    dxeVolatile.AppendVariable(Variable(u"FromDxe", kBootVendor, {4}));
    std::memcpy(dxe().VolatileBuffer().data(), dxeVolatile.image().data(),
                dxe().VolatileBuffer().size());
    const std::vector<uint8_t> nvBuffer = dxe().NvBuffer();
    const std::vector<uint8_t> volatileBuffer = dxe().VolatileBuffer();
    const std::vector<uint8_t> flashBefore = flash().Cells();

    ASSERT_EQ(EFI_SUCCESS, Start());
    bool reported = false;
    for (const host::StatusCodeRecord& record : machine().StatusCodes()) {
      reported |=
          record.type == STARTUP_REPORT_ERROR_TYPE && record.value == STARTUP_REPORT_SMRAM_UNKNOWN;
    }
    EXPECT_TRUE(reported) << "no status code says that SMRAM could not be located";
    EXPECT_EQ(0, dxe().CompletionCalls());

    // The services work on the stores as the flash holds them; no write reaches the DXE side.
    ASSERT_NE(nullptr, SmmVariable());
    EXPECT_EQ(EFI_NOT_FOUND, Read(*SmmVariable(), u"FromDxe").status);
    EXPECT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, u"Written", NV_BS_RT, {1, 2}));
    EXPECT_EQ(EFI_SUCCESS,
              Write(SmmVariable()->SetVariable, u"Volatile", EFI_VARIABLE_BOOTSERVICE_ACCESS, {3}));
    EXPECT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, u"Written", 0, {}));
    EXPECT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, u"Written", NV_BS_RT, {5}));
    EXPECT_EQ((std::vector<uint8_t>{5}), Read(*SmmVariable(), u"Written").data);
    EXPECT_EQ(secretBefore, std::vector<uint8_t>(secret, secret + 0x1000));
    EXPECT_EQ(0, dxe().ShadowStatus()[0]);
    EXPECT_EQ(0, dxe().ShadowStatus()[1]);
    EXPECT_EQ(nvBuffer, dxe().NvBuffer());
    EXPECT_EQ(volatileBuffer, dxe().VolatileBuffer());
    // No commit of the DXE copy: the flash changed only by the writes above.
    EXPECT_NE(flashBefore, flash().Cells());
    (void)machine().Smst()->SmmFreePool(block);
    Reboot();
    ASSERT_EQ(EFI_SUCCESS, Start());
    EXPECT_EQ((std::vector<uint8_t>{5}), Read(*SmmVariable(), u"Written").data);
  }
}

// Runs the tests above once for each driver form that was built, with the form in the test's name,
// so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(Forms, DriverEntryTest, testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
