// The password command: the setup browser's password requests. It writes the password
// pseudo-variable as the browser does (the password in UTF-16 with a 0 terminator, attributes
// NV,BS,RT) through the variable SMI handler and prints the driver's answer and the lock state it
// leaves in "NvLockMailbox". Only a request the driver handled counts as a success, so only then
// is the image saved (a changed password is then in the store).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/SetupBrowser.h"
#include "host/StatusText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/Text.h"
#include "varsmm/policy/LockMailbox.h"

namespace varsmm {
namespace {

struct PasswordAction {
  const char* word;
  const char16_t* variable;
};
constexpr PasswordAction kActions[] = {
    {"verify", u"$SETUPPASSWD"},
    {"set-admin", u"$SETADMINPASSWD"},
    {"set-user", u"$SETUSERPASSWD"},
};

constexpr UINT32 kPasswordAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// "locked", "unlocked", or why the mailbox tells neither.
std::string LockState(host::VariableSmiClient& client) {
  const host::SmiVariable mailbox = client.Get(u"NvLockMailbox", kNvLockMailboxGuid, 64);
  if (mailbox.status != EFI_SUCCESS) {
    return "unknown (NvLockMailbox: " + host::StatusName(mailbox.status) + ")";
  }
  uint64_t value = 0;
  std::memcpy(&value, mailbox.data.data(), std::min(mailbox.data.size(), sizeof value));
  return value == 1 ? "locked" : "unlocked";
}

}  // namespace

SessionAction DefinePassword(CLI::App* sub) {
  struct Options {
    std::string action;
    std::string password;
  };
  auto o = std::make_shared<Options>();
  sub->add_option("ACTION", o->action,
                  "verify ($SETUPPASSWD), set-admin ($SETADMINPASSWD) or set-user "
                  "($SETUSERPASSWD)")
      ->required()
      ->check(CLI::IsMember({"verify", "set-admin", "set-user"}));
  sub->add_option("PASSWORD", o->password, "the password, as UTF-8")->required();
  return [o](DriverSession& session) {
    const PasswordAction* action = nullptr;
    for (const PasswordAction& a : kActions) {
      if (o->action == a.word) action = &a;
    }
    if (action == nullptr) throw UsageFailure("unknown password action '" + o->action + "'");
    std::u16string password;
    std::string error;
    if (!Utf8ToUtf16(o->password, &password, &error)) throw UsageFailure(error);

    std::vector<uint8_t> data = host::PasswordRequestData(password);
    const EFI_STATUS status =
        session.Client().Set(action->variable, kSetupPasswordGuid, kPasswordAttributes, data);
    std::fill(data.begin(), data.end(), 0);
    std::printf("%s: %s\n", o->action.c_str(), host::StatusName(status).c_str());
    std::printf("lock: %s\n", LockState(session.Client()).c_str());
    if (status == EFI_NOT_STARTED) {
      std::fprintf(stderr, "varsmm: the lock feature is off (\"Setup\" byte %u is 0)\n",
                   static_cast<unsigned>(SETUP_LOCK_SWITCH_OFFSET));
    }
    return status == VARSMM_HANDLED ? kExitOk : kExitStatus;
  };
}

}  // namespace varsmm
