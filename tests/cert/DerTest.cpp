// The DER element reader and the OBJECT IDENTIFIER decoder, as tables of encodings. Each input is
// copied into a buffer of exactly its size, so a read past it is caught by the sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/cert/DerBuilder.h"
#include "varsmm/cert/Der.h"

namespace {

using der::Bytes;

struct ElementCase {
  const char* Name;
  Bytes Input;
  int Result;
  uint8_t Class = 0;
  uint32_t Tag = 0;
  uint32_t Length = 0;
  size_t HeaderLength = 0;  // content offset
};

TEST(ReadDerElementTest, Table) {
  const std::vector<ElementCase> cases = {
      {"short length", {0x04, 0x02, 0xAA, 0xBB}, 0, 0, 4, 2, 2},
      {"length octet 0x80 reads as 0", {0x04, 0x80}, 0, 0, 4, 0, 2},
      {"one length octet", {0x04, 0x81, 0x01, 0xAA}, 0, 0, 4, 1, 3},
      {"four length octets", {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, 0, 0, 4, 1, 6},
      {"non-minimal length accepted", {0x04, 0x82, 0x00, 0x01, 0xAA}, 0, 0, 4, 1, 4},
      {"context class, constructed", {0xA3, 0x00}, 0, 2, 3, 0, 2},
      {"long tag number", {0x9F, 0x81, 0x00, 0x00}, 0, 2, 128, 0, 4},
      {"long tag number of 32 bits",
       {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       0,
       0,
       0xFFFFFFFF,
       0,
       7},
      {"BOOLEAN TRUE", {0x01, 0x01, 0xFF}, 0, 0, 1, 1, 2},
      {"BOOLEAN FALSE", {0x01, 0x01, 0x00}, 0, 0, 1, 1, 2},
      {"context tag 1 is no BOOLEAN", {0x81, 0x02, 0x01, 0x02}, 0, 2, 1, 2, 2},
      {"empty input", {}, -1},
      {"identifier only", {0x30}, -1},
      {"truncated content", {0x04, 0x03, 0xAA, 0xBB}, -1},
      {"truncated length octets", {0x04, 0x82, 0x01}, -1},
      {"length beyond the input", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, -1},
      {"length 0xFF", {0x04, 0xFF, 0x00}, -1},
      {"five length octets", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, -1},
      {"tag number runs out of input", {0x1F, 0x81, 0x82}, -1},
      {"tag number overruns 32 bits", {0x1F, 0x90, 0x80, 0x80, 0x80, 0x00, 0x00}, -1},
      {"BOOLEAN of two octets", {0x01, 0x02, 0xFF, 0xFF}, -1},
      {"BOOLEAN holding 0x01", {0x01, 0x01, 0x01}, -1},
      {"BOOLEAN of no octets", {0x01, 0x00}, -1},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes input = c.Input;
    DerElement element;
    std::memset(&element, 0x5A, sizeof element);
    const int result =
        ReadDerElement(input.empty() ? nullptr : input.data(), input.size(), &element);
    ASSERT_EQ(result, c.Result);
    if (c.Result != 0) continue;
    EXPECT_EQ(element.Identifier, input[0]);
    EXPECT_EQ(element.Class, c.Class);
    EXPECT_EQ(element.Constructed, (input[0] >> 5) & 1);
    EXPECT_EQ(element.Tag, c.Tag);
    EXPECT_EQ(element.Length, c.Length);
    EXPECT_EQ(element.Content, input.data() + c.HeaderLength);
  }
}

TEST(ReadDerElementTest, ContentMustFitTheLengthGivenNotTheBuffer) {
  const Bytes input = {0x04, 0x02, 0xAA, 0xBB};
  DerElement element;
  EXPECT_EQ(ReadDerElement(input.data(), 3, &element), -1);
  EXPECT_EQ(element.Content, nullptr);  // zeroed on failure too
  EXPECT_EQ(ReadDerElement(input.data(), 4, &element), 0);
}

std::string Dotted(const Oid& oid) {
  std::string text;
  for (uint64_t i = 0; i < oid.Count; ++i)
    text += (i ? "." : "") + std::to_string(oid.Arcs[i]);
  return text;
}

TEST(DecodeOidTest, Table) {
  std::vector<uint64_t> twenty = {1, 2};
  for (int i = 0; i < 18; ++i)
    twenty.push_back(1000 + i);
  std::vector<uint64_t> twentyOne = twenty;
  twentyOne.push_back(7);
  std::string twentyText = "1.2";
  for (int i = 0; i < 18; ++i)
    twentyText += "." + std::to_string(1000 + i);

  struct Case {
    const char* Name;
    Bytes Content;
    int Result;
    std::string Arcs;
  };
  const std::vector<Case> cases = {
      {"0x2A is 1.2", {0x2A}, 0, "1.2"},
      {"1079 is 2.999", {0x88, 0x37}, 0, "2.999"},
      {"sha256WithRSAEncryption", der::OidContent({1, 2, 840, 113549, 1, 1, 11}), 0,
       "1.2.840.113549.1.1.11"},
      {"domainComponent", der::OidContent({0, 9, 2342, 19200300, 100, 1, 25}), 0,
       "0.9.2342.19200300.100.1.25"},
      {"largest 32-bit arc", der::OidContent({2, 5, 0xFFFFFFFE}), 0, "2.5.4294967294"},
      {"arc beyond 32 bits is marked, not wrapped", der::OidContent({2, 5, 29, (1ull << 32) + 19}),
       0, "2.5.29.4294967295"},
      {"first subidentifier beyond 32 bits", der::OidContent({2, 1ull << 40}), 0, "2.4294967295"},
      // The first subidentifier may pass 32 bits while its second arc, 80 less, still fits.
      {"second arc just below 32 bits", der::OidContent({2, 0xFFFFFFF0}), 0, "2.4294967280"},
      {"second arc the largest 32-bit value", der::OidContent({2, 0xFFFFFFFF}), 0, "2.4294967295"},
      {"second arc one past 32 bits", der::OidContent({2, 1ull << 32}), 0, "2.4294967295"},
      {"twenty arcs", der::OidContent(twenty), 0, twentyText},
      {"twenty-one arcs", der::OidContent(twentyOne), -1, ""},
      {"subidentifier runs out", {0x2A, 0x86}, -1, ""},
      {"empty", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes content = c.Content;
    Oid oid;
    ASSERT_EQ(DecodeOid(content.data(), content.size(), &oid), c.Result);
    if (c.Result == 0) {
      EXPECT_EQ(Dotted(oid), c.Arcs);
    }
  }
}

TEST(ReadOidTest, WantsAUniversalObjectIdentifierWithContent) {
  struct Case {
    const char* Name;
    Bytes Input;
    int Result;
  };
  const std::vector<Case> cases = {
      {"OBJECT IDENTIFIER", {0x06, 0x03, 0x55, 0x04, 0x03, 0xEE}, 0},
      {"empty OBJECT IDENTIFIER", {0x06, 0x00}, -1},
      {"context tag 6", {0x86, 0x01, 0x2A}, -1},
      {"OCTET STRING", {0x04, 0x01, 0x2A}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DerElement element;
    ASSERT_EQ(ReadDerElement(c.Input.data(), c.Input.size(), &element), 0);
    Oid oid;
    const UINT8* next = nullptr;
    ASSERT_EQ(ReadOid(&oid, &next, &element), c.Result);
    if (c.Result != 0) continue;
    EXPECT_EQ(Dotted(oid), "2.5.4.3");
    EXPECT_EQ(next, c.Input.data() + 5);
  }
}

}  // namespace
