// Signature lists: the payload check as one table of payloads (sizes, types, limits, X.509 lists
// whose first certificate is read between two heap resets, stray tails), and the append filter's
// shapes (whole list removed, empty header left, one of three removed, lists never compared),
// with a randomised comparison against the filter walked as it is defined.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/StatusText.h"
#include "tests/secureboot/CertificateParserDouble.h"
#include "tests/secureboot/SignatureListModel.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace {

using test::Payload;
using test::SignatureEntry;
using test::SignatureListSpec;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kOwnerA = {0xAAAAAAAA, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOwnerB = {0xBBBBBBBB, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr EFI_GUID kUnknownType = {0x12345678, 0x9ABC, 0xDEF0, {1, 1, 2, 2, 3, 3, 4, 4}};
constexpr uint32_t kSha256EntrySize = 16 + 32;

Bytes Filled(size_t size, uint8_t value) {
  return Bytes(size, value);
}

Bytes operator+(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

SignatureEntry Hash(uint8_t value, const EFI_GUID& owner = kOwnerA) {
  return {owner, Filled(32, value)};
}

SignatureListSpec Sha256List(std::vector<SignatureEntry> entries) {
  return {kCertSha256Guid, kSha256EntrySize, std::move(entries)};
}

// An X.509 list of certificates of one size; the stand-in parser accepts those opening with 0x30.
SignatureListSpec X509List(std::vector<Bytes> certificates) {
  SignatureListSpec list{kCertX509Guid, static_cast<uint32_t>(16 + certificates[0].size()), {}};
  for (Bytes& c : certificates)
    list.entries.push_back({kOwnerA, std::move(c)});
  return list;
}

Bytes GoodCertificate(uint8_t fill) {
  Bytes c = Filled(40, fill);
  c[0] = 0x30;
  return c;
}

Bytes BrokenCertificate() {
  return Filled(40, 0x04);
}

struct CheckCase {
  const char* label;
  Bytes payload;
  EFI_STATUS expected;
  UINTN count;
};

std::vector<CheckCase> CheckCases() {
  std::vector<CheckCase> cases;
  const auto add = [&](const char* label, Bytes payload, EFI_STATUS expected, UINTN count) {
    cases.push_back({label, std::move(payload), expected, count});
  };
  add("one SHA-256 list", Payload({Sha256List({Hash(1)})}), EFI_SUCCESS, 1);
  add("three lists of two types",
      Payload(
          {Sha256List({Hash(1), Hash(2)}), X509List({GoodCertificate(1)}), Sha256List({Hash(3)})}),
      EFI_SUCCESS, 3);
  add("an empty payload", {}, EFI_SECURITY_VIOLATION, 0);
  add(
      "a payload of 0x30001 bytes",
      [] {
        Bytes p = Payload({Sha256List({Hash(1)})});
        p.resize(0x30001);
        return p;
      }(),
      EFI_SECURITY_VIOLATION, 0);
  {
    // 0x30000 - 28 = 20 * 9829: one list of the largest size, entries of 20 bytes.
    SignatureListSpec big{kCertSha256Guid, 20, {}};
    for (int i = 0; i < 9829; ++i)
      big.entries.push_back({kOwnerA, Filled(4, 1)});
    add("one list of 0x30000 bytes", Payload({big}), EFI_SUCCESS, 1);
  }
  {
    // 28 + 4 + 48 bytes; with SignatureSize 52 only the list header breaks the rules.
    SignatureListSpec list = Sha256List({Hash(1)});
    list.headerSize = 4;
    list.signatureSize = 52;
    add("SignatureHeaderSize 4", Payload({list}), EFI_INVALID_PARAMETER, 0);
  }
  add("SignatureListSize 44", Payload({SignatureListSpec{kCertSha256Guid, 16, {{kOwnerA, {}}}}}),
      EFI_INVALID_PARAMETER, 0);
  {
    SignatureListSpec list = Sha256List({Hash(1)});
    list.signatureSize = 0;
    add("SignatureSize 0", Payload({list}), EFI_INVALID_PARAMETER, 0);
    list.signatureSize = 47;
    add("SignatureListSize - 28 not a multiple of SignatureSize", Payload({list}),
        EFI_INVALID_PARAMETER, 0);
    list.signatureSize = 12;  // 48 = 4 * 12, but an entry cannot hold its owner
    add("SignatureSize shorter than the owner", Payload({list}), EFI_INVALID_PARAMETER, 0);
    list = Sha256List({Hash(1)});
    list.type = kUnknownType;
    add("an unrecognised SignatureType", Payload({list}), EFI_INVALID_PARAMETER, 0);
  }
  add("a valid list after which one breaks",
      Payload({Sha256List({Hash(1)}), SignatureListSpec{kUnknownType, 48, {Hash(2)}}}),
      EFI_INVALID_PARAMETER, 1);
  add("X.509 list whose first certificate does not parse",
      Payload({X509List({BrokenCertificate(), GoodCertificate(2)})}), EFI_INVALID_PARAMETER, 0);
  add("X.509 list whose second certificate does not parse",
      Payload({X509List({GoodCertificate(1), BrokenCertificate()})}), EFI_SUCCESS, 1);
  add("X.509 list whose entries hold only owners",
      Payload({SignatureListSpec{kCertX509Guid, 16, {{kOwnerA, {}}, {kOwnerA, {}}}}}),
      EFI_INVALID_PARAMETER, 0);
  add("a valid list followed by 10 stray bytes",
      Payload({Sha256List({Hash(1)})}) + Filled(10, 0xEE), EFI_SUCCESS, 1);
  {
    Bytes p = Payload({Sha256List({Hash(1)}), Sha256List({Hash(2)})});
    p.resize(p.size() - 1);
    add("a second list cut short", p, EFI_SUCCESS, 1);
    p = Payload({Sha256List({Hash(1)})});
    p.resize(p.size() - 1);
    add("the only list cut short", p, EFI_SECURITY_VIOLATION, 0);
    add("a tail shorter than a list header", Filled(27, 0), EFI_SECURITY_VIOLATION, 0);
  }
  for (const EFI_GUID& type : kAcceptedSignatureTypes) {
    SignatureListSpec list = Sha256List({Hash(1)});
    list.type = type;
    if (std::memcmp(&type, &kCertX509Guid, sizeof type) == 0) list = X509List({GoodCertificate(3)});
    add("each accepted type", Payload({list}), EFI_SUCCESS, 1);
  }
  return cases;
}

class SignatureListsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ClearParserEvents(); }
};

TEST_F(SignatureListsTest, CheckAnswersEachPayload) {
  for (const CheckCase& c : CheckCases()) {
    SCOPED_TRACE(c.label);
    // A copy of exactly the payload's size, so that a read past it is caught.
    std::vector<uint8_t> copy(c.payload);
    UINTN count = 99;
    const void* data = copy.empty() ? static_cast<const void*>(&count) : copy.data();
    EXPECT_EQ(host::StatusName(c.expected),
              host::StatusName(CheckSignatureLists(data, copy.size(), &count)));
    EXPECT_EQ(c.count, count);
  }
  UINTN count = 99;
  EXPECT_EQ(EFI_SECURITY_VIOLATION, CheckSignatureLists(nullptr, 48, &count));
  EXPECT_EQ(0u, count);
  const Bytes one = Payload({Sha256List({Hash(1)})});
  EXPECT_EQ(EFI_SUCCESS, CheckSignatureLists(one.data(), one.size(), nullptr));
}

// Each X.509 list's first certificate, and nothing else, is read between two heap resets.
TEST_F(SignatureListsTest, ReadsTheFirstCertificateOfEachX509ListBetweenResets) {
  const Bytes first = GoodCertificate(1);
  const Bytes second = GoodCertificate(2);
  const Bytes other = GoodCertificate(3);
  const Bytes payload =
      Payload({X509List({first, second}), Sha256List({Hash(1)}), X509List({other})});
  UINTN count = 0;
  ASSERT_EQ(EFI_SUCCESS, CheckSignatureLists(payload.data(), payload.size(), &count));
  EXPECT_EQ(3u, count);
  const std::vector<test::ParserEvent>& events = test::ParserEvents();
  ASSERT_EQ(6u, events.size());
  EXPECT_TRUE(events[0].reset);
  EXPECT_EQ(first, events[1].bytes);
  EXPECT_TRUE(events[2].reset);
  EXPECT_TRUE(events[3].reset);
  EXPECT_EQ(other, events[4].bytes);
  EXPECT_TRUE(events[5].reset);
  EXPECT_FALSE(events[1].reset || events[4].reset);

  // A failing certificate leaves the heap reset too.
  test::ClearParserEvents();
  const Bytes broken = Payload({X509List({BrokenCertificate()})});
  EXPECT_EQ(EFI_INVALID_PARAMETER, CheckSignatureLists(broken.data(), broken.size(), &count));
  ASSERT_EQ(3u, test::ParserEvents().size());
  EXPECT_TRUE(test::ParserEvents().back().reset);
}

struct DropCase {
  const char* label;
  Bytes payload;
  Bytes existing;
  EFI_STATUS expected;
  Bytes result;
};

std::vector<DropCase> DropCases() {
  std::vector<DropCase> cases;
  const auto add = [&](const char* label, Bytes payload, Bytes existing, EFI_STATUS expected,
                       Bytes result) {
    cases.push_back({label, std::move(payload), std::move(existing), expected, std::move(result)});
  };
  const Bytes existing =
      Payload({Sha256List({Hash(1, kOwnerB), Hash(2, kOwnerB)}), Sha256List({Hash(3, kOwnerB)})});
  add("a one-signature list already present under another owner is removed whole",
      Payload({Sha256List({Hash(3)})}), existing, EFI_ALREADY_STARTED, {});
  add("a removed list leaves the others",
      Payload({Sha256List({Hash(9)}), Sha256List({Hash(1)}), Sha256List({Hash(8)})}), existing,
      EFI_SUCCESS, Payload({Sha256List({Hash(9)}), Sha256List({Hash(8)})}));
  {
    SignatureListSpec emptied = Sha256List({});
    add("a list of two both present keeps its header", Payload({Sha256List({Hash(1), Hash(3)})}),
        existing, EFI_SUCCESS, Payload({emptied}));
    add("a list of the same signature twice, present once, keeps its header",
        Payload({Sha256List({Hash(2), Hash(2, kOwnerB)})}), Payload({Sha256List({Hash(2)})}),
        EFI_SUCCESS, Payload({emptied}));
  }
  add("the middle one of three present leaves two",
      Payload({Sha256List({Hash(7), Hash(2), Hash(8)})}), existing, EFI_SUCCESS,
      Payload({Sha256List({Hash(7), Hash(8)})}));
  {
    // The same 32 bytes in a list of 64-byte data: the entry sizes differ, nothing is compared.
    SignatureListSpec wide{kCertSha256Guid, 16 + 32, {{kOwnerA, Filled(32, 5)}}};
    SignatureListSpec wider{kCertSha256Guid, 16 + 64, {{kOwnerA, Filled(64, 5)}}};
    add("another SignatureSize is never compared", Payload({wide}), Payload({wider}), EFI_SUCCESS,
        Payload({wide}));
    SignatureListSpec otherType = Sha256List({Hash(1)});
    otherType.type = kCertX509Sha256Guid;
    add("another SignatureType is never compared", Payload({otherType}), existing, EFI_SUCCESS,
        Payload({otherType}));
  }
  add("no existing data", Payload({Sha256List({Hash(1)})}), {}, EFI_SUCCESS,
      Payload({Sha256List({Hash(1)})}));
  add("an empty append", {}, existing, EFI_ALREADY_STARTED, {});
  add("bytes after the last whole list stay",
      Payload({Sha256List({Hash(1)}), Sha256List({Hash(6)})}) + Filled(10, 0xEE), existing,
      EFI_SUCCESS, Payload({Sha256List({Hash(6)})}) + Filled(10, 0xEE));
  {
    // Lists of 8-byte entries, which cannot hold an owner, are passed over, not read.
    const Bytes odd = Payload({SignatureListSpec{kCertSha256Guid, 8, {}, 0, 16}}) + Filled(16, 0);
    add("entries shorter than their owner", odd, odd, EFI_SUCCESS, odd);
  }
  return cases;
}

TEST_F(SignatureListsTest, DropRemovesWhatTheVariableHolds) {
  for (const DropCase& c : DropCases()) {
    SCOPED_TRACE(c.label);
    Bytes payload = c.payload;
    UINTN size = payload.size();
    EXPECT_EQ(host::StatusName(c.expected),
              host::StatusName(DropDuplicateSignatures(payload.data(), &size, c.existing.data(),
                                                       c.existing.size())));
    EXPECT_EQ(c.result, Bytes(payload.begin(), payload.begin() + size));
    // The definition's walk gives the same.
    Bytes model = c.payload;
    EXPECT_EQ(c.expected, test::ModelDropDuplicates(model, c.existing));
    EXPECT_EQ(c.result, model);
  }
}

TEST_F(SignatureListsTest, DropLeavesThePayloadWhenThereIsNothingToCompare) {
  Bytes payload = Payload({Sha256List({Hash(1)})});
  const Bytes before = payload;
  UINTN size = payload.size();
  EXPECT_EQ(EFI_SUCCESS, DropDuplicateSignatures(payload.data(), &size, nullptr, 48));
  EXPECT_EQ(EFI_SUCCESS, DropDuplicateSignatures(payload.data(), &size, before.data(), 0));
  // The very buffer of the new payload.
  EXPECT_EQ(EFI_SUCCESS, DropDuplicateSignatures(payload.data(), &size, payload.data(), size));
  EXPECT_EQ(before.size(), size);
  EXPECT_EQ(before, payload);
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            DropDuplicateSignatures(payload.data(), nullptr, before.data(), before.size()));
}

// Random payloads of few distinct signatures, so that many are shared, with occasional odd sizes:
// the single pass gives what the definition's walk gives.
TEST_F(SignatureListsTest, DropMatchesTheDefinitionOnRandomPayloads) {
  std::mt19937 random(13);
  const auto randomPayload = [&](bool existing) {
    std::vector<SignatureListSpec> lists;
    const int listCount = static_cast<int>(random() % 5);
    for (int l = 0; l < listCount; ++l) {
      const bool x509 = random() % 4 == 0;
      const uint32_t dataSize = random() % 6 == 0 ? 8 : 32;
      SignatureListSpec list{x509 ? kCertX509Sha256Guid : kCertSha256Guid, 16 + dataSize, {}};
      const int entries = static_cast<int>(random() % 4);
      for (int e = 0; e < entries; ++e) {
        list.entries.push_back({random() % 2 ? kOwnerA : kOwnerB,
                                Filled(dataSize, static_cast<uint8_t>(random() % 6))});
      }
      if (random() % 10 == 0) list.listSizeDelta = random() % 2 ? 5 : 0xFFFFFFF0u;
      lists.push_back(list);
    }
    Bytes out = Payload(lists);
    if (!existing && random() % 5 == 0) out.resize(out.size() + random() % 30, 0x5A);
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    const Bytes existing = randomPayload(true);
    const Bytes original = randomPayload(false);
    Bytes payload = original;
    UINTN size = payload.size();
    const EFI_STATUS status =
        DropDuplicateSignatures(payload.data(), &size, existing.data(), existing.size());
    Bytes model = original;
    const EFI_STATUS expected = test::ModelDropDuplicates(model, existing);
    ASSERT_EQ(expected, status) << "round " << round;
    ASSERT_EQ(model, Bytes(payload.begin(), payload.begin() + size)) << "round " << round;
  }
}

}  // namespace
