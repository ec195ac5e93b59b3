// The byte layouts of the simulated 2.7-generation cards: container buffers, PIN references,
// key component records, the object access rules and the PIV end-point properties buffer.
#include <gtest/gtest.h>

#include "tools/cardsim/gscis/card27.hpp"
#include "tools/cardsim/gscis/encoding.hpp"
#include "tools/cardsim/tessarine/records.hpp"

namespace og::cardsim::gscis {
namespace {

// Checks the byte layouts that the 2.7-generation card simulation writes and reads. It covers
// tag-buffer entries and how a tag map splits into tag and value buffers, length-prefixed buffer
// images, PIN references, and the DES-family cipher chosen by key length. It also covers key
// component records, object access rules resolved through an access-code table, and the PIV
// end-point properties buffer. Each test feeds hex or built values to one encoder or parser and
// compares the exact bytes, or a refusal seen as std::nullopt.
Bytes h(const std::string& hex) { return hex_or_throw(hex, "test"); }

// Lengths up to 254 (FE) take one byte after the tag. From 255 the byte FF marks a two-byte
// little-endian length, so 300 = 0x012C becomes FF 2C 01 and 0xFFFF becomes FF FF FF.
TEST(GscisEncoding, TagBufferEntriesSwitchToTheLongFormAbove254) {
  struct Case {
    size_t length;
    const char* entry;
  } cases[] = {{0, "7000"}, {3, "7003"}, {254, "70FE"}, {255, "70FFFF00"}, {300, "70FF2C01"}, {0xFFFF, "70FFFFFF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(to_hex(tbuffer_entry(0x70, c.length)), c.entry);
  }
  // Values follow each other in entry order, without tags.
  const auto [t, v] = encode_tag_map({{0x70, h("AABBCC")}, {0x71, h("01")}, {0x72, Bytes(255, 0x5A)}});
  // Only the third value is 255 bytes long, so only its entry switches to the long form.
  EXPECT_EQ(to_hex(t), "7003" "7101" "72FFFF00");
  // 3 + 1 + 255 value bytes, joined in entry order.
  ASSERT_EQ(v.size(), 4u + 255u);
  EXPECT_EQ(to_hex(ByteView(v).first(4)), "AABBCC01");
}

TEST(GscisEncoding, BufferImagesCarryTheirLengthAndFillTheCapacityWithZeros) {
  // A two-byte little-endian length, the content, then zeros up to the capacity: 2 + 3 + 3 = 8
  // bytes.
  EXPECT_EQ(to_hex(*buffer_image(h("AABBCC"), 8)), "0300AABBCC000000");
  EXPECT_EQ(to_hex(*buffer_image({}, 2)), "0000");
  // 2 + 3 = 5 bytes do not fit a capacity of 4.
  EXPECT_EQ(buffer_image(h("AABBCC"), 4), std::nullopt) << "content and prefix must fit";
  const auto big = buffer_image(Bytes(598, 0x11), 600);
  ASSERT_TRUE(big);
  // 598 = 0x0256 is written low byte first, and 2 + 598 fills the 600 exactly.
  EXPECT_EQ(to_hex(ByteView(*big).first(2)), "5602");
}

TEST(GscisEncoding, PinReferencesArePaddedKeptOrDerived) {
  // A 4-byte PIN for an 8-byte reference is padded with FF.
  EXPECT_EQ(to_hex(*encode_pin(Bytes{'1', '2', '3', '4'}, 8, LONG_PIN_DES_KEY)), "31323334FFFFFFFF");
  // A PIN of exactly the reference length is kept as it is.
  EXPECT_EQ(to_hex(*encode_pin(Bytes{'1', '2', '3', '4', '5', '6'}, 6, LONG_PIN_DES_KEY)), "313233343536");
  const Bytes long_pin{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
  // The 10-byte PIN is longer than the 6-byte reference, so the reference is derived with
  // LONG_PIN_DES_KEY. Only its size, its repeatability and its change with the last digit are
  // checked.
  const auto derived = encode_pin(long_pin, 6, LONG_PIN_DES_KEY);
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->size(), 6u);
  EXPECT_EQ(*derived, *encode_pin(long_pin, 6, LONG_PIN_DES_KEY)) << "the same PIN, the same reference";
  EXPECT_NE(*derived, *encode_pin(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '1'}, 6, LONG_PIN_DES_KEY));
  EXPECT_EQ(encode_pin(long_pin, 9, LONG_PIN_DES_KEY), std::nullopt) << "no derivation above 8 bytes";
}

TEST(GscisEncoding, XauthCipherFollowsTheKeyLength) {
  const Bytes block = UNLOCK_BLOCK;
  // k8 is one 8-byte key, and k16 two different 8-byte halves.
  const Bytes k8 = h("0102030405060708"), k16 = h("0102030405060708A1A2A3A4A5A6A7A8");
  // Two-key 3DES with equal halves and three-key 3DES with equal thirds are single DES.
  EXPECT_EQ(*des_family_ecb(k8, block), *des_family_ecb(h("01020304050607080102030405060708"), block));
  // The 24-byte key repeats the first half of k16 as its third part.
  EXPECT_EQ(*des_family_ecb(k16, block), *des_family_ecb(h("0102030405060708A1A2A3A4A5A6A7A80102030405060708"), block));
  // Different halves give a result that differs from single DES.
  EXPECT_NE(*des_family_ecb(k8, block), *des_family_ecb(k16, block));
  // A 7-byte key and a 2-byte block are refused rather than padded.
  EXPECT_EQ(des_family_ecb(h("01020304050607"), block), std::nullopt);
  EXPECT_EQ(des_family_ecb(k8, h("0102")), std::nullopt);
}

// The layout is format byte 00, tag, outer length, inner length, value, trailing 00. The outer
// length counts the inner length and the value but not the trailing 00: 09 = 1 + 8 for the
// one-block case, and 0x82 = 130 = 2 + 128 for the prime.
TEST(GscisEncoding, KeyComponentRecordsOfLayoutTwo) {
  struct Case {
    const char* what;
    Bytes record;
    bool ok;
    uint8_t tag;
    size_t value_size;
  } cases[] = {
      {"a 128-byte prime", [] { Bytes r = h("00A4 8182 8180"); r.resize(r.size() + 128, 0x7F); r.push_back(0); return r; }(),
       true, 0xA4, 128},
      {"a short value of one block", h("00A6 09 08 0102030405060708 00"), true, 0xA6, 8},
      {"no trailing 00", h("00A6 09 08 0102030405060708"), false, 0, 0},
      {"a value that is no whole block", h("00A6 08 07 01020304050607 00"), false, 0, 0},
      {"outer length not matching", h("00A6 0A 08 0102030405060708 00"), false, 0, 0},
      {"empty value", h("00A6 01 00 00"), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = tessarine::parse_component_record(c.record);
    // The presence check comes first, so refused cases never reach the dereferences below.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->format, 0x00);
    EXPECT_EQ(r->tag, c.tag);
    EXPECT_EQ(r->value.size(), c.value_size);
  }
}

TEST(GscisEncoding, ObjectRulesDecideByTheFirstEntryOfTheInstruction) {
  // Each table entry is a length byte followed by that many bytes, the first being an id: 06 then
  // 05 0000 1E01 00 is six bytes for id 05. This table gives codes to ids 05 to 09, while 00 and
  // 01 give Everybody and Nobody without it.
  const AcrCodes codes = *parse_acr_table(h("06050000 1E0100 07060000 3E010100 06070000 1D0100 08080000 9D011E0100 06090000 1E0200"));
  struct Case {
    const char* rules;
    uint8_t ins;
    Access access;
  } cases[] = {
      {"420000", 0x42, Access::Everybody},
      {"420001", 0x42, Access::Nobody},
      {"420005", 0x42, Access::Pin},
      {"420006", 0x42, Access::PinAlways},
      {"420007", 0x42, Access::Xauth},
      {"420008", 0x42, Access::PinOrXauth},
      {"420009", 0x42, Access::Refused},              // a code the card does not know
      {"42000A", 0x42, Access::Refused},              // an id without code
      {"42010705", 0x42, Access::Refused},            // an entry with a parameter byte
      {"520000 420005", 0x42, Access::Pin},           // only the entry of the instruction decides
      {"42010705 420000", 0x42, Access::Refused},     // the first entry for it decides
      {"520000", 0x42, Access::Refused},              // no entry
      {"4200", 0x42, Access::Refused},                // cut off
      {"420700", 0x42, Access::Refused},              // parameters past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // A rule entry is the instruction byte, a parameter count, the parameters and an access id, so
    // 42 00 05 is INS 42, no parameters, id 05, giving Pin. Any parameter byte, an id missing from
    // the table or a code the card does not know gives Refused.
    EXPECT_EQ(object_access(h(c.rules), c.ins, codes), c.access);
  }
  // Length 06 promises six bytes, but only five follow.
  EXPECT_EQ(parse_acr_table(h("0605 0000 1E01")), std::nullopt) << "an entry past the end";
  EXPECT_EQ(parse_acr_table(h("0105")), std::nullopt) << "an entry too short for its id byte";
}

// The buffer is bm1 and bm2, then an 18-byte field holding the ACA AID with its length byte and
// zero padding, then each reference in an 11-byte slot: 2 + 18 + 4 × 11 = 64.
TEST(GscisEncoding, PivEndpointPropertiesWithAndWithoutRetiredReferences) {
  PivEpLayout l;
  l.bm1 = 0x0F;
  l.bm2 = 0x01;
  l.aca_aid = h("A0000000791000");
  l.refs = {h("0101"), h("0102"), h("0103"), h("0104")};
  const Bytes plain = piv_ep_properties(l);
  ASSERT_EQ(plain.size(), 2u + 18u + 44u);
  EXPECT_EQ(to_hex(ByteView(plain).first(2 + 18)), "0F01" "07A0000000791000" "00000000000000000000");
  EXPECT_EQ(to_hex(ByteView(plain).subspan(20, 11)), "0101000000000000000000");
  // The fourth reference starts at 20 + 3 × 11 = 53.
  EXPECT_EQ(to_hex(ByteView(plain).subspan(53, 2)), "0104");

  // bm3 adds a byte after bm2, sets bit 80 in bm2 and picks which retired references are written.
  // With 05, only the first and third are written, adding 22 bytes.
  l.bm3 = 0x05;  // retired 1 and 3
  l.retired = {h("0201"), h("0202"), h("0203"), {}, {}};
  const Bytes retired = piv_ep_properties(l);
  ASSERT_EQ(retired.size(), 3u + 18u + 44u + 22u);
  EXPECT_EQ(retired[1], 0x81) << "bm2 announces bm3";
  EXPECT_EQ(retired[2], 0x05);
  // 3 + 18 + 44 = 65 is the first retired slot. The next one written, 0203, follows at 76, and
  // 0202 is left out.
  EXPECT_EQ(to_hex(ByteView(retired).subspan(65, 2)), "0201");
  EXPECT_EQ(to_hex(ByteView(retired).subspan(76, 2)), "0203");
}

}  // namespace
}  // namespace og::cardsim::gscis
