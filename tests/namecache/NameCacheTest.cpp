// The name cache over stores booted from an emulated flash part: bucket choice by the first
// character, 8-bit names, more variables than nodes, the copy a deletion reveals, switching the
// cache off, and every lookup through the cache checked against the full search after creates,
// updates, appends, deletions, reclaims and defaults rewrites, and after a rewrite it missed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/StoreBoot.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/NameCache.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x10000;
constexpr uint32_t kBody = 72 + 24;  // area header and file header
constexpr EFI_GUID kVendor = {0x6C1E0F3A, 0x52B4, 0x4E8D, {0x9A, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kOther = {0x6C1E0F3B, 0x52B4, 0x4E8D, {0x9A, 1, 2, 3, 4, 5, 6, 8}};
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | BS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The name for messages: printable ASCII as it is, anything else as \uXXXX.
std::string Printable(const std::u16string& name) {
  std::string text;
  for (char16_t unit : name) {
    if (unit >= 0x20 && unit < 0x7F) {
      text += static_cast<char>(unit);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
      text += escape;
    }
  }
  return text;
}

test::VariableContent Named(const std::u16string& name, const Bytes& data,
                            test::NameForm form = test::NameForm::Auto,
                            const EFI_GUID& guid = kVendor) {
  test::VariableContent content = test::Variable(name, guid, data);
  content.nameForm = form;
  return content;
}

// A main flash area, headed and in use, into which records are laid down.
class Area {
 public:
  explicit Area(size_t size = kArea) : size_(size), builder_(size, kBody) {
    host::FlashAreaLayout layout;
    layout.areaSize = size;
    host::WriteFlashArea(builder_.At(0), layout);
  }
  void Add(const test::VariableContent& content) { builder_.AppendVariable(content); }
  // A defaults store variable ("StdDefaults" or "MfgDefaults") holding these records.
  void AddDefaults(const std::u16string& name, const std::vector<test::VariableContent>& records) {
    test::StoreImageBuilder image(0x200);
    for (const auto& record : records)
      image.AppendVariable(record);
    Add(test::Variable(name, kDefaultsGuid, image.image()));
  }
  Bytes Cells() const {
    Bytes cells = builder_.image();
    cells.resize(2 * size_, 0xFF);  // the spare area stays erased
    return cells;
  }
  size_t Size() const { return size_; }
  // The area alone, for a test that lays it into a store image itself.
  const Bytes& Image() const { return builder_.image(); }

 private:
  size_t size_;
  test::StoreImageBuilder builder_;
};

// Everything LocateVariable reports.
struct Located {
  bool found = false;
  UINTN nameLength = 0;
  const NvarRecord* visible = nullptr;
  const NvarRecord* visibleNewest = nullptr;
  StoreDescriptor* visibleStore = nullptr;
  const NvarRecord* writable = nullptr;
  const NvarRecord* writableNewest = nullptr;
  StoreDescriptor* writableStore = nullptr;
  bool operator==(const Located&) const = default;
};

void PrintTo(const Located& l, std::ostream* out) {
  const auto slot = [](const StoreDescriptor* store) -> long {
    return store == nullptr ? -1 : static_cast<long>(store - gStoreList.Slots);
  };
  *out << (l.found ? "found" : "absent") << " length " << l.nameLength << " visible " << l.visible
       << "/" << l.visibleNewest << " slot " << slot(l.visibleStore) << " writable " << l.writable
       << "/" << l.writableNewest << " slot " << slot(l.writableStore);
}

// With Writable the writable copy is asked for as well, which takes another path through the
// lookup when the visible copy lies in a defaults store.
Located Locate(const std::u16string& name, const EFI_GUID& guid, bool writable) {
  Located l;
  VariableLocation location{};
  location.NameLength = &l.nameLength;
  location.Visible = &l.visible;
  location.VisibleNewest = &l.visibleNewest;
  location.VisibleStore = &l.visibleStore;
  if (writable) {
    location.Writable = &l.writable;
    location.WritableNewest = &l.writableNewest;
    location.WritableStore = &l.writableStore;
  }
  l.found = LocateVariable(name.c_str(), &guid, location);
  return l;
}

Located LocateUncached(const std::u16string& name, const EFI_GUID& guid, bool writable) {
  SuspendNameCache(true);
  const Located l = Locate(name, guid, writable);
  SuspendNameCache(false);
  return l;
}

struct Name {
  std::u16string name;
  EFI_GUID guid = kVendor;
};

// Every name located through the cache exactly as the full search locates it.
::testing::AssertionResult CacheAgrees(const std::vector<Name>& names) {
  for (const Name& n : names) {
    for (bool writable : {false, true}) {
      const Located cached = Locate(n.name, n.guid, writable);
      const Located full = LocateUncached(n.name, n.guid, writable);
      if (!(cached == full)) {
        return ::testing::AssertionFailure()
               << Printable(n.name) << (writable ? " (writable asked)" : "") << ": cached "
               << ::testing::PrintToString(cached) << ", full search "
               << ::testing::PrintToString(full);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// While the pool has room and every change went through the cache, it answers every name itself:
// a hit for each variable the full search finds, "certainly absent" for every other.
::testing::AssertionResult CacheVouches(const std::vector<Name>& names) {
  for (const Name& n : names) {
    const bool exists = LocateUncached(n.name, n.guid, false).found;
    UINTN length = 0;
    StoreDescriptor* store = nullptr;
    const NvarRecord* record = nullptr;
    const NvarRecord* newest = nullptr;
    bool fallBack = false;
    const bool hit = CacheLookup(n.name.c_str(), &n.guid, &length, &store, &record, &newest,
                                 &fallBack) != nullptr;
    if (exists != hit || (!hit && fallBack)) {
      return ::testing::AssertionFailure()
             << Printable(n.name) << (exists ? " exists" : " is absent") << " but the cache "
             << (hit        ? "hits"
                 : fallBack ? "falls back"
                            : "says absent");
    }
  }
  return ::testing::AssertionSuccess();
}

struct ReadResult {
  EFI_STATUS status = EFI_SUCCESS;
  UINT32 attributes = 0;
  Bytes data;
  bool operator==(const ReadResult&) const = default;
};

ReadResult Get(const std::u16string& name, const EFI_GUID& guid = kVendor) {
  std::u16string nameCopy = name;
  EFI_GUID guidCopy = guid;
  ReadResult result;
  result.data.resize(0x10000);
  UINTN size = result.data.size();
  result.status =
      GetVariable(nameCopy.data(), &guidCopy, &result.attributes, &size, result.data.data());
  result.data.resize(EFI_ERROR(result.status) ? 0 : size);
  return result;
}

// What the cache alone answers for a name.
struct CacheAnswer {
  bool hit = false;
  bool fallBack = false;
  StoreDescriptor* store = nullptr;
};

CacheAnswer AskCache(const std::u16string& name, const EFI_GUID& guid = kVendor) {
  CacheAnswer answer;
  UINTN length = 0;
  const NvarRecord* record = nullptr;
  const NvarRecord* newest = nullptr;
  answer.hit = CacheLookup(name.c_str(), &guid, &length, &answer.store, &record, &newest,
                           &answer.fallBack) != nullptr;
  return answer;
}

// The listed defaults store whose image is the data of the named defaults variable.
StoreDescriptor* DefaultsStore(const std::u16string& variable) {
  const NvarRecord* record =
      FindVariable(variable.c_str(), &kDefaultsGuid, gStoreList.NvStore, nullptr);
  if (record == nullptr) return nullptr;
  UINTN size = 0;
  const UINT8* data =
      RecordData(record, (variable.size() + 1), gStoreList.NvStore, &size);  // 8-bit name
  for (UINT32 i = 0; i < gStoreList.StoreCount; ++i) {
    StoreDescriptor* store = &gStoreList.Slots[i];
    if (store->Flags == STORE_DEFAULTS && store->Image == data) return store;
  }
  return nullptr;
}

class NameCacheTest : public test::MachineTest {
 protected:
  void TearDown() override {
    flash_.reset();
    MachineTest::TearDown();
  }

  void Boot(const Area& area, uint32_t mode = 0) {
    flash_.reset();
    RemakeMachine({});
    flash_ = std::make_unique<host::FlashChip>(area.Size(), true);
    flash_->Cells() = area.Cells();
    ASSERT_EQ(EFI_SUCCESS, host::BootNativeStores(machine(), *flash_, mode));
    // Start-up enables the cache over its own pool and indexes the stores.
    ASSERT_TRUE(CacheEnabled());
    flash_->ResetCounters();
  }

  EFI_STATUS Set(const std::u16string& name, UINT32 attributes, const Bytes& data,
                 const EFI_GUID& guid = kVendor) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    Bytes dataCopy = data;
    return SetVariableEntry(nameCopy.data(), &guidCopy, attributes, dataCopy.size(),
                            dataCopy.empty() ? nullptr : dataCopy.data());
  }
  EFI_STATUS Delete(const std::u16string& name, const EFI_GUID& guid = kVendor) {
    return Set(name, 0, {}, guid);
  }

  std::unique_ptr<host::FlashChip> flash_;
};

// ---------------------------------------------------------------------------------------------
// Buckets and names.

TEST_F(NameCacheTest, NamesDifferingInTheFirstLettersCaseOrStartingWithOtherCharactersAreDistinct) {
  struct Entry {
    std::u16string name;
    const char* value;
  };
  const Entry entries[] = {
      {u"apple", "lower"},     {u"Apple", "upper"},  {u"APPLE", "caps"},
      {u"$Dollar", "dollar"},  {u"9Lives", "digit"}, {u"_", "underscore"},
      {u"z", "small z"},       {u"Z", "capital Z"},  {u"\u0141odz", "UTF-16 first"},
      {u"Applesauce", "long"}, {u"A", "one letter"},
  };
  Area area;
  for (const Entry& e : entries)
    area.Add(Named(e.name, Text(e.value)));
  Boot(area);

  for (const Entry& e : entries) {
    SCOPED_TRACE(Printable(e.name));
    const CacheAnswer answer = AskCache(e.name);
    EXPECT_TRUE(answer.hit);
    EXPECT_EQ(gStoreList.NvStore, answer.store);
    const ReadResult read = Get(e.name);
    EXPECT_EQ(EFI_SUCCESS, read.status);
    EXPECT_EQ(Text(e.value), read.data);
  }
  // With a node for every variable and none stale, the cache knows these do not exist.
  const Name absent[] = {{u"aPPLE"},       {u"Apples"},    {u"Appl"},          {u"$dollar"},
                         {u"8Lives"},      {u"\u0142odz"}, {u"apple", kOther}, {u"AA"},
                         {u"Applesauce2"}, {u"\u00C1pple"}};
  for (const Name& n : absent) {
    SCOPED_TRACE(Printable(n.name));
    const CacheAnswer answer = AskCache(n.name, n.guid);
    EXPECT_FALSE(answer.hit);
    EXPECT_FALSE(answer.fallBack);
    EXPECT_EQ(EFI_NOT_FOUND, Get(n.name, n.guid).status);
  }
}

// 8-bit names with characters above 0x7F widen to the same units a caller passes; a defaults copy
// whose name is stored in the other form is the same variable and stays behind the NvStore copy.
TEST_F(NameCacheTest, EightBitNamesAboveAsciiAreFoundAndMatchTheirUtf16DefaultsCopy) {
  const std::u16string cafe = u"caf\u00E9";
  const std::u16string ete = u"\u00C9t\u00E9";
  Area area;
  area.AddDefaults(u"StdDefaults",
                   {Named(cafe, Text("std"), test::NameForm::Utf16),
                    Named(u"\u00FF\u00FE", Text("std only"), test::NameForm::Utf16)});
  area.Add(Named(cafe, Text("nv"), test::NameForm::Ascii));
  area.Add(Named(ete, Text("ete"), test::NameForm::Ascii));
  Boot(area);
  StoreDescriptor* std = DefaultsStore(u"StdDefaults");
  ASSERT_NE(nullptr, std);
  const std::vector<Name> names = {{cafe}, {ete}, {u"\u00FF\u00FE"}, {u"cafe"}, {u"caf\uFFE9"}};

  EXPECT_EQ(Text("nv"), Get(cafe).data);
  EXPECT_EQ(Text("ete"), Get(ete).data);
  EXPECT_EQ(Text("std only"), Get(u"\u00FF\u00FE").data);
  for (const std::u16string& n : {cafe, ete}) {
    SCOPED_TRACE(Printable(n));
    const CacheAnswer answer = AskCache(n);
    EXPECT_TRUE(answer.hit);
    EXPECT_EQ(gStoreList.NvStore, answer.store);
  }
  EXPECT_TRUE(AskCache(u"\u00FF\u00FE").hit);
  EXPECT_EQ(std, AskCache(u"\u00FF\u00FE").store);
  EXPECT_TRUE(CacheAgrees(names));
  EXPECT_TRUE(CacheVouches(names));

  // The NvStore copy deleted: the defaults copy in its UTF-16 form shows through the cache.
  ASSERT_EQ(EFI_SUCCESS, Delete(cafe));
  EXPECT_EQ(Text("std"), Get(cafe).data);
  EXPECT_EQ(std, AskCache(cafe).store);
  EXPECT_TRUE(CacheAgrees(names));
  EXPECT_TRUE(CacheVouches(names));

  // Written again: the new 8-bit NvStore record takes the node back from the defaults copy.
  ASSERT_EQ(EFI_SUCCESS, Set(cafe, NV_BS, Text("again")));
  EXPECT_EQ(Text("again"), Get(cafe).data);
  EXPECT_EQ(gStoreList.NvStore, AskCache(cafe).store);
  EXPECT_TRUE(CacheAgrees(names));
  EXPECT_TRUE(CacheVouches(names));
}

// ---------------------------------------------------------------------------------------------
// More variables than nodes.

TEST_F(NameCacheTest, WithMoreVariablesThanNodesLookupsFallBackAndEveryVariableIsFound) {
  const int limit = static_cast<int>(NameCacheNodeLimit(NAME_CACHE_POOL_SIZE));
  const int variables = limit + 120;
  const auto nameOf = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "V%04d", i);
    return std::u16string(text, text + 5);
  };
  const auto valueOf = [](int i) { return Bytes{static_cast<uint8_t>(i)}; };
  Area area;
  for (int i = 0; i < variables; ++i)
    area.Add(Named(nameOf(i), valueOf(i)));
  Boot(area);

  std::vector<Name> names;
  for (int i = 0; i < variables; ++i) {
    names.push_back({nameOf(i)});
    const ReadResult read = Get(nameOf(i));
    ASSERT_EQ(EFI_SUCCESS, read.status) << i;
    ASSERT_EQ(valueOf(i), read.data) << i;
  }
  // Nodes went to the first variables indexed; the bucket's count tells the cache that others
  // exist, so it sends the rest, and names it has never seen, to the full search.
  EXPECT_TRUE(AskCache(nameOf(0)).hit);
  EXPECT_TRUE(AskCache(nameOf(limit - 1)).hit);
  const CacheAnswer beyond = AskCache(nameOf(limit));
  EXPECT_FALSE(beyond.hit);
  EXPECT_TRUE(beyond.fallBack);
  const CacheAnswer unknown = AskCache(u"V9999");
  EXPECT_FALSE(unknown.hit);
  EXPECT_TRUE(unknown.fallBack);
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"V9999").status);
  // A name of another first letter is still answered by the cache alone.
  const CacheAnswer otherBucket = AskCache(u"W0001");
  EXPECT_FALSE(otherBucket.hit);
  EXPECT_FALSE(otherBucket.fallBack);

  // Released nodes are reused: variables created after deletions get a node again.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(EFI_SUCCESS, Delete(nameOf(i)));
  for (int i = 0; i < 10; ++i) {
    const std::u16string fresh = u"New" + nameOf(i);
    ASSERT_EQ(EFI_SUCCESS, Set(fresh, NV_BS, valueOf(i)));
    names.push_back({fresh});
    EXPECT_TRUE(AskCache(fresh).hit) << i;
    EXPECT_EQ(valueOf(i), Get(fresh).data);
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(EFI_NOT_FOUND, Get(nameOf(i)).status);
  EXPECT_TRUE(CacheAgrees(names));
}

// ---------------------------------------------------------------------------------------------
// The copy a deletion reveals, and a new record in front of a defaults copy, in every store order.

TEST_F(NameCacheTest, DeletingAndRecreatingTheNvStoreCopyShowsTheCopyTheStoreOrderMakesVisible) {
  struct Case {
    const char* what;
    uint32_t mode;
    bool mfgHoldsIt;    // MfgDefaults holds "Shared" (as "mfg"); StdDefaults always does ("std")
    const char* first;  // GetVariable before anything changes (the NvStore holds "nv")
    const char* afterDelete;
    const char* afterRecreate;  // after "Shared" = "new" is written again
  };
  const Case cases[] = {
      {"NvStore first", 0, false, "nv", "std", "new"},
      {"manufacturing, MfgDefaults holds it", MODE_MANUFACTURING, true, "mfg", "mfg", "mfg"},
      // MfgDefaults, NvStore, StdDefaults: the new record lies before the only defaults copy.
      {"manufacturing, only StdDefaults holds it", MODE_MANUFACTURING, false, "nv", "std", "new"},
      {"defaults first", MODE_DEFAULTS_FIRST, false, "std", "std", "std"},
  };
  const std::vector<Name> names = {{u"Shared"}, {u"OnlyNv"}, {u"Other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    area.AddDefaults(u"StdDefaults", {Named(u"Shared", Text("std"))});
    area.AddDefaults(u"MfgDefaults", {c.mfgHoldsIt ? Named(u"Shared", Text("mfg"))
                                                   : Named(u"Other", Text("mfg other"))});
    area.Add(Named(u"Shared", Text("nv")));
    area.Add(Named(u"OnlyNv", Text("only")));
    Boot(area, c.mode);

    EXPECT_EQ(Text(c.first), Get(u"Shared").data);
    EXPECT_TRUE(AskCache(u"Shared").hit);
    EXPECT_TRUE(CacheAgrees(names));
    EXPECT_TRUE(CacheVouches(names));

    ASSERT_EQ(EFI_SUCCESS, Delete(u"Shared"));
    EXPECT_EQ(Text(c.afterDelete), Get(u"Shared").data);
    EXPECT_TRUE(AskCache(u"Shared").hit);
    EXPECT_TRUE(CacheAgrees(names));
    EXPECT_TRUE(CacheVouches(names));

    ASSERT_EQ(EFI_SUCCESS, Delete(u"OnlyNv"));
    EXPECT_EQ(EFI_NOT_FOUND, Get(u"OnlyNv").status);
    EXPECT_FALSE(AskCache(u"OnlyNv").fallBack);

    ASSERT_EQ(EFI_SUCCESS, Set(u"Shared", NV_BS, Text("new")));
    EXPECT_EQ(Text(c.afterRecreate), Get(u"Shared").data);
    EXPECT_TRUE(CacheAgrees(names));
    EXPECT_TRUE(CacheVouches(names));
  }
}

// ---------------------------------------------------------------------------------------------
// Switching the cache off.

TEST_F(NameCacheTest, SwitchingTheCacheOffBetweenReadsChangesNoResult) {
  Area area;
  area.AddDefaults(u"StdDefaults", {Named(u"Shared", Text("std")), Named(u"OnlyStd", Text("o"))});
  area.Add(Named(u"Shared", Text("nv")));
  for (int i = 0; i < 20; ++i)
    area.Add(Named(u"Item" + std::u16string(1, u'A' + i), Bytes(40, static_cast<uint8_t>(i))));
  Boot(area);

  // Updates, appends, deletions, a volatile variable, and a store that fills up and is reclaimed.
  ASSERT_EQ(EFI_SUCCESS, Set(u"ItemA", NV_BS, Text("updated")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"ItemB", NV_BS | APPEND, Text("+appended")));
  ASSERT_EQ(EFI_SUCCESS, Delete(u"ItemC"));
  ASSERT_EQ(EFI_SUCCESS, Delete(u"Shared"));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Volatile", BS, Text("vol")));
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(EFI_SUCCESS, Set(u"Big", NV_BS, Bytes(8000, static_cast<uint8_t>(i))));
  ASSERT_GT(flash_->Erases(), 0u);  // the store was reclaimed
  ASSERT_EQ(EFI_SUCCESS, Delete(u"ItemD"));

  std::vector<std::u16string> names = {u"Shared", u"OnlyStd", u"Volatile", u"Big", u"Missing"};
  for (int i = 0; i < 20; ++i)
    names.push_back(u"Item" + std::u16string(1, u'A' + i));
  std::vector<ReadResult> cached;
  for (const auto& n : names)
    cached.push_back(Get(n));

  CacheDisable();
  EXPECT_FALSE(CacheEnabled());
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(cached[i], Get(names[i])) << Printable(names[i]);
  // Off for good: the runtime phase never brings it back.
  CacheEnable(gStoreStartup.CachePool, gStoreStartup.CachePoolSize);
  EXPECT_FALSE(CacheEnabled());
  ASSERT_EQ(EFI_SUCCESS, Set(u"ItemE", NV_BS, Text("after")));
  EXPECT_EQ(Text("after"), Get(u"ItemE").data);
}

// ---------------------------------------------------------------------------------------------
// Randomized: after every change, every name located through the cache as by the full search.

class NameCacheCrossCheckTest : public NameCacheTest,
                                public ::testing::WithParamInterface<uint32_t> {};

// A defaults image of the same variables and sizes with values that depend on variant.
std::vector<test::VariableContent> StdRecords(uint8_t variant) {
  return {Named(u"Shared", Bytes(4, variant)), Named(u"OnlyStd", Bytes(3, variant)),
          Named(u"Mixed", Bytes(2, variant), test::NameForm::Utf16)};
}

TEST_P(NameCacheCrossCheckTest, EveryLookupThroughTheCacheEqualsTheFullSearch) {
  Area area;
  area.AddDefaults(u"StdDefaults", StdRecords(0));
  area.AddDefaults(u"MfgDefaults", {Named(u"Shared", Text("mfg")), Named(u"OnlyMfg", Text("m"))});
  area.Add(Named(u"Shared", Text("nv")));
  area.Add(Named(u"Boot0001", Text("boot")));
  Boot(area, GetParam());

  // Same bucket and prefix, case pairs, other first characters, a name in the volatile store
  // and names under a second GUID.
  const std::vector<std::u16string> nvNames = {
      u"Shared",   u"OnlyStd",   u"OnlyMfg",    u"Mixed",      u"Boot0001",   u"boot0001",
      u"Boot0002", u"BootOrder", u"BootOrderX", u"B",          u"b",          u"$Dollar",
      u"9Lives",   u"Alpha",     u"Alphabet",   u"AlphaBeta1", u"AlphaBeta2", u"\u00E9t\u00E9"};
  const std::vector<std::u16string> volatileNames = {u"VolA", u"vola", u"VolAB", u"Boot0003"};
  std::vector<Name> names;
  for (const auto& n : nvNames) {
    names.push_back({n});
    names.push_back({n, kOther});
  }
  for (const auto& n : volatileNames)
    names.push_back({n});
  names.push_back({u"StdDefaults", kDefaultsGuid});
  ASSERT_TRUE(CacheAgrees(names));

  std::mt19937 random(0xC0FFEE + GetParam());
  const auto pick = [&](const std::vector<std::u16string>& from) {
    return from[random() % from.size()];
  };
  const auto data = [&](size_t most) {
    Bytes bytes(1 + random() % most);
    for (auto& b : bytes)
      b = static_cast<uint8_t>(random());
    return bytes;
  };
  uint8_t variant = 0;
  int rewrites = 0;
  for (int step = 0; step < 500; ++step) {
    const unsigned kind = random() % 100;
    std::string what;
    if (kind < 35) {
      const auto name = pick(nvNames);
      what = "set " + Printable(name);
      (void)Set(name, NV_BS, data(1500));
    } else if (kind < 50) {
      const auto name = pick(nvNames);
      what = "append " + Printable(name);
      (void)Set(name, NV_BS | APPEND, data(200));
    } else if (kind < 65) {
      const auto name = pick(nvNames);
      what = "delete " + Printable(name);
      (void)Delete(name);
    } else if (kind < 75) {
      const auto name = pick(volatileNames);
      what = "volatile set " + Printable(name);
      (void)Set(name, BS, data(100));
    } else if (kind < 80) {
      const auto name = pick(volatileNames);
      what = "volatile delete " + Printable(name);
      (void)Delete(name);
    } else if (kind < 85) {
      what = "rewrite StdDefaults";
      test::StoreImageBuilder image(0x200);
      for (const auto& record : StdRecords(++variant))
        image.AppendVariable(record);
      if (Set(u"StdDefaults", NV_BS, image.image(), kDefaultsGuid) == EFI_SUCCESS) ++rewrites;
    } else {
      const auto name = pick(nvNames);
      what = "set " + Printable(name) + " under the second GUID";
      (void)Set(name, random() % 4 == 0 ? 0 : NV_BS, data(300), kOther);
    }
    ASSERT_TRUE(CacheAgrees(names)) << "step " << step << ": " << what;
    ASSERT_TRUE(CacheVouches(names)) << "step " << step << ": " << what;
  }
  // The run went through reclaims and defaults rewrites.
  EXPECT_GT(flash_->Erases(), 0u);
  EXPECT_GT(rewrites, 0);
}

// A store of up to 3000 variables of short names, most sharing their first letters and many their
// first characters: the cache holds every one of them and answers as the full search does, before
// and after updates, deletions, creations and a reclaim, and the runtime request, which turns it
// off, changes no answer.
TEST_F(NameCacheTest, LargeStoresAreHeldWholeAndAnsweredAsByTheFullSearch) {
  for (const int count : {1000, 3000}) {
    SCOPED_TRACE(count);
    std::mt19937 random(0x5EED + count);
    std::vector<Name> names;
    std::vector<Name> absent;
    for (int i = 0; i < count; ++i) {
      char text[24];
      std::snprintf(text, sizeof text, "%s%d", random() % 8 == 0 ? "Boot" : "Var", i);
      std::u16string name(text, text + std::strlen(text));
      if (i % 50 == 0) name += u'\u4E2D';
      names.push_back({name, i % 7 == 0 ? kOther : kVendor});
      absent.push_back({name + u'x', kVendor});
      absent.push_back({name, i % 7 == 0 ? kVendor : kOther});
    }
    Area area(0x40000);
    for (const Name& n : names)
      area.Add(Named(n.name, Bytes(1 + random() % 8, static_cast<uint8_t>(random())),
                     random() % 5 == 0 ? test::NameForm::Utf16 : test::NameForm::Auto, n.guid));
    Boot(area);
    ASSERT_TRUE(CacheVouches(names));
    ASSERT_TRUE(CacheVouches(absent));
    ASSERT_TRUE(CacheAgrees(names));

    // Changes, each followed by a check of the names it touched and of a sample of the rest.
    for (int step = 0; step < 300; ++step) {
      const Name n = names[random() % names.size()];
      const unsigned kind = random() % 10;
      if (kind < 5) {
        (void)Set(n.name, NV_BS, Bytes(1 + random() % 40, static_cast<uint8_t>(step)), n.guid);
      } else if (kind < 8) {
        (void)Delete(n.name, n.guid);
      } else {
        const Name fresh{u"New" + n.name, n.guid};
        names.push_back(fresh);
        (void)Set(fresh.name, NV_BS, Bytes(4, static_cast<uint8_t>(step)), fresh.guid);
      }
      std::vector<Name> sample = {n, names.back()};
      for (int i = 0; i < 20; ++i)
        sample.push_back(names[random() % names.size()]);
      ASSERT_TRUE(CacheAgrees(sample)) << "step " << step;
      ASSERT_TRUE(CacheVouches(sample)) << "step " << step;
    }
    ASSERT_TRUE(CacheAgrees(names));

    // A reclaim rebuilds the cache over the compacted store.
    StoreDescriptor image = {};
    ASSERT_EQ(EFI_SUCCESS,
              BuildCompactImage(gStoreList.NvStore, nullptr, nullptr, &image, nullptr));
    const EFI_STATUS committed = CommitImage(gStoreList.NvStore, &image);
    ReleaseCompactImage(&image);
    ASSERT_EQ(EFI_SUCCESS, committed);
    ASSERT_TRUE(CacheAgrees(names));
    ASSERT_TRUE(CacheVouches(names));
    ASSERT_TRUE(CacheVouches(absent));

    // The runtime request: the full search answers from now on, as the cache did.
    std::vector<ReadResult> before;
    for (const Name& n : names)
      before.push_back(Get(n.name, n.guid));
    CacheDisable();
    ASSERT_FALSE(CacheEnabled());
    for (size_t i = 0; i < names.size(); ++i)
      ASSERT_EQ(before[i], Get(names[i].name, names[i].guid)) << Printable(names[i].name);
  }
}

INSTANTIATE_TEST_SUITE_P(StoreOrders, NameCacheCrossCheckTest,
                         ::testing::Values(0u, MODE_MANUFACTURING, MODE_DEFAULTS_FIRST),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           switch (info.param) {
                             case MODE_MANUFACTURING:
                               return std::string("Manufacturing");
                             case MODE_DEFAULTS_FIRST:
                               return std::string("DefaultsFirst");
                             default:
                               return std::string("NvStoreFirst");
                           }
                         });

// ---------------------------------------------------------------------------------------------
// A rewrite the cache was not told about.

// The NvStore's content replaced wholesale behind the cache's back: in place, and in a new image
// while the old one must not be read any more. Nothing outside the store's image is read, every
// answer the cache still gives is one the full search gives, a variable that had a node is never
// reported absent, and a rebuild brings every answer back.
TEST_F(NameCacheTest, AfterARewriteItMissedTheCacheReadsOnlyTheStoreImageAndNeverAnswersWrongly) {
  Area before;
  for (const char* name : {"Alpha", "Beta", "Gamma", "Delta", "Gammon"})
    before.Add(Named(std::u16string(name, name + std::char_traits<char>::length(name)),
                     Text(std::string(name) + " before")));
  // Alpha's old place now holds another variable of the same prefix length.
  Area after;
  after.Add(Named(u"Gammon", Text("x")));
  after.Add(Named(u"Alpha2", Bytes(300, 1)));
  after.Add(Named(u"Delta", Text("delta after")));
  after.Add(Named(u"Epsilon", Text("new bucket")));
  after.Add(Named(u"Alpha", Text("alpha after, somewhere else")));
  const std::vector<Name> names = {{u"Alpha"},  {u"Beta"},   {u"Gamma"},  {u"Delta"},
                                   {u"Gammon"}, {u"Alpha2"}, {u"Epsilon"}};
  const std::vector<Name> kept = {{u"Alpha"}, {u"Delta"}, {u"Gammon"}};

  for (bool newImage : {false, true}) {
    SCOPED_TRACE(newImage ? "new image" : "in place");
    Boot(before);
    StoreDescriptor* nv = gStoreList.NvStore;
    ASSERT_EQ(kArea, nv->Size);
    for (const Name& n : names)
      (void)Get(n.name);  // the nodes learn the newest records of their chains
    UINT8* oldImage = nv->Image;
    Bytes replacement = after.Image();
    if (newImage) {
      nv->Image = replacement.data();
#if defined(__SANITIZE_ADDRESS__)
      ASAN_POISON_MEMORY_REGION(oldImage, kArea);
#endif
    } else {
      std::copy(replacement.begin(), replacement.end(), oldImage);
    }
    RefreshStore(nv);
    ScanStore(nv);

    for (const Name& n : names) {
      SCOPED_TRACE(Printable(n.name));
      for (bool writable : {false, true}) {
        const Located cached = Locate(n.name, n.guid, writable);
        if (cached.found) {
          EXPECT_EQ(LocateUncached(n.name, n.guid, writable), cached);
        }
      }
    }
    EXPECT_TRUE(CacheAgrees(kept));
    CacheRebuild();
    EXPECT_TRUE(CacheAgrees(names));
    EXPECT_EQ(Text("alpha after, somewhere else"), Get(u"Alpha").data);
    EXPECT_EQ(EFI_NOT_FOUND, Get(u"Beta").status);
#if defined(__SANITIZE_ADDRESS__)
    if (newImage) ASAN_UNPOISON_MEMORY_REGION(oldImage, kArea);
#endif
    nv->Image = oldImage;
    RefreshStore(nv);
  }
}

// Records changed under a node without the cache being told: a retired first record is not served,
// and a chain that no longer reaches the newest record the node saw is walked again from its start.
TEST_F(NameCacheTest, ARecordRetiredOrAChainCutBehindItsBackIsNotServedFromTheNode) {
  test::StoreImageBuilder records(0x400);
  const size_t alpha = records.AppendVariable(Named(u"Alpha", Text("alpha 1"))).record;
  records.AppendContinuation(alpha, Text("alpha 2"));
  const size_t delta = records.AppendVariable(Named(u"Delta", Text("delta"))).record;
  Area area;
  area.Add(Named(u"Filler", Text("f")));
  Boot(area);
  StoreDescriptor* nv = gStoreList.NvStore;
  const std::vector<Name> names = {{u"Alpha"}, {u"Delta"}, {u"G"}, {u"Filler"}};

  // The records laid into the store after the filler, as a writer the cache does not hear from.
  UINT8* at = nv->FreePointer;
  const size_t recordBytes = records.freeOffset();
  std::copy(records.image().begin(), records.image().begin() + recordBytes, at);
  RefreshStore(nv);
  ScanStore(nv);
  CacheRebuild();
  EXPECT_EQ(Text("alpha 2"), Get(u"Alpha").data);  // the node learns the continuation
  ASSERT_TRUE(CacheAgrees(names));

  // Delta retired; Alpha rewritten as one record with no continuation, and "G" where the
  // continuation was.
  at[delta + 9] = static_cast<UINT8>(at[delta + 9] & ~NVAR_VALID);
  test::StoreImageBuilder rewritten(0x400);
  rewritten.AppendVariable(Named(u"Alpha", Text("alpha 1")));
  rewritten.AppendVariable(Named(u"G", Text("gggg")));
  ASSERT_EQ(delta, rewritten.freeOffset());
  std::copy(rewritten.image().begin(), rewritten.image().begin() + delta, at + alpha);
  EXPECT_TRUE(CacheAgrees({{u"Alpha"}, {u"Delta"}}));
  EXPECT_EQ(Text("alpha 1"), Get(u"Alpha").data);
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Delta").status);
}

}  // namespace
