#pragma once
// PIVCard: the common base of the card classes that speak the PIV card edge. It knows
// what the card says about itself (application properties, discovery object, CHUID),
// discovers the card's objects from its data objects, and carries out logins, private-key
// operations, key generation and certificate import through the PIV commands.
//
// Its members (object map, buffer caches, card information and mechanisms) are guarded
// by one recursive mutex, taken inside every token transaction once the reader
// transaction is held, and by the card information query, which runs outside one.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/asn1/tlv.h"
#include "common/ret.h"
#include "middleware/cards/piv/piv.h"
#include "middleware/cards/tessarine_formats.h"
#include "middleware/cards/token_sc.h"

namespace og {

class PIVCard : public SmartCard {
public:
    enum class UsePIVCache : uint32_t { ENABLED = 0, DISABLED = 1 };

    // What the card class knows of one object it holds.
    struct ObjectInfo {
        std::string uuid;
        tessarine::MSCUID mscuid;
        std::optional<asn1::DERTLVMap> container;
        std::optional<AlgorithmInfo> alg_info;
        std::optional<Bytes> contents;
    };

    // Changes of a container, applied in order: an empty value removes its tag, any
    // other value replaces it and moves it to the end.
    using TagChanges = std::vector<std::pair<Bytes, Bytes>>;

    // "PIVCARD": with the card UUID, the key of the card's persistent cache entry.
    static inline const Bytes PIV_CACHE_LABEL{0x50, 0x49, 0x56, 0x43, 0x41, 0x52, 0x44};
    static inline const Bytes PIV_CACHE_OBJECT_DATA_TAG{0x5F, 0xC4, 0x41};
    static inline const Bytes PIV_CACHE_ABSENCE_DATA_TAG{0x5F, 0xC1, 0x42};
    // Joined to a bare modulus kept under tag 68.
    static inline const Bytes PIV_RSA_PUBLIC_EXPONENT{0x01, 0x00, 0x01};

    // Throws CardNotDetected when the PIV application cannot be selected.
    PIVCard(std::shared_ptr<SCReader> reader, UsePIVCache use_piv_cache);
    ~PIVCard() override;

    // --- Token ---
    Info _info() const override;
    Ret<void> wipe_cache() override;
    Ret<void> _refresh_token() override;
    std::string _label(const ObjectVariant& object) override;
    Ret<void> _destroy(ObjectVariant& object) override;
    Ret<void> _begin_transaction() override;
    Ret<void> _end_transaction() override;
    bool _is_default(const Role& role) const override;
    bool _is_admin(const Role& role) const override;
    bool _is_unblocking(const Role& role) const override;
    bool _supports_challenge(const Role& role) const override;
    Ret<int> _retry_counter(const Role& role) override;
    Ret<void, AuthError> _change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                      const AuthData& new_auth) override;
    Ret<void, AuthError> _authenticate(const Role& role, const AuthData& auth) override;
    Ret<void, AuthError> _deauthenticate(const Role& role) override;
    Ret<bool> _is_authenticated(const Role& role) override;
    Ret<void, Role::ValidationError> _validate_auth(const Role& role, const AuthData& auth) const override;
    using SmartCard::_allowed_roles;
    std::vector<Role> _allowed_roles(const Role& role, Role::AnyAction action) override;
    std::vector<Role> _allowed_roles(const PrivateKey& key, PrivateKey::AnyAction action) override;
    std::vector<Role> _allowed_roles(const Object& object, Object::Action action) override;
    Ret<void> _set_label(ObjectVariant& object, const std::string& label) override;
    Ret<void> _clear_slot(Slot& slot) override;
    Ret<KeyPair> _generate_keypair(const Slot& slot, AlgorithmInfo alg) override;
    Ret<Certificate> _import_certificate(const Slot& slot, const Bytes& der) override;
    Ret<Slot> _get_slot(const CertificateOrKey& object) override;
    Ret<Certificate> _get_certificate(const PublicOrPrivateKey& key) override;
    Ret<PublicKey> _get_public_key(const PrivateKeyOrCertificate& object) override;
    Ret<PrivateKey> _get_private_key(const PublicKeyOrCertificate& object) override;
    Ret<Bytes> _get_contents(const ObjectVariant& object) override;
    std::string _uuid(const ObjectVariant& object) override;
    std::set<Bytes> _aids(const ObjectVariant& object) override;
    std::vector<ObjectVariant> _objects() override;
    AlgorithmInfo _alg_info(const CryptoKey& key) const override;
    Ret<Bytes> _decrypt(const PrivateKey& key, const CryptoParams& params, const Bytes& data) override;
    Ret<Bytes> _sign(const PrivateKey& key, const CryptoParams& params, const Bytes& data) override;

    // --- SmartCard ---
    bool contactless() override;
    nlohmann::json _diagnostics() override;
    std::string_view _class_name() const override { return "class og::PIVCard"; }

    // --- extension points of the PIV family ---
    virtual Ret<asn1::DERTLVMap, SCReader::Error> get_object_struct(ObjectVariant object);
    virtual Ret<asn1::DERTLVMap> update_object_struct(ObjectVariant object, const TagChanges& changes);
    virtual Ret<Bytes, SCReader::Error> select_buf_piv_app(Bytes tag);
    virtual Bytes tag(const ObjectVariant object) const;
    virtual Ret<Token::PKIBundle> related(const uint8_t reference);
    virtual void load_objects_from_card();
    virtual Ret<ObjectInfo> object_info_from_card(const ObjectVariant& object);
    virtual Ret<Bytes> extract_certificate_data(const asn1::DERTLVMap& container);
    virtual Ret<tessarine::MSCUID> extract_slot_mscuid(const asn1::DERTLVMap& container);
    virtual Ret<Bytes, Role::ValidationError> pad_and_validate_pin(const Role& role, const Bytes& pin);
    virtual Ret<void> load_info_from_card();
    virtual Ret<TagChanges> pack_certificate_struct(const Slot& slot, const Bytes& der_x509_cert);
    virtual uint8_t key_reference(ObjectVariant object) const;
    // The lookups of `tag` and `key_reference` for an object that may have none: nothing
    // instead of an exception, so a question about many objects costs no unwinding.
    virtual std::optional<Bytes> find_tag(const ObjectVariant& object) const;
    virtual std::optional<uint8_t> find_key_reference(const ObjectVariant& object) const;
    // Data objects whose content is a secret of the card class (besides the pairing
    // code): never cached, and their reads never show the content in a log line.
    virtual bool holds_secret(const Bytes& tag) const;
    // Data objects the card shows only after a PIN verification.
    static bool needs_pin_to_read(const Bytes& tag);
    bool needs_pin_to_read(const ObjectVariant& object) const;
    // Whether the card already said that the object exists without its data being read (a
    // list of the card's objects): such an object that needs the PIN is listed unread, since
    // before a login its read is refused and after one its content is read at each use.
    virtual bool listed_by_card(const ObjectVariant& object) const;
    // The content of such an object, read from the card at each use and kept nowhere, so
    // that nothing of it outlives the login that allowed the read.
    Ret<Bytes> pin_protected_contents(const ObjectVariant& object);
    // Whether a data object may be kept past the read that fetched it (buffer caches, the
    // registry): neither a secret nor an object that needs the PIN to be read.
    bool cacheable(const Bytes& tag) const;
    // The container of an object as the card holds it at this moment, read past every cache
    // from the applet that holds it (selected first; its failure is returned). `absent` when
    // the card reports the object not found; bytes that do not parse as a tag map give an
    // empty container; any other failure is returned, so nothing is written over it.
    struct CardContainer {
        asn1::DERTLVMap map;
        bool absent = false;
    };
    Ret<CardContainer> read_container_for_write(const ObjectVariant& object);
    // Whether the slot's container, as the card holds it now, keeps a certificate of another
    // key than `spki` (or one that does not decode); a container that cannot be read is the
    // error, so that no key goes to the card beside a certificate nobody checked.
    Ret<bool> holds_other_certificate(const Slot& slot, const Bytes& spki);

    // --- objects and lookups ---
    ObjectVariant object_from_id(int value) const;
    Certificate certificate_from_id(int value) const;
    PublicKey public_key_from_id(int value) const;
    Slot slot_from_id(int value) const;
    Role role_from_id(int value) const;
    bool has_key_reference(const ObjectVariant& object) const;
    bool has_tag(const ObjectVariant& object) const;
    Ret<Token::PKIBundle> related(const ObjectVariant& object);

    // --- data objects and caches ---
    Ret<Bytes, SCReader::Error> select_piv_app();
    // The PIV SELECT; a failure is logged and answers COMMUNICATION_ERROR.
    Ret<void> select_piv_logged();
    Ret<Bytes, SCReader::Error> get_tag_buf_from_card(Bytes tag);
    Ret<Bytes, SCReader::Error> get_tag_buf(Bytes tag);
    Ret<Bytes, SCReader::Error> get_object_buf(piv::Object value);
    Ret<Bytes, SCReader::Error> get_object_buf(const ObjectVariant& object);
    Ret<void> load_cache();
    void persist_cache();
    bool token_uuid_valid() const;

    // --- discovery ---
    void load_object_infos(const std::vector<piv::Object>& values);
    void load_historical_certificates_from_card();

    // --- certificate containers and public keys ---
    Ret<Bytes> encode_orvane_public_key(const Bytes& spki, const AlgorithmInfo& alg);
    Ret<void> synthesise_public_key_from_certificate(const Certificate& cert);
    Ret<void> synthesize_public_key_from_orvane_pubkey_tag(const Certificate& cert);

    // --- key generation ---
    Ret<KeyPair> piv_generate_keypair(const Slot& slot, AlgorithmInfo alg);

    // --- VCI (never offered by these cards) ---
    bool vci_is_available();
    bool vci_needs_pairing_code();
    bool vci_knows_pairing_code();

protected:
    using ObjectInfoMap = std::unordered_map<ObjectVariant, ObjectInfo, ObjectVariantHash>;

    // The default roles and the fingerprint roles of the access rules.
    std::vector<Role> default_roles();
    std::vector<Role> fingerprint_roles() const;
    // Registers a group's public key (and its mechanisms) from its SubjectPublicKeyInfo.
    void register_public_key(const PublicKey& key, const Bytes& spki, const AlgorithmInfo& alg);
    // Records a key pair the card holds; the public key's contents are its SubjectPublicKeyInfo
    // when it is known.
    KeyPair record_key_pair(const PublicKey& public_key, const PrivateKey& private_key, const Bytes& spki,
                            const AlgorithmInfo& alg);
    // GENERAL AUTHENTICATE with a key; the card's answer (tag 82 of 7C).
    Ret<Bytes> key_operation(const PrivateKey& key, const Bytes& data, bool decrypt);
    // The slot's entry, made empty when missing.
    ObjectInfo& slot_entry(const Slot& slot);

    piv::AppPropertyTemplate app_properties;
    std::optional<piv::DiscoveryTemplate> discovery;
    std::optional<piv::DataModel::CHUID> chuid;
    // The card's answer to the CHUID read of the last information load, for the steps of the
    // same load that need it (the life cycle), so the object is not asked for twice.
    std::optional<Ret<Bytes, SCReader::Error>> chuid_answer;
    // The data objects the last information load read from the card (tag -> content), for
    // the object load that follows, which then does not ask for them again.
    asn1::DERTLVMap info_load_reads;
    ObjectInfoMap object_infos;
    std::optional<bool> known_contactless;
    const UsePIVCache use_piv_cache;
    asn1::DERTLVMap object_data_cache;
    asn1::DERTLVMap absence_data_cache;

    // Guards the members above and the card information; see the class comment.
    mutable std::recursive_mutex card_mutex;

private:
    Ret<void> load_info_from_card_impl();
};

// The persistent-cache key of a data-object tag (a private-class tag made of it).
Bytes piv_cache_key(const Bytes& tag);

} // namespace og
