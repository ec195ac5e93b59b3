// Private-key operations: the PIN-always modes with their prompts, the use counts of
// the credential cache, and host-side padding checked by openssl.

#include <gtest/gtest.h>

#include <cryptopp/queue.h>

#include "authcache/authcache.h"
#include "support/openssl.h"
#include "support/temp_registry.h"
#include "token/fake_card.h"

namespace og::test {
namespace {

using Code = Error::Code;
using T = AuthData::Type;

// Machine registry key under which FollowsMode writes the caching mode for PIN-always keys; the
// value name is given at the write.
constexpr const char* AUTH_POLICY_KEY = "SOFTWARE\\Policies\\Orvane Global\\SharedStore\\Authentication";

enum class Op { SIGN, DECRYPT };
// EMPTY stores no user-PIN credential, UNUSED stores one that was never marked, and USED stores
// one and marks it once, so its count starts at 1.
enum class CacheState { EMPTY, UNUSED, USED };

// One parameter row: the setup fields come first, followed by what the run must observe.
struct AlwaysCase {
    const char* name;
    const char* mode;  // registry text, nullptr: not set (mode 0)
    Op op;
    CacheState cache;
    // Answers queued into FakeUI before the operation runs; once a queue is empty, the dialog
    // fails with UNSUPPORTED.
    std::vector<std::string> typed;
    std::vector<bool> confirmations;
    // expected
    std::vector<std::string> prompts;
    // Sign plus decrypt calls that reach the card.
    int card_calls;
    Code result;
    // Compared only when the operation fails.
    std::string message;
    // Usage count of the user-PIN cache entry afterwards; nullopt in rows where no such entry is
    // expected to exist.
    std::optional<int32_t> uses_after;
    // When false, only the PUK may use the key, so no default role can authorise it.
    bool default_role_allowed = true;
};

const std::string SIGN_CTX = "to create a signature with Signature Key";
const std::string DECRYPT_CTX = "to decrypt with Encryption Key";
const std::string ACK = "User Acknowledgement";
const std::string FULL = "Full Caching";
// Tail of the error text when FakeUI has nothing queued: the dialog's message followed by its code
// in parentheses.
const std::string NO_UI = "default UI not available (Code::UNSUPPORTED)";

// Test names and listings show the case name, not the bytes of the case.
void PrintTo(const AlwaysCase& c, std::ostream* os) { *os << c.name; }

// Each row traces one path. For example, mode1_used_confirmed starts with a count of 1, shows a
// confirmation with the signing text, receives true, calls the card once and ends with a count of
// 2. mode2_empty_no_ui_card_still_asked shows a failed PIN prompt, yet the card still signs once
// and the result is OK.
const std::vector<AlwaysCase> ALWAYS_CASES = {
    // Mode 0: a cached PIN serves one PIN-always use, then the user is asked.
    {"mode0_unused_login_pin_serves", nullptr, Op::SIGN, CacheState::UNUSED, {}, {}, {}, 1, Code::OK, "", 1},
    {"mode0_used_pin_asks_user_no_ui", nullptr, Op::SIGN, CacheState::USED, {}, {},
     {"pin:Enter User PIN (" + SIGN_CTX + ")"}, 0, Code::ACCESS_DENIED,
     "Failed to authenticate for a PIN-always signature: " + NO_UI, 1},
    {"mode0_used_pin_user_types", nullptr, Op::SIGN, CacheState::USED, {"1234"}, {},
     {"pin:Enter User PIN (" + SIGN_CTX + ")"}, 1, Code::OK, "", 1},
    {"mode0_decrypt_no_ui", "anything else", Op::DECRYPT, CacheState::EMPTY, {}, {},
     {"pin:Enter User PIN (" + DECRYPT_CTX + ")"}, 0, Code::ACCESS_DENIED,
     "Failed to authenticate for a PIN-always decryption: " + NO_UI, std::nullopt},
    // Mode 1: every reuse is confirmed with the operation's own text.
    {"mode1_unused_no_confirmation", ACK.c_str(), Op::SIGN, CacheState::UNUSED, {}, {}, {}, 1, Code::OK, "", 1},
    {"mode1_used_confirmed", ACK.c_str(), Op::SIGN, CacheState::USED, {}, {true},
     {"confirm:Allow signing with Signature Key?"}, 1, Code::OK, "", 2},
    {"mode1_used_refused", ACK.c_str(), Op::SIGN, CacheState::USED, {}, {false},
     {"confirm:Allow signing with Signature Key?"}, 0, Code::ACCESS_DENIED,
     "Failed to authenticate for a PIN-always signature:  (Code::ACCESS_DENIED)", 1},
    {"mode1_empty_cache_pin_then_confirm", ACK.c_str(), Op::SIGN, CacheState::EMPTY, {"1234"}, {true},
     {"pin:Enter User PIN (Allow signing with Signature Key?)", "confirm:Allow signing with Signature Key?"}, 1,
     Code::OK, "", 1},
    {"mode1_decrypt_confirmed", ACK.c_str(), Op::DECRYPT, CacheState::USED, {}, {true},
     {"confirm:Allow decryption with Encryption Key?"}, 1, Code::OK, "", 2},
    // Mode 2: unlimited reuse, and a failed re-authentication does not stop the operation.
    {"mode2_used_pin_serves", FULL.c_str(), Op::SIGN, CacheState::USED, {}, {}, {}, 1, Code::OK, "", 2},
    {"mode2_empty_no_ui_card_still_asked", FULL.c_str(), Op::SIGN, CacheState::EMPTY, {}, {},
     {"pin:Enter User PIN (" + SIGN_CTX + ")"}, 1, Code::OK, "", std::nullopt},
    {"no_default_role", nullptr, Op::SIGN, CacheState::UNUSED, {}, {}, {}, 0, Code::ACCESS_DENIED,
     "Failed to authenticate for a PIN-always signature: no suitable PIN found", 0, false},
};

// Gives each parameterised run its own TempRegistry, into which FollowsMode writes the mode.
class PinAlways : public ::testing::TestWithParam<AlwaysCase> {
protected:
    TempRegistry registry;
};

TEST_P(PinAlways, FollowsMode) {
    const auto& c = GetParam();
    // Rows with a null mode write nothing, so the policy value stays unset.
    if (c.mode) {
        ASSERT_TRUE(registry.machine(AUTH_POLICY_KEY).write_sz("PINCachingTypeForPINAlwaysConfiguredPrivateKeys", c.mode));
    }
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    // Signing uses SIG_PRIVATE_KEY and decryption uses KM_PRIVATE_KEY; either key is given the
    // AUTH_ALWAYS property below.
    const int key_id = c.op == Op::SIGN ? SIG_PRIVATE_KEY : KM_PRIVATE_KEY;
    card->key_algs[key_id] = AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY,
                                           static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS)};
    // The PUK is always allowed, and the user PIN is appended only when the row permits the
    // default role.
    card->key_roles = {card->obj<Role>(PUK)};
    if (c.default_role_allowed) card->key_roles.push_back(card->obj<Role>(USER_PIN));
    scope.ui->typed.assign(c.typed.begin(), c.typed.end());
    scope.ui->confirmations.assign(c.confirmations.begin(), c.confirmations.end());

    // The cache key pairs the user-PIN role's uuid with FAKE_CARD_UUID, which equals the card's
    // default uuid, so the operation finds the entry seeded here.
    authcache::ItemSpec key;
    key.object_id = card->obj<Role>(USER_PIN).uuid();
    key.token_id = FAKE_CARD_UUID;
    if (c.cache != CacheState::EMPTY) {
        ASSERT_TRUE(authcache::set_auth_data(key, AuthData{T::PIN, bytes_of("1111")}));
    }
    if (c.cache == CacheState::USED) {
        ASSERT_TRUE(authcache::mark_auth_data_used(key));
    }

    auto pkey = card->obj<PrivateKey>(key_id);
    // Empty CryptoParams are used for both operations.
    auto r = c.op == Op::SIGN ? pkey.sign(CryptoParams{}, bytes_of("data")) : pkey.decrypt(CryptoParams{}, bytes_of("data"));

    EXPECT_EQ(r.code(), c.result);
    if (!r) {
        EXPECT_EQ(r.error().message, c.message);
    }
    std::vector<std::string> prompts;
    // Flattens each request to "kind:message", using an empty text when the options carry no
    // message.
    for (const auto& a : scope.ui->asked) prompts.push_back(a.kind + ":" + a.options.message.value_or(""));
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(static_cast<int>(card->sign_calls.size() + card->decrypt_calls.size()), c.card_calls);
    EXPECT_EQ(authcache::impl::usage_count(key), c.uses_after);
    // prompt_context must be empty after the operation, whether it succeeded or failed.
    EXPECT_FALSE(card->prompt_context.has_value());
}

INSTANTIATE_TEST_SUITE_P(Modes, PinAlways, ::testing::ValuesIn(ALWAYS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller's prompt_context replaces the operation text inside the PIN prompt and is cleared
// afterwards; the result of sign is ignored because only the prompt matters here.
TEST(PinAlwaysContext, CallersContextIsKeptForThePromptAndClearedAfter) {
    TempRegistry registry;
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    card->key_algs[SIG_PRIVATE_KEY] = AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 1};
    card->key_roles = {card->obj<Role>(USER_PIN)};
    card->prompt_context = "for the tax office";
    (void)card->obj<PrivateKey>(SIG_PRIVATE_KEY).sign(CryptoParams{}, bytes_of("x"));
    ASSERT_EQ(scope.ui->asked.size(), 1u);
    EXPECT_EQ(scope.ui->asked[0].options.message, "Enter User PIN (for the tax office)");
    EXPECT_FALSE(card->prompt_context);
}

// A key with no key_algs entry has property byte 0. Signing with it marks every cached credential
// of the card's token once and leaves the other token's entry at 0.
TEST(PrivateKeyUse, OrdinaryKeyMarksEveryCredentialOfItsToken) {
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    authcache::ItemSpec user, puk, other;
    user.object_id = card->obj<Role>(USER_PIN).uuid();
    user.token_id = FAKE_CARD_UUID;
    puk = user;
    puk.object_id = card->obj<Role>(PUK).uuid();
    other = user;
    other.token_id = "ffffffff-0000-0000-0000-000000000000";
    for (auto* s : {&user, &puk, &other}) ASSERT_TRUE(authcache::set_auth_data(*s, AuthData{T::PIN, bytes_of("1")}));

    // Default CryptoParams count as raw, so the card must receive the same parameters and the same
    // data.
    CryptoParams raw;
    auto r = card->obj<PrivateKey>(SIG_PRIVATE_KEY).sign(raw, bytes_of("digest"));
    ASSERT_TRUE(r);
    ASSERT_EQ(card->sign_calls.size(), 1u);
    EXPECT_EQ(card->sign_calls[0].first, raw);
    EXPECT_EQ(card->sign_calls[0].second, bytes_of("digest"));
    EXPECT_EQ(authcache::impl::usage_count(user), 1);
    EXPECT_EQ(authcache::impl::usage_count(puk), 1);
    EXPECT_EQ(authcache::impl::usage_count(other), 0);
}

// A hash without a padding is refused with UNSUPPORTED before the card is called, while a key
// built directly with id 0 makes sign throw instead of returning an error.
TEST(PrivateKeyUse, RawPathNeedsAPadding) {
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    CryptoParams hash_only;
    hash_only.hash = crypto::Hash::SHA_256;
    EXPECT_EQ(card->obj<PrivateKey>(SIG_PRIVATE_KEY).sign(hash_only, bytes_of("x")).code(), Code::UNSUPPORTED);
    EXPECT_TRUE(card->sign_calls.empty());
    EXPECT_THROW((void)PrivateKey(card, 0).sign(CryptoParams{}, bytes_of("x")), Exception);
}

// A card that only computes raw RSA with a real key: the host pads and unpads.
class HostPadding : public OpenSSLSuite {
protected:
    // Generates the 2048-bit key once for the whole suite; openssl later verifies and encrypts
    // with the public half.
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("k", 2048);
    }
    // Each test gets a fresh card that holds the suite key, parsed from its DER file with
    // Crypto++.
    void SetUp() override {
        card = std::make_shared<FakeCard>();
        CryptoPP::ByteQueue q;
        auto der = ssl->read("k.der");
        q.Put(der.data(), der.size());
        CryptoPP::InvertibleRSAFunction key;
        key.Load(q);
        card->rsa = key;
    }
    UIScope scope;
    std::shared_ptr<FakeCard> card;
};

// The host applies PKCS#1 v1.5 padding, so the card receives raw parameters and a 256-byte block.
// openssl must accept the signature and reject it for a message changed by one letter.
TEST_F(HostPadding, Pkcs1Sha256SignatureVerifiesWithOpenssl) {
    CryptoParams params;
    params.padding = crypto::Padding::RSASSA_PKCS_15;
    params.hash = crypto::Hash::SHA_256;
    const auto message = bytes_of("the quick brown fox");
    auto sig = card->obj<PrivateKey>(SIG_PRIVATE_KEY).sign(params, message);
    ASSERT_TRUE(sig);
    ASSERT_EQ(card->sign_calls.size(), 1u);
    EXPECT_TRUE(card->sign_calls[0].first.is_raw());
    EXPECT_EQ(card->sign_calls[0].second.size(), 256u);
    ssl->write("msg", message);
    ssl->write("sig", *sig);
    EXPECT_TRUE(ssl->run("dgst -sha256 -verify k.pub.pem -signature sig msg"));
    ssl->write("msg", bytes_of("the quick brown fix"));
    EXPECT_FALSE(ssl->run("dgst -sha256 -verify k.pub.pem -signature sig msg"));
}

// openssl encrypts with OAEP over SHA-256. The card performs only the raw private operation and
// the host removes the padding; a block of 256 bytes of 0x01 fails that check with INVALID_DATA.
TEST_F(HostPadding, OaepDecryptsWhatOpensslEncrypted) {
    const auto secret = bytes_of("attack at dawn");
    ssl->write("plain", secret);
    ssl->must("pkeyutl -encrypt -pubin -inkey k.pub.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
              "-pkeyopt rsa_mgf1_md:sha256 -in plain -out ct");
    CryptoParams params;
    params.padding = crypto::Padding::RSAES_OAEP;
    params.hash = crypto::Hash::SHA_256;
    params.mgf = crypto::Mgf::MGF1;
    auto plain = card->obj<PrivateKey>(SIG_PRIVATE_KEY).decrypt(params, ssl->read("ct"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, secret);
    ASSERT_EQ(card->decrypt_calls.size(), 1u);
    EXPECT_TRUE(card->decrypt_calls[0].first.is_raw());

    // A block that is not OAEP-padded is refused.
    auto bad = card->obj<PrivateKey>(SIG_PRIVATE_KEY).decrypt(params, Bytes(256, 0x01));
    EXPECT_EQ(bad.code(), Code::INVALID_DATA);
}


// The public key's DER comes from contents, so verify and encrypt run on the host, and openssl
// checks both directions.
TEST_F(HostPadding, PublicKeyVerifiesAndEncryptsOnTheHost) {
    card->contents[SIG_PUBLIC_KEY] = ssl->read("k.pub.der");
    auto pub = card->obj<PublicKey>(SIG_PUBLIC_KEY);
    const auto message = bytes_of("signed by openssl");
    ssl->write("msg", message);
    ssl->must("dgst -sha256 -sign k.pem -out sig msg");
    CryptoParams pkcs;
    pkcs.padding = crypto::Padding::RSASSA_PKCS_15;
    pkcs.hash = crypto::Hash::SHA_256;
    // A software verdict is final, true or false; the card (whose _verify throws) is not asked.
    EXPECT_TRUE(pub.verify(pkcs, message, ssl->read("sig")));
    EXPECT_FALSE(pub.verify(pkcs, bytes_of("tampered"), ssl->read("sig")));

    CryptoParams oaep;
    oaep.padding = crypto::Padding::RSAES_OAEP;
    oaep.hash = crypto::Hash::SHA_256;
    oaep.mgf = crypto::Mgf::MGF1;
    auto ct = pub.encrypt(oaep, bytes_of("for openssl"));
    ASSERT_TRUE(ct);
    ssl->write("ct2", *ct);
    ssl->must("pkeyutl -decrypt -inkey k.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
              "-pkeyopt rsa_mgf1_md:sha256 -in ct2 -out plain2");
    EXPECT_EQ(ssl->read("plain2"), bytes_of("for openssl"));
}

// With no public-key contents, the host cannot serve OAEP: encrypt fails with UNSUPPORTED and a
// message naming the key and parameters, and verify returns false.
TEST(PublicKeyFallback, NeitherHostNorCardServes) {
    auto card = std::make_shared<FakeCard>();  // no public key contents
    auto pub = card->obj<PublicKey>(SIG_PUBLIC_KEY);
    CryptoParams oaep;
    oaep.padding = crypto::Padding::RSAES_OAEP;
    auto r = pub.encrypt(oaep, bytes_of("x"));
    EXPECT_EQ(r.code(), Code::UNSUPPORTED);
    EXPECT_EQ(r.error().message, fmt::format("Public key {} not supported for encryption (params={})", pub, oaep));
    EXPECT_FALSE(pub.verify(oaep, bytes_of("x"), bytes_of("y")));
    // With empty parameters the card is asked.
    EXPECT_EQ(pub.encrypt(CryptoParams{}, bytes_of("x")).error().message, "Encryption not supported.");
}

// A key the module does not support (here a 16-bit modulus, as a card's certificate could
// carry) is refused before any crypto runs, on the host and on the card alike.
TEST(PublicKeyFallback, UnsupportedKeysAreRefusedBeforeAnyCrypto) {
    auto card = std::make_shared<FakeCard>();
    CryptoPP::RSAFunction tiny;
    // Modulus 0x8003 with exponent 3 gives a 16-bit key, which from_rsa_key must map to
    // UNSUPPORTED.
    tiny.Initialize(CryptoPP::Integer(0x8003), CryptoPP::Integer(3));
    CryptoPP::ByteQueue q;
    tiny.DEREncode(q);
    Bytes der(static_cast<size_t>(q.MaxRetrievable()));
    q.Get(der.data(), der.size());
    card->contents[SIG_PUBLIC_KEY] = der;
    card->key_algs[SIG_PUBLIC_KEY] = AlgorithmInfo::from_rsa_key(tiny);
    ASSERT_EQ(card->key_algs[SIG_PUBLIC_KEY].alg, crypto::Alg::UNSUPPORTED);
    auto pub = card->obj<PublicKey>(SIG_PUBLIC_KEY);

    CryptoParams raw_pkcs1;
    raw_pkcs1.padding = crypto::Padding::RSASSA_PKCS_15;
    // The card's _verify throws when asked: neither call may reach it.
    for (const auto& params : {raw_pkcs1, CryptoParams{}}) {
        EXPECT_FALSE(pub.verify(params, Bytes{0x01}, Bytes{0x01}));
        auto r = pub.encrypt(params, Bytes{0x01});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.code(), Code::UNSUPPORTED);
        EXPECT_EQ(r.error().message, fmt::format("Public key {} has an unsupported algorithm", pub));
    }
}

} // namespace
} // namespace og::test
