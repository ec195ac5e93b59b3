// P11Attribute and P11Template: reading application attributes, the getters, the
// two-call copy, dates, and the log text that never shows key material.

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "common/exception.h"
#include "p11/p11_log.h"
#include "p11/p11_util.h"
#include "p11/p11attribute.h"
#include "support/bytes.h"

namespace og::p11test {
namespace {

using namespace og::p11;
using test::B;
using test::bytes_of;

// The native bytes of a CK_ULONG, as many as the type has on the platform, which is how the
// attribute layer stores values of CK_ULONG types.
Bytes ulong_bytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// An expected std::nullopt means no value at all, while Bytes{} means a value that is present and
// empty; the cases check that the two stay apart.
TEST(P11AttributeTest, ReadingApplicationAttributes) {
    // The NUL is at index 2, so a label that is cut at NUL keeps only 0x61 0x62.
    uint8_t label[] = {0x61, 0x62, 0x00, 0x63, 0x64};
    uint8_t id[] = {0x00, 0x78};
    uint8_t app[] = {0x61, 0x62, 0x00};
    uint8_t value[] = {0x30, 0x03};
    // Filled with 0xEE so that a zero-length read that wrongly took bytes from the buffer would
    // show up in the value.
    uint8_t empty_buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    struct Case {
        const char* what;
        CK_ATTRIBUTE attr;
        std::optional<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {"label cut at NUL", {CKA_LABEL, label, sizeof label}, B({0x61, 0x62})},
        {"binary id kept whole", {CKA_ID, id, sizeof id}, B({0x00, 0x78})},
        {"other texts keep their NUL", {CKA_APPLICATION, app, sizeof app}, B({0x61, 0x62, 0x00})},
        {"unavailable length", {CKA_VALUE, nullptr, CK_UNAVAILABLE_INFORMATION}, std::nullopt},
        {"unavailable length with a buffer", {CKA_ID, value, CK_UNAVAILABLE_INFORMATION}, std::nullopt},
        {"bytes as given", {CKA_VALUE, value, sizeof value}, B({0x30, 0x03})},
        // An empty value is a present, empty value, never the bytes of the pointer.
        {"empty id", {CKA_ID, empty_buffer, 0}, Bytes{}},
        {"empty label with NULL", {CKA_LABEL, nullptr, 0}, Bytes{}},
        {"empty value", {CKA_VALUE, empty_buffer, 0}, Bytes{}},
        // NULL with a length: no value, nothing read.
        {"NULL id with a length", {CKA_ID, nullptr, 7}, std::nullopt},
        {"NULL modulus with a length", {CKA_MODULUS, nullptr, 256}, std::nullopt},
        {"NULL boolean with a length", {CKA_TOKEN, nullptr, 1}, std::nullopt},
        // CK_ULONG types still take a value carried in the pointer field.
        {"class in the pointer field", {CKA_CLASS, reinterpret_cast<void*>(uintptr_t{3}), 0}, ulong_bytes(3)},
        {"key type NULL with a length", {CKA_KEY_TYPE, nullptr, 8}, ulong_bytes(0)},
    };
    // Each case builds the attribute from the raw CK_ATTRIBUTE alone and compares its type and its
    // optional value.
    for (const auto& c : cases) {
        P11Attribute a(c.attr);
        EXPECT_EQ(a.type(), c.attr.type) << c.what;
        EXPECT_EQ(a.value(), c.expected) << c.what;
    }
    // The CK_ULONG carried in the pointer field is read back by get_ulong as well, not only by
    // value().
    EXPECT_EQ(P11Attribute(CK_ATTRIBUTE{CKA_CLASS, reinterpret_cast<void*>(uintptr_t{3}), 0}).get_ulong(), 3u);
}

TEST(P11AttributeTest, GettersServeTheirTypesOnly) {
    // Returns true only when an og Exception is thrown whose message contains text; it returns
    // false when nothing is thrown, and any other exception type escapes to the test.
    auto throws = [](auto&& f, const std::string& text) {
        try {
            f();
        } catch (const Exception& e) {
            return std::string(e.what()).find(text) != std::string::npos;
        }
        return false;
    };
    P11Attribute unavailable(CK_ATTRIBUTE{CKA_VALUE, nullptr, CK_UNAVAILABLE_INFORMATION});
    EXPECT_TRUE(throws([&] { (void)unavailable.get_bytearray(); }, "P11Attribute does not have a value"));
    P11Attribute value_len(CKA_VALUE_LEN);
    value_len.set_ulong(4);
    EXPECT_TRUE(throws([&] { (void)value_len.get_ulong(); }, "P11Attribute is not of the correct type: ulong"));
    P11Attribute label(CKA_LABEL);
    label.set_string("x");
    EXPECT_TRUE(throws([&] { (void)label.get_bytearray(); }, "P11Attribute is not of the correct type: bytearray"));
    // The type test comes first, then the value test.
    EXPECT_TRUE(throws([] { (void)P11Attribute(CKA_LABEL).get_bytearray(); }, "not of the correct type"));
    EXPECT_TRUE(throws([] { (void)P11Attribute(CKA_CLASS).get_ulong(); }, "does not have a value"));
    // A CK_ULONG of another length is refused, not read past its end.
    uint8_t one = 1;
    // One byte for CKA_CLASS is shorter than a CK_ULONG, so get_ulong must refuse it rather than
    // read past it.
    P11Attribute short_class(CK_ATTRIBUTE{CKA_CLASS, &one, 1});
    EXPECT_TRUE(throws([&] { (void)short_class.get_ulong(); }, "not of the correct type: ulong"));
}

TEST(P11AttributeTest, CopyOutUnderTheTwoCallRule) {
    P11Attribute a(CKA_VALUE);
    a.set_value(B({1, 2, 3}));
    uint8_t big[10] = {};
    uint8_t small[2] = {9, 9};
    struct Case {
        void* buffer;
        CK_ULONG len;
        CK_RV rv;
        CK_ULONG out_len;
    };
    // A NULL buffer is a length query that answers 3 with CKR_OK; a 2-byte buffer gets
    // CKR_BUFFER_TOO_SMALL with the length still set to 3; a 10-byte buffer receives the 3 bytes.
    for (const auto& c : std::vector<Case>{{nullptr, 0, CKR_OK, 3},
                                           {small, sizeof small, CKR_BUFFER_TOO_SMALL, 3},
                                           {big, sizeof big, CKR_OK, 3}}) {
        CK_ATTRIBUTE out{CKA_VALUE, c.buffer, c.len};
        EXPECT_EQ(a.copy_to(out), c.rv);
        EXPECT_EQ(out.ulValueLen, c.out_len);
    }
    // The fourth byte is still 0, so the copy wrote exactly the value's length and nothing past
    // it.
    EXPECT_EQ(Bytes(big, big + 4), B({1, 2, 3, 0}));
    EXPECT_EQ(Bytes(small, small + 2), B({9, 9})) << "nothing copied into a short buffer";

    // A private exponent without any value is still refused as sensitive, and its length comes
    // back as CK_UNAVAILABLE_INFORMATION.
    CK_ATTRIBUTE out{CKA_PRIVATE_EXPONENT, nullptr, 0};
    EXPECT_EQ(P11Attribute(CKA_PRIVATE_EXPONENT).copy_to(out), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(out.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    P11Attribute empty(CKA_URL);
    empty.set_value({});
    // A NULL buffer with a nonzero length on an empty value is answered with length 0 and CKR_OK,
    // not with an error.
    CK_ATTRIBUTE query{CKA_URL, nullptr, 99};
    EXPECT_EQ(empty.copy_to(query), CKR_OK);
    EXPECT_EQ(query.ulValueLen, 0u);
}

TEST(P11AttributeTest, EqualityAndTemplates) {
    EXPECT_EQ(P11Attribute(CKA_ID), P11Attribute(CKA_ID));
    P11Attribute empty(CKA_ID);
    empty.set_value({});
    EXPECT_NE(P11Attribute(CKA_ID), empty) << "no value never equals an empty value";
    EXPECT_NE(P11Attribute(CKA_ID), P11Attribute(CKA_LABEL));

    uint8_t a = 0x61, b = 0x62;
    // The same type twice in one template: only one entry is kept, and it holds the later value.
    CK_ATTRIBUTE two[] = {{CKA_LABEL, &a, 1}, {CKA_LABEL, &b, 1}};
    P11Template tpl(two, 2);
    ASSERT_EQ(tpl.size(), 1u);
    EXPECT_EQ(tpl.find(CKA_LABEL)->value(), B({0x62})) << "a later duplicate wins";
    // A NULL array with a nonzero count gives an empty template, and the array is not read.
    EXPECT_EQ(P11Template(nullptr, 5).size(), 0u);
}

TEST(P11AttributeTest, DatesFromValidityTimes) {
    struct Case {
        uint8_t tag;
        const char* text;
        std::optional<std::string> date;
    };
    // The value is the date as eight ASCII digits, year, month and day. A two-digit UTC year of 49
    // becomes 2049 and 50 becomes 1950; a tag that is neither of the two time tags, or a text too
    // short to hold a date, leaves no value.
    const std::vector<Case> cases = {
        {TAG_UTC_TIME, "490101000000Z", "20490101"},
        {TAG_UTC_TIME, "500615120000Z", "19500615"},  // RFC 5280: 50 to 99 are 19xx
        {TAG_UTC_TIME, "591231235959Z", "19591231"},
        {TAG_UTC_TIME, "991231235959Z", "19991231"},
        {TAG_UTC_TIME, "000229000000Z", "20000229"},
        {TAG_GENERALIZED_TIME, "20510704000000Z", "20510704"},
        {0x04, "20510704000000Z", std::nullopt},
        {TAG_UTC_TIME, "99", std::nullopt},
    };
    for (const auto& c : cases) {
        P11Attribute a(CKA_START_DATE);
        a.set_date(c.tag, c.text);
        EXPECT_EQ(a.value(), c.date ? std::optional<Bytes>(bytes_of(*c.date)) : std::nullopt) << c.text;
    }
}

TEST(P11AttributeTest, EncodingsOfTheSetters) {
    P11Attribute mechs(CKA_ALLOWED_MECHANISMS);
    // Given in the order ECDSA, then RSA_X_509, they are stored sorted by numeric value, and
    // CKM_RSA_X_509 is the smaller of the two.
    mechs.set_ulong_array({CKM_ECDSA, CKM_RSA_X_509});
    Bytes expected = ulong_bytes(CKM_RSA_X_509);
    auto second = ulong_bytes(CKM_ECDSA);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(mechs.value(), expected) << "native CK_ULONGs, ascending";
    P11Attribute flag(CKA_SIGN);
    // A boolean is stored as a single byte.
    flag.set_bool(CK_TRUE);
    EXPECT_EQ(flag.value(), B({1}));
}

TEST(P11AttributeTest, LogTextsMaskKeyMaterial) {
    uint8_t secret[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Each of these types is printed through three paths, the raw CK_ATTRIBUTE, the attrs() list
    // and P11Attribute; each must show <masked> and must not show the secret's hex in either case.
    for (CK_ATTRIBUTE_TYPE t : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        CK_ATTRIBUTE ck{t, secret, sizeof secret};
        auto texts = {fmt::format("{}", ck), fmt::format("{}", attrs(&ck, 1)), fmt::format("{}", P11Attribute(ck))};
        for (const auto& text : texts) {
            EXPECT_NE(text.find("<masked>"), std::string::npos) << text;
            EXPECT_EQ(text.find("dead"), std::string::npos) << text;
            EXPECT_EQ(text.find("DEAD"), std::string::npos) << text;
        }
    }
    // A label is not masked: its first two bytes are printed as lowercase hex.
    CK_ATTRIBUTE label{CKA_LABEL, secret, 2};
    EXPECT_EQ(fmt::format("{}", P11Attribute(label)), "P11ATTRIBUTE{CKA_LABEL=[dead (hex)]}");
    // An attribute without a value prints its type only.
    EXPECT_EQ(fmt::format("{}", P11Attribute(CKA_MODULUS)), "P11ATTRIBUTE{CKA_MODULUS}");
    // A template whose buffers are outputs prints types and lengths only.
    CK_ATTRIBUTE out[] = {{CKA_LABEL, secret, sizeof secret}, {CKA_ID, nullptr, 0}};
    EXPECT_EQ(fmt::format("{}", attr_request(out, 2)),
              "ATTRS(2)[CK_ATTRIBUTE{CKA_LABEL,ulValueLen=4},CK_ATTRIBUTE{CKA_ID,ulValueLen=0}]");
}

TEST(TemplateMatches, ClassAndKeyType) {
    // Each template is matched against an RSA private key: an empty template matches, and every
    // attribute given must agree with the key.
    CK_ULONG rsa = CKK_RSA, ec = CKK_EC, priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
    struct Case {
        std::vector<CK_ATTRIBUTE> tpl;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{{CKA_KEY_TYPE, &rsa, sizeof rsa}}, true},
        {{{CKA_KEY_TYPE, &ec, sizeof ec}}, false},
        {{{CKA_CLASS, &priv, sizeof priv}, {CKA_KEY_TYPE, &rsa, sizeof rsa}}, true},
        {{{CKA_CLASS, &pub, sizeof pub}, {CKA_KEY_TYPE, &rsa, sizeof rsa}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(template_matches(P11Template(c.tpl.data(), c.tpl.size()), CKK_RSA, CKO_PRIVATE_KEY), c.expected);
    // An unavailable CKA_CLASS in a template throws rather than being taken as a match or a
    // mismatch.
    CK_ATTRIBUTE unavailable{CKA_CLASS, nullptr, CK_UNAVAILABLE_INFORMATION};
    EXPECT_THROW(template_matches(P11Template(&unavailable, 1), CKK_RSA, CKO_PRIVATE_KEY), Exception);
}

} // namespace
} // namespace og::p11test
