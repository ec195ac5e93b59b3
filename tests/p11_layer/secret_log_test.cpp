// With logging at full verbosity, PINs and key material never reach the log file.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/fake_card.h"
#include "support/log_capture.h"

namespace og::p11test {
namespace {

using Type = Object::Type;

TEST(SecretLog, PinsAndKeyMaterialStayOutOfTheLog) {
    og::test::TempRegistry registry;
    // The capture is created before C_Initialize, so the calls below are written to log.file(),
    // which is read back once C_Finalize has run.
    og::test::LogCapture log(registry, {.verbosity = 0});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto card = std::make_shared<FakeCard>();
    card->default_role = 1;
    card->put(1, Type::ROLE, "User PIN");
    // The key's stored value is one of the strings searched for in the log below, so it must
    // differ from every other marker in this test.
    card->put(13, Type::PRIVATE_KEY, "key", test::unhex("5ec7e75ec7e7"), 0, {crypto::Alg::RSA_2048, 256, USAGE_SIGN, 0});
    CK_SLOT_ID slot = p11::app_instance()->add_token_slot(card);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);

    // The PIN, in a login that succeeds and one that fails.
    const std::string pin = "9513579";
    auto* p = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
    EXPECT_EQ(C_Login(h, CKU_USER, p, pin.size()), CKR_OK);
    // With a failure set for role 1, the second login returns CKR_PIN_INCORRECT, so the same PIN
    // goes through both the success and the failure path of C_Login.
    card->auth_failures[1] = AuthError(Error::Code::ACCESS_DENIED, "wrong", 2);
    EXPECT_EQ(C_Login(h, CKU_USER, p, pin.size()), CKR_PIN_INCORRECT);

    // A private-key import template that starts with key material.
    const Bytes d = test::unhex("c0ffee11c0ffee22c0ffee33"), prime = test::unhex("badc0de1badc0de2");
    CK_ULONG cls = CKO_PRIVATE_KEY, kt = CKK_RSA;
    // Key material comes before CKA_CLASS and CKA_KEY_TYPE, so it is logged before the object's
    // class is known; the return value is ignored because only the log text is checked.
    CK_ATTRIBUTE import[] = {{CKA_PRIVATE_EXPONENT, const_cast<uint8_t*>(d.data()), d.size()},
                             {CKA_PRIME_1, const_cast<uint8_t*>(prime.data()), prime.size()},
                             {CKA_CLASS, &cls, sizeof cls},
                             {CKA_KEY_TYPE, &kt, sizeof kt}};
    CK_OBJECT_HANDLE obj = 0;
    (void)C_CreateObject(h, import, 4, &obj);

    // Attribute reads whose buffers hold a marker pattern before the call.
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE handles[8];
    CK_ULONG n = 0;
    ASSERT_EQ(C_FindObjects(h, handles, 8, &n), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
    const Bytes marker = test::unhex("a5a55a5aa5a55a5a");
    for (CK_ULONG i = 0; i < n; ++i) {
        // Each buffer is filled with a marker before the read, so a log that dumps buffer contents
        // would show it. The CKA_LABEL entry gives length 1, which is less than its buffer, and
        // "a5a5a5a5" below matches the four 0xA5 bytes of the modulus buffer.
        Bytes value = marker, label = marker, modulus(4, 0xA5);
        CK_ATTRIBUTE read[] = {{CKA_VALUE, value.data(), value.size()},
                               {CKA_LABEL, label.data(), 1},
                               {CKA_MODULUS, modulus.data(), modulus.size()}};
        (void)C_GetAttributeValue(h, handles[i], read, 3);
    }
    C_Finalize(nullptr);

    std::ifstream in(log.file());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    ASSERT_FALSE(all.empty());
    // Each secret is searched for as written and in upper case, so hex dumps in either case are
    // caught; the PIN is also searched for as the hex of its bytes.
    for (const std::string& secret : {pin, test::hex(Bytes(pin.begin(), pin.end())), std::string("5ec7e75ec7e7"),
                                      std::string("c0ffee11"), std::string("badc0de1"), std::string("a5a55a5a"),
                                      std::string("a5a5a5a5")}) {
        std::string upper = secret;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        EXPECT_EQ(all.find(upper), std::string::npos) << upper;
    }
    // These positive checks show that the log is not simply missing the calls: masking happened,
    // and both C_Login and C_GetAttributeValue were logged.
    EXPECT_NE(all.find("<masked>"), std::string::npos);
    EXPECT_NE(all.find("|C_Login "), std::string::npos) << "the calls were logged";
    EXPECT_NE(all.find("|C_GetAttributeValue "), std::string::npos);
}

} // namespace
} // namespace og::p11test
