// The 2.7-generation card edge without a card: command bytes, GET PROPERTIES parsers.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "support/bytes.h"
#include "middleware/cards/t52/tessarine_v27.h"
#include "middleware/cards/t52/token_t52.h"

namespace og {
using test::hex;
using test::unhex;
namespace {

// Serialises the APDU and shows it as hex, so a mismatch prints two readable strings side by side.
std::string bytes_of(const APDU& a) { return hex(a.serialize()); }

// Each builder is checked against its whole serialised command, including the final byte; for
// GC_READ_BUFFER(0x0123, VALUES, 0xFF) the offset 0x0123 becomes the bytes 01 23 after 80 52, and
// the data is 02 ff, giving 8052012302 02ff00.
TEST(V27Builders, CommandBytes) {
    // Sixteen 0x11 bytes: the PUT XAUTH KEY data is four leading bytes, these 16 and a final 00,
    // which is the length 0x15 = 21 in its expected string.
    const Bytes key16(16, 0x11);
    // The cases pin variants too: CHANGE REFERENCE DATA has 81 in its third byte without an old
    // value and 01 with one, RESET RETRY COUNTER gives the same bytes with or without the empty
    // first argument, and SIGN_DECRYPT puts 80 for false and 00 for true.
    struct Case {
        APDU apdu;
        std::string hex;
    } cases[] = {
        {v27::GC_READ_BUFFER(0x0123, v27::BufferType::VALUES, 0xFF), "8052012302" "02ff00"},
        {v27::GC_UPDATE_BUFFER(0, v27::BufferType::TAGS, Bytes{0xAA, 0xBB, 0xCC}), "8058000004" "01aabbcc00"},
        {v27::ACA_PUT_XAUTH_KEY(key16), "80d8010015" "00811110" + hex(key16) + "00"},
        {v27::ACA_GET_CHALLENGE(), "8084000108"},
        {v27::ACA_RESET_CARD(), "80380000"},
        {v27::PKI_GENERATE_KEY(), "004600070301000100"},
        {v27::ACA_GET_PROPERTIES(), "8056400000"},
        {v27::GC_GET_PROPERTIES(), "8056010000"},
        {v27::ACA_GET_APPLET_LIST(), "804c610000"},
        {v27::ACA_GET_ACR_TABLE(), "804c400000"},
        {v27::ACA_GET_OBJECT_ACR_TABLE(), "804c500000"},
        {v27::GC_SELECT_OBJECT(Bytes{0x02, 0xF7}), "00a402000202f700"},
        {v27::ACA_CHANGE_REFERENCE_DATA({}, Bytes{0x31, 0x32}), "8024810002313200"},
        {v27::ACA_CHANGE_REFERENCE_DATA(Bytes{0x30}, Bytes{0x31}), "80240100023031" "00"},
        {v27::ACA_RESET_RETRY_COUNTER({}, Bytes{0x31}), "002c02000131" "00"},
        {v27::ACA_RESET_RETRY_COUNTER(Bytes{0x31}), "002c02000131" "00"},
        {v27::PKI_SIGN_DECRYPT(false, Bytes{0x01}), "004280000101" "00"},
        {v27::PKI_SIGN_DECRYPT(true, Bytes{0x01}), "004200000101" "00"},
        {v27::PKI_GET_PUBLIC_KEY(), "0046010000"},
        {v27::PKI_DESTROY_KEY(), "80d8000004" "00a4000000"},
        {v27::ACA_UPDATE_XAUTH_PROPERTIES(0x00, 0x05, 0x08, 0x01), "8026080005" "000508010100"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every wrong builder is reported in one run, not just the
    // first.
    for (const auto& c : cases) EXPECT_EQ(bytes_of(c.apdu), c.hex);
}

// Unknown bytes and out-of-range enum values give an empty name, and the two tables are separate:
// 0x42 has a GC/PKI/SKI name but none in the ACA table.
TEST(V27Builders, InstructionNames) {
    EXPECT_EQ(v27::aca_instruction_name(0x4C), "ACA_INSTRUCTIONS::GET_ACR");
    EXPECT_EQ(v27::aca_instruction_name(0x42), "");
    EXPECT_EQ(v27::gcpkiski_instruction_name(0x42), "GCPKISKI_INSTRUCTIONS::SIGN_DECRYPT");
    EXPECT_EQ(v27::gcpkiski_instruction_name(0x52), "GCPKISKI_INSTRUCTIONS::READ_BUFFER");
    EXPECT_EQ(v27::enum_name(v27::BufferType::TAGS), "BufferType::TAGS");
    EXPECT_EQ(v27::enum_name(static_cast<v27::BufferType>(3)), "");
}

// Both instruction tables: every enumerator logs under its own name, and exactly the
// enumerated bytes have a name (18 ACA codes, 17 GC/PKI/SKI codes).
TEST(V27Builders, InstructionTables) {
    using A = v27::ACA_INSTRUCTIONS;
    using G = GCPKISKI_INSTRUCTIONS;
    const std::pair<A, const char*> aca[] = {
        {A::VERIFY, "VERIFY"}, {A::CHANGE_REFERENCE_DATA, "CHANGE_REFERENCE_DATA"},
        {A::UPDATE_PROPERTIES, "UPDATE_PROPERTIES"}, {A::RESET_RETRY_COUNTER, "RESET_RETRY_COUNTER"},
        {A::SET_APPLICATION_UID, "SET_APPLICATION_UID"}, {A::RESET_CARD, "RESET_CARD"},
        {A::REGISTER_APPLET, "REGISTER_APPLET"}, {A::REGISTER_ACR, "REGISTER_ACR"}, {A::GET_ACR, "GET_ACR"},
        {A::INITIALIZE_UPDATE, "INITIALIZE_UPDATE"}, {A::GET_PROPERTIES, "GET_PROPERTIES"}, {A::LOGOUT, "LOGOUT"},
        {A::EXTERNAL_AUTHENTICATE, "EXTERNAL_AUTHENTICATE"}, {A::GET_CHALLENGE, "GET_CHALLENGE"},
        {A::SELECT, "SELECT"}, {A::GET_RESPONSE, "GET_RESPONSE"}, {A::PUT_KEY, "PUT_KEY"},
        {A::SET_STATUS, "SET_STATUS"}};
    const std::pair<G, const char*> gc[] = {
        {G::VERIFY, "VERIFY"}, {G::SET_PROPERTIES, "SET_PROPERTIES"}, {G::SIGN_DECRYPT, "SIGN_DECRYPT"},
        {G::GENERATE_KEY, "GENERATE_KEY"}, {G::INITIALIZE_UPDATE, "INITIALIZE_UPDATE"},
        {G::READ_BUFFER, "READ_BUFFER"}, {G::GET_PROPERTIES, "GET_PROPERTIES"}, {G::UPDATE_BUFFER, "UPDATE_BUFFER"},
        {G::EXTERNAL_AUTHENTICATE, "EXTERNAL_AUTHENTICATE"}, {G::GET_CHALLENGE, "GET_CHALLENGE"},
        {G::INTERNAL_AUTHENTICATE, "INTERNAL_AUTHENTICATE"}, {G::SELECT, "SELECT"},
        {G::READ_BINARY, "READ_BINARY"}, {G::GET_RESPONSE, "GET_RESPONSE"}, {G::GET_DATA, "GET_DATA"},
        {G::PUT_KEY, "PUT_KEY"}, {G::SET_STATUS, "SET_STATUS"}};
    // The fmt formatter and the byte lookup must agree, so a new enumerator needs its name in both
    // for this loop to pass.
    for (const auto& [a, name] : aca) {
        EXPECT_EQ(fmt::format("{}", a), std::string("ACA_INSTRUCTIONS::") + name);
        EXPECT_EQ(v27::aca_instruction_name(static_cast<uint8_t>(a)), std::string("ACA_INSTRUCTIONS::") + name);
    }
    for (const auto& [g, name] : gc) {
        EXPECT_EQ(fmt::format("{}", g), std::string("GCPKISKI_INSTRUCTIONS::") + name);
        EXPECT_EQ(v27::gcpkiski_instruction_name(static_cast<uint8_t>(g)), std::string("GCPKISKI_INSTRUCTIONS::") + name);
    }
    int named_aca = 0, named_gc = 0;
    // Scans every byte value: a lookup that named a byte outside the enum, or lost one, would move
    // the count away from the table size.
    for (int b = 0; b < 256; ++b) {
        named_aca += !v27::aca_instruction_name(static_cast<uint8_t>(b)).empty();
        named_gc += !v27::gcpkiski_instruction_name(static_cast<uint8_t>(b)).empty();
    }
    EXPECT_EQ(named_aca, 18);
    EXPECT_EQ(named_gc, 17);
}

// An applet list logs as its entries, AID and one-byte id each, without brackets.
TEST(V27Builders, AppletListLogText) {
    const T52Card::AppletMap one{{Bytes{0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0xFB}, 2}};
    EXPECT_EQ(fmt::format("{}", one), "'[a00000007902fb (hex)]':'2'");
    // An empty map formats to nothing at all.
    EXPECT_EQ(fmt::format("{}", T52Card::AppletMap{}), "");
    // The id 200 prints as a number, not a character; both entry orders are accepted, so the check
    // does not depend on the map's iteration order.
    const T52Card::AppletMap two{{Bytes{0x01}, 1}, {Bytes{0x02}, 200}};
    const auto text = fmt::format("{}", two);
    EXPECT_TRUE(text == "'[01 (hex)]':'1','[02 (hex)]':'200'" || text == "'[02 (hex)]':'200','[01 (hex)]':'1'") << text;
}

// Each answer is a run of tag, length, value elements; a case checks only the field its element
// sets. A wrong length or an unknown value leaves the field empty instead of failing the parse:
// for tag 25, 01 01 and 01 05 give true, 01 03 gives false, and 02 01 leaves managed empty.
TEST(V27AcaProperties, ElementTable) {
    struct Case {
        // The last answer repeats tag 01, and the second version element, 10 02 07 00, is the one
        // kept.
        std::string answer;
        // For tag 26 one byte is read: 80 and c0 both give 8, 90 gives 9 and a0 gives 10; a
        // two-byte value leaves it empty.
        std::function<void(const v27::ACAProperties&)> check;
    } cases[] = {
        {"", [](auto& p) { EXPECT_FALSE(p.version || p.managed || p.fips || p.xauth_usable || p.pin_length); }},
        {"9901ff", [](auto& p) { EXPECT_FALSE(p.version); }},
        {"250201" "01", [](auto& p) { EXPECT_EQ(p.managed, true); }},
        {"25020105", [](auto& p) { EXPECT_EQ(p.managed, true); }},
        {"25020103", [](auto& p) { EXPECT_EQ(p.managed, false); }},
        {"25020201", [](auto& p) { EXPECT_FALSE(p.managed); }},
        {"240102", [](auto& p) { EXPECT_EQ(p.fips, true); }},
        {"240103", [](auto& p) { EXPECT_EQ(p.fips, false); }},
        {"210100", [](auto& p) { EXPECT_FALSE(p.xauth_usable); }},
        {"2100", [](auto& p) { EXPECT_FALSE(p.xauth_usable); }},
        {"210101", [](auto& p) { EXPECT_EQ(p.xauth_usable, true); }},
        {"20020101", [](auto& p) { EXPECT_EQ(p.xauth_challenge_type, 1); }},
        {"20020102", [](auto& p) { EXPECT_FALSE(p.xauth_challenge_type); }},
        {"310404080000", [](auto& p) {
             // Tag 31 with four bytes 04 08 00 00 yields minimum 4 and maximum 8; with three bytes
             // the element is ignored.
             EXPECT_EQ(p.pin_min_length, 4);
             EXPECT_EQ(p.pin_max_length, 8);
         }},
        {"3103040800", [](auto& p) { EXPECT_FALSE(p.pin_min_length); }},
        {"260180", [](auto& p) { EXPECT_EQ(p.interface_info, 8); }},
        {"2601c0", [](auto& p) { EXPECT_EQ(p.interface_info, 8); }},
        {"260190", [](auto& p) { EXPECT_EQ(p.interface_info, 9); }},
        {"2601a0", [](auto& p) { EXPECT_EQ(p.interface_info, 10); }},
        {"26028000", [](auto& p) { EXPECT_FALSE(p.interface_info); }},
        {"300108", [](auto& p) { EXPECT_EQ(p.pin_length, 8); }},
        {"010410020701" "010410020700", [](auto& p) { EXPECT_EQ(p.version, (Bytes{0x10, 0x02, 0x07, 0x00})); }},
    };
    // ASSERT_TRUE inside the loop ends the whole test at the first answer that fails to parse, so
    // later cases then do not run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto p = v27::parse_aca_properties(unhex(c.answer));
        ASSERT_TRUE(p);
        c.check(*p);
    }
}

// A length running past the end is INVALID_DATA in both parsers: 01 05 announces five bytes where
// four follow, 50 05 five where three follow.
TEST(V27Properties, BrokenStructureIsInvalidData) {
    for (const char* answer : {"010510020701", "5005410102"}) {
        auto aca = v27::parse_aca_properties(unhex(answer));
        ASSERT_FALSE(aca);
        EXPECT_EQ(aca.error().code, Error::Code::INVALID_DATA);
        EXPECT_EQ(aca.error().message.rfind("Error parsing GET PROPERTIES response : ", 0), 0u);
        auto gc = v27::parse_gcpki_properties({}, unhex(answer));
        ASSERT_FALSE(gc);
        EXPECT_EQ(gc.error().code, Error::Code::INVALID_DATA);
    }
}

TEST(V27Properties, GcAndPkiElements) {
    // applet info; a G buffer without sizes (skipped); a G buffer 02F7 (272/800); a PKI key
    // 0101 RSA-2048 with private key; a PKI key of an unsupported size; a PKI element whose
    // sizes are too short; a G buffer with short sizes.
    const std::string answer = "01020201"
                               "5004" "410202f8"
                               "500b" "410202f7" "4205" "0010012003"
                               "5111" "41020101" "4205" "0032000004" "4304" "07200100"
                               "5111" "41020102" "4205" "0032000004" "4304" "07100101"
                               "510e" "41020103" "4202" "0032" "4304" "07200100"
                               "500a" "410202f9" "4204" "00100120";
    // Only the well-formed G buffer and the supported key survive; the other elements are dropped
    // without failing the parse.
    auto p = v27::parse_gcpki_properties({}, unhex(answer));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->applet_info, (Bytes{0x02, 0x01}));
    ASSERT_EQ(p->gc_buffers.size(), 1u);
    EXPECT_EQ(p->gc_buffers.at(Bytes{0x02, 0xF7}), (v27::BufferSizes{0x110, 0x320}));
    ASSERT_EQ(p->pki_objects.size(), 1u);
    const auto& k = p->pki_objects.at(Bytes{0x01, 0x01});
    // Key info 07 20 is the RSA_2048 pair of KeyInfoTable; 07 10 of key 0102 has no algorithm
    // there, so that key is missing.
    EXPECT_EQ(k.algorithm.alg, crypto::Alg::RSA_2048);
    EXPECT_EQ(k.algorithm.size, 256u);
    EXPECT_TRUE(k.has_private_key);
    EXPECT_FALSE(k.has_public_key);
    EXPECT_EQ(k.tags_size, 0x32u);
    EXPECT_EQ(k.values_size, 0x400u);
}

// Both bytes must form a known pair: 06 10 and 07 20 are accepted, while a mixed pair or an
// unknown algorithm byte is INVALID_DATA.
TEST(V27Properties, KeyInfoTable) {
    struct Case {
        uint8_t alg, size;
        std::optional<crypto::Alg> want;
    } cases[] = {{0x06, 0x10, crypto::Alg::RSA_1024},
                 {0x07, 0x20, crypto::Alg::RSA_2048},
                 {0x07, 0x10, std::nullopt},
                 {0x06, 0x20, std::nullopt},
                 {0x08, 0x20, std::nullopt}};
    for (const auto& c : cases) {
        auto a = v27::keyinfo2algorithm(c.alg, c.size);
        // Checked with ASSERT first, so a->alg or a.error() is only read on the side that exists.
        ASSERT_EQ(a.has_value(), c.want.has_value());
        if (c.want) EXPECT_EQ(a->alg, *c.want);
        else EXPECT_EQ(a.error().code, Error::Code::INVALID_DATA);
    }
}

} // namespace
} // namespace og
