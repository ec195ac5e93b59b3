#pragma once
// T52Card: a 2.7-generation card driven through its GSC-IS 2.1 card edge. The card's
// access-control applet (ACA) tells it from other cards and lists the card's generic
// container and PKI applets; their containers hold the card's keys and certificates.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/asn1/tlv.h"
#include "common/ret.h"
#include "middleware/cards/t52/tessarine_v27.h"
#include "middleware/cards/tessarine/tessarine.h"
#include "middleware/cards/t52/v27_pin.h"
#include "middleware/cards/tessarine_formats.h"
#include "middleware/cards/token_sc.h"

namespace og {

class T52Card : public SmartCard {
public:
    using AppletMap = std::unordered_map<Bytes, uint8_t, asn1::BytesHash>;
    // Object id -> access-rule bytes, per applet AID.
    using ObjectACRs = std::unordered_map<Bytes, Bytes, asn1::BytesHash>;
    using ACRMap = std::unordered_map<Bytes, ObjectACRs, asn1::BytesHash>;
    // Container oid -> the PIV container AID under which the PIV end-point applet shows it.
    using PIVMapping = std::unordered_map<Bytes, Bytes, asn1::BytesHash>;

    // What the card shows; the token object of value v has the id v + 1.
    enum class Object : int32_t {
        APPLICATION_PIN = 0,
        UNBLOCKING_PIN = 1,
        ADMINISTRATION_KEY = 2,
        GENERIC_CERT_1 = 3,
        GENERIC_CERT_2 = 4,
        GENERIC_CERT_3 = 5,
        GENERIC_CERT_4 = 6,
        GENERIC_CERT_5 = 7,
        GENERIC_CERT_6 = 8,
        GENERIC_CERT_7 = 9,
        GENERIC_CERT_8 = 10,
        GENERIC_CERT_9 = 11,
        GENERIC_CERT_10 = 12,
        GENERIC_CERT_11 = 13,
        GENERIC_CERT_12 = 14,
        GENERIC_CERT_13 = 15,
        GENERIC_CERT_14 = 16,
        GENERIC_CERT_15 = 17,
        GENERIC_CERT_16 = 18,
        CA_CERT_1 = 19,
        CA_CERT_2 = 20,
        CA_CERT_3 = 21,
        CA_CERT_4 = 22,
        CA_CERT_5 = 23,
        CA_CERT_6 = 24,
        CA_CERT_7 = 25,
        CA_CERT_8 = 26,
        CA_CERT_9 = 27,
        CA_CERT_10 = 28,
        CA_CERT_11 = 29,
        CA_CERT_12 = 30,
        CA_CERT_13 = 31,
        CA_CERT_14 = 32,
        CA_CERT_15 = 33,
        CA_CERT_16 = 34,
        GENERIC_PRIVATE_KEY_1 = 35,
        GENERIC_PRIVATE_KEY_2 = 36,
        GENERIC_PRIVATE_KEY_3 = 37,
        GENERIC_PRIVATE_KEY_4 = 38,
        GENERIC_PRIVATE_KEY_5 = 39,
        GENERIC_PRIVATE_KEY_6 = 40,
        GENERIC_PRIVATE_KEY_7 = 41,
        GENERIC_PRIVATE_KEY_8 = 42,
        GENERIC_PRIVATE_KEY_9 = 43,
        GENERIC_PRIVATE_KEY_10 = 44,
        GENERIC_PRIVATE_KEY_11 = 45,
        GENERIC_PRIVATE_KEY_12 = 46,
        GENERIC_PRIVATE_KEY_13 = 47,
        GENERIC_PRIVATE_KEY_14 = 48,
        GENERIC_PRIVATE_KEY_15 = 49,
        GENERIC_PRIVATE_KEY_16 = 50,
        GENERIC_PUBLIC_KEY_1 = 51,
        GENERIC_PUBLIC_KEY_2 = 52,
        GENERIC_PUBLIC_KEY_3 = 53,
        GENERIC_PUBLIC_KEY_4 = 54,
        GENERIC_PUBLIC_KEY_5 = 55,
        GENERIC_PUBLIC_KEY_6 = 56,
        GENERIC_PUBLIC_KEY_7 = 57,
        GENERIC_PUBLIC_KEY_8 = 58,
        GENERIC_PUBLIC_KEY_9 = 59,
        GENERIC_PUBLIC_KEY_10 = 60,
        GENERIC_PUBLIC_KEY_11 = 61,
        GENERIC_PUBLIC_KEY_12 = 62,
        GENERIC_PUBLIC_KEY_13 = 63,
        GENERIC_PUBLIC_KEY_14 = 64,
        GENERIC_PUBLIC_KEY_15 = 65,
        GENERIC_PUBLIC_KEY_16 = 66,
        CA_PUBLIC_KEY_1 = 67,
        CA_PUBLIC_KEY_2 = 68,
        CA_PUBLIC_KEY_3 = 69,
        CA_PUBLIC_KEY_4 = 70,
        CA_PUBLIC_KEY_5 = 71,
        CA_PUBLIC_KEY_6 = 72,
        CA_PUBLIC_KEY_7 = 73,
        CA_PUBLIC_KEY_8 = 74,
        CA_PUBLIC_KEY_9 = 75,
        CA_PUBLIC_KEY_10 = 76,
        CA_PUBLIC_KEY_11 = 77,
        CA_PUBLIC_KEY_12 = 78,
        CA_PUBLIC_KEY_13 = 79,
        CA_PUBLIC_KEY_14 = 80,
        CA_PUBLIC_KEY_15 = 81,
        CA_PUBLIC_KEY_16 = 82,
        GENERIC_SLOT_1 = 83,
        GENERIC_SLOT_2 = 84,
        GENERIC_SLOT_3 = 85,
        GENERIC_SLOT_4 = 86,
        GENERIC_SLOT_5 = 87,
        GENERIC_SLOT_6 = 88,
        GENERIC_SLOT_7 = 89,
        GENERIC_SLOT_8 = 90,
        GENERIC_SLOT_9 = 91,
        GENERIC_SLOT_10 = 92,
        GENERIC_SLOT_11 = 93,
        GENERIC_SLOT_12 = 94,
        GENERIC_SLOT_13 = 95,
        GENERIC_SLOT_14 = 96,
        GENERIC_SLOT_15 = 97,
        GENERIC_SLOT_16 = 98,
        CA_SLOT_1 = 99,
        CA_SLOT_2 = 100,
        CA_SLOT_3 = 101,
        CA_SLOT_4 = 102,
        CA_SLOT_5 = 103,
        CA_SLOT_6 = 104,
        CA_SLOT_7 = 105,
        CA_SLOT_8 = 106,
        CA_SLOT_9 = 107,
        CA_SLOT_10 = 108,
        CA_SLOT_11 = 109,
        CA_SLOT_12 = 110,
        CA_SLOT_13 = 111,
        CA_SLOT_14 = 112,
        CA_SLOT_15 = 113,
        CA_SLOT_16 = 114,
        CACHE_FRESHNESS_CONTAINER = 115,
        PUK_CONTAINER = 116,
    };

    // The tags of a PKI key container.
    enum class PKI_BUFFER : uint8_t {
        PRIVKEY_PROPERTY = 0x64,
        CERT_PROPERTY = 0x67,
        ORVANE_PUBLIC_KEY = 0x68,
        PUBKEY_PROPERTY = 0x69,
        DER_X509 = 0x70,
        INFO = 0x71,
        MSCUID = 0x72,
    };

    // Where one object lives on the card and what was read of it.
    struct ObjectInfo {
        std::string uuid;
        tessarine::MSCUID mscuid;  // a slot's MSCUID; for a certificate or key only the text (its label)
        std::optional<asn1::DERTLVMap> structure;
        std::optional<AlgorithmInfo> alg_info;
        std::optional<Bytes> contents;
        Bytes aid;
        Bytes oid;
        uint64_t tags_size = 0;
        uint64_t values_size = 0;
        std::optional<Slot> slot;
        std::optional<uint64_t> slot_index;
    };
    using ObjectInfoMap = std::unordered_map<ObjectVariant, ObjectInfo, ObjectVariantHash>;

    static inline const Bytes ACA_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};
    static inline const Bytes PIV_AID{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
    static inline const Bytes APPLET_RID{0xA0, 0x00, 0x00, 0x00, 0x79};
    static inline const Bytes CARD_DATA_APPLET_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0xFB};
    static inline const Bytes APPLET_LIST_TAG{0x5F, 0xC1, 0x50};
    static inline const Bytes PROPERTIES_KEY{0xFC};
    static constexpr uint8_t ACA_APPLET_ID = 0x1F;
    static inline const Bytes CACHE_FRESHNESS_OID{0x02, 0xF7};
    static inline const Bytes FRESHNESS_TAG{0xD6};
    static inline const Bytes UNLOCK_CODE_OID{0x02, 0xFD};
    static inline const Bytes CACHED_ACA_DATA_TAG{0x5F, 0xC1, 0x43};
    static inline const Bytes CACHED_GCPKI_DATA_TAG{0x5F, 0xC4, 0x41};
    static inline const Bytes STRUCTURES_KEY_PREFIX{0xFD};
    static inline const Bytes PUBLIC_KEY_KEY_PREFIX{0xFE};
    static inline const Bytes ACR_TABLE_TAG{0x5F, 0xC1, 0x52};
    static inline const Bytes OBJECT_ACR_TABLE_TAG{0x5F, 0xCF, 0x52};
    static inline const Bytes ACA_PROPERTIES_TAG{0x5F, 0xD2, 0x4F};
    static inline const Bytes UNLOCK_CODE_TAG{0x92};
    static inline const Bytes NIST_RID{0xA0, 0x00, 0x00, 0x03, 0x08};
    static inline const Bytes CACHE_SUFFIX{0x54, 0x39, 0x36, 0x4B};  // "T96K"

    // The card in the reader as a 2.7-generation card; empty when it is none or cannot
    // be read. Never throws.
    static std::shared_ptr<SmartCard> create(std::shared_ptr<SCReader> reader);
    // Whether the card answers a SELECT of the PIV application with 9000.
    static bool has_piv(std::shared_ptr<SCReader> reader);

    // Throws CardNotDetected when the card gives no serial number.
    T52Card(std::shared_ptr<SCReader> reader, const Bytes& aca_properties);
    ~T52Card() override;

    // --- Token: roles ---
    std::vector<Role> roles(int selector) override;
    bool _is_default(const Role& obj) const override;
    bool _is_admin(const Role& obj) const override;
    bool _is_unblocking(const Role& obj) const override;
    bool _supports_challenge(const Role& obj) const override;
    std::vector<Role> _allowed_roles(const Slot& slot, Slot::AnyAction action) override;
    std::vector<Role> _allowed_roles(const Role& role, Role::AnyAction action) override;
    std::vector<Role> _allowed_roles(const PrivateKey& key, PrivateKey::AnyAction action) override;
    std::vector<Role> _allowed_roles(const og::Object& object, og::Object::Action action) override;

    // --- Token: objects ---
    std::string _label(const ObjectVariant& object) override;
    uint8_t _slot_properties(const Slot& slot) const override;
    Ret<Slot> _get_slot(const CertificateOrKey& object) override;
    Ret<Certificate> _get_certificate(const PublicOrPrivateKey& key) override;
    Ret<PublicKey> _get_public_key(const PrivateKeyOrCertificate& object) override;
    Ret<PrivateKey> _get_private_key(const PublicKeyOrCertificate& object) override;
    Ret<Bytes> _get_contents(const ObjectVariant& object) override;
    std::string _uuid(const ObjectVariant& object) override;
    std::set<Bytes> _aids(const ObjectVariant& object) override;
    std::vector<ObjectVariant> _objects() override;
    AlgorithmInfo _alg_info(const CryptoKey& key) const override;

    // --- SmartCard ---
    bool contactless() override;
    nlohmann::json _diagnostics() override;
    std::string_view _class_name() const override { return "class og::T52Card"; }

    // --- applets ---
    Ret<Bytes, SCReader::Error> select_aca();
    // The ACA SELECT; a failure is logged and answers COMMUNICATION_ERROR.
    Ret<void> select_aca_logged();
    Ret<Bytes, SCReader::Error> select_piv();
    Ret<AppletMap> get_applet_list();
    Ret<Bytes> get_applet_aid(uint8_t applet_short_id);
    Ret<v27::GCPKIProperties> get_applet_properties(const Bytes& applet_id);

    // --- containers: a T-buffer of tags and lengths indexing a V-buffer of values ---
    // The content of the selected container's buffer, without its length prefix.
    Ret<Bytes> read_object_buffer(v27::BufferType type, uint64_t size);
    // The container's structure, from the applet data cache when it holds it (unless
    // `from_card`); what is read with values goes into that cache.
    Ret<asn1::DERTLVMap> read_object_structures(const Bytes& aid, const Bytes& oid, uint64_t tags_size,
                                                uint64_t values_size, bool from_card = false);
    Ret<void> write_object_buffer(v27::BufferType type, const Bytes& data);
    // Writes so that a write cut off at any command leaves the old structure (when the new
    // one only appends to `old`) or an empty container, never tags over the wrong values.
    Ret<void> write_object_structures(const Bytes& aid, const Bytes& oid, const asn1::DERTLVMap& structure,
                                      const std::optional<asn1::DERTLVMap>& old = std::nullopt);
    // Reads, merges `new_tags` (an empty value removes its tag) and writes; a failed read
    // writes nothing, and a result larger than the buffers is refused before any command.
    Ret<asn1::DERTLVMap> update_object_structures(const Bytes& aid, const Bytes& oid, uint64_t tags_size,
                                                  uint64_t values_size, const asn1::TagValueMap& new_tags);
    // update_object_structures on the slot's container.
    Ret<asn1::DERTLVMap> update_slot_struct(const Slot& slot, const asn1::TagValueMap& new_tags);

    // --- roles and access rules ---
    // Reads the ACA properties into the role and PIN block and registers the card's roles.
    Ret<void> discover_roles();
    // Reads the ACA's ACR table and object ACR table into the ACR code map and the ACR map.
    Ret<void> parse_acrs();
    // The roles (XAUTH, then PIN) that the rules let send instruction `op` to the object.
    std::vector<Role> allowed_object_op(const Bytes& aid, const Bytes& oid, uint8_t op);
    bool allowed_role_op(const Bytes& acr_data, const Role& role, uint8_t op);
    // PERSONALIZED unless the ACA has no PIN reference; also the contactless flag and ACA version.
    Ret<void> detect_lifecycle();
    Ret<PIVMapping> discover_piv_aid_mapping(const Bytes& piv_applet_aid);

    // --- object discovery and identities ---
    Ret<void> discover_applet_objects(const Bytes& aid, uint8_t applet_id);
    // A record of an object in the container `oid` of applet `aid`, its UUID from `content`.
    ObjectInfo container_record(const ObjectVariant& object, const Bytes& content, const Bytes& aid, const Bytes& oid,
                                uint64_t tags_size, uint64_t values_size);
    // The records of a key container's slot, certificate and keys from the key's properties and
    // the container's structure; false (nothing recorded) when the slot cannot be filled.
    bool load_key_slot(const Slot& slot, const Bytes& aid, const Bytes& oid, const v27::PKIObjectProperties& key,
                       const asn1::DERTLVMap& structure, uint64_t slot_index);
    Ret<ObjectInfo> object_info_from_card(const ObjectVariant& object);
    ObjectVariant object_from_id(int value) const;
    template <typename T>
    T object_from_id(int value) const {
        return std::get<T>(object_from_id(value));
    }
    ObjectVariant object_from_id(Object value) const { return object_from_id(static_cast<int>(value)); }
    template <typename T>
    T object_from_id(Object value) const {
        return std::get<T>(object_from_id(static_cast<int>(value)));
    }
    static bool is_ca_slot(const Slot& slot);
    static bool is_generic_slot(const Slot& slot);
    // The slot's number within its kind (1 to 16 for GENERIC_SLOT_n and CA_SLOT_n); empty
    // for a slot of neither kind.
    static std::optional<int> slot_number(const Slot& slot);
    Ret<Token::PKIBundle> related(const ObjectVariant& obj);
    static Ret<PKI_BUFFER> get_property_tag(og::Object::Type type);

    // --- certificate and key data in containers ---
    static std::string extract_bundle_label(const asn1::DERTLVMap& structure, PKI_BUFFER property);
    static Ret<tessarine::PropertyBundle> extract_cert_props(const asn1::DERTLVMap& structure, uint64_t slot_index);
    static Ret<Bytes> extract_der_cert(const asn1::DERTLVMap& structure);
    static Ret<Bytes> extract_der_pubkey(const asn1::DERTLVMap& structure);
    static Ret<v27::RSAPublicKey> parse_public_key(const Bytes& data);
    Ret<Bytes> get_der_pubkey_from_card(const Bytes& aid, const Bytes& oid);
    // Keeps a key container's public key (DER) in the applet data cache.
    void cache_public_key(const Bytes& aid, const Bytes& oid, const Bytes& der);
    Ret<void> synthesise_public_key_from_certificate(const Certificate& cert);

    // --- credentials: PIN rules, login, credential changes (token_t52_auth.cpp,
    //     token_t52_credentials.cpp) ---
    // The family's factory PIN as configured; INVALID_DATA naming the key when malformed.
    static Ret<Bytes> FACTORY_PIN();
    Ret<void, Role::ValidationError> validate_pin(const Role& role, const Bytes& pin) const;
    virtual Ret<Bytes, Role::ValidationError> pad_and_validate_pin(const Role& role, const Bytes& pin) const;
    Ret<Bytes, Role::ValidationError> encode_pin(const Bytes& pin) const;
    Ret<void, Role::ValidationError> _validate_auth(const Role& role, const AuthData& auth) const override;
    Ret<void, AuthError> _authenticate(const Role& role, const AuthData& auth) override;
    Ret<void, AuthError> _authenticate_aca(const Role& role, const AuthData& auth);
    Ret<void, AuthError> _authenticate_piv(const Role& role, const AuthData& auth);
    Ret<void, AuthError> _deauthenticate(const Role& role) override;
    Ret<bool> _is_authenticated(const Role& role) override;
    Ret<Bytes> _get_challenge(const Role& role) override;
    Ret<void, AuthError> _change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                      const AuthData& new_auth) override;
    Ret<void, AuthError> _initialize_role(Role& role, const AuthData& auth) override;
    Ret<void, AuthError> _put_xauth_key(const Role& xauth_role, const Role& on_behalf_of, const AuthData& old_auth,
                                        const AuthData& new_auth);
    Ret<void> update_unlock_code_container(const Bytes& key);
    // update_unlock_code_container for a card that may have no unlock-code container yet.
    Ret<void> set_up_unlock_code(const Bytes& key);

    // --- initialisation and factory reset (token_t52_lifecycle.cpp) ---
    // A card that is not personalised gets a new XAUTH key, then the unlock code of that key.
    Ret<void> initialize(const InitOptions& options) override;
    Ret<void> reset_to_factory_state() override;

    // --- private-key operations (token_t52_keyops.cpp) ---
    Ret<Bytes> _sign(const PrivateKey& key, const CryptoParams& params, const Bytes& data) override;
    Ret<Bytes> _decrypt(const PrivateKey& key, const CryptoParams& params, const Bytes& data) override;

    // --- key generation and import (token_t52_import.cpp) ---
    // The PUT KEY chain of an RSA private key (DER): p, q, dP, dQ, qInv.
    static Ret<std::vector<APDU>> PUT_KEY(const Bytes& der_private_key);
    Ret<KeyPair> _generate_keypair(const Slot& slot, AlgorithmInfo alg) override;
    Ret<KeyPair> _import_keypair(const Slot& slot, const DEREncodedKeyPair& pair) override;
    Ret<Certificate> _import_certificate(const Slot& slot, const Bytes& der) override;

    // --- object administration (token_t52_admin.cpp) ---
    Ret<void> _set_label(ObjectVariant& object, const std::string& new_label) override;
    Ret<void> _clear_slot(Slot& slot) override;
    Ret<void> _destroy(ObjectVariant& obj) override;

    // Whether the role is the card object of that value (object id = value + 1).
    static bool is_role(const og::Object& role, Object value) { return role.id() == static_cast<int>(value) + 1; }
    // Test access: the lifecycle as detection would set it.
    void set_lifecycle(LifeCycle lc) { info.lifeCycle = lc; }

private:
    Role role_of(Object value) const;
    Ret<Bytes> piv_asymmetric_op(const PrivateKey& key, const CryptoParams& params, const Bytes& data);
    Ret<Bytes> pki_asymmetric_op(const ObjectInfo& where, const Bytes& data);
    Ret<void, AuthError> select_aca_for_auth();
    const ObjectInfo* slot_record(const Slot& slot) const;
    // After the card took a new key into a generic slot: the slot's records read again as a load
    // makes them when the container write succeeded; when it failed, the slot's certificate and
    // public key (which belong to the old key) leave the records and the write's error returns.
    // `public_der` is the new key's public key, as the card answers it.
    Ret<KeyPair> settle_key_change(const Slot& slot, const Ret<void>& container_written, const Bytes& public_der);
    // Replaces the records of a key container's slot, certificate and keys with what a load
    // makes of that structure; false when the slot cannot be filled.
    bool relist_key_slot(const Slot& slot, const v27::PKIObjectProperties& key, const asn1::DERTLVMap& structure);
public:

    // --- card-answer caches and freshness ---
    Ret<void> load_cache();
    void persist_cache();
    Ret<void> wipe_cache() override;
    Ret<Bytes> _cache_freshness() override;
    Ret<void> _update_cache_freshness() override;
    Ret<void> _refresh_token() override;
    virtual void load_objects_from_card();

    // Test access to the caches.
    const asn1::DERTLVMap& applet_cache() const { return applet_data_cache; }
    const asn1::DERTLVMap& aca_cache() const { return aca_data_cache; }
    const ObjectInfoMap& object_info_map() const { return object_infos; }

    // --- role and PIN block (read by authentication, access rules and diagnostics) ---
    uint64_t pin_length = 0;
    uint64_t pin_min_length = 0;
    uint64_t pin_max_length = 0;
    bool unblocking_pin_usable = false;
    bool xauth_unusable_managed = false;  // a managed card without XAUTH key: it has a PUK
    bool xauth_usable = false;
    int32_t xauth_challenge_type = 0;
    bool managed = false;
    bool fips = false;
    bool xauth_authenticated = false;

    Bytes aca_applet_version;
    // The ACA properties that detection read before constructing the card, taken by the
    // first role discovery so the card is not asked for them again in the same load.
    std::optional<Bytes> detected_aca_properties;
    // The constructor's life-cycle detection stands for the first object load, which then
    // sends neither its SELECT nor its VERIFY status again.
    bool lifecycle_detected_at_construction = false;
    Bytes gc_applet_version;
    ACRMap acr_map;
    std::unordered_map<uint8_t, Bytes> acr_codes;
    PIVMapping piv_ep_mapping;
    uint64_t pki_slot_counter = 0;
    uint64_t largest_tags_size = 0;
    uint64_t largest_values_size = 0;
    // The records of every object found on the card, by object; public like the role block,
    // so that tests and benchmarks can stage cards the simulator has no fixture for.
    ObjectInfoMap object_infos;

protected:
    // The unlock-code container's values never leave the card's answers: not cached, not logged.
    static bool secret_container(const Bytes& aid, const Bytes& oid);
    void cache_structure(const Bytes& aid, const Bytes& oid, const asn1::DERTLVMap& structure);
    // An applet's properties answer as the applet data cache keeps it; empty when missing,
    // empty or undecodable.
    std::optional<Bytes> cached_applet_properties(const Bytes& aid) const;
    // Keeps an applet's properties answer; the applet's other cached entries go with it.
    void cache_applet_properties(const Bytes& aid, const Bytes& answer);
    // The role registered under the value, with the empty-content UUID.
    void register_object(Object value);

    asn1::DERTLVMap applet_data_cache;
    asn1::DERTLVMap aca_data_cache;
    AppletMap applet_map;
    std::optional<bool> known_contactless;
    bool has_piv_ep_applet = false;
};

// The two buffers of a structure, each with its 2-byte little-endian length prefix.
std::pair<Bytes, Bytes> encode_container(const asn1::DERTLVMap& structure);

// "'aid':'id',..." as the logs show an applet list.
std::string applet_list_text(const T52Card::AppletMap& m);

std::string_view enum_name(T52Card::Object o);
std::string_view enum_name(T52Card::PKI_BUFFER b);
// The same names for plain values ("" outside 0..116).
std::string_view t52_object_name(int value);
std::string_view pki_buffer_name(uint8_t tag);

// The slot value (GENERIC_SLOT_n or CA_SLOT_n) of every certificate, key and slot value.
extern const std::unordered_map<int32_t, int32_t> RELATED_OBJECTS;
extern const std::unordered_map<Bytes, std::string, asn1::BytesHash> ACR_NAMES;
extern const std::set<Bytes> PIN_ACRS;
extern const std::set<Bytes> XAUTH_ACRS;
extern const std::set<Bytes> CA_DATA_OIDS;

} // namespace og

template <>
struct fmt::formatter<og::T52Card::AppletMap> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::T52Card::AppletMap& m, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::applet_list_text(m), ctx);
    }
};
