// The crypto operation of a session through the entry points, on a fake card that
// signs and decrypts with software keys: the operation states and the two-call rule,
// mechanism parameters, ECDSA output and the context-specific login. Every signature
// and ciphertext is checked by openssl.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/stringutil.h"
#include "middleware/api/cryptoparams.h"
#include "p11/p11app.h"
#include "p11/p11slot.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/crypto_card.h"
#include "support/openssl.h"

namespace og::p11test {
namespace {

using crypto::Alg;
using test::bytes_of;
using Type = Object::Type;

// Object ids of the card: roles 1 (user) and 3 (a second PIN), containers 10, 20, 30, 40,
// 50 with an RSA-2048 pair, P-256, P-384 and P-521 pairs, a certificate in 10.
constexpr int USER = 1, SECOND_PIN = 3;
constexpr int RSA_PRIV = 11, RSA_PUB = 12, CERT = 13, P256_PRIV = 21, P256_PUB = 22, P384_PRIV = 31, P521_PRIV = 41,
              AES_KEY = 51;

// Fixture shared by every test here. The keys and the certificate are made once per suite. Each
// test gets a fresh module, card and slot, with one session already open in `s`.
class CryptoOperations : public test::OpenSSLSuite {
protected:
    // SetUp later reads the p256, p384 and p521 files, which it relies on nist_ec_keys to write.
    // The self-signed certificate over "rsa" is what goes into the card as CERT.
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa", 2048);
        ssl->nist_ec_keys();
        ssl->certificate("rsa", "rsa", "");
    }

    // C_Initialize here is paired with C_Finalize in TearDown, so no slot, session or operation
    // outlives a test. The card's counters, such as card_operations, start again from zero in each
    // test.
    void SetUp() override {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        card = std::make_shared<CryptoCard>();
        card->info_value.label = "crypto";
        card->info_value.lifeCycle = LifeCycle::PERSONALIZED;
        card->put(USER, Type::ROLE, "User PIN");
        card->put(SECOND_PIN, Type::ROLE, "Signature PIN");
        card->default_role = USER;
        card->put(10, Type::SLOT, "rsa");
        card->put(20, Type::SLOT, "p256");
        card->put(30, Type::SLOT, "p384");
        card->put(40, Type::SLOT, "p521");
        card->put(RSA_PRIV, Type::PRIVATE_KEY, "rsa", std::nullopt, 10, {Alg::RSA_2048, 256, USAGE_ANY, 0});
        card->put(RSA_PUB, Type::PUBLIC_KEY, "rsa", ssl->read("rsa.pub.der"), 10, {Alg::RSA_2048, 256, USAGE_ANY, 0});
        card->put(CERT, Type::CERTIFICATE, "rsa", ssl->read("rsa.crt.der"), 10);
        key(P256_PRIV, "p256", 20, {Alg::ECC_P256, 32, USAGE_ANY, 0});
        key(P384_PRIV, "p384", 30, {Alg::ECC_P384, 48, USAGE_ANY, 0});
        key(P521_PRIV, "p521", 40, {Alg::ECC_P521, 66, USAGE_ANY, 0});
        card->put(AES_KEY, Type::SYMMETRIC_KEY, "aes", std::nullopt, 0, {Alg::AES, 16, USAGE_ANY, 0});
        // The RSA pair is put by hand rather than through key(), so its software private key is
        // set here. Without it the fake card would have nothing to sign or decrypt with.
        card->pkcs8[RSA_PRIV] = ssl->read("rsa.der");
        card->offer(Alg::RSA_2048, 256);
        card->offer(Alg::ECC_P256, 32);
        card->offer(Alg::ECC_P384, 48);
        card->offer(Alg::ECC_P521, 66);
        // key_roles say which role a key action needs. RSA signing and decrypting go to USER, and
        // P-256 signing goes to SECOND_PIN. The context-specific login test depends on that split
        // to route each PIN.
        card->key_roles[RSA_PRIV][PrivateKey::Action::SIGN] = {USER};
        card->key_roles[RSA_PRIV][PrivateKey::Action::DECRYPT] = {USER};
        card->key_roles[P256_PRIV][PrivateKey::Action::SIGN] = {SECOND_PIN};
        // The slot is added only after every object and role is on the card. The test's session is
        // then opened on it.
        slot = p11::app_instance()->add_token_slot(card);
        s = open();
    }
    void TearDown() override { C_Finalize(nullptr); }

    // Puts a private key at `priv` and its public key at `priv + 1`. That pairing is why the ECDSA
    // verification loop can use `priv + 1` for P-384 and P-521, which have no constants of their
    // own.
    void key(int priv, const std::string& name, int container, AlgorithmInfo alg) {
        card->put(priv, Type::PRIVATE_KEY, name, std::nullopt, container, alg);
        card->put(priv + 1, Type::PUBLIC_KEY, name, ssl->read(name + ".pub.der"), container, alg);
        card->pkcs8[priv] = ssl->read(name + ".der");
    }
    // Uses EXPECT rather than ASSERT, so a failed open returns handle 0 and the test goes on to
    // fail on its next call.
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // The handle of the token object with that id.
    CK_OBJECT_HANDLE handle(int id) {
        // Objects are reloaded before each lookup, so objects put on the card after the slot was
        // created are found too. Any object id on the card resolves, roles included, which
        // SignStateTable uses to hand a role object to C_SignInit.
        auto slot_ptr = p11::app_instance()->slot(slot);
        slot_ptr->reload_objects();
        for (const auto& [h, o] : slot_ptr->objects_by_handle())
            if (o->object() && as_Object(*o->object()).id() == id) return h;
        ADD_FAILURE() << "no object " << id;
        return 0;
    }
    // The mechanism is returned by value. A parameter pointer `p` must stay alive for as long as
    // the call that receives the mechanism uses it.
    static CK_MECHANISM mech(CK_MECHANISM_TYPE t, void* p = nullptr, CK_ULONG len = 0) { return {t, p, len}; }

    // The mechanism is a by-value copy, so its address is only valid during this C_SignInit call.
    CK_RV sign_init(CK_MECHANISM m, int key_id) { return C_SignInit(s, &m, handle(key_id)); }
    // One signature through the two-call rule.
    Bytes sign(const Bytes& data, CK_RV* rv = nullptr) {
        // First call with a null buffer asks for the length. Second call with a buffer of exactly
        // that length fetches the signature. Any failure returns an empty vector, so callers that
        // must tell failure apart pass `rv`.
        CK_ULONG len = 0;
        // Copied because C_Sign takes a non-const data pointer.
        Bytes in = data;
        CK_RV r = C_Sign(s, in.data(), in.size(), nullptr, &len);
        if (r == CKR_OK) {
            Bytes out(len);
            r = C_Sign(s, in.data(), in.size(), out.data(), &len);
            if (rv) *rv = r;
            return r == CKR_OK ? out : Bytes{};
        }
        if (rv) *rv = r;
        return {};
    }
    // Each call overwrites the "data" and "sig" files in the openssl working directory.
    // `dgst_args` carries the digest flag and any -sigopt options, and `pub` names the key file
    // stem.
    bool openssl_verifies(const std::string& dgst_args, const std::string& pub, const Bytes& data, const Bytes& sig) {
        ssl->write("data", data);
        ssl->write("sig", sig);
        return ssl->run("dgst " + dgst_args + " -verify " + pub + ".pub.pem -signature sig data");
    }

    // The same card object the slot uses. Tests steer its next answer, error or authentication
    // failure through it after the slot exists.
    std::shared_ptr<CryptoCard> card;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
};

TEST_F(CryptoOperations, SignStateTable) {
    const Bytes data = bytes_of("the data to sign");
    Bytes in = data;
    ASSERT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PRIV), CKR_OK);
    // Length query, then one byte short, then the fetch: one card operation for all three.
    CK_ULONG len = 0;
    // The length query already runs the card operation and holds the signature of `in`. The
    // short-buffer retry and the fetch below only hand out that held result.
    ASSERT_EQ(C_Sign(s, in.data(), in.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(card->card_operations, 1);
    // Filled with 0xEE so that any write into the too-short buffer would show.
    Bytes sig(256, 0xEE);
    len = 255;
    EXPECT_EQ(C_Sign(s, in.data(), in.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(sig, Bytes(256, 0xEE)) << "nothing written to a short buffer";
    Bytes other = bytes_of("other data is not looked at");
    // Different data on the fetch is ignored: the held signature of the original data is returned,
    // which openssl then verifies against `data`.
    EXPECT_EQ(C_Sign(s, other.data(), other.size(), sig.data(), &len), CKR_OK);
    EXPECT_EQ(card->card_operations, 1);
    EXPECT_TRUE(openssl_verifies("-sha256", "rsa", data, sig));
    EXPECT_EQ(C_Sign(s, in.data(), in.size(), sig.data(), &len), CKR_OPERATION_ACTIVE) << "the fetch ended it";

    // Update, then the one-call form: refused, and the operation is over.
    ASSERT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PRIV), CKR_OK);
    ASSERT_EQ(C_SignUpdate(s, in.data(), in.size()), CKR_OK);
    // Once an update has been made, the one-call C_Sign is refused and also ends the operation, so
    // SignFinal then gets the same code.
    EXPECT_EQ(C_Sign(s, in.data(), in.size(), nullptr, &len), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_SignFinal(s, nullptr, &len), CKR_OPERATION_ACTIVE);

    // Another Init or another kind's update while active: refused, the signing goes on.
    ASSERT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PRIV), CKR_OK);
    // A second SignInit is refused, and so are the decrypt and verify calls below. None of them
    // disturbs the signing that was already started.
    EXPECT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PRIV), CKR_OPERATION_ACTIVE);
    CK_MECHANISM pkcs = mech(CKM_RSA_PKCS);
    EXPECT_EQ(C_DecryptInit(s, &pkcs, handle(RSA_PRIV)), CKR_OPERATION_ACTIVE);
    CK_ULONG part_len = 9;
    EXPECT_EQ(C_DecryptUpdate(s, in.data(), in.size(), nullptr, &part_len), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_VerifyUpdate(s, in.data(), in.size()), CKR_OPERATION_ACTIVE);
    // Split at byte 4 to show that the parts are joined before the card signs once.
    ASSERT_EQ(C_SignUpdate(s, in.data(), 4), CKR_OK);
    ASSERT_EQ(C_SignUpdate(s, in.data() + 4, in.size() - 4), CKR_OK);
    // Reset to 0 so the null-buffer call is a pure length query.
    len = 0;
    ASSERT_EQ(C_SignFinal(s, nullptr, &len), CKR_OK);
    sig.assign(len, 0);
    ASSERT_EQ(C_SignFinal(s, sig.data(), &len), CKR_OK);
    EXPECT_TRUE(openssl_verifies("-sha256", "rsa", data, sig)) << "the parts signed as one";

    // Keys of the wrong kind, unknown handles, unlisted mechanisms, recovery.
    EXPECT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), CERT), CKR_KEY_TYPE_INCONSISTENT);
    // USER is the id of the role object, not of a key, so its handle is refused like the
    // certificate's.
    EXPECT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), USER), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PUB), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(sign_init(mech(CKM_ECDSA), RSA_PRIV), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), P256_PRIV), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
    EXPECT_EQ(C_SignInit(s, &m, 9999), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(sign_init(mech(CKM_DES3_ECB), RSA_PRIV), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_SignInit(s, nullptr, handle(RSA_PRIV)), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SignRecoverInit(s, &m, handle(RSA_PRIV)), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_SignRecover(s, in.data(), in.size(), nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_VerifyRecoverInit(s, &m, handle(RSA_PUB)), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_VerifyRecover(s, sig.data(), sig.size(), nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
    // The count of 2 is the first one-call signature plus the multi-part final. The
    // update-then-C_Sign attempt and every refused init above never reached the card.
    EXPECT_EQ(card->card_operations, 2) << "no refused call reached the card";
}

TEST_F(CryptoOperations, FailuresEndTheOperation) {
    Bytes in = bytes_of("data");
    CK_ULONG len = 0;
    // `error` is what the card reports on its next operation and `throws` makes it throw instead.
    // `expected` is the code C_Sign must turn that into.
    struct Case {
        std::optional<Error> error;
        bool throws;
        CK_RV expected;
    } cases[] = {
        {Error(Error::Code::ACCESS_DENIED, "6982"), false, CKR_USER_NOT_LOGGED_IN},
        // Data the card refuses is no ciphertext to a signature.
        {Error(Error::Code::INVALID_DATA, "6A80"), false, CKR_DATA_LEN_RANGE},
        {Error(Error::Code::COMMUNICATION_ERROR, "gone"), false, CKR_DEVICE_ERROR},
        {std::nullopt, true, CKR_GENERAL_ERROR},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PRIV), CKR_OK);
        card->next_error = c.error;
        card->next_throws = c.throws;
        // The length query is the call that reaches the card, so this is where the injected
        // failure comes back.
        EXPECT_EQ(C_Sign(s, in.data(), in.size(), nullptr, &len), c.expected);
        // A successful Init right after the failure proves that the failed call ended the
        // operation rather than leaving it active.
        EXPECT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PRIV), CKR_OK) << "the failure ended the operation";
        EXPECT_EQ(C_SignFinal(s, nullptr, &len), CKR_OK) << "and a new one works";
        EXPECT_EQ(len, 256u);
        // The length query in the new operation leaves a held result waiting for a fetch.
        // Reopening the session gives the next case a clean state.
        ASSERT_EQ(C_CloseSession(s), CKR_OK);
        s = open();
    }
}

TEST_F(CryptoOperations, EncryptDecryptAndVerify) {
    const Bytes plain = bytes_of("a secret message");
    Bytes in = plain;
    // Encryption on the host in parts: updates give nothing, the final everything.
    CK_MECHANISM pkcs = mech(CKM_RSA_PKCS);
    ASSERT_EQ(C_EncryptInit(s, &pkcs, handle(RSA_PUB)), CKR_OK);
    // An 8-byte buffer of 0x5A. The updates must report 0 bytes and leave it unchanged, because
    // all the ciphertext comes from the final.
    Bytes untouched(8, 0x5A);
    CK_ULONG part_len = untouched.size();
    ASSERT_EQ(C_EncryptUpdate(s, in.data(), 5, untouched.data(), &part_len), CKR_OK);
    EXPECT_EQ(part_len, 0u);
    EXPECT_EQ(untouched, Bytes(8, 0x5A));
    // `part_len` is 0 after the first update and is passed as-is. It works because the update
    // writes nothing.
    ASSERT_EQ(C_EncryptUpdate(s, in.data() + 5, in.size() - 5, untouched.data(), &part_len), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(C_EncryptFinal(s, nullptr, &len), CKR_OK);
    Bytes cipher(len);
    ASSERT_EQ(C_EncryptFinal(s, cipher.data(), &len), CKR_OK);
    ssl->write("cipher", cipher);
    ASSERT_TRUE(ssl->run("pkeyutl -decrypt -inkey rsa.pem -in cipher -out plain"));
    EXPECT_EQ(ssl->read("plain"), plain);

    // Decryption on the card of what openssl encrypted, OAEP with SHA-256.
    ssl->write("plain", plain);
    ASSERT_TRUE(ssl->run("pkeyutl -encrypt -pubin -inkey rsa.pub.pem -in plain -out oaep -pkeyopt rsa_padding_mode:oaep "
                         "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"));
    Bytes oaep = ssl->read("oaep");
    // These are the only OAEP parameters taken: SHA-256 with MGF1-SHA-256 and no source data, as
    // MechanismParameters shows case by case.
    CK_RSA_PKCS_OAEP_PARAMS prm{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM m = mech(CKM_RSA_PKCS_OAEP, &prm, sizeof prm);
    ASSERT_EQ(C_DecryptInit(s, &m, handle(RSA_PRIV)), CKR_OK);
    // "a secret message" is 16 bytes, so a capacity of 15 gets CKR_BUFFER_TOO_SMALL with `len` set
    // to 16. The retry with 16 succeeds.
    len = plain.size() - 1;
    Bytes out(plain.size());
    EXPECT_EQ(C_Decrypt(s, oaep.data(), oaep.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, plain.size());
    EXPECT_EQ(C_Decrypt(s, oaep.data(), oaep.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(out, plain);
    // The card was created fresh in SetUp, so 1 means the decryption ran on the card once for both
    // Decrypt calls.
    EXPECT_EQ(card->card_operations, 1) << "the retry took the held plaintext";

    // Verification: a wrong length ends the operation; multi-part with the right and a changed signature.
    ASSERT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PRIV), CKR_OK);
    const Bytes sig = sign(plain);
    CK_MECHANISM v = mech(CKM_SHA256_RSA_PKCS);
    Bytes short_sig(sig.begin(), sig.end() - 1);
    ASSERT_EQ(C_VerifyInit(s, &v, handle(RSA_PUB)), CKR_OK);
    // A 255-byte signature for a 256-byte key gets CKR_SIGNATURE_LEN_RANGE and ends the verify
    // operation. The VerifyFinal after it is therefore refused.
    EXPECT_EQ(C_Verify(s, in.data(), in.size(), short_sig.data(), short_sig.size()), CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(C_VerifyFinal(s, short_sig.data(), short_sig.size()), CKR_OPERATION_ACTIVE);
    for (bool changed : {false, true}) {
        Bytes candidate = sig;
        // Flipping the low bit of byte 100 keeps the length right but makes the signature invalid.
        if (changed) candidate[100] ^= 1;
        ASSERT_EQ(C_VerifyInit(s, &v, handle(RSA_PUB)), CKR_OK);
        ASSERT_EQ(C_VerifyUpdate(s, in.data(), 3), CKR_OK);
        ASSERT_EQ(C_VerifyUpdate(s, in.data() + 3, in.size() - 3), CKR_OK);
        // A NULL signature gets CKR_ARGUMENTS_BAD without ending the operation. The next
        // VerifyFinal still checks the candidate.
        EXPECT_EQ(C_VerifyFinal(s, nullptr, candidate.size()), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(C_VerifyFinal(s, candidate.data(), candidate.size()), changed ? CKR_SIGNATURE_INVALID : CKR_OK)
            << "the operation outlived the NULL signature";
        EXPECT_EQ(C_VerifyFinal(s, candidate.data(), candidate.size()), CKR_OPERATION_ACTIVE);
    }
}

TEST_F(CryptoOperations, MechanismParameters) {
    struct Case {
        std::string what;
        CK_MECHANISM m;
        CK_RV expected;
    };
    // Each variant below changes one field from the accepted set: the MGF, the source data, the
    // hash, or a salt length other than the hash length (32 for SHA-256).
    CK_RSA_PKCS_OAEP_PARAMS oaep_ok{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS oaep_mgf{CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_BYTE label[4] = {1, 2, 3, 4};
    CK_RSA_PKCS_OAEP_PARAMS oaep_source{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, sizeof label};
    CK_RSA_PKCS_PSS_PARAMS pss_ok{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_PSS_PARAMS pss_hash{CKM_SHA384, CKG_MGF1_SHA384, 48};
    CK_RSA_PKCS_PSS_PARAMS pss_mgf{CKM_SHA256, CKG_MGF1_SHA1, 32};
    CK_RSA_PKCS_PSS_PARAMS pss_salt{CKM_SHA256, CKG_MGF1_SHA256, 20};
    // Sixteen zero bytes make one AES block. The 8-byte CBC_PAD case and the 16-byte DES3 case are
    // refused because the length does not fit the cipher's block.
    CK_BYTE iv[16] = {};
    const Case cases[] = {
        {"OAEP", {CKM_RSA_PKCS_OAEP, &oaep_ok, sizeof oaep_ok}, CKR_OK},
        {"OAEP of the wrong size", {CKM_RSA_PKCS_OAEP, &oaep_ok, sizeof oaep_ok - 1}, CKR_MECHANISM_PARAM_INVALID},
        {"OAEP with another MGF", {CKM_RSA_PKCS_OAEP, &oaep_mgf, sizeof oaep_mgf}, CKR_MECHANISM_PARAM_INVALID},
        {"OAEP with source data", {CKM_RSA_PKCS_OAEP, &oaep_source, sizeof oaep_source}, CKR_MECHANISM_PARAM_INVALID},
        {"PSS", {CKM_SHA256_RSA_PKCS_PSS, &pss_ok, sizeof pss_ok}, CKR_OK},
        {"PSS of the wrong size", {CKM_SHA256_RSA_PKCS_PSS, &pss_ok, 8}, CKR_MECHANISM_PARAM_INVALID},
        {"PSS with another hash", {CKM_SHA256_RSA_PKCS_PSS, &pss_hash, sizeof pss_hash}, CKR_MECHANISM_PARAM_INVALID},
        {"PSS with another MGF", {CKM_SHA256_RSA_PKCS_PSS, &pss_mgf, sizeof pss_mgf}, CKR_MECHANISM_PARAM_INVALID},
        {"PSS with another sLen", {CKM_SHA256_RSA_PKCS_PSS, &pss_salt, sizeof pss_salt}, CKR_MECHANISM_PARAM_INVALID},
        {"plain PSS without parameter", {CKM_RSA_PKCS_PSS, nullptr, 0}, CKR_MECHANISM_PARAM_INVALID},
        {"plain PSS with its hash", {CKM_RSA_PKCS_PSS, &pss_ok, sizeof pss_ok}, CKR_OK},
        {"CBC without IV", {CKM_AES_CBC, nullptr, 0}, CKR_MECHANISM_PARAM_INVALID},
        {"CBC with a short IV", {CKM_AES_CBC_PAD, iv, 8}, CKR_MECHANISM_PARAM_INVALID},
        {"DES3 CBC with an AES block", {CKM_DES3_CBC, iv, 16}, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const auto& c : cases) {
        CK_MECHANISM m = c.m;
        // OAEP and the CBC cases go through DecryptInit, and all others through SignInit. The CBC
        // cases use the AES key and all others the RSA private key.
        const bool decrypt = m.mechanism == CKM_RSA_PKCS_OAEP;
        const bool sym = m.mechanism == CKM_AES_CBC || m.mechanism == CKM_AES_CBC_PAD || m.mechanism == CKM_DES3_CBC;
        const int key = sym ? AES_KEY : RSA_PRIV;
        CK_RV rv = decrypt || sym ? C_DecryptInit(s, &m, handle(key)) : C_SignInit(s, &m, handle(key));
        EXPECT_EQ(rv, c.expected) << c.what;
        // A successful Init leaves an operation active, which would make the next case's Init
        // return CKR_OPERATION_ACTIVE. A fresh session avoids that.
        ASSERT_EQ(C_CloseSession(s), CKR_OK);
        s = open();
    }
    // A one-block IV is taken, and the card, which has no symmetric operation, says so at the final.
    CK_MECHANISM cbc = mech(CKM_AES_CBC, iv, sizeof iv);
    ASSERT_EQ(C_DecryptInit(s, &cbc, handle(AES_KEY)), CKR_OK);
    Bytes block(16, 0);
    CK_ULONG len = 0;
    // The card has no symmetric operation, so the one-call Decrypt fails. The failure also ends
    // the operation.
    EXPECT_EQ(C_Decrypt(s, block.data(), block.size(), nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_DecryptFinal(s, nullptr, &len), CKR_OPERATION_ACTIVE) << "ended";
}

TEST_F(CryptoOperations, EveryHashedMechanismVerifiesWithOpenssl) {
    const Bytes data = bytes_of("data signed with every mechanism");
    // Each salt length equals its hash length (20, 32, 48, 64). That matches openssl's
    // rsa_pss_saltlen:-1, which means a salt as long as the digest.
    CK_RSA_PKCS_PSS_PARAMS pss[] = {{CKM_SHA_1, CKG_MGF1_SHA1, 20},
                                    {CKM_SHA256, CKG_MGF1_SHA256, 32},
                                    {CKM_SHA384, CKG_MGF1_SHA384, 48},
                                    {CKM_SHA512, CKG_MGF1_SHA512, 64}};
    const char* names[] = {"sha1", "sha256", "sha384", "sha512"};
    const CK_MECHANISM_TYPE pkcs[] = {CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
    const CK_MECHANISM_TYPE pss_t[] = {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
                                       CKM_SHA512_RSA_PKCS_PSS};
    const CK_MECHANISM_TYPE ecdsa[] = {CKM_ECDSA_SHA1, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512};
    // Index i picks the same hash from the parallel arrays `pss`, `names`, `pkcs`, `pss_t` and
    // `ecdsa`.
    for (int i = 0; i < 4; ++i) {
        const std::string md = std::string("-") + names[i];
        ASSERT_EQ(sign_init(mech(pkcs[i]), RSA_PRIV), CKR_OK);
        EXPECT_TRUE(openssl_verifies(md, "rsa", data, sign(data))) << names[i];
        ASSERT_EQ(sign_init(mech(pss_t[i], &pss[i], sizeof pss[i]), RSA_PRIV), CKR_OK);
        EXPECT_TRUE(openssl_verifies(md + " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1", "rsa", data,
                                     sign(data)))
            << "PSS " << names[i];
        // `half` is the curve's field size in bytes. P-521 needs 66 because 521 bits round up to
        // 66 bytes. The raw signature is r and s in 2 * half bytes.
        for (auto [priv, name, half] : {std::tuple{P256_PRIV, "p256", 32u}, std::tuple{P384_PRIV, "p384", 48u},
                                        std::tuple{P521_PRIV, "p521", 66u}}) {
            ASSERT_EQ(sign_init(mech(ecdsa[i]), priv), CKR_OK) << "hashed ECDSA on the raw card mechanism";
            const Bytes sig = sign(data);
            ASSERT_EQ(sig.size(), 2 * half);
            // openssl dgst expects a DER ECDSA signature, so the raw r||s is converted with
            // ecdsa_der first.
            EXPECT_TRUE(openssl_verifies(md, name, data, ecdsa_der(sig))) << name << " " << names[i];
            // The module's own verification hashes the same way.
            CK_MECHANISM v = mech(ecdsa[i]);
            // Copies, because C_Verify takes non-const pointers. The name `s2` keeps the session
            // member `s` usable.
            Bytes in = data, s2 = sig;
            ASSERT_EQ(C_VerifyInit(s, &v, handle(priv + 1)), CKR_OK);
            EXPECT_EQ(C_Verify(s, in.data(), in.size(), s2.data(), s2.size()), CKR_OK);
        }
    }
    // CKM_ECDSA over a digest, and CKM_RSA_PKCS over a DigestInfo, checked as raw signatures.
    Bytes digest = crypto::digest(crypto::Hash::SHA_256, data);
    ssl->write("digest", digest);
    ASSERT_EQ(sign_init(mech(CKM_ECDSA), P256_PRIV), CKR_OK);
    Bytes sig = sign(digest);
    ssl->write("sig", ecdsa_der(sig));
    EXPECT_TRUE(ssl->run("pkeyutl -verify -pubin -inkey p256.pub.pem -in digest -sigfile sig"));
    CK_MECHANISM v = mech(CKM_ECDSA);
    ASSERT_EQ(C_VerifyInit(s, &v, handle(P256_PUB)), CKR_OK);
    EXPECT_EQ(C_Verify(s, digest.data(), digest.size(), sig.data(), sig.size()), CKR_OK);
    // Flipping one bit of byte 5, which lies in r, must make the module's own verification fail.
    sig[5] ^= 1;
    ASSERT_EQ(C_VerifyInit(s, &v, handle(P256_PUB)), CKR_OK);
    EXPECT_EQ(C_Verify(s, digest.data(), digest.size(), sig.data(), sig.size()), CKR_SIGNATURE_INVALID);
    // CKM_RSA_PKCS signs the bytes handed in as they are. pkeyutl is given the same digest file to
    // compare against.
    ASSERT_EQ(sign_init(mech(CKM_RSA_PKCS), RSA_PRIV), CKR_OK);
    ssl->write("sig", sign(digest));
    EXPECT_TRUE(ssl->run("pkeyutl -verify -pubin -inkey rsa.pub.pem -in digest -sigfile sig"));
}

TEST_F(CryptoOperations, EcdsaOutputFromChosenCardAnswers) {
    // Builds a DER INTEGER with a one-byte length. The content bytes are used as given, so a
    // leading 0x00 sign byte has to be written out.
    auto integer = [](std::initializer_list<int> v) {
        Bytes b{0x02, static_cast<uint8_t>(v.size())};
        for (int x : v) b.push_back(static_cast<uint8_t>(x));
        return b;
    };
    // Wraps the concatenated parts in a DER SEQUENCE with a one-byte length, which is enough for
    // these small answers.
    auto seq = [](std::initializer_list<Bytes> parts) {
        Bytes body;
        for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
        Bytes der{0x30, static_cast<uint8_t>(body.size())};
        der.insert(der.end(), body.begin(), body.end());
        return der;
    };
    // 33 bytes of 0x7F with no leading zero, so all 33 bytes are significant. That does not fit
    // the 32-byte half of a P-256 signature.
    Bytes long_half{0x02, 33};
    long_half.insert(long_half.end(), 33, 0x7F);  // 33 significant bytes on P-256
    struct Case {
        std::string what;
        int key;
        Bytes answer;
        size_t expected;  // 0: CKR_DEVICE_ERROR
        uint8_t last_of_r = 0;
    };
    // Worked example for the first case: r = 0x01 on P-256 gives a 64-byte signature with r's
    // value at index 31, zeros before it, and s from index 32. In the sign-byte case the leading
    // 0x00 is dropped, so 0x80 lands at index 31.
    const Case cases[] = {
        {"both halves short, P-256", P256_PRIV, seq({integer({0x01}), integer({0x02})}), 64, 0x01},
        {"both halves short, P-384", P384_PRIV, seq({integer({0x01}), integer({0x02})}), 96, 0x01},
        {"both halves short, P-521", P521_PRIV, seq({integer({0x01, 0xFF}), integer({0x02})}), 132, 0xFF},
        {"a sign byte", P256_PRIV, seq({integer({0x00, 0x80}), integer({0x05})}), 64, 0x80},
        {"one INTEGER", P256_PRIV, seq({integer({0x01})}), 0},
        {"three INTEGERs", P256_PRIV, seq({integer({1}), integer({2}), integer({3})}), 0},
        {"not DER", P256_PRIV, Bytes{0x04, 0x01, 0x02}, 0},
        {"a half too long", P256_PRIV, seq({long_half, integer({0x01})}), 0},
    };
    const Bytes digest(32, 0xAB);
    for (const auto& c : cases) {
        ASSERT_EQ(sign_init(mech(CKM_ECDSA), c.key), CKR_OK) << c.what;
        // Replaces the card's next answer with this DER text, so the module's conversion to
        // fixed-length r||s sees exactly these bytes.
        card->next_answer = c.answer;
        CK_RV rv = CKR_OK;
        Bytes sig = sign(digest, &rv);
        if (c.expected) {
            EXPECT_EQ(rv, CKR_OK) << c.what;
            EXPECT_EQ(sig.size(), c.expected) << c.what;
            // Each half is right-aligned in its fixed length.
            EXPECT_EQ(sig[c.expected / 2 - 1], c.last_of_r) << c.what;
            // Index `expected / 2 - 3` lies within r's left padding in every accepted case. For
            // P-521, r = 01 FF sits at indexes 64 and 65, so index 63 must be zero.
            EXPECT_EQ(sig[c.expected / 2 - 3], 0x00) << c.what;
            EXPECT_EQ(sig[0], 0x00) << c.what;
        } else {
            EXPECT_EQ(rv, CKR_DEVICE_ERROR) << c.what;
            CK_ULONG len = 0;
            // A malformed answer gives CKR_DEVICE_ERROR and ends the operation. The SignFinal that
            // follows is refused.
            EXPECT_EQ(C_SignFinal(s, nullptr, &len), CKR_OPERATION_ACTIVE) << c.what << ": ended";
        }
    }
}

TEST_F(CryptoOperations, ContextSpecificLoginAuthenticatesItsOwnOperation) {
    const CK_SESSION_HANDLE other = open();
    const CK_SESSION_HANDLE idle = open();
    // `pin` is taken by value so that `data()` gives the non-const pointer C_Login needs.
    auto login = [](CK_SESSION_HANDLE h, CK_USER_TYPE u, std::string pin) {
        return C_Login(h, u, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    };
    auto state = [](CK_SESSION_HANDLE h) {
        CK_SESSION_INFO si{};
        EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
        return si.state;
    };
    // s signs with the RSA key (user PIN), `other` with the P-256 key (second PIN).
    ASSERT_EQ(sign_init(mech(CKM_SHA256_RSA_PKCS), RSA_PRIV), CKR_OK);
    CK_MECHANISM ecdsa = mech(CKM_ECDSA);
    ASSERT_EQ(C_SignInit(other, &ecdsa, handle(P256_PRIV)), CKR_OK);

    // `idle` has no operation of its own. Operations active in other sessions do not make a
    // context-specific login valid there.
    EXPECT_EQ(login(idle, CKU_CONTEXT_SPECIFIC, "0000"), CKR_OPERATION_NOT_INITIALIZED)
        << "other sessions' operations are not this session's";
    // Each context-specific PIN goes to the role its session's key action needs. The
    // authentications below show SECOND_PIN with "2222" first, then USER.
    EXPECT_EQ(login(other, CKU_CONTEXT_SPECIFIC, "2222"), CKR_OK);
    EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, "1111"), CKR_OK);
    const auto auths = card->authentications();
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_EQ(auths[0].role, SECOND_PIN);
    EXPECT_EQ(auths[0].pin, bytes_of("2222"));
    EXPECT_EQ(auths[1].role, USER);
    EXPECT_EQ(state(s), CKS_RW_PUBLIC_SESSION) << "the login state stays";

    // A user login in another session raises `s` to user functions. A later context-specific login
    // in `s` does not change that state.
    ASSERT_EQ(login(idle, CKU_USER, "1111"), CKR_OK);
    EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, "1111"), CKR_OK);
    EXPECT_EQ(state(s), CKS_RW_USER_FUNCTIONS);
    // An admin role must exist on the card for the SO login below to succeed.
    card->admin_role = 2;
    card->put(2, Type::ROLE, "Admin");
    ASSERT_EQ(C_Logout(idle), CKR_OK);
    ASSERT_EQ(login(idle, CKU_SO, "so"), CKR_OK);
    EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, "1111"), CKR_OK);
    EXPECT_EQ(state(s), CKS_RW_SO_FUNCTIONS) << "an SO login is not replaced";

    // Failures keep the operation: it still signs afterwards.
    struct Case {
        AuthError failure;
        CK_RV expected;
    } cases[] = {
        {AuthError(Error::Code::ACCESS_DENIED, "wrong", 2), CKR_PIN_INCORRECT},
        {AuthError(Error::Code::ACCESS_DENIED, "blocked", 0), CKR_PIN_LOCKED},
        {AuthError(Error::Code::COMMUNICATION_ERROR, "card pulled", 2), CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        // Keyed by USER because signing with the RSA key, the operation in `s`, needs that role.
        card->auth_failures[USER] = c.failure;
        EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, "9999"), c.expected);
    }
    card->auth_failures.clear();
    CK_ULONG len = 0;
    Bytes in = bytes_of("x");
    // The length query still succeeds after all three failed logins, which shows the signing
    // operation was never ended.
    EXPECT_EQ(C_Sign(s, in.data(), in.size(), nullptr, &len), CKR_OK) << "the operation was kept";
}

} // namespace
} // namespace og::p11test
