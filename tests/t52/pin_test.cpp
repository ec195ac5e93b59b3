// PIN rules and encodings of the 2.7 generation, checked against the simulator's own
// (OpenSSL) encoding, and the configured family constants.

#include <gtest/gtest.h>

#include "config/config_registry.h"
#include "middleware/cards/t52/v27_pin.h"
#include "support/bytes.h"
#include "support/temp_registry.h"
#include "tools/cardsim/gscis/card27.hpp"
#include "tools/cardsim/gscis/encoding.hpp"

namespace og::test {
namespace {

namespace gscis = cardsim::gscis;

// Builds the byte string of the characters one for one, so a PIN given as text reaches the encoder
// as its raw character bytes.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One row of the encoding table: a PIN, the effective length passed to encode_pin, and either the
// expected result in hex or the exact error message.
struct EncodeCase {
    std::string pin;
    uint64_t length;
    std::string expect;  // hex of the result, or the error message
    bool ok;
};

TEST(V27Pin, EncodingTable) {
    TempRegistry reg{"og-v27pin"};
    const std::vector<EncodeCase> cases{
        {"1234", 8, "31323334ffffffff", true},
        {"12345678", 8, "3132333435363738", true},
        {"1234567890", 10, "31323334353637383930", true},
        {"12345678901", 10,
         "Setup not supported: Effective pin length is: 10 which is larger than hash output: 8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        // PINs that fit within the length come back as their character bytes padded with FF up to
        // the length ("1234" at 8 gives four FF bytes). A PIN longer than the length takes the
        // hashed path, whose output is 8 bytes. So an 11-digit PIN at length 10 fails, as the
        // message says.
        auto r = v27::encode_pin(text(c.pin), c.length);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok)
            EXPECT_EQ(hex(*r), c.expect);
        else
            EXPECT_EQ(r.error().message, c.expect);
    }
}

TEST(V27Pin, LongPinEqualsTheSimulatorsOpenSslEncoding) {
    TempRegistry reg{"og-v27pin"};
    for (uint64_t length : {6u, 8u}) {
        for (std::string pin : {"1234567890", "987654321", "ABCDEFGHIJKLMNOPQ"}) {
            // Only PINs longer than the length take the DES-keyed path being compared. The three
            // PINs have 10, 9 and 17 characters, so all six pairs run here.
            if (pin.size() <= length) continue;
            auto ours = v27::encode_pin(text(pin), length);
            auto theirs = gscis::encode_pin(text(pin), length, gscis::LONG_PIN_DES_KEY);
            ASSERT_TRUE(ours);
            ASSERT_TRUE(theirs);
            EXPECT_EQ(*ours, *theirs) << pin << " at " << length;
            // The long-PIN encoding is cut or sized to exactly the requested length, 6 or 8 bytes.
            EXPECT_EQ(ours->size(), length);
        }
    }
}

TEST(V27Pin, PolicyTable) {
    // Fields are pin length, minimum and maximum, in the order the fixture copies them into the
    // card.
    const v27::PinPolicy policy{8, 4, 8};
    const std::vector<std::pair<size_t, std::string>> user{
        {4, ""}, {8, ""}, {3, "too short: 3 (min 4 bytes allowed)"}, {9, "too long: 9 (max 8 bytes allowed)"}};
    for (const auto& [n, msg] : user) {
        auto r = v27::validate_pin(Bytes(n, '1'), policy);
        EXPECT_EQ(r.has_value(), msg.empty()) << n;
        if (!r) {
            EXPECT_EQ(r.error().message, msg);
            EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
        }
    }
    // The PUK check looks only at the length: exactly 8 bytes, with any byte values.
    EXPECT_TRUE(v27::validate_puk(Bytes(8, 0xA5)));
    auto puk = v27::validate_puk(Bytes(7, '1'));
    ASSERT_FALSE(puk);
    EXPECT_EQ(puk.error().message, "invalid length: 7 (8 bytes required)");
    // Six bytes are padded to the fixed length of 8 with FF bytes.
    EXPECT_EQ(hex(v27::pad_pin(text("123456"))), "313233343536ffff");
}

TEST(V27Pin, DefaultsAreTheSimulatorsConstants) {
    // A fresh registry with nothing configured, so every value below is the built-in default.
    TempRegistry reg{"og-v27pin"};
    EXPECT_EQ(*v27::FACTORY_PIN(), gscis::FACTORY_PIN);
    EXPECT_EQ(*v27::pin_encoding_key(), gscis::LONG_PIN_DES_KEY);
    EXPECT_EQ(*v27::unlock_code_block(), gscis::UNLOCK_BLOCK);
    // A 24-byte key (48 hex digits), the size the unlock code is computed with.
    const Bytes key = unhex("00112233445566778899aabbccddeeff0123456789abcdef");
    auto code = v27::static_unlock_code(key);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, *gscis::des_family_ecb(key, gscis::UNLOCK_BLOCK));
    // An 8-byte key is rejected as INVALID_DATA rather than used.
    auto short_key = v27::static_unlock_code(Bytes(8, 1));
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().code, Error::Code::INVALID_DATA);
}

// A configured constant of the wrong form fails the operation with INVALID_DATA naming the
// key; a well-formed one replaces the default.
TEST(V27Pin, ConfiguredConstants) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    };
    const std::vector<Case> cases{
        {"T52_FACTORY_PIN", "12345678", true},      {"T52_FACTORY_PIN", "1234567", false},
        {"T52_FACTORY_PIN", "1234567a", false},     {"T52_PIN_ENCODING_KEY", "0123456789abcdef", true},
        {"T52_PIN_ENCODING_KEY", "0123456789abcdeg", false}, {"T52_PIN_ENCODING_KEY", "0123", false},
        {"T52_UNLOCK_CODE_BLOCK", "FEDCBA9876543210", true}, {"T52_UNLOCK_CODE_BLOCK", "FEDCBA98765432100", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A new registry per case, so a value written for one case cannot affect the next.
        TempRegistry reg{"og-v27pin"};
        ASSERT_TRUE(reg.machine(config::FALLBACK_KEY_PATH).write_sz(c.key, c.value));
        const std::string key = c.key;
        Ret<Bytes> got = key == "T52_FACTORY_PIN"        ? v27::FACTORY_PIN()
                         : key == "T52_PIN_ENCODING_KEY" ? v27::pin_encoding_key()
                                                         : v27::unlock_code_block();
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            // The factory PIN is compared as its text bytes. The two keys are compared after hex
            // decoding, which makes the digit case in the configured value irrelevant.
            EXPECT_TRUE(key == "T52_FACTORY_PIN" ? *got == text(c.value) : hex(*got) == hex(unhex(c.value)));
            continue;
        }
        EXPECT_EQ(got.error().code, Error::Code::INVALID_DATA);
        EXPECT_NE(got.error().message.find(c.key), std::string::npos);
        // The rejected value itself must not appear in the error, only the name of the key.
        EXPECT_EQ(got.error().message.find(c.value), std::string::npos);
        // A malformed encoding key also fails encoding of a long PIN, which needs that key, and
        // the error again names the key.
        if (key == "T52_PIN_ENCODING_KEY") {
            auto enc = v27::encode_pin(text("1234567890"), 8);
            ASSERT_FALSE(enc);
            EXPECT_NE(enc.error().message.find(c.key), std::string::npos);
        }
    }
}

} // namespace
} // namespace og::test
