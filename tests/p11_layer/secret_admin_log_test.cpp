// With logging at full verbosity, the PINs, unblock codes, SO credentials, decrypted
// data and imported key values of the administration, decryption and import calls never
// reach the log file, as text or as hex.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/crypto_card.h"
#include "support/log_capture.h"
#include "support/openssl.h"

// Runs each administration call, an RSA decryption and a private-key import with logging captured,
// then reads the whole log file. It fails if any secret shows as text or as hex, in lower or upper
// case. An OpenSSL helper makes the RSA key and encrypts a known plaintext outside the module. A
// CryptoCard holds that key under user and admin roles. Secrets used by calls whose results are
// ignored must stay out of the log as well. The last check requires each call's name in the log,
// so a missing secret cannot be explained by a missing call.
extern "C" CK_RV C_VerifyUnblockPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);

namespace og::p11test {
namespace {

using Type = Object::Type;

// Takes a non-const string because data() on it gives the writable buffer the CK_UTF8CHAR_PTR
// parameters need.
CK_UTF8CHAR_PTR text(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data()); }

TEST(SecretLog, AdministrationDecryptionAndImportSecretsStayOutOfTheLog) {
    test::OpenSSL ssl;
    ssl.rsa_key("rsa", 2048);
    std::string plain = "PLAINSECRET4711";
    ssl.write("plain", Bytes(plain.begin(), plain.end()));
    // The ciphertext is made outside the module with the public key, so the plaintext can only
    // reach the log through the module's decryption output.
    ssl.must("pkeyutl -encrypt -pubin -inkey rsa.pub.pem -in plain -out cipher");
    Bytes cipher = ssl.read("cipher");

    og::test::TempRegistry registry;
    og::test::LogCapture log(registry, {.verbosity = 0});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto card = std::make_shared<CryptoCard>();
    card->info_value.lifeCycle = LifeCycle::PERSONALIZED;
    card->default_role = 1;
    card->admin_role = 2;
    card->put(1, Type::ROLE, "User PIN");
    card->put(2, Type::ROLE, "Admin PIN");
    card->put(10, Type::SLOT, "ctr");
    card->put(11, Type::PRIVATE_KEY, "rsa", std::nullopt, 10, {crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
    card->pkcs8[11] = ssl.read("rsa.der");
    // The card's offer for RSA_2048 with 256-byte blocks lets C_DecryptInit accept CKM_RSA_PKCS on
    // this key.
    card->offer(crypto::Alg::RSA_2048, 256);
    CK_SLOT_ID slot = p11::app_instance()->add_token_slot(card);

    // "LabelIsNoSecret" is 15 characters; 17 spaces pad it to the 32 bytes C_InitToken reads. The
    // label is not among the secrets searched.
    std::string so = "SYMMETRIC_KEY:5ca1ab1e5ca1ab1e", label = std::string("LabelIsNoSecret").append(17, ' ');
    (void)C_InitToken(slot, text(so), so.size(), text(label));
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    std::string old_pin = "8642097", new_pin = "7531908", puk = "6420864", so_pin = "1357913";
    (void)C_SetPIN(h, text(old_pin), old_pin.size(), text(new_pin), new_pin.size());
    (void)C_VerifyUnblockPIN(h, text(new_pin), new_pin.size(), text(puk), puk.size());
    // The SO login must succeed so that C_InitPIN goes past its login check.
    ASSERT_EQ(C_Login(h, CKU_SO, text(so_pin), so_pin.size()), CKR_OK);
    (void)C_InitPIN(h, text(new_pin), new_pin.size());

    // Decryption, with a length query, a short buffer and the fetch.
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG priv_class = CKO_PRIVATE_KEY, found = 0;
    CK_ATTRIBUTE by_class{CKA_CLASS, &priv_class, sizeof priv_class};
    // The single private key on the card is found by class, giving the handle for decryption.
    ASSERT_EQ(C_FindObjectsInit(h, &by_class, 1), CKR_OK);
    ASSERT_EQ(C_FindObjects(h, &key, 1, &found), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
    ASSERT_EQ(found, 1u);
    ASSERT_EQ(C_DecryptInit(h, &m, key), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), nullptr, &len), CKR_OK);
    Bytes out(len);
    // A length of 1 forces CKR_BUFFER_TOO_SMALL; PKCS#11 then sets len to the needed size, which
    // the last call uses.
    len = 1;
    ASSERT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);

    // A private-key import of a real key.
    CryptoPP::InvertibleRSAFunction rsa;
    {
        Bytes der = ssl.read("rsa.der");
        CryptoPP::StringSource src(der.data(), der.size(), true);
        rsa.BERDecode(src);
    }
    // Encodes each integer in its minimal unsigned big-endian form, the layout of PKCS#11
    // big-integer attributes.
    auto bytes = [](const CryptoPP::Integer& i) {
        Bytes b(i.MinEncodedSize());
        i.Encode(b.data(), b.size());
        return b;
    };
    Bytes n = bytes(rsa.GetModulus()), e = bytes(rsa.GetPublicExponent()), d = bytes(rsa.GetPrivateExponent());
    CK_ULONG cls = CKO_PRIVATE_KEY, kt = CKK_RSA;
    CK_ATTRIBUTE import[] = {{CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                             {CKA_CLASS, &cls, sizeof cls},
                             {CKA_KEY_TYPE, &kt, sizeof kt},
                             {CKA_MODULUS, n.data(), n.size()},
                             {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
    CK_OBJECT_HANDLE obj = 0;
    (void)C_CreateObject(h, import, 5, &obj);
    C_Finalize(nullptr);

    std::ifstream in(log.file());
    std::stringstream all_text;
    all_text << in.rdbuf();
    const std::string all = all_text.str();
    ASSERT_FALSE(all.empty());
    // Only the first 12 bytes of d, as hex, are searched, which still catches any hex dump of the
    // whole exponent.
    const std::string d_hex = test::hex(Bytes(d.begin(), d.begin() + 12));
    for (std::string secret : {old_pin, new_pin, puk, so_pin, std::string("5ca1ab1e"), plain, d_hex}) {
        // Each secret is searched as it is and as hex of its bytes, each form also upper-cased, so
        // lower- and upper-case hex are both covered.
        for (const std::string& form : {secret, test::hex(Bytes(secret.begin(), secret.end()))}) {
            std::string upper = form;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(all.find(form), std::string::npos) << form;
            EXPECT_EQ(all.find(upper), std::string::npos) << upper;
        }
    }
    // The leading '|' and trailing space match a call's name as the log writes it, so these checks
    // prove the calls were logged.
    for (const char* call : {"|C_InitToken ", "|C_SetPIN ", "|C_VerifyUnblockPIN ", "|C_InitPIN ", "|C_Decrypt ",
                             "|C_CreateObject "})
        EXPECT_NE(all.find(call), std::string::npos) << call << " was logged";
}

} // namespace
} // namespace og::p11test
