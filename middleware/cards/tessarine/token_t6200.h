#pragma once
// T6200Card: the generation-4 Tessarine card. Its objects come from the PIVExt properties
// of its PIV applet (one answer lists every data object and key pair with the key
// container's access rules) and load warm from the family cache entry while the card's
// freshness value does not move; its roles use the generation-4 commands of the
// access-control applet.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "middleware/cards/tessarine/token_tessarine.h"

namespace og {

class T6200Card : public TessarineCard {
public:
    // The card's objects beyond the PIV data model (object id = value + 1).
    enum class Object : int {
        GENERIC_CERT_1 = 117,
        GENERIC_PRIVATE_KEY_1 = 133,
        GENERIC_PUBLIC_KEY_1 = 149,
        GENERIC_SLOT_1 = 165,
        CACHE_FRESHNESS_CONTAINER = 181,
        PUK_CONTAINER = 182,
        CA_CERT_1 = 183,
        CA_PUBLIC_KEY_1 = 199,
        CA_SLOT_1 = 215,
        SKI_PRIVATE_KEY = 231,
        SKI_PUBLIC_KEY = 232,
        SKI_SLOT = 233,
    };
    static constexpr int FIRST_VALUE = 117;
    static constexpr int LAST_VALUE = 233;

    enum class ACR_CONDITION : uint32_t {
        ALWAYS = 0xA5,
        NEVER = 0x5A,
        XAUTH1 = 0x22,
        USER_OR_XAUTH1 = 0x33,
        SECURE_CHANNEL = 0x44,
        USER_ALWAYS = 0x55,
        USER = 0x66,
        SECURE_CHANNEL_OR_USER_OR_XAUTH1 = 0x77,
    };
    enum class AUTH : uint32_t {
        PIN = 1,
        PIN_AND_BUTTON = 2,
        BIO = 4,
        PIN_AND_BUTTON_OR_BIO = 7,
        PIN_OR_BIO = 8,
        RFU_1 = 11,
        RFU_2 = 13,
        RFU_3 = 14,
    };

    // One access rule: who must be authenticated, and how.
    struct ACR {
        ACR_CONDITION condition = ACR_CONDITION::USER;
        AUTH auth = AUTH::PIN;
        static Ret<ACR> parse(std::span<const uint8_t> bytes);
        bool operator==(const ACR&) const = default;
    };
    // The three rules of a key container: personalisation, use over contact, use over
    // contactless.
    struct SlotAccess {
        ACR perso{ACR_CONDITION::SECURE_CHANNEL_OR_USER_OR_XAUTH1, AUTH::PIN};
        ACR usage{ACR_CONDITION::USER, AUTH::PIN};
        ACR usage_contactless{ACR_CONDITION::USER, AUTH::PIN};
        static Ret<SlotAccess> parse(std::span<const uint8_t> bytes);
        Bytes encode() const;
        bool operator==(const SlotAccess&) const = default;
    };

    struct PKIProps {
        std::vector<piv::Object> piv_objects;
        std::vector<Object> extension_objects;
        std::vector<KeyInfo> key_infos;
    };

    // The containers the card keeps beside the PIV objects: the CA entries, the freshness
    // value and the PUK.
    static inline const Bytes CA_BUNDLE_TAG{0x5F, 0xC1, 0x50};
    static inline const Bytes FRESHNESS_TAG{0x5F, 0xC1, 0x51};
    static inline const Bytes PUK_CONTAINER_TAG{0x5F, 0xC1, 0x5F};

    explicit T6200Card(std::shared_ptr<SCReader> reader);
    ~T6200Card() override;

    // --- Token ---
    Ret<void> _update_cache_freshness() override;
    Ret<Bytes> _cache_freshness() override;
    Ret<void> _destroy(ObjectVariant& object) override;
    std::string _label(const ObjectVariant& object) override;
    Ret<void, AuthError> _deauthenticate(const Role& role) override;
    Ret<Bytes> _get_challenge(const Role& role) override;
    using TessarineCard::_allowed_roles;
    std::vector<Role> _allowed_roles(const Slot& slot, Slot::AnyAction action) override;
    uint8_t _slot_properties(const Slot& slot) const override;

    // --- SmartCard ---
    bool contactless() override;
    nlohmann::json _diagnostics() override;
    std::string_view _class_name() const override { return "class og::T6200Card"; }

    // --- PIVCard ---
    void load_objects_from_card() override;
    Ret<ObjectInfo> object_info_from_card(const ObjectVariant& object) override;
    Ret<asn1::DERTLVMap> update_object_struct(ObjectVariant object, const TagChanges& changes) override;

    // --- TessarineCard ---
    Ret<AuthData> FACTORY_PIN() override;
    Ret<void> should_select_aca(piv::Object object) override;
    Ret<uint8_t> get_role_id(piv::Object piv_changing_role) override;
    void detect_lifecycle() override;
    tessarine::PropertyBundleCompression PROPERTY_BUNDLE_COMPRESSION() const override {
        return tessarine::PropertyBundleCompression::MARKER;
    }
    Ret<Bytes> load_ca_certificates_object() override;
    std::pair<int, int> extension_values() const override;
    ObjectVariant extension_object(int value) const override;
    std::optional<Bytes> extension_tag(int value) const override;
    std::optional<uint8_t> extension_reference(int value) const override;
    std::string extension_name(int value) const override;
    Bytes puk_container_tag() const override;
    int first_ca_slot_value() const override;

    // --- the generation-4 commands ---
    static APDU PIVEXT_GET_PROPERTIES();
    static APDU CREATE_DATA_OBJECT(const Bytes& tag, const Bytes& rules);
    // Access rules of a container the card creates: user PIN or XAUTH key to write,
    // everyone to read; the PUK container only with the user PIN.
    static inline const Bytes DEFAULT_CONTAINER_RULES{0x77, 0x01, 0xA5, 0x01, 0xA5, 0x01};
    static inline const Bytes PUK_CONTAINER_RULES{0x66, 0x01, 0x66, 0x01, 0x66, 0x01};
    static APDU ACA_LOGOUT_ROLE(uint8_t p1);
    APDU ACA_CHANGE_AUTH(const Bytes& a, const Bytes& b) const override;
    APDU ACA_RESET_RETRY_COUNTER(uint8_t role, const Bytes& a, const Bytes& b) const override;
    Ret<APDU> ACA_PUT_XAUTH_KEY(uint8_t key_type, const Bytes& key) override;
    Ret<void, AuthError> _unblock_puk(const Role& puk_role, const Role& on_behalf_of, const AuthData& old_auth,
                                      const AuthData& new_auth) override;
    Ret<void, AuthError> _unblock_pin_with_xauth(const Bytes& response, const Bytes& encoded_pin) override;

    // --- identities ---
    ObjectVariant object_from_id(Object value) const;
    Certificate certificate_from_id(Object value) const;
    PublicKey public_key_from_id(Object value) const;
    Slot slot_from_id(Object value) const;
    // The extension object whose own tag this is (the CA bundle's tag stands for CA_CERT_1).
    static std::optional<Object> extension_of_tag(const Bytes& tag);
    bool is_ski_slot(const Slot& slot) const;
    bool is_ca_value(Object value);

    // --- discovery and loading ---
    // `entry` is the family cache entry the load read (empty when none); an answer read from
    // the card is added to it and saved.
    PKIProps discover_pki(asn1::DERTLVMap& entry);
    void load_extension_object_infos(const std::vector<Object>& values);
    void load_piv_object_infos();
    void load_slot_object_infos();

    // --- key generation and import ---
    // The rules a slot gets for a key that needs the PIN before every use.
    static const SlotAccess PIN_ALWAYS_RULES;
    Ret<KeyPair> _generate_keypair(const Slot& slot, AlgorithmInfo alg) override;
    Ret<KeyPair> _import_keypair(const Slot& slot, const DEREncodedKeyPair& pair) override;
    // Every command of a key import, built before anything is sent.
    static Ret<std::vector<APDU>> PIVEXT_PUT_KEY(uint8_t key_reference, piv::ALGORITHM alg,
                                                 const DEREncodedKeyPair& pair, EncodingOptions::Format format);
    static APDU PIVEXT_PUT_ACR(uint8_t key_reference, uint8_t rule_tag, const SlotAccess& access);

    // --- secure key injection (FIPS mode) ---
    // The DER public key of the SKI key pair; the card generates the pair when it has none.
    Ret<Bytes> ensure_and_get_ski();
    Ret<std::string> import_wrapping_key(const Bytes& key, const AlgorithmInfo& alg) override;
    static APDU SKI_IMPORT_WRAPPING_KEY(const Bytes& encrypted_session_key);
    Ret<KeyPair> _import_wrapped_keypair(const Slot& slot, const Bytes& wrapped, std::string session_key_uuid,
                                         const AlgorithmInfo& alg) override;

    std::unordered_map<std::string, Bytes> wrapping_keys;
    std::optional<bool> aca_contactless;
    struct SlotHash {
        size_t operator()(const Slot& s) const { return std::hash<int>()(s.id()); }
    };
    std::unordered_map<Slot, SlotAccess, SlotHash> slot_acrs;

private:
    void apply_aca_properties(const Bytes& answer);
    // One PKI object of the PIVExt answer; nothing for a key the card class cannot use,
    // an exception for one that does not parse.
    std::optional<KeyInfo> pki_object(const Bytes& value);
    // Why a key pair cannot go into the slot, when it cannot.
    std::optional<Error> import_refusal(const Slot& slot, const AlgorithmInfo& alg);
    // Sends the import commands and, once the card took them all, writes the container and
    // the key objects.
    Ret<KeyPair> put_keypair(const Slot& slot, std::vector<APDU> apdus, const Bytes& spki, const AlgorithmInfo& alg);
    Ret<KeyPair> import_through_ski(const Slot& slot, const DEREncodedKeyPair& pair);
    // Encrypts a session key under the SKI public key and has the card take it; its UUID.
    Ret<std::string> establish_session_key(const Bytes& ski_public_key, const Bytes& session_key);
};

std::string_view enum_name(T6200Card::ACR_CONDITION c);
std::string_view enum_name(T6200Card::AUTH a);
std::string t6200_object_name(int value);
Ret<AlgorithmInfo> keyinfo2algorithm(uint8_t algorithm_id, uint8_t key_size_id);
nlohmann::json to_json(const T6200Card::ACR& acr);
nlohmann::json to_json(const T6200Card::SlotAccess& access);
std::string_view enum_name(TessarineCard::EncodingOptions::Format f);

// One encoded key component as PUT KEY commands of at most 250 data bytes each.
std::vector<APDU> put_key_chain(uint8_t key_reference, piv::ALGORITHM alg, const Bytes& component);
// The private scalar of a PKCS #8 EC key of the curve, left-padded to the curve's size.
Ret<Bytes> ec_private_scalar(const Bytes& pkcs8, crypto::Alg curve);
// The wrapped EC key of a wrapped-key document (a JSON string of hex).
Ret<Bytes> encode_wrapped_ecc_key(const Bytes& json_text);
// The wrapped RSA components of a wrapped-key document, with the modulus of the public key.
Ret<crypto::RSACRT> encode_wrapped_key_as_crt(const Bytes& json_text, const Bytes& der_public_key);
// RSAES-OAEP (SHA-1) of a session key under the SKI public key.
Ret<Bytes> ski_encrypt_session_key(const Bytes& ski_public_key, const Bytes& session_key);
namespace v4 {
// A wrapped-key document. Kept in a type of its own: it holds wrapped key material and
// must never be printed as a return value.
struct WrappedKeyDocument {
    nlohmann::json json;
};
// The wrapped-key document of a key pair under a session key.
Ret<WrappedKeyDocument> ski_wrap_keypair(const Bytes& ski_public_key, const Bytes& session_key,
                                     const DEREncodedKeyPair& pair);
} // namespace v4

} // namespace og

template <>
struct fmt::formatter<og::T6200Card::ACR> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::T6200Card::ACR& a, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "(c={}, a={})", og::enum_name(a.condition), og::enum_name(a.auth));
    }
};

template <>
struct fmt::formatter<og::T6200Card::SlotAccess> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::T6200Card::SlotAccess& s, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "ACR(perso={}, usage={}, usage_cl={})", s.perso, s.usage, s.usage_contactless);
    }
};

template <>
struct fmt::formatter<og::T6200Card::Object> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(og::T6200Card::Object o, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", og::t6200_object_name(static_cast<int>(o)));
    }
};
