#pragma once
// TessarineCard: the PIV card with the family's access-control applet (ACA). It recognises
// a family card by the ACA's answer and builds the card class of the applet generation,
// verifies every credential at the ACA (and the default PIN at the PIV applet as well),
// keeps the family's object caches and CA slots, and leaves what differs between the
// generations to the card classes through its virtual operations.
//
// Its members are card-object members: read and written under the card object's mutex,
// which every token transaction takes once the reader transaction is held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "middleware/cards/piv/token_piv.h"
#include "middleware/cards/tessarine/tessarine.h"
#include "middleware/crypto/crypto_rsakey.h"

namespace og {

class TessarineCard : public PIVCard {
public:
    enum class XauthKeyType : uint32_t { UNKNOWN = 0, TDES_3K = 3, AES_128 = 8 };
    enum class AppletInstanceForm : uint32_t {
        PIV_EP = 3,
        PIV_EXT = 4,
        PIV_EP_ENTERPRISE = 5,
        PIV_EP_ECANY = 0x13,
        PIV_EXT_ECANY = 0x14,
        PIV_EP_ENTERPRISE_ECANY = 0x15,
    };

    // One key pair as PKI discovery finds it.
    struct KeyInfo {
        uint8_t key_reference = 0;
        uint8_t algorithm_id = 0;
        uint8_t key_size_id = 0;
        uint8_t pki_info = 0;
        bool public_key_readable = false;
        bool pki_flag_a = false;
        bool pki_flag_b = false;
        AlgorithmInfo algorithm;
        PublicKey public_key{std::weak_ptr<Token>(), 0};
        PrivateKey private_key{std::weak_ptr<Token>(), 0};
        std::optional<Certificate> certificate;
        Slot slot{std::weak_ptr<Token>(), 0};
    };

    struct EncodingOptions {
        enum class Format : int32_t { NO_ENCRYPTION = 0, AES_CBC_GP_KEK = 1, AES_KWP_GP_KEK = 2, AES_KWP_SKI = 3 };
        int32_t layout = 0;
        Format format = Format::NO_ENCRYPTION;
    };

    // "TESSARINE": with the card UUID, the key of the family's persistent cache entry.
    static inline const Bytes FAMILY_CACHE_LABEL{0x54, 0x45, 0x53, 0x53, 0x41, 0x52, 0x49, 0x4E, 0x45};
    static inline const Bytes ACA_PROPERTIES_TAG{0x5F, 0xC1, 0x43};
    static inline const Bytes PIV_DATA_CACHE_TAG{0x5F, 0xC4, 0x41};
    static inline const Bytes PIVEXT_PROPERTIES_TAG{0x5F, 0xD0, 0x45};
    static inline const Bytes CACHE_FRESHNESS_TAG{0x44};
    static inline const Bytes PUK_TAG{0x92};
    static inline const Bytes PUK_PRESENCE_TAG{0x9A};

    // The family's card object for the card in the reader, or an empty pointer; never throws.
    static std::shared_ptr<TessarineCard> create(std::shared_ptr<SCReader> reader);

    // Throws CardNotDetected when the PIV part cannot be read.
    explicit TessarineCard(std::shared_ptr<SCReader> reader);
    ~TessarineCard() override;

    // --- Token ---
    std::vector<Role> roles(int selector) override;
    Ret<void> initialize(const InitOptions& options) override;
    Ret<void> wipe_cache() override;
    Ret<void> reset_to_factory_state() override;
    Ret<void> _refresh_token() override;
    Ret<void> _destroy(ObjectVariant& object) override;
    Ret<void, AuthError> _authenticate(const Role& role, const AuthData& auth) override;
    Ret<void, AuthError> _authenticate_key_use(const Role& role, const AuthData& auth) override;
    Ret<bool> _is_authenticated(const Role& role) override;
    Ret<int> _retry_counter(const Role& role) override;
    Ret<void, Role::ValidationError> _validate_auth(const Role& role, const AuthData& auth) const override;
    Ret<void, AuthError> _change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                      const AuthData& new_auth) override;
    Ret<void, AuthError> _initialize_role(Role& role, const AuthData& auth) override;
    using PIVCard::_allowed_roles;
    std::vector<Role> _allowed_roles(const Role& role, Role::AnyAction action) override;
    uint8_t _slot_properties(const Slot& slot) const override;

    // --- SmartCard ---
    nlohmann::json _diagnostics() override;

    // --- PIVCard ---
    Ret<void> load_info_from_card() override;
    Bytes tag(const ObjectVariant object) const override;
    using PIVCard::related;
    Ret<Token::PKIBundle> related(const uint8_t reference) override;
    uint8_t key_reference(ObjectVariant object) const override;
    std::optional<Bytes> find_tag(const ObjectVariant& object) const override;
    std::optional<uint8_t> find_key_reference(const ObjectVariant& object) const override;
    Ret<asn1::DERTLVMap, SCReader::Error> get_object_struct(ObjectVariant object) override;
    Ret<TagChanges> pack_certificate_struct(const Slot& slot, const Bytes& der_x509_cert) override;
    bool holds_secret(const Bytes& tag) const override { return is_puk_tag(tag); }

    // --- the hooks of the card classes ---
    virtual Ret<APDU> ACA_PUT_XAUTH_KEY(uint8_t key_type, const Bytes& key) = 0;
    virtual APDU ACA_CHANGE_AUTH(const Bytes& a, const Bytes& b) const = 0;
    virtual APDU ACA_RESET_RETRY_COUNTER(uint8_t role, const Bytes& a, const Bytes& b) const = 0;
    virtual Ret<void, AuthError> _unblock_puk(const Role& puk_role, const Role& on_behalf_of, const AuthData& old_auth,
                                              const AuthData& new_auth);
    virtual Ret<void, AuthError> _unblock_pin_with_xauth(const Bytes& response, const Bytes& encoded_pin);
    virtual Ret<AuthData> FACTORY_PIN();
    // The longest credential a command field takes: the ACA's change and unblock commands
    // give each field a one-byte length.
    static constexpr size_t MAX_CREDENTIAL_FIELD = 255;
    static Ret<void, Role::ValidationError> fits_length_byte(std::initializer_list<Bytes> fields);
    // The PIN as the ACA compares it; an empty PIN (or an encoding that comes out empty) is
    // refused, never sent: VERIFY without data only asks for the PIN state.
    virtual Ret<Bytes, Role::ValidationError> encode_pin(const Bytes& pin) const;
    virtual Ret<void> should_select_aca(piv::Object object);
    virtual Ret<uint8_t> get_role_id(piv::Object piv_changing_role);
    virtual void detect_lifecycle();
    virtual tessarine::PropertyBundleCompression PROPERTY_BUNDLE_COMPRESSION() const = 0;
    virtual Ret<Bytes> load_ca_certificates_object();
    virtual Ret<Slot> construct_ca_slot(int index);
    virtual bool is_ca_object(const ObjectVariant& object);
    virtual bool is_ca_slot(const Slot& slot) const;

    // --- the generation's objects beyond the PIV data model (object id = value + 1) ---
    // The first and last of their values; each generation's table answers for a value.
    virtual std::pair<int, int> extension_values() const = 0;
    virtual ObjectVariant extension_object(int value) const = 0;
    // The data-object tag of a value that has one of its own.
    virtual std::optional<Bytes> extension_tag(int value) const = 0;
    // The card key reference of a value that belongs to a key pair or CA entry.
    virtual std::optional<uint8_t> extension_reference(int value) const = 0;
    virtual std::string extension_name(int value) const = 0;
    // The container that keeps the PUK in place of the PIV unblocking object.
    virtual Bytes puk_container_tag() const = 0;
    // The value of the first of the sixteen CA containers.
    virtual int first_ca_slot_value() const = 0;

    // --- the access-control applet ---
    Ret<Bytes, SCReader::Error> select_aca();
    Ret<Bytes, SCReader::Error> reselect_aca();
    // The ACA's SELECT; a failure is logged and answers COMMUNICATION_ERROR.
    Ret<void> select_aca_logged();
    // One ACA command after that SELECT: the answer's data on 9000, else the reader's
    // error or the one the status word names.
    Ret<Bytes> aca_exchange(const APDU& command);
    Ret<void, AuthError> _authenticate_aca(const Role& role, const AuthData& auth);
    Ret<Bytes> _resolve_challenge(const Role& role, const AuthData& auth);
    Ret<void, AuthError> _put_xauth_key(const Role& xauth_role, const Role& on_behalf_of, const AuthData& old_auth,
                                        const AuthData& new_auth);

    // --- objects ---
    Ret<void> load_ca_certificates();
    void load_key_pairs(std::vector<KeyInfo> infos);
    // A key pair PKI discovery found: its reference, the algorithm and size bytes and the
    // flags of its key information, and its objects (a public key, private key and slot in
    // the group); what the generations read differently is the caller's.
    static KeyInfo discovered_key(uint8_t reference, const Bytes& key_info, const AlgorithmInfo& alg,
                                  const Token::PKIBundle& group);
    // The records of one PIVExt properties answer taken so far: a key reference or a data
    // object named again is the same one, and costs neither a parse nor a card command; the
    // repeats are counted for one log line.
    struct PropertyRecords {
        std::set<uint8_t> keys;
        std::set<Bytes> objects;
        size_t repeated = 0;
        // True the first time a key record (a tag-51 value) names its key reference; a record
        // without a readable reference is left to the caller's checks.
        bool first_key(const Bytes& record);
        bool first_object(const Bytes& tag);
        void log_repeats() const;
    };
    // Whether the applet's profile has the signature key ask for the PIN before every use.
    bool signature_key_pin_always(uint8_t reference) const;
    Ret<Bytes> get_pubder_from_card(const KeyInfo& info);
    // The PIV data object of a data-object tag, when it is one.
    static std::optional<piv::Object> piv_object_of_tag(const Bytes& tag);
    // Sets the profile from the card's applet instance form; other values are refused.
    void set_profile_from_value(const Bytes& value);

    // --- key-import encoding ---
    static Ret<std::vector<Bytes>> encode_components(const crypto::RSACRT& key, const EncodingOptions& options);
    static Ret<Bytes> encode_component(const Bytes& component, uint8_t tag, uint8_t format);

    // Read by tests and diagnostics; written by object loading.
    bool has_puk = false;
    bool xauth_usable = false;
    bool managed = false;
    bool fips = false;
    bool xauth_authenticated = false;
    bool discovery_cache_active = false;
    std::set<Bytes> discovery_cache;
    asn1::DERTLVMap persistent_cache;
    // The user PIN's tries left as the life-cycle detection of the last load read them,
    // and the reader transaction that read them: the count holds only inside it.
    struct LoadedPinTries {
        int tries = 0;
        uint64_t transaction = 0;
    };
    std::optional<LoadedPinTries> loaded_pin_tries;
    // The ACA's properties as the life-cycle detection got them (the generation's answer
    // that the object load applies), taken once by the next object load.
    std::optional<Bytes> lifecycle_aca_answer;
    XauthKeyType xauth_key_type = XauthKeyType::UNKNOWN;
    size_t pin_min_length = 6;
    size_t pin_max_length = 8;
    uint8_t pin_format = 0;
    Bytes applets;
    Bytes piv_ext;
    AppletInstanceForm profile = AppletInstanceForm::PIV_EP_ENTERPRISE;
    // The clock that dates a new CHUID; tests set it to fixed instants.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

protected:
    // The freshness value in the container under `container_tag`; the known one when nothing
    // outside this transaction can have touched the card.
    Ret<Bytes> read_cache_freshness(const Bytes& container_tag);
    // The PUK change at the ACA (validation, the caller's authentication, SELECT, CHANGE
    // REFERENCE DATA); what the card keeps beside the PUK is the generation's.
    Ret<void, AuthError> change_puk_at_aca(const Role& puk_role, const Role& on_behalf_of, const AuthData& old_auth,
                                           const AuthData& new_auth);
    // Initialisation: the default role's first credential, or the factory PIN proven.
    Ret<void> initialize_default_role(const InitOptions& options);
    // The generation's own raw operations (algorithm, block length in bytes), and the
    // host-side variants built over them.
    void add_native_mechanisms(std::initializer_list<std::pair<crypto::Alg, uint64_t>> natives);
    // VERIFY status at the selected ACA: whether the card says its PIN is not initialised;
    // nothing (logged, the life cycle stays PERSONALIZED) when the command cannot be sent.
    // The tries left that the answer gave are kept for the first retry-counter question
    // that follows the load (the slot's PIN flags), which then sends nothing.
    std::optional<bool> aca_pin_not_initialised();
    // The CHUID answer of the information load that ran just before the life cycle is
    // detected, taken once: a later detection (after a login) reads the card again.
    std::optional<Ret<Bytes, SCReader::Error>> take_loaded_chuid();
    // The life cycle that the CHUID read tells, once the ACA said whether the PIN is
    // initialised; a generation may count an empty CHUID as a missing one. `loaded` is the
    // answer the load already has, if any; without one the CHUID is read.
    void lifecycle_from_chuid(bool pin_not_initialised, bool empty_chuid_is_missing,
                              std::optional<Ret<Bytes, SCReader::Error>> loaded);
    // Puts what the information load read into the persistent cache where the family entry
    // did not hold it, so the object load does not read it again; taken once.
    void seed_from_info_load();
    // While the object list loads, what the card's own list names (the discovery cache).
    bool listed_by_card(const ObjectVariant& object) const override;
    // The key of the family's persistent cache entry; none while the card has no UUID.
    std::optional<Bytes> family_cache_key() const;
    // Writes the family cache entry at the freshness value `version`; a failure is logged.
    void save_family_entry(const Bytes& version, const asn1::DERTLVMap& entry) const;
    // The same, unless the entry is what the load found stored (`stored`, its encoding): a
    // warm load writes nothing, so other processes never see the entry rewritten.
    void save_family_entry(const Bytes& version, const asn1::DERTLVMap& entry, const Bytes& stored) const;
    // Whether the object is the generation's extension object of this value.
    static bool is_extension_value(const ObjectVariant& object, int value);
    // A PIV object's entry as the PIV card reads it; the PUK's without reading its container:
    // the PUK lives in clear on the card, so the host keeps nothing of it, no session can
    // read it and no cache holds it.
    Ret<ObjectInfo> piv_object_info(const ObjectVariant& object);
    // The DER certificate in the object's entry of the CA container, when the container was
    // read and has an entry for the object's key reference that holds one. Its inflating is
    // charged to the CA bundle's budget.
    std::optional<Bytes> ca_certificate_in(const ObjectVariant& object,
                                           const std::optional<asn1::DERTLVMap>& container);
    // PUT DATA of a PIV object after a PIV SELECT, then a new freshness value.
    Ret<void> put_piv_object(piv::Object object, const Bytes& content);
    // The credential of the PUK role is never kept in the host's caches.
    bool is_puk_tag(const Bytes& tag) const;
    // The label given at initialisation; the card has no place for it, so it outlives the
    // reloads (which read the PIV application's own label) and is kept on this host for the
    // later processes until a factory reset.
    std::optional<std::string> initialised_label;
    // What inflating the CA bundle's entries may cost from one object load on (each load
    // starts it anew): the load of the CA slots and every later look into an entry share it,
    // so a bundle of compression bombs costs one bomb's worth of work, not one per entry.
    tessarine::InflateBudget ca_inflate_budget;
    void keep_given_label();
    void forget_given_label();
    // The label given at initialisation, by this process or an earlier one, over the card's own.
    void show_given_label();
};

// The expiry date of a CHUID written at `now`: six years of 365.2425 days later, cut to the day.
piv::Date chuid_expiry(std::chrono::system_clock::time_point now);

std::string_view enum_name(TessarineCard::XauthKeyType t);
std::string_view enum_name(TessarineCard::AppletInstanceForm f);

} // namespace og
