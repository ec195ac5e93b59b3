// Two more clients on the T6200 token through the module: OpenSSL through its PKCS#11
// engine (libp11) signing with a pkcs11: URI, checked by openssl with the certificate's
// public key, and GnuTLS's p11tool signing and verifying on its own.

#include <cstdio>
#include <filesystem>

#include "t6200_card.h"

namespace og::p11test {
namespace {

const std::string ENGINE = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";

// The percent-encoded form of a CKA_ID for a pkcs11: URI.
std::string uri_id(const std::string& text) {
    std::string out;
    char buf[4];
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, "%%%02x", c);
        out += buf;
    }
    return out;
}

class T6200Interop : public T6200Card {
protected:
    void SetUp() override {
        start_card("t6200");
        ssl.must("rand -out data.bin 1000");
        ssl.write("engine.cnf", test::bytes_of("openssl_conf = openssl_init\n"
                                               "[openssl_init]\nengines = engine_section\n"
                                               "[engine_section]\npkcs11 = pkcs11_section\n"
                                               "[pkcs11_section]\nengine_id = pkcs11\ndynamic_path = " +
                                               ENGINE + "\nMODULE_PATH = " + MODULE +
                                               // The card's keys are listed before login (EVERYONE may read
                                               // them), so libp11 would sign without logging in first.
                                               "\nFORCE_LOGIN = EMPTY\ninit = 0\n"));
    }
    std::string key_uri(const std::string& id_text) const {
        return "pkcs11:token=Orvane%20T6200%20Test%20Card;id=" + uri_id(id_text) + ";type=private;pin-value=" +
               USER_PIN;
    }
};

TEST_F(T6200Interop, OpenSslEngineSignsWithTheRsaAndTheEcKey) {
    if (!std::filesystem::exists(ENGINE)) GTEST_SKIP() << "libengine-pkcs11-openssl is not installed";
    struct Row {
        std::string cert, id;
    } rows[] = {{"piv-auth-9a", "PIV Authentication"}, {"signature-9c", "Object::SIG_SLOT"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cert);
        std::filesystem::remove(ssl.path("sig.bin"));
        // libp11 asks for the PIN-always key's own login through openssl's console prompt.
        const auto out = test::run_command("echo " + USER_PIN + " | " + reg.env() + " OPENSSL_CONF=" +
                                           ssl.path("engine.cnf") + " openssl dgst -sha256 -engine pkcs11 -keyform engine -sign '" +
                                           key_uri(r.id) + "' -out " + ssl.path("sig.bin") + " " +
                                           ssl.path("data.bin"));
        ASSERT_EQ(out.status, 0) << out.out;
        EXPECT_TRUE(openssl_verifies(fixture_pubkey(r.cert), "data.bin", "sig.bin")) << out.out;
    }
}

TEST_F(T6200Interop, GnuTlsSignsAndVerifiesWithTheRsaAndTheEcKey) {
    for (const std::string id : {"PIV Authentication", "Object::SIG_SLOT"}) {
        SCOPED_TRACE(id);
        const auto out = test::run_command(reg.env() + " GNUTLS_PIN=" + USER_PIN + " p11tool --provider " + MODULE +
                                           " --login --test-sign 'pkcs11:token=Orvane%20T6200%20Test%20Card;id=" +
                                           uri_id(id) + ";type=private'");
        EXPECT_TRUE(has(out.out, "Verifying against public key in the token... ok")) << out.out;
    }
}

} // namespace
} // namespace og::p11test
