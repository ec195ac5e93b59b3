// Encoding, parsing and chaining of command APDUs, and the status-word table.
#include <gtest/gtest.h>

#include <typeinfo>

#include "common/stringutil.h"
#include "middleware/reader/apdu.h"
#include "support/bytes.h"

namespace og {
namespace {

using test::unhex;

// Data bytes default to 0x5A.
Bytes filled(size_t n, uint8_t v = 0x5A) { return Bytes(n, v); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Expected Lc and Le fields as encoded; le 0 means no Le, and 256 is the largest short value.
struct EncodingCase {
    const char* name;
    size_t n;
    uint16_t le;
    Bytes lc;
    Bytes le_field;
};

// Short fields hold up to 255 data bytes and an Le up to 256; anything larger moves both fields to
// extended form. For example, 300 data bytes with le 256 give Lc 00 01 2c and Le 01 00, while no
// data with le 300 gives Le 00 01 2c.
TEST(Apdu, EncodesShortAndExtendedLengths) {
    const Bytes hdr = unhex("00a40400");
    const EncodingCase cases[] = {
        {"header only", 0, 0, {}, {}},
        {"no data, le 256", 0, 256, {}, unhex("00")},
        {"no data, le 255", 0, 255, {}, unhex("ff")},
        {"no data, le 300", 0, 300, {}, unhex("00012c")},
        {"no data, le 257", 0, 257, {}, unhex("000101")},
        {"7 bytes, le 256", 7, 256, unhex("07"), unhex("00")},
        {"255 bytes, le 0", 255, 0, unhex("ff"), {}},
        {"255 bytes, le 256", 255, 256, unhex("ff"), unhex("00")},
        {"256 bytes, le 0", 256, 0, unhex("000100"), {}},
        {"300 bytes, le 256", 300, 256, unhex("00012c"), unhex("0100")},
        {"10 bytes, le 257", 10, 257, unhex("00000a"), unhex("0101")},
        {"65535 bytes, le 65535", 65535, 65535, unhex("00ffff"), unhex("ffff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = filled(c.n);
        APDU a(0x00, 0xA4, 0x04, 0x00, data, c.le);
        EXPECT_EQ(a.lc, c.lc);
        EXPECT_EQ(a.le, c.le_field);
        // The data follows only when an Lc is present.
        EXPECT_EQ(a.serialize(), cat({hdr, c.lc, c.lc.empty() ? Bytes{} : data, c.le_field}));
        // decode_le turns a single 00 back into 256, and 00 01 2c into 300.
        EXPECT_EQ(decode_le(a.le), c.le);
        // The span overload gives the same command; the wire form reads back unchanged.
        EXPECT_EQ(APDU(0x00, 0xA4, 0x04, 0x00, std::span<const uint8_t>(data), c.le), a);
        // Parsing the wire form must give back an equal APDU.
        EXPECT_EQ(APDU::parse(a.serialize()), a);
    }
}

TEST(Apdu, SelectWithSevenByteAidAndTooMuchData) {
    Bytes aid = unhex("a0000003080000");
    // A 7-byte AID gives Lc 07, and le 256 gives the single Le byte 00.
    EXPECT_EQ(APDU(0x00, 0xA4, 0x04, 0x00, aid, 256).serialize(), unhex("00a4040007a000000308000000"));
    EXPECT_NO_THROW(APDU(0, 0, 0, 0, filled(65535), 0));
    EXPECT_THROW(APDU(0, 0, 0, 0, filled(65536), 0), std::bad_cast);
}

TEST(Apdu, ParseEdgeForms) {
    // Five bytes with no data: the fifth byte is Le and there is no Lc.
    APDU five = APDU::parse(unhex("80ca9f7f00"));
    EXPECT_EQ(five.le, unhex("00"));
    EXPECT_TRUE(five.lc.empty());
    // Seven bytes with 00 in the fifth place and no data are read as an extended Le of 00 00 02,
    // which is 2.
    APDU ext_le = APDU::parse(unhex("00a40400000002"));
    EXPECT_EQ(ext_le.le, unhex("000002"));
    EXPECT_TRUE(ext_le.data.empty());
    EXPECT_EQ(decode_le(ext_le.le), 2);
    // Input shorter than a header parses to a default APDU.
    EXPECT_EQ(APDU::parse(unhex("00a4")), APDU());
    // A body shorter than its Lc is read as far as it goes.
    APDU short_body = APDU::parse(unhex("00a404000501"));
    EXPECT_EQ(short_body.data, unhex("01"));
    // Two zero bytes decode to 0, unlike a single 00, which gives 256.
    EXPECT_EQ(decode_le(unhex("0000")), 0);
}

TEST(Apdu, ChainsLongCommandsIn250BytePieces) {
    Bytes data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    APDU cmd(0x00, 0xDB, 0x3F, 0xFF, data, 256);
    // 600 bytes split as 250, 250 and 100.
    auto pieces = split_for_chaining(cmd);
    ASSERT_EQ(pieces.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pieces[i].cla, 0x10);
        EXPECT_EQ(pieces[i].lc, unhex("fa"));
        // Pieces before the last carry Le 00 whatever the command's le.
        EXPECT_EQ(pieces[i].le, unhex("00"));
        EXPECT_EQ(pieces[i].data, Bytes(data.begin() + 250 * i, data.begin() + 250 * (i + 1)));
    }
    EXPECT_EQ(pieces[2].cla, 0x00);
    EXPECT_EQ(pieces[2].data, Bytes(data.begin() + 500, data.end()));
    // The last piece has Lc 64 (100 bytes) and keeps le 256 as 00.
    EXPECT_EQ(pieces[2].serialize(), cat({unhex("00db3fff64"), Bytes(data.begin() + 500, data.end()), unhex("00")}));

    // An expected length above 256 puts the last piece in extended form: Lc 00 00 64, Le 01 2C.
    auto ext = split_for_chaining(APDU(0x00, 0xDB, 0x3F, 0xFF, data, 300));
    ASSERT_EQ(ext.size(), 3u);
    // The extended le shows only on the last piece; earlier pieces keep 00.
    EXPECT_EQ(ext[0].le, unhex("00"));
    EXPECT_EQ(ext[2].serialize(), cat({unhex("00db3fff000064"), Bytes(data.begin() + 500, data.end()), unhex("012c")}));

    // The chaining bit of the caller's class byte is cleared on the last piece only.
    auto cla_pieces = split_for_chaining(APDU(0x10, 0xDB, 0x3F, 0xFF, filled(256), 0));
    // 256 bytes split as 250 and 6.
    ASSERT_EQ(cla_pieces.size(), 2u);
    EXPECT_EQ(cla_pieces[0].cla, 0x10);
    EXPECT_EQ(cla_pieces[1].cla, 0x00);
    EXPECT_EQ(cla_pieces[1].data.size(), 6u);
}

TEST(Apdu, ChainingBoundaries) {
    // Encoding of at most 255 bytes: one command, unchanged.
    APDU small(0x00, 0xDB, 0x3F, 0xFF, filled(249), 256); // 4 + 1 + 249 + 1 = 255
    // A single piece is returned unchanged, class byte included.
    auto one = split_for_chaining(small);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], small);
    // Just over 255 bytes with at most 250 data bytes: one piece, the whole command.
    APDU just_over(0x10, 0xDB, 0x3F, 0xFF, filled(250), 256);
    auto last = split_for_chaining(just_over);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].cla, 0x00);
    EXPECT_EQ(last[0].data, just_over.data);
    EXPECT_EQ(last[0].le, just_over.le);
    APDU ext249(0x00, 0xDB, 0x3F, 0xFF, filled(249), 300);
    ASSERT_EQ(split_for_chaining(ext249).size(), 1u);
    // The extended Le 01 2c for 300 survives on the single piece.
    EXPECT_EQ(split_for_chaining(ext249)[0].le, unhex("012c"));
    // 256 data bytes are always chained.
    EXPECT_EQ(split_for_chaining(APDU(0x00, 0xDB, 0x3F, 0xFF, filled(256), 0)).size(), 2u);
    // 500 bytes fill two pieces exactly; one more byte needs a third.
    EXPECT_EQ(split_for_chaining(APDU(0x00, 0xDB, 0x3F, 0xFF, filled(500), 0)).size(), 2u);
    EXPECT_EQ(split_for_chaining(APDU(0x00, 0xDB, 0x3F, 0xFF, filled(501), 0)).size(), 3u);
}

TEST(Apdu, GetResponseAndChainingBit) {
    // The argument is the Le byte itself, with 00 meaning 256.
    EXPECT_EQ(get_response_apdu(0x00).serialize(), unhex("00c0000000"));
    EXPECT_EQ(get_response_apdu(0x1A).serialize(), unhex("00c000001a"));
    // The chaining bit is 0x10, set or cleared with the other bits kept: 0x80 becomes 0x90 and
    // back.
    EXPECT_EQ(set_chaining_bit(0x80), 0x90);
    EXPECT_EQ(clear_chaining_bit(0x90), 0x80);
    // A case-2 command with le 256 prints an empty Lc and data and an Le of 00.
    EXPECT_EQ(fmt::format("{}", APDU(0x80, 0xCA, 0x9F, 0x7F, 256)),
              "APDU(cla=0x80, ins=0xca, p1=0x9f, p2=0x7f, lc=[ (hex)], data=[ (hex)], le=[00 (hex)])");
}

// sw is the raw status, and folded is the ECardStatus value after folding.
struct StatusCase {
    uint32_t sw;
    uint32_t folded;
    Error::Code code;
    const char* name;
};

TEST(CardStatusTable, FoldsNamesAndMapsToErrors) {
    using C = Error::Code;
    // Folding keeps only the first byte of 61xx and 6Cxx and maps any 63xx to 6300. For example,
    // 6110 becomes 61, and 63C2 is reported as PIN_REJECTED. 6B00 has no entry and gets an empty
    // name with INTERNAL_ERROR.
    const StatusCase cases[] = {
        {0x9000, 0x9000, C::OK, "ECardStatus::OK"},
        {0x6110, 0x61, C::INTERNAL_ERROR, "ECardStatus::ISO_MORE_DATA"},
        {0x63C2, 0x6300, C::ACCESS_DENIED, "ECardStatus::PIN_REJECTED"},
        {0x6300, 0x6300, C::ACCESS_DENIED, "ECardStatus::PIN_REJECTED"},
        {0x6C08, 0x6C, C::INTERNAL_ERROR, "ECardStatus::EMV_MORE_DATA"},
        {0x6283, 0x6283, C::ACCESS_DENIED, "ECardStatus::CM_LOCKED"},
        {0x6700, 0x6700, C::INTERNAL_ERROR, "ECardStatus::WRONG_LEN"},
        {0x6981, 0x6981, C::NOT_FOUND, "ECardStatus::PIN_UNINITIALIZED"},
        {0x6982, 0x6982, C::ACCESS_DENIED, "ECardStatus::ERROR_ACCESS_SECDOM"},
        {0x6983, 0x6983, C::ACCESS_DENIED, "ECardStatus::PIN_LOCKED"},
        {0x6985, 0x6985, C::ACCESS_DENIED, "ECardStatus::ERROR_ACCESS"},
        {0x6987, 0x6987, C::INVALID_DATA, "ECardStatus::WRAP_UNWRAP_FAILED"},
        {0x6988, 0x6988, C::COMMUNICATION_ERROR, "ECardStatus::SM_OBJECTS_INCORRECT"},
        {0x6A80, 0x6A80, C::INVALID_DATA, "ECardStatus::INC_DATA"},
        {0x6A81, 0x6A81, C::UNSUPPORTED, "ECardStatus::FUNCTION_NOT_SUPPORTED"},
        {0x6A82, 0x6A82, C::NOT_FOUND, "ECardStatus::OBJECT_NOT_FOUND"},
        {0x6A84, 0x6A84, C::INSUFFICIENT_RESOURCE, "ECardStatus::INSUFFICIENT_RESOURCE"},
        {0x6A86, 0x6A86, C::INVALID_DATA, "ECardStatus::INC_P1P2"},
        {0x6A88, 0x6A88, C::NOT_FOUND, "ECardStatus::REFERENCE_NOT_FOUND"},
        {0x6D00, 0x6D00, C::INTERNAL_ERROR, "ECardStatus::UNKNOWN_APDU"},
        {0x6E00, 0x6E00, C::INTERNAL_ERROR, "ECardStatus::INCORRECT_CLA"},
        {0x6F00, 0x6F00, C::COMMUNICATION_ERROR, "ECardStatus::UNKNOWN_ERROR"},
        {0x6B00, 0x6B00, C::INTERNAL_ERROR, ""},
        {0x61, 0x61, C::INTERNAL_ERROR, "ECardStatus::ISO_MORE_DATA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:04x}", c.sw));
        CardStatus st(c.sw);
        EXPECT_EQ(static_cast<uint32_t>(ecard_status(st)), c.folded);
        EXPECT_EQ(error_code_from_status(ecard_status(st)), c.code);
        EXPECT_EQ(fmt::format("{}", st), c.name);
        auto e = error_from_status(st);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, fmt::format("Got an Error Response from the card: {}", c.name));
        EXPECT_EQ(e.status, st); // kept unfolded
    }
    EXPECT_EQ(ecard_status_name(ECardStatus::MORE_DATA), "ECardStatus::MORE_DATA");
    // A value with no entry in the table gets an empty name.
    EXPECT_EQ(ecard_status_name(static_cast<ECardStatus>(0x1234)), "");
}

} // namespace
} // namespace og
