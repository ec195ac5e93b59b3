// The PIV vocabulary: object tables, command encodings, data objects, the PIN format,
// and the two shared services of the family (status-word mapping and MSCUID).
#include <gtest/gtest.h>

#include <algorithm>

#include "middleware/cards/piv/piv.h"
#include "middleware/cards/tessarine_formats.h"
#include "support/bytes.h"
#include "support/log_capture.h"

namespace og::piv {
namespace {

using test::B;
using test::hex;
using test::unhex;

Object O(int v) { return static_cast<Object>(v); }

// Checks the sizes of the four PIV tables and spot-checks rows at their edges. Each enum value in
// the two integer lists has no key reference. Each value from 17 to 40 has no object tag.
TEST(PivTables, CountsAndEdgeRows) {
    EXPECT_EQ(PIV_CONTAINER_OBJECTS.size(), 36u);
    EXPECT_EQ(PIV_OBJECT_TAGS.size(), 36u);
    EXPECT_EQ(PIV_KEY_REFERENCES.size(), 105u);
    EXPECT_EQ(PIV_ALGORITHM_IDS.size(), 6u);

    EXPECT_EQ(container_aid_from_object(Object::RETIRED_KM_20_CERT), unhex("a0000003081014"));
    EXPECT_EQ(container_aid_from_object(Object::PIV_AUTH_CERT), unhex("a0000003080101"));
    EXPECT_EQ(container_aid_from_object(Object::RETIRED_KM_10_CERT), unhex("a000000308100a"));
    for (auto o : {Object::PIV_AUTH_SLOT, Object::PIV_AUTH_PRIVATE_KEY, Object::GLOBAL_PIN})
        EXPECT_FALSE(container_aid_from_object(o)) << enum_name(o);

    struct AidRow {
        const char* aid;
        std::optional<Object> object;
    };
    // Only an exact container AID maps back to an object. A five-byte prefix, a longer AID with a
    // trailing byte, and empty input all give nullopt rather than a partial match.
    for (const auto& r : std::vector<AidRow>{{"a000000308db00", Object::CCC},
                                             {"a0000003081018", Object::PAIRING_CODE},
                                             {"a0000003081017", Object::SECURE_MESSAGING_CERT},
                                             {"a000000308", std::nullopt},
                                             {"a0000003080000100001 00", std::nullopt},
                                             {"", std::nullopt}}) {
        std::string text = r.aid;
        // Spaces in the hex text only group bytes for reading and are removed before decoding.
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        EXPECT_EQ(object_from_container_aid(unhex(text)), r.object) << r.aid;
    }

    EXPECT_EQ(PIV_OBJECT_TAGS.at(Object::DISCOVERY), B({0x7E}));
    EXPECT_EQ(PIV_OBJECT_TAGS.at(Object::BIO_INFO_TEMPLATE), B({0x7F, 0x61}));
    EXPECT_EQ(PIV_OBJECT_TAGS.at(Object::RETIRED_KM_10_CERT), unhex("5fc116"));
    EXPECT_EQ(PIV_KEY_REFERENCES.at(Object::RETIRED_KM_10_CERT), 0x8B);
    // A retired certificate and its slot share one key reference, here 0x8B.
    EXPECT_EQ(PIV_KEY_REFERENCES.at(Object::RETIRED_KM_10_SLOT), 0x8B);
    EXPECT_EQ(PIV_KEY_REFERENCES.at(Object::GLOBAL_PIN), 0x00);
    EXPECT_EQ(PIV_KEY_REFERENCES.at(Object::SECURE_MESSAGING_KEY), 0x04);
    EXPECT_EQ(PIV_KEY_REFERENCES.at(Object::CARD_AUTH_SYMMETRIC_KEY), 0x9E);
    // These enum values have no row in the key-reference table, so a lookup through at() would
    // throw rather than return a default.
    for (int v : {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 41, 66}) EXPECT_FALSE(PIV_KEY_REFERENCES.count(O(v))) << v;
    for (int v = 17; v <= 40; ++v) EXPECT_FALSE(PIV_OBJECT_TAGS.count(O(v))) << v;
}

// Every slot, certificate and key of a group shares the group's key reference, and the
// certificate of the group has the group's container and tag.
TEST(PivTables, KeyGroupsShareReferenceAndReachTheirCertificate) {
    // Walks 24 key groups. Group n takes its slot, certificate, private key and public key from
    // four blocks that start at 17, 42, 67 and 91. For example, n = 0 gives objects 17, 42, 67 and
    // 91.
    for (int n = 0; n < 24; ++n) {
        const Object slot = O(17 + n), cert = O(42 + n), priv = O(67 + n), pub = O(91 + n);
        const uint8_t ref = PIV_KEY_REFERENCES.at(slot);
        EXPECT_EQ(PIV_KEY_REFERENCES.at(cert), ref) << n;
        EXPECT_EQ(PIV_KEY_REFERENCES.at(priv), ref) << n;
        EXPECT_EQ(PIV_KEY_REFERENCES.at(pub), ref) << n;
        ASSERT_TRUE(PIV_OBJECT_TAGS.count(cert)) << n;
        ASSERT_TRUE(container_aid_from_object(cert)) << n;
        // Converting the certificate's container AID back must return the same certificate, so the
        // two mappings are inverses for every key group.
        EXPECT_EQ(object_from_container_aid(*container_aid_from_object(cert)), cert) << n;
    }
    // Containers and tags name the same objects.
    for (const auto& [aid, o] : PIV_CONTAINER_OBJECTS) EXPECT_TRUE(PIV_OBJECT_TAGS.count(o)) << enum_name(o);
    EXPECT_EQ(PIV_RETIRED_CERTIFICATE_OBJECTS.size(), 20u);
    EXPECT_EQ(PIV_RETIRED_CERTIFICATE_OBJECTS.front(), Object::RETIRED_KM_1_CERT);
}

TEST(PivTables, NamesAndAlgorithms) {
    // Value 116 is the last named object, and one past it gives an empty name instead of failing.
    EXPECT_EQ(piv_object_name(O(116)), "Object::CARD_AUTH_SYMMETRIC_KEY");
    EXPECT_EQ(piv_object_name(O(117)), "");
    EXPECT_EQ(piv_algorithm_name(ALGORITHM::ALT_THREE_KEY_3DES_ECB), "ALGORITHM::ALT_THREE_KEY_3DES_ECB");
    EXPECT_EQ(piv_algorithm_name(static_cast<ALGORITHM>(0x01)), "");
    EXPECT_EQ(piv_auth_protocol_name(static_cast<AUTH_PROTOCOL>(0x83)), "");
    EXPECT_EQ(certificate_tag_name(CERTIFICATE::ORVANE_PUBLIC_KEY), "CERTIFICATE::ORVANE_PUBLIC_KEY");
    // The formatter prints a CERTIFICATE by its full name. A width of 8 is shorter than that name,
    // so no padding is added.
    EXPECT_EQ(fmt::format("[{:>8}]", CERTIFICATE::INFO), "[CERTIFICATE::INFO]");

    EXPECT_EQ(algo2piv(crypto::Alg::RSA_3072), ALGORITHM::RSA_3072);
    EXPECT_EQ(algo2piv(crypto::Alg::RSA_4096), ALGORITHM::RSA_4096);
    EXPECT_EQ(algo2piv(crypto::Alg::ECC_P384), ALGORITHM::ECC_P384);

    test::TempRegistry registry;
    test::LogCapture log(registry, test::LogOptions{1 << 26, 3, 5});
    (void)log.new_lines();
    EXPECT_FALSE(algo2piv(crypto::Alg::AES));
    std::vector<std::string> messages;
    for (const auto& l : log.new_lines()) messages.push_back(test::message_of(l));
    // An unsupported algorithm yields an empty result and exactly one log line naming it.
    EXPECT_EQ(messages, std::vector<std::string>{"Unknown algorithm Alg::AES"});
    // These algorithms are also refused; their log lines are not checked.
    for (auto a : {crypto::Alg::DES, crypto::Alg::DES3, crypto::Alg::ECC_P521, crypto::Alg::UNSUPPORTED})
        EXPECT_FALSE(algo2piv(a));
}

// Each case gives a builder's APDU and its expected serialized bytes. For example, "get data"
// wraps the tag as 5C 03 5FC102 (5 bytes, so Lc is 05), uses P1-P2 3FFF, and ends with Le 00.
TEST(PivCommands, WorkedEncodings) {
    const Bytes pin = unhex("313233343536ffff");
    const Bytes c32(32, 0xAB), c256(256, 0xCD);
    struct Case {
        const char* name;
        APDU apdu;
        std::string wire;
    };
    // In the GENERAL_AUTHENTICATE cases P1 carries the algorithm byte and P2 the key reference.
    // For P-256, the template 7C 24 holds 81 20 with the 32-byte challenge plus an empty 82 00,
    // giving 2+32+2 = 36 = 0x24 bytes. With 7C 24 itself, Lc is 0x26.
    const std::vector<Case> cases = {
        {"verify status", VERIFY_STATUS(0x80), "0020008000"},
        {"verify reset", VERIFY_RESET(0x80), "0020ff8000"},
        {"verify without data is the status form", VERIFY(0x80, {}), "0020008000"},
        {"verify", VERIFY(0x80, pin), "0020008008313233343536ffff00"},
        {"change", CHANGE_REFERENCE_DATA(0x80, pin, pin), "0024008010" + hex(pin) + hex(pin) + "00"},
        {"reset retry", RESET_RETRY_COUNTER(0x80, pin, pin), "002c008010" + hex(pin) + hex(pin) + "00"},
        {"get data", GET_DATA(unhex("5fc102")), "00cb3fff055c035fc10200"},
        {"generate", GENERATE_ASYMMETRIC_KEYPAIR(ALGORITHM::RSA_2048, 0x9A, {}), "0047009a05ac0380010700"},
        {"generate with parameter", GENERATE_ASYMMETRIC_KEYPAIR(ALGORITHM::ECC_P256, 0x9D, B({0x42})),
         "0047009d08ac06800111810142" "00"},
        {"sign P-256", GENERAL_AUTHENTICATE(ALGORITHM::ECC_P256, 0x9C, AUTH_PROTOCOL::CHALLENGE, c32),
         "0087119c267c248120" + hex(c32) + "820000"},
        {"sign RSA-2048 extended", GENERAL_AUTHENTICATE(ALGORITHM::RSA_2048, 0x9A, AUTH_PROTOCOL::CHALLENGE, c256),
         "0087079a00010a7c820106818201 00" + hex(c256) + "82000100"},
        {"empty challenge", GENERAL_AUTHENTICATE(ALGORITHM::RSA_2048, 0x9A, AUTH_PROTOCOL::CHALLENGE, {}),
         "0087079a067c048100820000"},
        {"response has no empty 82", GENERAL_AUTHENTICATE(ALGORITHM::AES_128_ECB, 0x9B, AUTH_PROTOCOL::RESPONSE, B({1, 2})),
         "0087089b067c0482020102" "00"},
        {"witness", GENERAL_AUTHENTICATE(ALGORITHM::AES_128_ECB, 0x9B, AUTH_PROTOCOL::WITNESS, B({1})),
         "0087089b057c03800101" "00"},
        {"put data 7E", PUT_DATA(B({0x7E}), B({1, 2})), "00db3fff047e02010200"},
        {"put data 7F61", PUT_DATA(B({0x7F, 0x61}), B({1})), "00db3fff047f61010100"},
        {"put data 7E 00 is no discovery tag", PUT_DATA(B({0x7E, 0x00}), B({1})), "00db3fff075c027e0053010100"},
        {"put data CHUID", PUT_DATA(unhex("5fc102"), B({1, 2, 3})), "00db3fff0a5c035fc1025303010203" "00"},
    };
    // Spaces in expected wire strings only separate fields and are stripped before comparing with
    // the hex of serialize().
    for (const auto& c : cases) {
        std::string wire = c.wire;
        wire.erase(std::remove(wire.begin(), wire.end(), ' '), wire.end());
        EXPECT_EQ(hex(c.apdu.serialize()), wire) << c.name;
    }
}

// Exercises the two length boundaries: the APDU's Lc and Le, and the DER lengths inside the 7C
// template.
TEST(PivCommands, LengthSwitches) {
    // 255 data bytes stay short, 256 make the command extended.
    EXPECT_EQ(hex(VERIFY(0x80, Bytes(255, 1)).serialize()).substr(0, 10), "00200080ff");
    // With 255 data bytes the command is 5 header bytes, 255 data bytes and a one-byte Le, which
    // is 522 hex digits. The last two, from offset 520, must be the Le 00.
    EXPECT_EQ(hex(VERIFY(0x80, Bytes(255, 1)).serialize()).substr(520), "00");
    const auto ext = hex(VERIFY(0x80, Bytes(256, 1)).serialize());
    // At 256 data bytes, Lc becomes the three-byte extended form 00 0100 right after the four
    // header bytes.
    EXPECT_EQ(ext.substr(0, 14), "00200080000100");
    EXPECT_EQ(ext.substr(ext.size() - 4), "0100");
    // DER lengths inside the template switch to the long form at 128.
    struct Row {
        size_t n;
        std::string prefix;
    };
    // Tag 81 is followed by a short length up to 127 (7F). From 128 it uses 81 80, and from 256 it
    // uses 82 01 00. The byte after the length must be the first challenge byte, 07.
    for (const auto& r : std::vector<Row>{{127, "817f"}, {128, "818180"}, {256, "81820100"}}) {
        const auto apdu = GENERAL_AUTHENTICATE(ALGORITHM::RSA_2048, 0x9A, AUTH_PROTOCOL::CHALLENGE, Bytes(r.n, 7));
        const auto data = hex(apdu.data);
        const auto at = data.find(r.prefix);
        EXPECT_NE(at, std::string::npos) << r.n;
        EXPECT_EQ(data.substr(at + r.prefix.size(), 2), "07") << r.n;
    }
}

TEST(PivData, ChuidRoundTripAndFailures) {
    DataModel::CHUID c;
    c.fascn = unhex("d4e739da739ced39");
    c.guid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    c.expiry = Date{2030, 12, 31};
    c.cardholder_uuid = "00112233-4455-6677-8899-aabbccddeeff";
    c.signature = unhex("3e3e");
    auto encoded = c.encode();
    ASSERT_TRUE(encoded);
    // The expiry element (tag 35, length 08, eight ASCII date digits) must be the last 10 bytes of
    // the encoding. Its 20 hex digits therefore start at size minus 20.
    EXPECT_EQ(hex(*encoded).find("35083230333031323331"), hex(*encoded).size() - 20);
    auto back = DataModel::CHUID::parse(*encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);

    DataModel::CHUID only_guid;
    only_guid.guid = c.guid;
    // A CHUID holding only its GUID encodes to that single element: tag 34, length 0x10, and the
    // 16 GUID bytes with the dashes dropped.
    EXPECT_EQ(hex(*only_guid.encode()), "3410" + hex(unhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")));
    DataModel::CHUID empty;
    auto refused = empty.encode();
    // A CHUID with no field set is refused with INVALID_DATA rather than encoded as empty. The
    // message contains "[None]".
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Error::Code::INVALID_DATA);
    EXPECT_NE(refused.error().message.find("[None]"), std::string::npos);

    const std::string guid = "3410" + hex(unhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        std::string message;
    };
    // Expiry must be exactly 8 bytes. Seven or nine bytes parse with no expiry. Letters in the
    // date fail the conversion, and month 13 is accepted without a range check. A missing or
    // 2-byte GUID, a 3-byte cardholder UUID, empty input or a truncated TLV are refused.
    const std::vector<Case> cases = {
        {"letters in the month", guid + "35083230333041423331", false,
         "Invalid expiry data or cardholder uuid field: invalid stoi argument: "},
        {"seven date bytes: no expiry", guid + "350732303330313233", true, ""},
        {"nine date bytes: no expiry", guid + "3509323033303132333132", true, ""},
        {"month 13 is kept", guid + "35083230333031333031", true, ""},
        {"no GUID", "35083230333031323331", false, ""},
        {"short GUID", "3402aabb", false, ""},
        {"cardholder UUID of 3 bytes", guid + "3603010203", false, ""},
        {"empty", "", false, ""},
        {"malformed", "3410aa", false, ""},
    };
    for (const auto& k : cases) {
        auto r = DataModel::CHUID::parse(unhex(k.content));
        EXPECT_EQ(r.has_value(), k.ok) << k.name;
        if (!r) {
            EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA) << k.name;
            // Only cases with a non-empty message check the text; the rest check the error code
            // alone.
            if (!k.message.empty()) {
                EXPECT_EQ(r.error().message, k.message) << k.name;
            }
        }
    }
    auto month13 = DataModel::CHUID::parse(unhex(guid + "35083230333031333031"));
    // Confirms that the month-13 date is stored unchanged as 2030-13-01.
    EXPECT_EQ(month13->expiry, (Date{2030, 13, 1}));
    EXPECT_FALSE(DataModel::CHUID::parse(unhex(guid + "350732303330313233"))->expiry);
    // A CHUID with only a GUID parses with no FASC-N.
    EXPECT_FALSE(DataModel::CHUID::parse(unhex(guid))->fascn);
}

TEST(PivData, PropertyTemplateDiscoveryAndPublicKey) {
    const std::string aid = "4f0ba0000003080000100001 00";
    auto clean = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
        return unhex(s);
    };
    // 61 { 4F .., AC { 80 07, 80 11, 06 01 02 03 } }
    Bytes tmpl = clean(aid);
    Bytes ac = clean("ac0b8001078001110603010203");
    // Recomputes the AC length byte from the element's actual size, minus its two header bytes, so
    // the template stays consistent if the hex above is edited.
    ac[1] = static_cast<uint8_t>(ac.size() - 2);
    tmpl.insert(tmpl.end(), ac.begin(), ac.end());
    // Wraps the AID and AC elements in a 61 template whose length byte is the total size built so
    // far.
    Bytes select = {0x61, static_cast<uint8_t>(tmpl.size())};
    select.insert(select.end(), tmpl.begin(), tmpl.end());
    auto props = parse_app_properties(select);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->aid, unhex("a0000003080000100001" "00"));
    ASSERT_TRUE(props->algorithms);
    // Only the 80 values inside AC become algorithms. The 06 element is not listed.
    EXPECT_EQ(*props->algorithms, (std::vector<Bytes>{B({0x07}), B({0x11})}));
    EXPECT_FALSE(props->label);

    // 0x11 = 17 bytes: the 13-byte AID element plus 50 02 4142. Without an AC element, algorithms
    // stay empty while the 50 value becomes the label.
    auto no_ac = parse_app_properties(clean("6111" + aid + "5002" "4142"));
    ASSERT_TRUE(no_ac);
    EXPECT_FALSE(no_ac->algorithms);
    EXPECT_EQ(no_ac->label, B({0x41, 0x42}));
    for (const char* bad : {"", "4f0101", "61034f01"}) {
        auto r = parse_app_properties(unhex(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
    }
    // Empty input and a template other than 61 both fail on a map lookup. The error message is
    // that lookup's out_of_range text.
    EXPECT_EQ(parse_app_properties({}).error().message, "invalid unordered_map<K, T> key");
    EXPECT_EQ(parse_app_properties(unhex("62024f00")).error().message, "invalid unordered_map<K, T> key");

    auto d = parse_discovery_object(clean(aid + "5f2f024010"));
    ASSERT_TRUE(d);
    // The two bytes under 5F2F become the PIN usage policy, read high byte first as 0x4010.
    EXPECT_EQ(d->pin_usage_policy, 0x4010);
    struct Bad {
        std::string content;
        std::string message;
    };
    const std::string missing = "Invalid Discovery Object Template: missing AID (0x4F) or POLICY (0x5F2F) tag.";
    // A policy that is not exactly two bytes is refused even when the AID is present. A missing
    // AID or policy gives one shared message. A length longer than the remaining data fails in the
    // TLV decoder.
    for (const auto& b : std::vector<Bad>{
             {"5f2f03401000", "Invalid Discovery Object Template: invalid PIN policy length."},
             {aid + "5f2f03401000", "Invalid Discovery Object Template: invalid PIN policy length."},
             {"", missing},
             {"5f2f024010", missing},
             {"4f0501", "Not enough data to decode TLV value."},
         }) {
        auto r = parse_discovery_object(clean(b.content));
        ASSERT_FALSE(r) << b.content;
        EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
        EXPECT_EQ(r.error().message, b.message) << b.content;
    }

    // Inside 7F49, 81 holds the modulus and 82 the exponent. Variant index 0 is the RSA key, and
    // index 1 is the EC key taken from 86.
    auto rsa = parse_public_key(unhex("7f490981020a0b8203010001"));
    ASSERT_EQ(rsa.index(), 0u);
    EXPECT_EQ(std::get<RSAPublicKey>(rsa).exponent, unhex("010001"));
    EXPECT_EQ(std::get<RSAPublicKey>(rsa).modulus, unhex("0a0b"));
    auto ec = parse_public_key(unhex("7f4905860304aabb"));
    ASSERT_EQ(ec.index(), 1u);
    EXPECT_EQ(std::get<ECCPublicKey>(ec).point, unhex("04aabb"));
    // The elements may also appear without the 7F49 wrapper. When both 81 and 86 are present, 81
    // makes it RSA.
    EXPECT_EQ(parse_public_key(unhex("8101aa8201038601bb")).index(), 0u);  // 81 decides
    // An RSA key without 82 throws out_of_range instead of returning an error. Empty input also
    // throws.
    EXPECT_THROW(parse_public_key(unhex("7f490481020a0b")), std::out_of_range);
    EXPECT_ANY_THROW(parse_public_key({}));
}

TEST(PivData, PinSpecs) {
    struct Case {
        std::string pin;
        uint8_t spec;
        std::string padded;  // hex, or empty when refused
        std::string message;
    };
    // Spec 0x0D needs 6 to 8 digits and pads with FF to 8. The length is checked first, so "abcde"
    // fails as too short while "abcdefg" fails on its first letter. Spec 0x02 needs exactly 8
    // bytes of any value, and 0x03 needs digits. Spec 0x00 pads an empty PIN to eight FF bytes and
    // leaves a 10-byte PIN unchanged.
    const std::vector<Case> cases = {
        {"12345", 0x0D, "", "too short: 5 (min 6 bytes allowed)"},
        {"123456789", 0x0D, "", "too long: 9 (max 8 bytes allowed)"},
        {"1234a678", 0x0D, "", "invalid character: 'a' (only numbers allowed)"},
        {"abcdefg", 0x0D, "", "invalid character: 'a' (only numbers allowed)"},
        {"abcde", 0x0D, "", "too short: 5 (min 6 bytes allowed)"},
        {"123456", 0x0D, "313233343536ffff", ""},
        {"1234567", 0x02, "", "invalid length: 7 (must be 8 bytes)"},
        {"abcdefgh", 0x02, "6162636465666768", ""},
        {"1234567a", 0x03, "", "invalid character: 'a' (only numbers allowed)"},
        {"", 0x00, "ffffffffffffffff", ""},
        {"0123456789", 0x00, "30313233343536373839", ""},
    };
    for (const auto& c : cases) {
        auto r = pad_and_validate_pin(Bytes(c.pin.begin(), c.pin.end()), c.spec);
        if (c.padded.empty()) {
            ASSERT_FALSE(r) << c.pin;
            EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
            EXPECT_EQ(r.error().message, c.message) << c.pin;
        } else {
            ASSERT_TRUE(r) << c.pin;
            EXPECT_EQ(hex(*r), c.padded);
        }
    }
}

TEST(FamilyFormats, MscuidAndStatusMapping) {
    // MSCUID decoding reads the first byte as key_spec, the second as reserved, and the rest as
    // the id.
    auto m = tessarine::MSCUID::decode(unhex("02074142"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->key_spec, 2);
    EXPECT_EQ(m->reserved, 7);
    EXPECT_EQ(m->id, "AB");
    // Encoding writes the reserved byte as 00 whatever was decoded, so 02 07 4142 comes back as 02
    // 00 4142.
    EXPECT_EQ(hex(m->encode()), "02004142");
    EXPECT_EQ(hex(tessarine::MSCUID{}.encode()), "0000");
    auto one = tessarine::MSCUID::decode(B({0x01}));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, Error::Code::INVALID_DATA);
    // Input shorter than two bytes is refused, and the message shows the rejected bytes in hex.
    EXPECT_EQ(one.error().message, "Invalid MSCUID, valid MSCUID must be at least of size >= 2, got: [01 (hex)]");
}

} // namespace
} // namespace og::piv
