// Signing and decryption with the T6200 card's keys: each signature checked by openssl with
// the key's public key, each ciphertext made by openssl.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/stringutil.h"
#include "config/config_registry.h"
#include "middleware/crypto/crypto_verify.h"
#include "support/openssl.h"
#include "support/shell.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;
using O = T6200Card::Object;

// Fixture for the T6200 card in the in-process simulator. The helpers fetch keys by PIV object or
// by generic slot, and `ssl` holds the files that openssl reads and writes.
class T6200Crypto : public TessarineInproc {
protected:
    // Returns the card after authenticating with the user PIN, or null when the fixture cannot be
    // created. A failed PIN is only an EXPECT, so the card is still returned and callers must
    // ASSERT the pointer.
    std::shared_ptr<T6200Card> logged_in() {
        auto t = t6200("t6200");
        if (!t) return t;
        EXPECT_TRUE(user(t).authenticate(pin()));
        return t;
    }
    static Role user(const std::shared_ptr<T6200Card>& t) { return t->role_from_id(static_cast<int>(PO::APPLICATION_PIN)); }
    static AuthData pin() { return AuthData{AuthData::Type::PIN, bytes_of("123456")}; }
    // `generic_slot` counts from 1, so slot 2 maps to GENERIC_SLOT_1 + 1. The key pair is
    // generated on the card with USAGE_ANY, and only its private key is returned.
    PrivateKey generated(const std::shared_ptr<T6200Card>& t, int generic_slot, crypto::Alg alg) {
        Slot slot = t->slot_from_id(static_cast<O>(static_cast<int>(O::GENERIC_SLOT_1) + generic_slot - 1));
        auto pair = slot.generate_keypair(AlgorithmInfo{alg, 0, USAGE_ANY, 0});
        EXPECT_TRUE(pair) << pair.error().message;
        return pair->private_key;
    }
    // Calls PIVCard's overload, which takes the plain PIV object number, rather than T6200Card's
    // own overload that takes a T6200Card::Object. std::get throws if that object is not a private
    // key.
    static PrivateKey piv_key(const std::shared_ptr<T6200Card>& t, PO o) {
        return std::get<PrivateKey>(t->PIVCard::object_from_id(static_cast<int>(o)));
    }
    OpenSSL ssl;
};

TEST_F(T6200Crypto, SignaturesOpensslVerifies) {
    // The PIN-always key takes the PIN of the login again from the cache.
    const auto mode = config::registry_location(config::AUTHCACHE_AUTH_ALWAYS_MODE);
    // Written before logged_in creates the card object, so the caching mode is in place by the
    // time the PIN-always row signs.
    ASSERT_TRUE(registry.machine(mode.path).write_sz(mode.value_name, "Full Caching"));
    auto t = logged_in();
    ASSERT_TRUE(t);
    CryptoParams pkcs1;
    pkcs1.padding = crypto::Padding::RSASSA_PKCS_15;
    pkcs1.hash = crypto::Hash::SHA_256;
    CryptoParams pss = pkcs1;
    pss.padding = crypto::Padding::RSASSA_PSS;
    pss.mgf = crypto::Mgf::MGF1;
    // `journal` lists command prefixes, in the journal's hex form, and each must be sent at least
    // once during that row's signing. The PSS row passes salt length -2, so openssl takes the salt
    // length from the signature itself.
    struct Row {
        const char* name;
        PrivateKey key;
        CryptoParams params;  // empty: ECDSA over the SHA-256 digest
        const char* verify_options;
        std::vector<std::string> journal;  // prefixes that must appear
    } rows[] = {
        {"rsa2048_pkcs1", piv_key(t, PO::PIV_AUTH_PRIVATE_KEY), pkcs1, "", {"1087079afa", "0087079a10"}},
        {"rsa2048_pss", piv_key(t, PO::PIV_AUTH_PRIVATE_KEY), pss,
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-2", {"1087079afa"}},
        {"rsa3072_pkcs1", std::get<PrivateKey>(t->object_from_id(O::GENERIC_PRIVATE_KEY_1)), pkcs1, "", {"108705b0fa"}},
        {"rsa4096_pkcs1", generated(t, 2, crypto::Alg::RSA_4096), pkcs1, "", {"108704b1fa"}},
        {"p384_ecdsa", generated(t, 3, crypto::Alg::ECC_P384), CryptoParams{}, "", {"008714b2"}},
        {"p256_ecdsa_pin_always", piv_key(t, PO::SIG_PRIVATE_KEY), CryptoParams{}, "", {"00200080", "0087119c"}},
    };
    const Bytes message = bytes_of("signed by the T6200 card");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the prefix counts and the failure dump see only this row's
        // commands.
        clear_journal();
        // Only the ECDSA rows leave `params` empty, so a missing padding selects them. They sign
        // the SHA-256 digest made here, while RSA rows pass the message with SHA-256 in `params`.
        // openssl dgst -sha256 then verifies both kinds over msg.bin.
        const bool ec = !row.params.padding;
        auto signature = row.key.sign(row.params, ec ? crypto::digest(crypto::Hash::SHA_256, message) : message);
        ASSERT_TRUE(signature) << fmt::format("{}", signature.error()) << " " << fmt::format("{}", fmt::join(commands(), " "));
        for (const auto& prefix : row.journal) EXPECT_GE(count(prefix), 1u) << prefix;
        // The public key comes from the card's group of objects related to this private key, so
        // the check also proves that the card pairs the right public key with it.
        auto group = t->related(ObjectVariant(row.key));
        ASSERT_TRUE(group && group->public_key);
        auto spki = group->public_key->contents();
        ASSERT_TRUE(spki);
        ssl.write("pub.der", *spki);
        ssl.write("msg.bin", message);
        ssl.write("sig.bin", *signature);
        // openssl dgst is given the key as PEM here, so the DER SubjectPublicKeyInfo is converted
        // first. A failed conversion aborts the row.
        ASSERT_TRUE(ssl.run("pkey -pubin -inform DER -in pub.der -out pub.pem"));
        EXPECT_TRUE(ssl.run(std::string("dgst -sha256 -verify pub.pem ") + row.verify_options + " -signature sig.bin msg.bin"));
    }
}

TEST_F(T6200Crypto, DecryptionOfOpensslCiphertexts) {
    auto t = logged_in();
    ASSERT_TRUE(t);
    const PrivateKey key = piv_key(t, PO::KEY_MANAGEMENT_PRIVATE_KEY);
    // The public key is derived from the simulator's fixture key file, not read from the card.
    // Decryption succeeds only while that file holds the card's key-management key.
    ssl.must("pkey -in '" + std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/keys/key-mgmt-9d.key.pem' -pubout -out pub.pem");
    const Bytes secret = bytes_of("a session key of 32 bytes......");
    ssl.write("secret.bin", secret);
    CryptoParams oaep;
    oaep.padding = crypto::Padding::RSAES_OAEP;
    // SHA-1 with MGF1 matches what openssl pkeyutl uses for OAEP when no digest option is given.
    oaep.hash = crypto::Hash::SHA_1;
    oaep.mgf = crypto::Mgf::MGF1;
    CryptoParams pkcs1;
    pkcs1.padding = crypto::Padding::RSAES_PKCS_15;
    struct Row {
        const char* name;
        const char* options;
        CryptoParams params;
    } rows[] = {{"oaep", "-pkeyopt rsa_padding_mode:oaep", oaep}, {"pkcs1", "-pkeyopt rsa_padding_mode:pkcs1", pkcs1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row encrypts afresh into ct.bin before the journal is cleared, so the count below
        // sees only the card's decryption.
        ssl.must(std::string("pkeyutl -encrypt -pubin -inkey pub.pem ") + row.options + " -in secret.bin -out ct.bin");
        clear_journal();
        auto plain = key.decrypt(row.params, ssl.read("ct.bin"));
        ASSERT_TRUE(plain) << plain.error().message;
        EXPECT_EQ(*plain, secret);
        EXPECT_GE(count("1087079dfa"), 1u);
    }
}

// One thread signs while another reloads the card in full; run under ThreadSanitizer by
// scripts/tsan.sh.
TEST_F(T6200Crypto, SigningWhileAnotherThreadReloads) {
    auto t = logged_in();
    ASSERT_TRUE(t);
    const PrivateKey key = piv_key(t, PO::PIV_AUTH_PRIVATE_KEY);
    CryptoParams params;
    params.padding = crypto::Padding::RSASSA_PKCS_15;
    params.hash = crypto::Hash::SHA_256;
    // Atomic because both threads may increment it at the same time.
    std::atomic<int> failures{0};
    // Eight signatures run against three full reloads, and any failed call on either side is
    // counted. So every sign and every reload must succeed while they overlap.
    std::thread signer([&] {
        for (int i = 0; i < 8; ++i)
            if (!key.sign(params, bytes_of("m"))) ++failures;
    });
    std::thread reloader([&] {
        for (int i = 0; i < 3; ++i)
            if (!t->reload(Token::ReloadMode::FULL)) ++failures;
    });
    signer.join();
    reloader.join();
    EXPECT_EQ(failures.load(), 0);
    // After the last reload the object list must still hold at least 30 entries.
    EXPECT_GE(t->objects().size(), 30u);
}

} // namespace
} // namespace og::test
