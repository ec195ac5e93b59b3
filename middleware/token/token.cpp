/*
 * Gives the base Token its enum names, the default behaviour of every card hook, and the
 * non-virtual operations built on those hooks. A card class overrides the hooks it supports; most
 * defaults refuse with UNSUPPORTED, and the rest return an empty, constant or permissive answer.
 * objects and reload each hold an impl::TokenTransaction while they call hooks, so the card work
 * inside one call shares one transaction. last_known_cache_freshness is state shared between
 * threads and guarded by freshness_mutex: reload compares it with the card's nonce to decide
 * whether to refresh, set_last_known_cache_freshness stores it, and info copies it into each Info
 * it returns. _software_mechanisms builds the software mechanisms offered next to a card's native
 * ones.
 */
#include "middleware/api/token.h"

#include <array>

#include <nlohmann/json.hpp>

#include "config/cache_registry.h"
#include "common/logging.h"
#include "common/stringutil.h"
#include "common/uuid.h"
#include "middleware/crypto/x509_min.h"
#include "middleware/token/token_transaction.h"

namespace og {

namespace {
// Most default hooks return this code, which converts into the error of their Ret.
constexpr Error::Code UNSUPPORTED = Error::Code::UNSUPPORTED;
} // namespace

std::string_view enum_name(LifeCycle lc) {
    switch (lc) {
    case LifeCycle::MANUFACTURING: return "LifeCycle::MANUFACTURING";
    case LifeCycle::PRE_PERSONALIZED: return "LifeCycle::PRE_PERSONALIZED";
    case LifeCycle::PERSONALIZED: return "LifeCycle::PERSONALIZED";
    }
    // Reached only for a value outside the listed enumerators; the empty view then stands for "no
    // name".
    return {};
}

std::string_view enum_name(Token::State s) {
    switch (s) {
    case Token::State::UNCHANGED: return "State::UNCHANGED";
    case Token::State::CHANGED: return "State::CHANGED";
    }
    return {};
}

std::string_view enum_name(Token::ReloadMode m) {
    switch (m) {
    case Token::ReloadMode::IF_STALE: return "ReloadMode::IF_STALE";
    case Token::ReloadMode::FULL: return "ReloadMode::FULL";
    }
    return {};
}

Token::~Token() {
    OG_FUNC(log::MIDDLEWARE);
}

// --- defaults of the card hooks ---

std::vector<Role> Token::roles(int) { return {}; }
Ret<void> Token::initialize(const InitOptions&) { return UNSUPPORTED; }
Ret<void> Token::reset_to_factory_state() { return UNSUPPORTED; }

// Removes every cache entry whose key is made from the token's uuid and an empty subkey, which
// covers everything cached for this token.
Ret<void> Token::wipe_cache() {
    const auto uuid = info().uuid;
    // A token without a uuid has no cache key, so there is nothing to erase and the call succeeds.
    if (uuid.empty()) return {};
    return cache::erase_all_subkeys(cache::make_key(uuid, Bytes{}));
}

bool Token::_reserved_flag() { return false; }
Ret<Slot> Token::create_slot(std::string) { return UNSUPPORTED; }
Ret<std::string> Token::import_wrapping_key(const Bytes&, const AlgorithmInfo&) { return UNSUPPORTED; }

// Builds a uuid that depends only on the object's id and the card's uuid. The name is one byte
// holding id - 1, followed by the card uuid bytes. For example, id 3 on a card with uuid bytes AA
// BB gives the name 02 AA BB, so the same object on the same card gets the same uuid on every
// call.
std::string Token::object_uuid(ObjectVariant object, const Bytes& card_uuid) {
    Bytes name;
    name.reserve(card_uuid.size() + 1);
    name.push_back(static_cast<uint8_t>(as_Object(object).id() - 1));
    name.insert(name.end(), card_uuid.begin(), card_uuid.end());
    return uuid_from_bytes(name);
}

Ret<void> Token::_update_cache_freshness() {
    OG_FUNC(log::MIDDLEWARE);
    return UNSUPPORTED;
}

Ret<Bytes> Token::_cache_freshness() {
    OG_FUNC(log::MIDDLEWARE);
    // Returns a new random 8-byte nonce on every call. For a card that does not override this
    // hook, an IF_STALE reload therefore practically never finds a match and refreshes every time.
    return random_device_bytes(8);
}

Ret<void> Token::_refresh_token() { return UNSUPPORTED; }
std::string Token::_label(const ObjectVariant& object) { return fmt::format("{}", object); }
Ret<void> Token::_destroy(ObjectVariant&) { return UNSUPPORTED; }
Ret<void> Token::_begin_transaction() { return {}; }
Ret<void> Token::_end_transaction() { return {}; }
// Without overrides, every role counts as a default role, and none counts as admin, unblocking or
// challenge-based.
bool Token::_is_default(const Role&) const { return true; }
bool Token::_is_admin(const Role&) const { return false; }
bool Token::_is_unblocking(const Role&) const { return false; }
bool Token::_supports_challenge(const Role&) const { return false; }
Ret<int> Token::_retry_counter(const Role&) { return UNSUPPORTED; }
Ret<void, AuthError> Token::_change_auth(const Role&, const Role&, const AuthData&, const AuthData&) {
    return UNSUPPORTED;
}
Ret<void, AuthError> Token::_initialize_role(Role&, const AuthData&) { return UNSUPPORTED; }
Ret<void, AuthError> Token::_authenticate(const Role&, const AuthData&) { return UNSUPPORTED; }
// Key-use authentication falls back to ordinary authentication, so a card that overrides only
// _authenticate gets both.
Ret<void, AuthError> Token::_authenticate_key_use(const Role& role, const AuthData& auth) { return _authenticate(role, auth); }
Ret<void, AuthError> Token::_deauthenticate(const Role&) { return UNSUPPORTED; }
uint64_t Token::_card_use_mark() { return 0; }
Ret<bool> Token::_is_authenticated(const Role&) { return UNSUPPORTED; }
Ret<Bytes> Token::_get_challenge(const Role&) { return UNSUPPORTED; }
// By default any authentication data passes validation.
Ret<void, Role::ValidationError> Token::_validate_auth(const Role&, const AuthData&) const { return {}; }
std::vector<Role> Token::_allowed_roles(const Slot&, Slot::AnyAction) { return {}; }
std::vector<Role> Token::_allowed_roles(const Role&, Role::AnyAction) { return {}; }
std::vector<Role> Token::_allowed_roles(const PrivateKey&, PrivateKey::AnyAction) { return {}; }
std::vector<Role> Token::_allowed_roles(const Object&, Object::Action) { return {}; }
Ret<void> Token::_set_label(ObjectVariant&, const std::string&) { return UNSUPPORTED; }
Ret<void> Token::_clear_slot(Slot&) { return UNSUPPORTED; }
uint8_t Token::_slot_properties(const Slot&) const { return 12; }
Ret<KeyPair> Token::_generate_keypair(const Slot&, AlgorithmInfo) { return UNSUPPORTED; }
Ret<KeyPair> Token::_import_keypair(const Slot&, const DEREncodedKeyPair&) { return UNSUPPORTED; }
Ret<KeyPair> Token::_import_wrapped_keypair(const Slot&, const Bytes&, std::string, const AlgorithmInfo&) {
    return UNSUPPORTED;
}
Ret<Certificate> Token::_import_certificate(const Slot&, const Bytes&) { return UNSUPPORTED; }
Ret<Slot> Token::_get_slot(const CertificateOrKey&) { return UNSUPPORTED; }
Ret<Certificate> Token::_get_certificate(const PublicOrPrivateKey&) { return UNSUPPORTED; }
Ret<PublicKey> Token::_get_public_key(const PrivateKeyOrCertificate&) { return UNSUPPORTED; }
Ret<PrivateKey> Token::_get_private_key(const PublicKeyOrCertificate&) { return UNSUPPORTED; }
Ret<Bytes> Token::_get_contents(const ObjectVariant&) { return UNSUPPORTED; }
std::string Token::_uuid(const ObjectVariant&) { return {}; }
std::set<Bytes> Token::_aids(const ObjectVariant&) { return {}; }
std::vector<ObjectVariant> Token::_objects() { return {}; }

// Refuses symmetric keys at once. For any other key, the algorithm comes only from parsing the DER
// contents of the key's certificate; every failure leaves the unsupported default.
AlgorithmInfo Token::_alg_info(const CryptoKey& key) const {
    OG_FUNC(log::MIDDLEWARE, key);
    if (key.type() == Object::Type::SYMMETRIC_KEY) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Symmetric key algorithms are not yet supported");
        AlgorithmInfo unsupported{crypto::Alg::UNSUPPORTED, 0, 255, 0};
        log_return_value(unsupported);
        return unsupported;
    }
    // Builds a PublicKey or PrivateKey with the key's token and id in order to reach its
    // certificate. Every type other than PUBLIC_KEY is looked up as a private key.
    Ret<Certificate> cert = key.type() == Object::Type::PUBLIC_KEY ? PublicKey(key.token_ref(), key.id()).certificate()
                                                                   : PrivateKey(key.token_ref(), key.id()).certificate();
    // Only the key's certificate describes it here: a key without a readable certificate
    // has an unsupported algorithm, which every operation refuses.
    AlgorithmInfo alg{crypto::Alg::UNSUPPORTED, 0, 255, 0};
    // A failed certificate lookup becomes NOT_FOUND, so a missing certificate and unreadable
    // contents both end in the error log below.
    auto der = cert ? cert->contents() : Ret<Bytes>(Error::Code::NOT_FOUND);
    if (der) {
        try {
            // A parse that throws is logged and leaves alg at the unsupported default.
            alg = AlgorithmInfo::from_x509_cert(crypto::X509Certificate(*der));
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Key {} has an unreadable certificate: {}", key, e.what());
        }
    } else {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Key {} has no algorithm: no readable certificate", key);
    }
    log_return_value(alg);
    return alg;
}

// The default supports only raw parameters, whatever the key.
bool Token::_supports(const CryptoKey&, const CryptoParams& params) {
    OG_FUNC(log::MIDDLEWARE, params);
    const bool raw = params.is_raw();
    log_return_value(raw);
    return raw;
}

Ret<Bytes> Token::_symmetric_encrypt(const SymmetricKey&, const CryptoParams&, const Bytes&) {
    return Error(UNSUPPORTED, "Symmetric encryption not supported.");
}
Ret<Bytes> Token::_symmetric_decrypt(const SymmetricKey&, const CryptoParams&, const Bytes&) {
    return Error(UNSUPPORTED, "Symmetric encryption not supported.");
}
Ret<Bytes> Token::_encrypt(const PublicKey&, const CryptoParams&, const Bytes&) {
    return Error(UNSUPPORTED, "Encryption not supported.");
}
Ret<Bytes> Token::_decrypt(const PrivateKey&, const CryptoParams&, const Bytes&) { return UNSUPPORTED; }
Ret<Bytes> Token::_sign(const PrivateKey&, const CryptoParams&, const Bytes&) { return UNSUPPORTED; }
// The default throws an Exception with an empty message instead of returning a result, so false
// from this hook never comes from a card without an override.
bool Token::_verify(const PublicKey&, const CryptoParams&, const Bytes&, const Bytes&) { throw Exception(""); }

// --- non-virtual operations ---

Role Token::EVERYONE() const {
    OG_FUNC(log::MIDDLEWARE);
    // Role id 0 bound to this token. The const_pointer_cast is needed because weak_from_this in a
    // const method yields a pointer to a const Token. If the token is not owned by a shared_ptr,
    // lock yields null and the role has no token.
    return Role(std::const_pointer_cast<Token>(weak_from_this().lock()), 0);
}

std::vector<ObjectVariant> Token::objects() {
    OG_FUNC(log::MIDDLEWARE);
    impl::TokenTransaction transaction(*this);
    auto out = _objects();
    // The EVERYONE role always comes last, after everything the card lists.
    out.emplace_back(EVERYONE());
    return out;
}

Token::Info Token::info() const {
    OG_FUNC(log::MIDDLEWARE);
    auto i = _info();
    {
        // The nonce is copied under the lock because reload can replace it from another thread.
        std::lock_guard lock(freshness_mutex);
        i.cache_freshness = last_known_cache_freshness;
    }
    log_return_value(i);
    return i;
}

namespace {

// A software-only symmetric mechanism, usable to wrap and encrypt; only its padding is set among
// the params.
Mechanism symmetric_mechanism(crypto::Alg alg, uint64_t size, crypto::Padding padding) {
    Mechanism m;
    m.algorithm = AlgorithmInfo{alg, size, USAGE_WRAP | USAGE_ENCRYPT, 0};
    m.params.padding = padding;
    m.native = false;
    return m;
}

} // namespace

// Returns two groups of mechanisms. The first always holds six symmetric mechanisms, even with no
// native ones: AES with size 16 and DES3 with size 8, each with the three CBC paddings. The second
// holds, for each raw native mechanism, every asymmetric padding combined with four hashes. The
// usage of each derived mechanism is set from its padding, and the native key properties are kept.
// Since the result is a set, raw natives that share an algorithm, size and key properties yield
// each mechanism once.
std::set<Mechanism> Token::_software_mechanisms(const std::set<Mechanism>& native_mechs) {
    OG_FUNC(log::MIDDLEWARE, native_mechs);
    using crypto::Padding;
    std::set<Mechanism> out;
    for (auto alg : {crypto::Alg::AES, crypto::Alg::DES3}) {
        const uint64_t block = alg == crypto::Alg::AES ? 16 : 8;
        for (auto p : {Padding::CBC_NOPAD, Padding::CBC_PKCS7, Padding::CBC_ISO_ONE_ZERO})
            out.insert(symmetric_mechanism(alg, block, p));
    }
    for (const auto& native : native_mechs) {
        // Only a native mechanism without padding is expanded; padded native mechanisms add
        // nothing here.
        if (native.params.padding != Padding::NO_PADDING) continue;
        // Walks every numeric Padding value from 0 up to NO_PADDING, so only enumerators numbered
        // at or below it are considered. Example: with k paddings left after the skips below, one
        // raw native mechanism adds 4·k mechanisms.
        for (uint32_t pv = 0; pv <= static_cast<uint32_t>(Padding::NO_PADDING); ++pv) {
            const auto p = static_cast<Padding>(pv);
            if (p == Padding::NO_PADDING || crypto::is_symmetric_scheme(p)) continue;
            if (p == Padding::ECIES || p == Padding::ECDSA) continue;
            for (auto h : {crypto::Hash::SHA_1, crypto::Hash::SHA_256, crypto::Hash::SHA_384, crypto::Hash::SHA_512}) {
                Mechanism m;
                m.algorithm = AlgorithmInfo{native.algorithm.alg, native.algorithm.size, 0, native.algorithm.keyprops};
                m.params.padding = p;
                m.params.hash = h;
                // Only OAEP and the PSS variants carry a mask generation function, always MGF1.
                if (p == Padding::RSAES_OAEP || p == Padding::RSASSA_PSS || p == Padding::RSASSA_PSS_NOHASH)
                    m.params.mgf = crypto::Mgf::MGF1;
                m.algorithm.usage =
                    (p == Padding::RSAES_OAEP || p == Padding::RSAES_PKCS_15) ? (USAGE_WRAP | USAGE_ENCRYPT) : USAGE_SIGN;
                m.native = false;
                out.insert(m);
            }
        }
    }
    log_return_value(out);
    return out;
}

// In IF_STALE mode, a card nonce equal to the last known one returns UNCHANGED without a refresh.
// A different nonce is stored first, then the token is refreshed. A failed nonce read refreshes
// anyway and leaves the stored nonce as it was. FULL mode wipes the cache instead and never
// touches the nonce. Errors from wiping and refreshing are ignored, so every path that does not
// return UNCHANGED returns CHANGED.
Ret<Token::State> Token::reload(ReloadMode mode) {
    OG_FUNC(log::MIDDLEWARE);
    impl::TokenTransaction transaction(*this);
    if (mode == ReloadMode::IF_STALE) {
        // The nonce is copied out under the lock, so the mutex is not held while _cache_freshness
        // talks to the card.
        const Bytes last = [this] {
            std::lock_guard lock(freshness_mutex);
            return last_known_cache_freshness;
        }();
        auto nonce = _cache_freshness();
        OG_LOG(log::MIDDLEWARE, L_INFO, "Last known freshness: {}", last);
        if (nonce) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Token nonce: {}", *nonce);
            if (*nonce == last) {
                OG_LOG(log::MIDDLEWARE, L_INFO, "Both match, returning UNCHANGED");
                return State::UNCHANGED;
            }
            OG_LOG(log::MIDDLEWARE, L_INFO, "Token nonce doesn't match last known cache freshness");
            set_last_known_cache_freshness(*nonce);
        } else {
            OG_LOG(log::MIDDLEWARE, L_INFO, "No token nonce: {}", nonce.error());
        }
    } else {
        (void)wipe_cache();
    }
    OG_LOG(log::MIDDLEWARE, L_INFO, "Refreshing token");
    (void)_refresh_token();
    return State::CHANGED;
}

void Token::set_last_known_cache_freshness(const Bytes& nonce) {
    OG_FUNC(log::MIDDLEWARE, nonce);
    std::lock_guard lock(freshness_mutex);
    // Skips the copy when nonce refers to the stored member itself.
    if (&nonce != &last_known_cache_freshness) last_known_cache_freshness = nonce;
}

} // namespace og
