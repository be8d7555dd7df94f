// STUB: keep rules (to be replaced by the implementation).
#include "common/Driver.h"

#include "varsmm/services/KeepRules.h"

const NameGuidEntry ReclaimKeepList[] = {{nullptr, {}}};
const NameGuidEntry PeiGuidList[] = {{nullptr, {}}};
bool MatchNameGuidList(const NameGuidEntry*, const CHAR16*, const EFI_GUID*) { return false; }
bool IsOnKeepList(const CHAR16*, const EFI_GUID*) { return false; }
bool IsOnPeiGuidList(const CHAR16*, const EFI_GUID*) { return false; }
bool IsKeptInReclaim(const CHAR16*, const EFI_GUID*) { return false; }
bool HasDefaultCopy(const CHAR16*, const EFI_GUID*) { return false; }
bool IsReclaimPreferred(const CHAR16*, const EFI_GUID*) { return false; }
VARIABLE_PREDICATE const ReclaimKeepRules[] = {nullptr};
VARIABLE_PREDICATE const KeepListRules[] = {nullptr};
bool AnyPredicate(VARIABLE_PREDICATE const*, const CHAR16*, const EFI_GUID*) { return false; }
bool AnyPredicateFilter(const VOID*, const CHAR16*, const EFI_GUID*) { return false; }
POST_COPY_HOOK const CarryHooks[] = {nullptr};
POST_COPY_HOOK const PostCompactionHooks[] = {nullptr};
EFI_STATUS RunHookTable(POST_COPY_HOOK const*, EFI_GET_VARIABLE, COPY_TO_DESTINATION) { return EFI_SUCCESS; }
EFI_STATUS RunCarryHooks(EFI_GET_VARIABLE, COPY_TO_DESTINATION) { return EFI_SUCCESS; }
EFI_STATUS RunPostCompactionHooks(EFI_GET_VARIABLE, COPY_TO_DESTINATION) { return EFI_SUCCESS; }
EFI_STATUS CarryBootOptions(EFI_GET_VARIABLE, COPY_TO_DESTINATION) { return EFI_SUCCESS; }
