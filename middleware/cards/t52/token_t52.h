#pragma once
// T52Card: a 2.7-generation card driven through its GSC-IS 2.1 card edge. The card's
// access-control applet (ACA) tells it from other cards and lists the card's generic
// container and PKI applets; their containers hold the card's keys and certificates.

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/asn1/tlv.h"
#include "common/ret.h"
#include "middleware/cards/t52/tessarine_v27.h"
#include "middleware/cards/t52/v27_pin.h"
#include "middleware/cards/tessarine_formats.h"
#include "middleware/cards/token_sc.h"

namespace og {

class T52Card : public SmartCard {
public:
    using AppletMap = std::unordered_map<Bytes, uint8_t, asn1::BytesHash>;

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
    static inline const Bytes CACHE_SUFFIX{0x54, 0x39, 0x36, 0x4B};  // "T96K"

    // The card in the reader as a 2.7-generation card; empty when it is none or cannot
    // be read. Never throws.
    static std::shared_ptr<SmartCard> create(std::shared_ptr<SCReader> reader);
    // Whether the card answers a SELECT of the PIV application with 9000.
    static bool has_piv(std::shared_ptr<SCReader> reader);

    // Throws CardNotDetected when the card gives no serial number.
    T52Card(std::shared_ptr<SCReader> reader, const Bytes& aca_properties);
    ~T52Card() override;

    // --- SmartCard ---
    bool contactless() override;
    std::string_view _class_name() const override { return "class og::T52Card"; }

    // --- applets ---
    Ret<Bytes, SCReader::Error> select_aca();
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

    // --- private-key operations (token_t52_keyops.cpp) ---
    Ret<Bytes> _sign(const PrivateKey& key, const CryptoParams& params, const Bytes& data) override;
    Ret<Bytes> _decrypt(const PrivateKey& key, const CryptoParams& params, const Bytes& data) override;

    // --- key generation and import (token_t52_import.cpp) ---
    // The PUT KEY chain of an RSA private key (DER): p, q, dP, dQ, qInv.
    static Ret<std::vector<APDU>> PUT_KEY(const Bytes& der_private_key);
    Ret<KeyPair> _generate_keypair(const Slot& slot, AlgorithmInfo alg) override;
    Ret<KeyPair> _import_keypair(const Slot& slot, const DEREncodedKeyPair& pair) override;
    Ret<Certificate> _import_certificate(const Slot& slot, const Bytes& der) override;

    // --- stand-ins of the role and object layer this code reads (same names as there) ---
    enum class Object : int32_t { APPLICATION_PIN = 0, UNBLOCKING_PIN = 1, ADMINISTRATION_KEY = 2, PUK_CONTAINER = 116 };
    static inline const Bytes UNLOCK_CODE_TAG{0x92};
    struct ObjectInfo {
        std::string uuid;
        tessarine::MSCUID mscuid;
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
    using PIVMapping = std::unordered_map<Bytes, Bytes, asn1::BytesHash>;
    uint64_t pin_length = 0;
    uint64_t pin_min_length = 0;
    uint64_t pin_max_length = 0;
    bool unblocking_pin_usable = false;
    bool xauth_unusable_managed = false;
    bool xauth_usable = false;
    int32_t xauth_challenge_type = 0;
    bool managed = false;
    bool xauth_authenticated = false;
    PIVMapping piv_ep_mapping;
    ObjectInfoMap object_infos;
    uint64_t largest_tags_size = 0;
    uint64_t largest_values_size = 0;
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
    // The key records of a generic slot's new pair (keys number + 1), the slot's key spec set.
    Ret<KeyPair> store_keypair(const Slot& slot, int number, const AlgorithmInfo& alg, const Bytes& public_der);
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

protected:
    // The unlock-code container's values never leave the card's answers: not cached, not logged.
    static bool secret_container(const Bytes& aid, const Bytes& oid);
    void cache_structure(const Bytes& aid, const Bytes& oid, const asn1::DERTLVMap& structure);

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

} // namespace og
