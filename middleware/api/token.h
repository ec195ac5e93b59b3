#pragma once
// The abstract card as the rest of the library sees it. Every card class derives
// from Token (through the smart-card base) and overrides the hooks its card can do;
// the defaults answer UNSUPPORTED so callers can tell what a card cannot do.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "authcache/authdata.h"
#include "common/error.h"
#include "common/exception.h"
#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/api/token_object.h"
#include "middleware/api/cryptoparams.h"

namespace og {

enum class LifeCycle : uint32_t {
    MANUFACTURING = 0,
    PRE_PERSONALIZED = 1,
    PERSONALIZED = 2,
};
std::string_view enum_name(LifeCycle lc);

// A card class that cannot read its card while being built.
class CardNotDetected : public Exception {
public:
    explicit CardNotDetected(const std::source_location& loc = std::source_location::current())
        : Exception(std::string(), loc) {}
};

class Token : public std::enable_shared_from_this<Token> {
public:
    enum class State : uint32_t { UNCHANGED = 0, CHANGED = 1 };
    enum class ReloadMode : uint32_t { IF_STALE = 0, FULL = 1 };

    struct Info {
        struct GPData {
            std::optional<Bytes> CARD_DATA;
            std::optional<Bytes> IIN;
            std::optional<Bytes> CIN;
            std::optional<Bytes> CPLC_DATA;
            std::optional<Bytes> OBERTHUR_CPUID;
            std::optional<Bytes> MCDID;
            std::optional<Bytes> YUBICO_DEVICE_INFO;
            std::optional<Bytes> SAFENET_STATUS;
        };

        std::string label;
        std::string uuid;  // empty when the card class knows no UUID for its card
        std::optional<Bytes> serial_number;
        std::set<Mechanism> mechanisms;
        LifeCycle lifeCycle = LifeCycle::MANUFACTURING;
        Bytes cache_freshness;
        std::optional<GPData> gp_data;
        std::optional<Bytes> atr;
        // Whether the card class generates key pairs at all; one that never does lists no
        // generation mechanism.
        bool makes_key_pairs = true;
    };

    // The objects of one key: certificate, public key, private key and slot, each when the card has it.
    struct PKIBundle {
        std::optional<Certificate> certificate;
        std::optional<PublicKey> public_key;
        std::optional<PrivateKey> private_key;
        std::optional<Slot> slot;
    };

    // Options of token initialisation; the token model passes them through unread.
    struct InitOptions {
        std::optional<std::string> uuid;
        std::optional<std::string> label;
        // The default role and its new credential.
        std::optional<std::pair<Role, AuthData>> default_role;
    };

    Token() = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    virtual ~Token();

    // --- virtual operations (slot order) ---
    virtual std::string diagnostics() = 0;
    virtual std::vector<Role> roles(int selector);
    virtual Ret<void> initialize(const InitOptions& options);
    virtual Ret<void> reset_to_factory_state();
    virtual Info _info() const = 0;
    virtual Ret<void> wipe_cache();
    virtual bool _reserved_flag();
    virtual Ret<Slot> create_slot(std::string label);
    virtual Ret<std::string> import_wrapping_key(const Bytes& key, const AlgorithmInfo& alg);
    virtual std::string object_uuid(ObjectVariant object, const Bytes& card_uuid);
    virtual Ret<void> _update_cache_freshness();
    virtual Ret<Bytes> _cache_freshness();
    virtual Ret<void> _refresh_token();
    virtual std::string _label(const ObjectVariant& object);
    virtual Ret<void> _destroy(ObjectVariant& object);
    virtual Ret<void> _begin_transaction();
    virtual Ret<void> _end_transaction();
    virtual bool _is_default(const Role& role) const;
    virtual bool _is_admin(const Role& role) const;
    virtual bool _is_unblocking(const Role& role) const;
    virtual bool _supports_challenge(const Role& role) const;
    virtual Ret<int> _retry_counter(const Role& role);
    virtual Ret<void, AuthError> _change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                              const AuthData& new_auth);
    virtual Ret<void, AuthError> _initialize_role(Role& role, const AuthData& auth);
    virtual Ret<void, AuthError> _authenticate(const Role& role, const AuthData& auth);
    // The authentication that lets the card use a key once (a PIN-always key, a context-
    // specific login): a card class whose key operations check the PIN in one applet
    // verifies there alone. By default the same as a login.
    virtual Ret<void, AuthError> _authenticate_key_use(const Role& role, const AuthData& auth);
    virtual Ret<void, AuthError> _deauthenticate(const Role& role);
    // A number that moves whenever a command may have reached the card: while it stands
    // still, what the card granted for one use (a PIN check of a PIN-always key) still
    // holds. A token without a card answers 0.
    virtual uint64_t _card_use_mark();
    virtual Ret<bool> _is_authenticated(const Role& role);
    virtual Ret<Bytes> _get_challenge(const Role& role);
    virtual Ret<void, Role::ValidationError> _validate_auth(const Role& role, const AuthData& auth) const;
    virtual std::vector<Role> _allowed_roles(const Slot& slot, Slot::AnyAction action);
    virtual std::vector<Role> _allowed_roles(const Role& role, Role::AnyAction action);
    virtual std::vector<Role> _allowed_roles(const PrivateKey& key, PrivateKey::AnyAction action);
    virtual std::vector<Role> _allowed_roles(const Object& object, Object::Action action);
    virtual Ret<void> _set_label(ObjectVariant& object, const std::string& label);
    virtual Ret<void> _clear_slot(Slot& slot);
    virtual uint8_t _slot_properties(const Slot& slot) const;
    virtual Ret<KeyPair> _generate_keypair(const Slot& slot, AlgorithmInfo alg);
    virtual Ret<KeyPair> _import_keypair(const Slot& slot, const DEREncodedKeyPair& pair);
    virtual Ret<KeyPair> _import_wrapped_keypair(const Slot& slot, const Bytes& wrapped, std::string wrapping_key_uuid,
                                                 const AlgorithmInfo& alg);
    virtual Ret<Certificate> _import_certificate(const Slot& slot, const Bytes& der);
    virtual Ret<Slot> _get_slot(const CertificateOrKey& object);
    virtual Ret<Certificate> _get_certificate(const PublicOrPrivateKey& key);
    virtual Ret<PublicKey> _get_public_key(const PrivateKeyOrCertificate& object);
    virtual Ret<PrivateKey> _get_private_key(const PublicKeyOrCertificate& object);
    virtual Ret<Bytes> _get_contents(const ObjectVariant& object);
    virtual std::string _uuid(const ObjectVariant& object);
    virtual std::set<Bytes> _aids(const ObjectVariant& object);
    virtual std::vector<ObjectVariant> _objects();
    virtual AlgorithmInfo _alg_info(const CryptoKey& key) const;
    virtual bool _supports(const CryptoKey& key, const CryptoParams& params);
    virtual Ret<Bytes> _symmetric_encrypt(const SymmetricKey& key, const CryptoParams& params, const Bytes& data);
    virtual Ret<Bytes> _symmetric_decrypt(const SymmetricKey& key, const CryptoParams& params, const Bytes& data);
    virtual Ret<Bytes> _encrypt(const PublicKey& key, const CryptoParams& params, const Bytes& data);
    virtual Ret<Bytes> _decrypt(const PrivateKey& key, const CryptoParams& params, const Bytes& data);
    virtual Ret<Bytes> _sign(const PrivateKey& key, const CryptoParams& params, const Bytes& data);
    virtual bool _verify(const PublicKey& key, const CryptoParams& params, const Bytes& data, const Bytes& signature);

    // --- non-virtual operations ---
    // The role every caller holds without authentication (id 0).
    Role EVERYONE() const;
    // Every object of the card followed by EVERYONE, read inside one transaction.
    std::vector<ObjectVariant> objects();
    template <typename T>
    std::vector<T> objects();
    // The card's description with the token's last known cache freshness.
    Info info() const;
    // The mechanisms the host completes in software on top of the card's native ones.
    static std::set<Mechanism> _software_mechanisms(const std::set<Mechanism>& native_mechs);
    // Re-reads the card when its freshness value differs from the last one seen (or always in FULL mode).
    Ret<State> reload(ReloadMode mode);
    void set_last_known_cache_freshness(const Bytes& nonce);

    // --- per-token members ---
    Bytes last_known_cache_freshness;  // written under freshness_mutex
    mutable std::mutex freshness_mutex;
    bool no_ui = false;
    std::optional<std::string> prompt_context;
    std::optional<Bytes> ui_data;
};

std::string_view enum_name(Token::State s);
std::string_view enum_name(Token::ReloadMode m);

template <typename T>
std::vector<T> Token::objects() {
    std::vector<T> out;
    for (auto& v : objects())
        if (auto* p = std::get_if<T>(&v)) out.push_back(*p);
    return out;
}

} // namespace og

// "[m1, m2]"; "[]" for an empty set.
template <>
struct fmt::formatter<std::set<og::Mechanism>> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const std::set<og::Mechanism>& mechs, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format("[" + og::join(mechs, ", ") + "]", ctx);
    }
};
