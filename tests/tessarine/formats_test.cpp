// The family's byte formats without a card: applet commands, bundles, key-import records
// and the status mapping rows the PIV edge's table does not cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/compression.h"
#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t6200.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace og::test {
namespace {

// Serialises the APDU and hex-encodes it in lower case, the form the expected rows use.
std::string hex_of(const APDU& a) { return hex_encode(a.serialize()); }

// Each row fixes the exact bytes. ACA_VERIFY with an empty PIN is five bytes ending in 00; with
// six PIN bytes it carries length 06 and a trailing 00; ACA_VERIFY_STATUS stops after four bytes.
// CHANGE_REFERENCE_DATA puts its reference in the fourth byte and 0x10 before the sixteen 0x11
// bytes. GET_PUBLIC_KEY wraps its second argument as 80 01 xx, ACA_LOGOUT_ROLE puts the role in
// the third byte, and CREATE_DATA_OBJECT wraps the rules in an A1 element after the 5C tag list.
TEST(TessarineCommands, BuildersEncodeAsTheAppletExpects) {
    const Bytes sixteen(16, 0x11);
    struct Row {
        APDU apdu;
        std::string hex;
    } rows[] = {
        {tessarine::ACA_VERIFY({}), "0020000000"},
        {tessarine::ACA_VERIFY({'1', '2', '3', '4', '5', '6'}), "0020000006313233343536" "00"},
        {tessarine::ACA_VERIFY_STATUS(), "00200000"},
        {tessarine::ACA_CHANGE_REFERENCE_DATA(0x81, sixteen), "8024808110" + std::string(32, '1') + "00"},
        {tessarine::ACA_EXTERNAL_AUTHENTICATE({0xAA, 0xBB}), "0082000102aabb"},
        {tessarine::ACA_GET_CHALLENGE(), "8084000100"},
        {tessarine::ACA_LOGOUT(), "005a0000"},
        {tessarine::ACA_RESET_CARD(), "00380000"},
        {tessarine::PUT_KEY_EMPTY(0x9A), "80d8009a0400000000"},
        {tessarine::GET_PUBLIC_KEY(0x9D, 0x07), "0047019d0380010700"},
        {T6200Card::PIVEXT_GET_PROPERTIES(), "8056000000"},
        {T6200Card::ACA_LOGOUT_ROLE(0xFD), "005afd00"},
        {T6200Card::CREATE_DATA_OBJECT({0x5F, 0xC1, 0x51}, T6200Card::DEFAULT_CONTAINER_RULES),
         "00db3f000d5c035fc151a106770" "1a501a501"},
    };
    for (const auto& r : rows) EXPECT_EQ(hex_of(r.apdu), r.hex);
}

// Every row fails with ACCESS_DENIED and no attempt count. The number in each message is the
// status word in decimal: 0x63A1 gives 25505 and 0x6D00 gives 27904.
TEST(TessarineCommands, StatusRowsBeyondThePivTable) {
    Role role(std::weak_ptr<Token>(), 3);
    struct Row {
        uint32_t sw;
        int attempts;
        std::string message;
    } rows[] = {
        {0x63A1, -1, "PIN REJECTED status returned by card, remaining attempts not available: 25505"},
        {0x6D00, -1, "Unexpected status returned by card: 27904"},
        {0x6100, -1, "Unexpected status returned by card: 24832"},
        {0x6C10, -1, "Unexpected status returned by card: 27664"},
    };
    for (const auto& r : rows) {
        auto result = tessarine::auth_error_from_status(CardStatus(r.sw), role);
        ASSERT_FALSE(result) << std::hex << r.sw;
        EXPECT_EQ(result.error().code, Error::Code::ACCESS_DENIED);
        EXPECT_EQ(result.error().attempts_left, r.attempts);
        EXPECT_EQ(result.error().message, r.message);
    }
}

// Each MSCUID is built with an empty text, the row's key spec and 0. Specs 2, 3 and 5 yield usage
// 4, and every other listed spec yields 255.
TEST(TessarineFormats, KeyUsageFromKeySpec) {
    struct Row {
        uint8_t spec, usage;
    } rows[] = {{0, 255}, {1, 255}, {2, 4}, {3, 4}, {5, 4}, {6, 255}, {8, 255}, {9, 255}};
    for (const auto& r : rows) EXPECT_EQ((tessarine::MSCUID{"", r.spec, 0}.key_usage()), r.usage) << int(r.spec);
}

// The container identifier's two directions log their scopes: decode shows its input and
// a record without text form, encode the bytes it made.
TEST(TessarineFormats, MscuidScopesInTheLog) {
    TempRegistry registry{"og-tess-mscuid-log"};
    LogCapture log(registry, LogOptions{1 << 28, 3, 0});
    // Decoding keeps the second byte as read (07), but encode writes it as 00, so the round trip
    // gives 02 00 41 42.
    auto decoded = tessarine::MSCUID::decode(Bytes{0x02, 0x07, 0x41, 0x42});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->encode(), (Bytes{0x02, 0x00, 0x41, 0x42}));
    // A single byte is below the two-byte minimum, which produces the error lines expected last.
    EXPECT_FALSE(tessarine::MSCUID::decode(Bytes{0x01}));
    auto lines = messages(log);
    // A newly opened log file starts with its banner.
    if (auto banner_end = std::find(lines.begin(), lines.end(), "Mode: Release"); banner_end != lines.end())
        lines.erase(lines.begin(), banner_end + 1);
    // Order matters. First comes decode's argument line and its return, then encode's scope line
    // and its return. Last is the failing decode, whose message is logged before the error return.
    const std::vector<std::string> expected{
        "mscuid=[02074142 (hex)],", "Returning: Ret(v=<unformattable>{})",
        "",                         "Returning: Ret(v=[02004142 (hex)])",
        "mscuid=[01 (hex)],",
        "Invalid MSCUID, valid MSCUID must be at least of size >= 2, got: [01 (hex)]",
        "Returning: Ret(e=Invalid MSCUID, valid MSCUID must be at least of size >= 2, got: [01 (hex)] "
        "(Code::INVALID_DATA))"};
    EXPECT_EQ(lines, expected);
}

TEST(TessarineFormats, BundlesPackAndParse) {
    using M = tessarine::PropertyBundleCompression;
    // With no properties the uncompressed form is empty, while the marker form still writes its 00
    // marker byte.
    EXPECT_TRUE(tessarine::pack_properties_bundle({}, M::UNCOMPRESSED).empty());
    EXPECT_EQ(tessarine::pack_properties_bundle({}, M::MARKER), (Bytes{0x00}));

    const Bytes cert{0xDE, 0xAD};
    // Each item is a 4-byte little-endian type, a 4-byte little-endian length and the value. Here
    // that is type 0x11 (17) with DE AD, then type 3 holding the label.
    EXPECT_EQ(hex_encode(tessarine::pack_certificate_bundle(cert, "abc", M::UNCOMPRESSED)),
              "1100000002000000dead" "0300000003000000616263");
    // An empty certificate drops item 17 altogether, but an empty label is still written as type 3
    // with length 0.
    EXPECT_EQ(hex_encode(tessarine::pack_certificate_bundle({}, "", M::UNCOMPRESSED)), "0300000000000000");

    // A large repetitive certificate is stored compressed under marker 01 and reads back.
    const Bytes big(2000, 0x41);
    // 2000 identical bytes compress, so the packer sets marker 01. Parsing inflates the payload
    // and returns the items keyed by type.
    const Bytes packed = tessarine::pack_certificate_bundle(big, "label", M::MARKER);
    ASSERT_EQ(packed[0], 0x01);
    auto items = tessarine::parse_properties_bundle(packed, M::MARKER);
    EXPECT_EQ(items.at(17), big);
    EXPECT_EQ(items.at(3), (Bytes{'l', 'a', 'b', 'e', 'l'}));

    // A gzip payload under marker 01 reads like a zlib one.
    Bytes gz{0x01};
    // The uncompressed bundle is gzipped here and prefixed with marker 01, so the parser must
    // accept a gzip stream as well as zlib.
    const Bytes raw = tessarine::pack_certificate_bundle(cert, "x", M::UNCOMPRESSED);
    const Bytes zipped = gzip_compress(raw);
    gz.insert(gz.end(), zipped.begin(), zipped.end());
    EXPECT_EQ(tessarine::parse_properties_bundle(gz, M::MARKER).at(17), cert);

    // One byte, or five of no item, give nothing.
    EXPECT_TRUE(tessarine::parse_properties_bundle({0x00}, M::MARKER).empty());
    // Five bytes are too short for the 8-byte item header, so no item is read.
    EXPECT_TRUE(tessarine::parse_properties_bundle(Bytes(5, 0), M::UNCOMPRESSED).empty());

    // An oversized item keeps what came before it; a later duplicate wins.
    Bytes bad = tessarine::pack_certificate_bundle({}, "ok", M::UNCOMPRESSED);
    // Two label items are followed by a type 0x11 item that claims 0xFF bytes but has only one.
    // Parsing stops at that item and keeps one entry: the later label, ok2.
    const Bytes again = tessarine::pack_certificate_bundle({}, "ok2", M::UNCOMPRESSED);
    bad.insert(bad.end(), again.begin(), again.end());
    bad.insert(bad.end(), {0x11, 0, 0, 0, 0xFF, 0, 0, 0, 0x01});
    auto partial = tessarine::parse_properties_bundle(bad, M::UNCOMPRESSED);
    EXPECT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial.at(3), (Bytes{'o', 'k', '2'}));
}

TEST(TessarineFormats, DerLengths) {
    struct Row {
        size_t n;
        std::string hex;
    } rows[] = {{127, "7f"}, {128, "8180"}, {255, "81ff"}, {256, "820100"}, {65535, "82ffff"}, {65536, ""}};
    // Short form covers lengths up to 127. Lengths 128 to 255 take 81 plus one byte, and 256 to
    // 65535 take 82 plus two bytes. 65536 would need more length bytes and yields an empty
    // encoding.
    for (const auto& r : rows) EXPECT_EQ(hex_encode(tessarine::encode_der_length(r.n)), r.hex) << r.n;
}

// An RSA-2048 key made by openssl, as PKCS #8 DER.
Bytes openssl_rsa_2048(const TempDir& dir) {
    const auto pem = dir.path() / "k.pem";
    const auto der = dir.path() / "k.der";
    const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + pem.string() +
                            "' 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -inform PEM -outform DER -in '" +
                            pem.string() + "' -out '" + der.string() + "'";
    // If either openssl step fails, an empty byte string is returned. The PEM and DER files stay
    // in the caller's temporary directory.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(der, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    return Bytes(s.begin(), s.end());
}

TEST(TessarineFormats, RsaComponentRecordsPerLayout) {
    TempDir dir("og-tess-rsa");
    const Bytes pkcs8 = openssl_rsa_2048(dir);
    ASSERT_FALSE(pkcs8.empty());
    // rsa_crt_key splits the PKCS #8 key into the CRT components that the records below are built
    // from.
    auto crt = crypto::rsa_crt_key(pkcs8);
    ASSERT_TRUE(crt);
    using F = TessarineCard::EncodingOptions::Format;

    // Layout 0 gives six records. Record 0 is 00, then tag A4, then outer length 81 82 (130) over
    // inner 81 80 (128) and 128 bytes, plus one trailing byte outside both lengths: 6 + 128 + 1 =
    // 135. Record 5 has tag A1 with outer 82 01 03 (259) over inner 82 01 00 (256), and it too
    // ends in 00.
    auto layout0 = TessarineCard::encode_components(*crt, {0, F::NO_ENCRYPTION});
    ASSERT_TRUE(layout0);
    ASSERT_EQ(layout0->size(), 6u);
    EXPECT_EQ(hex_encode(Bytes(layout0->at(0).begin(), layout0->at(0).begin() + 6)), "00a4" "81828180");
    EXPECT_EQ(layout0->at(0).size(), 6u + 128 + 1);
    EXPECT_EQ(hex_encode(Bytes(layout0->at(5).begin(), layout0->at(5).begin() + 8)), "00a182010382" "0100");
    EXPECT_EQ(layout0->at(5).back(), 0x00);

    // Layouts 1 and 2 give five records each. Byte 1 of each record is its tag, so these lists fix
    // the tag order of each layout.
    const std::vector<std::pair<int, std::vector<uint8_t>>> layouts = {
        {1, {0xA4, 0xA5, 0xA6, 0xA7, 0xA8}}, {2, {0xA4, 0xA5, 0xA7, 0xA8, 0xA6}}};
    for (const auto& [layout, tags] : layouts) {
        auto records = TessarineCard::encode_components(*crt, {layout, F::NO_ENCRYPTION});
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), tags.size());
        for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(records->at(i)[1], tags[i]) << layout << " " << i;
    }
    // Layout 1 carries dP third, layout 2 qInv last: compare with layout 0's records.
    auto l1 = *TessarineCard::encode_components(*crt, {1, F::NO_ENCRYPTION});
    // Skipping the leading byte and the tag compares only lengths and value, which hold the same
    // component in both layouts.
    EXPECT_EQ(Bytes(l1[2].begin() + 2, l1[2].end()), Bytes(layout0->at(3).begin() + 2, layout0->at(3).end()));
    // An unknown layout returns success with no records, not an error.
    auto l3 = TessarineCard::encode_components(*crt, {3, F::NO_ENCRYPTION});
    ASSERT_TRUE(l3);
    EXPECT_TRUE(l3->empty());

    // A wrapped component is taken as it is.
    auto wrapped = TessarineCard::encode_component(Bytes(40, 0x5A), 0xA4, 0x03);
    ASSERT_TRUE(wrapped);
    // The third argument becomes the leading byte. The record is 03, tag A4, outer 0x29 (41) over
    // inner 0x28 (40), so 4 + 40 + 1 = 45 bytes including the trailing byte.
    EXPECT_EQ(hex_encode(Bytes(wrapped->begin(), wrapped->begin() + 4)), "03a42928");
    EXPECT_EQ(wrapped->size(), 4u + 40 + 1);
}

TEST(TessarineFormats, AcrWireFormAndNames) {
    // Two-byte access rules print as a condition name and an authentication name. 0x99 has no
    // name, so nothing follows a=.
    auto acr = T6200Card::ACR::parse(Bytes{0x77, 0x0B});
    ASSERT_TRUE(acr);
    EXPECT_EQ(fmt::format("{}", *acr), "(c=ACR_CONDITION::SECURE_CHANNEL_OR_USER_OR_XAUTH1, a=AUTH::RFU_1)");
    EXPECT_EQ(fmt::format("{}", *T6200Card::ACR::parse(Bytes{0x33, 0x99})), "(c=ACR_CONDITION::USER_OR_XAUTH1, a=)");
    // SlotAccess refuses lengths 0, 5 and 7. The 6-byte wire form below parses and encodes back
    // unchanged.
    for (size_t n : {0u, 5u, 7u}) EXPECT_FALSE(T6200Card::SlotAccess::parse(Bytes(n, 0x66))) << n;
    const Bytes wire{0x66, 0x01, 0x55, 0x01, 0x55, 0x01};
    auto access = T6200Card::SlotAccess::parse(wire);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->encode(), wire);
    EXPECT_EQ(to_json(*access)["usage"]["condition"], "ACR_CONDITION::USER_ALWAYS");
    EXPECT_EQ(to_json(*access)["typeid"], "struct og::T6200Card::SlotAccess");
}

TEST(TessarineFormats, KeyInformationToAlgorithm) {
    struct Row {
        uint8_t id, size;
        bool ok;
        crypto::Alg alg;
    } rows[] = {{0x04, 0x40, true, crypto::Alg::RSA_4096}, {0x05, 0x30, true, crypto::Alg::RSA_3072},
                {0x07, 0x20, true, crypto::Alg::RSA_2048}, {0x11, 0x04, true, crypto::Alg::ECC_P256},
                {0x14, 0x06, true, crypto::Alg::ECC_P384}, {0x06, 0x10, false, crypto::Alg::RSA_1024},
                {0x07, 0x30, false, crypto::Alg::RSA_2048}};
    for (const auto& r : rows) {
        // The size must agree with the id: 0x07 with 0x20 gives RSA_2048, but 0x07 with 0x30
        // fails, and 0x06 with 0x10 fails too.
        auto alg = keyinfo2algorithm(r.id, r.size);
        ASSERT_EQ(bool(alg), r.ok) << int(r.id);
        if (alg) {
            EXPECT_EQ(alg->alg, r.alg);
        }
    }
}


// The records carry the private key: even the most verbose log shows none of them.
TEST(TessarineFormats, RsaComponentRecordsStayOutOfTheLog) {
    TempDir dir("og-tess-rsa-log");
    TempRegistry registry{"og-tess-rsa-log"};
    const Bytes pkcs8 = openssl_rsa_2048(dir);
    auto crt = crypto::rsa_crt_key(pkcs8);
    ASSERT_TRUE(crt);
    std::string text;
    {
        // All three layouts are encoded under the same verbose log settings as the MSCUID test.
        LogCapture log(registry, LogOptions{1 << 28, 3, 0});
        for (int layout : {0, 1, 2})
            ASSERT_TRUE(TessarineCard::encode_components(
                *crt, {layout, TessarineCard::EncodingOptions::Format::NO_ENCRYPTION}));
        for (const auto& line : log.new_lines()) text += line + "\n";
    }
    // Without the scope line the capture saw nothing, and the absence checks below would pass
    // without proving anything.
    ASSERT_NE(text.find("encode_components"), std::string::npos) << "the scope was not logged";
    for (const Bytes* part : {&crt->prime1, &crt->prime2, &crt->exponent1, &crt->exponent2, &crt->coefficient}) {
        // The last 16 bytes of each private component are searched for in both lower-case and
        // upper-case hex.
        const Bytes tail(part->end() - 16, part->end());
        std::string hex = hex_encode(tail);
        EXPECT_EQ(text.find(hex), std::string::npos);
        for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(text.find(hex), std::string::npos);
    }
}

} // namespace
} // namespace og::test
