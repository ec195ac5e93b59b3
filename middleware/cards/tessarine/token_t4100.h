#pragma once
// T4100Card: the generation-3 Tessarine card. Its access-control applet keeps a registry
// of the card's applets and the rules that guard each applet's instructions; the card
// compares PINs in an 8-byte encoding (short PINs padded, long ones derived); its PIV
// administration key 9B may be an applet-managed key that every administrative PIV write
// replaces by a fresh temporary one; and its freshness value, PUK and CA certificates live
// in a second applet.
//
// The rule tables, the registry and the 9B and challenge settings are card-object members,
// read and written under the card object's mutex.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "middleware/cards/tessarine/token_tessarine.h"

namespace og {

// The instruction bytes that the rule entry lists of a generation-3 card name: those of
// the PIV applet, of the access-control applet and of the OATH applets.
namespace v3 {
enum class PIV_INSTRUCTIONS : uint8_t {
    VERIFY = 0x20,
    CHANGE_REFERENCE_DATA = 0x24,
    RESET_RETRY_COUNTER = 0x2C,
    SET_PROPERTIES = 0x34,
    GENERATE_ASYMMETRIC_KEY_PAIR = 0x47,
    INITIALIZE_UPDATE = 0x50,
    EXTERNAL_AUTHENTICATE = 0x82,
    GENERAL_AUTHENTICATE = 0x87,
    SELECT = 0xA4,
    GET_RESPONSE = 0xC0,
    GET_DATA = 0xCB,
    PUT_KEY = 0xD8,
    PUT_DATA = 0xDB,
};
enum class ACA_INSTRUCTIONS : uint8_t {
    VERIFY = 0x20,
    CHANGE_REFERENCE_DATA = 0x24,
    UPDATE_PROPERTIES = 0x26,
    RESET_RETRY_COUNTER = 0x2C,
    RESET_CARD = 0x38,
    REGISTER_APPLET = 0x48,
    REGISTER_ACR = 0x4A,
    GET_ACR = 0x4C,
    INITIALIZE_UPDATE = 0x50,
    GET_PROPERTIES = 0x56,
    LOGOUT = 0x5A,
    EXTERNAL_AUTHENTICATE = 0x82,
    GET_CHALLENGE = 0x84,
    SELECT = 0xA4,
    GET_RESPONSE = 0xC0,
    PUT_KEY = 0xD8,
};
std::string_view enum_name(PIV_INSTRUCTIONS i);
std::string_view enum_name(ACA_INSTRUCTIONS i);
} // namespace v3

enum class OATH_INSTRUCTIONS : uint8_t {
    INITIALIZE_UPDATE = 0x50,
    EXTERNAL_AUTHENTICATE = 0x82,
    OCRA_AUTHENTICATE = 0x87,
    OTP_AUTHENTICATE = 0x88,
    SELECT = 0xA4,
    GET_RESPONSE = 0xC0,
    PUT_KEY = 0xD8,
};
std::string_view enum_name(OATH_INSTRUCTIONS i);

class T4100Card : public TessarineCard {
public:
    // The card's objects beyond the PIV data model (object id = value + 1).
    enum class Object : int {
        CACHE_FRESHNESS_CONTAINER = 117,
        PUK_CONTAINER = 118,
        PUK_PRESENCE_CONTAINER = 119,
        CA_CERT_1 = 120,
        CA_PUBLIC_KEY_1 = 136,
        CA_SLOT_1 = 152,
    };
    static constexpr int FIRST_VALUE = 117;
    static constexpr int LAST_VALUE = 167;

    enum class ACR_TYPE : int {
        ALWAYS = 0,
        NEVER = 1,
        XAUTH = 2,
        ADMIN = 3,
        SECURE_CHANNEL = 4,
        PIN_ALWAYS = 5,
        PIN = 6,
        XAUTH_AND_PIN = 12,
        SC_OR_XAUTH = 16,
        SC_OR_PIN = 17,
        SMA = 32,
        UNKNOWN = 255,
    };
    struct ACR {
        ACR_TYPE type = ACR_TYPE::UNKNOWN;
        Bytes data;
    };

    using AcrEntries = std::vector<std::pair<v3::PIV_INSTRUCTIONS, ACR_TYPE>>;
    // The rules of PIV objects, in the order in which they are installed.
    using ObjectAcrTable = std::vector<std::pair<piv::Object, AcrEntries>>;
    // The default rules of the PIV objects over a contact and a restricted contactless
    // connection.
    static const ObjectAcrTable DEFAULT_OBJECT_ACRS;
    static const ObjectAcrTable CONTACTLESS_OBJECT_ACRS;
    // The instructions whose entries the host marks (flags 0x80) when it encodes a list.
    static const std::set<v3::PIV_INSTRUCTIONS> MARKED_INSTRUCTIONS;

    struct PKIProps {
        std::vector<piv::Object> objects;
        std::vector<KeyInfo> key_infos;
    };

    static inline const Bytes EXTENSION_APPLET_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0xFD};
    // The card's OATH applets, whose entry lists name OATH_INSTRUCTIONS.
    static inline const std::set<Bytes> OATH_AIDS{{0xA0, 0x00, 0x00, 0x00, 0x79, 0x23, 0x00},
                                                  {0xA0, 0x00, 0x00, 0x00, 0x79, 0x23, 0x01},
                                                  {0xA0, 0x00, 0x00, 0x00, 0x79, 0x23, 0x02}};
    // The extension applet's containers: the freshness value with the CA entries, the PUK
    // and the PUK presence marker.
    static inline const Bytes FRESHNESS_AND_CA_TAG{0x5F, 0xC1, 0xF9};
    static inline const Bytes PUK_CONTAINER_TAG{0x5F, 0xC1, 0xFD};
    static inline const Bytes PUK_PRESENCE_CONTAINER_TAG{0x5F, 0xC1, 0xF7};
    static inline const Bytes APPLET_REGISTRY_TAG{0x5F, 0xC1, 0x50};
    static inline const Bytes RULE_TABLE_TAG{0x5F, 0xC1, 0x52};
    static inline const Bytes ENTRY_LISTS_TAG{0x5F, 0xCF, 0x52};
    static inline const Bytes APPLET_WIDE_OID{0xFF, 0xFF};

    explicit T4100Card(std::shared_ptr<SCReader> reader);
    ~T4100Card() override;

    // --- Token ---
    Ret<void> _update_cache_freshness() override;
    Ret<Bytes> _cache_freshness() override;
    std::string _label(const ObjectVariant& object) override;
    Ret<void> _destroy(ObjectVariant& object) override;
    Ret<void, AuthError> _authenticate(const Role& role, const AuthData& auth) override;
    Ret<void, AuthError> _change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                      const AuthData& new_auth) override;
    Ret<void, AuthError> _deauthenticate(const Role& role) override;
    Ret<Bytes> _get_challenge(const Role& role) override;
    using TessarineCard::_allowed_roles;
    std::vector<Role> _allowed_roles(const Slot& slot, Slot::AnyAction action) override;
    Ret<KeyPair> _generate_keypair(const Slot& slot, AlgorithmInfo alg) override;
    Ret<KeyPair> _import_keypair(const Slot& slot, const DEREncodedKeyPair& pair) override;

    // --- SmartCard ---
    nlohmann::json _diagnostics() override;
    std::string_view _class_name() const override { return "class og::T4100Card"; }

    // --- PIVCard ---
    Ret<asn1::DERTLVMap> update_object_struct(ObjectVariant object, const TagChanges& changes) override;
    Ret<Bytes, SCReader::Error> select_buf_piv_app(Bytes tag) override;
    void load_objects_from_card() override;
    Ret<ObjectInfo> object_info_from_card(const ObjectVariant& object) override;

    // --- TessarineCard ---
    Ret<APDU> ACA_PUT_XAUTH_KEY(uint8_t key_type, const Bytes& key) override;
    APDU ACA_CHANGE_AUTH(const Bytes& a, const Bytes& b) const override;
    APDU ACA_RESET_RETRY_COUNTER(uint8_t role, const Bytes& a, const Bytes& b) const override;
    Ret<AuthData> FACTORY_PIN() override;
    Ret<Bytes, Role::ValidationError> encode_pin(const Bytes& pin) const override;
    Ret<void> should_select_aca(piv::Object object) override;
    Ret<uint8_t> get_role_id(piv::Object piv_changing_role) override;
    Ret<void, AuthError> _unblock_puk(const Role& puk_role, const Role& on_behalf_of, const AuthData& old_auth,
                                      const AuthData& new_auth) override;
    Ret<void, AuthError> _unblock_pin_with_xauth(const Bytes& response, const Bytes& encoded_pin) override;
    void detect_lifecycle() override;
    tessarine::PropertyBundleCompression PROPERTY_BUNDLE_COMPRESSION() const override {
        return tessarine::PropertyBundleCompression::UNCOMPRESSED;
    }
    Ret<Bytes> load_ca_certificates_object() override;
    std::pair<int, int> extension_values() const override;
    ObjectVariant extension_object(int value) const override;
    std::optional<Bytes> extension_tag(int value) const override;
    std::optional<uint8_t> extension_reference(int value) const override;
    std::string extension_name(int value) const override;
    Bytes puk_container_tag() const override;
    int first_ca_slot_value() const override;

    // --- identities and the applet registry ---
    ObjectVariant object_from_id(int value) const;
    Certificate certificate_from_id(int value) const;
    Slot slot_from_id(int value) const;
    bool discovery_filter(int value, const PKIProps& props);
    // The registry as records (AID, applet id) in the card's order; the first record of
    // an AID stands.
    using AppletList = std::vector<std::pair<Bytes, uint8_t>>;
    Ret<AppletList> get_applet_list();
    Ret<Bytes> get_applet_aid(uint8_t applet_short_id);
    static AppletList parse_applet_list(const Bytes& data);
    void set_applets(const AppletList& list);

    // --- access-control rules ---
    static ACR_TYPE acr_type_from_byte(uint8_t type);
    static std::optional<uint8_t> slot_action_instruction(Slot::Action action);
    static Bytes tag_to_oid(const Bytes& tag);
    // The log name of an instruction byte in the entry lists of an applet: OATH names for
    // the OATH applets, the access-control applet's for it, PIV names for any other.
    static std::string_view instruction_name(const Bytes& applet_aid, uint8_t ins);
    // The generation-3 key information table: RSA-2048, P-256 and P-384 only.
    static Ret<AlgorithmInfo> keyinfo2algorithm(uint8_t algorithm_id, uint8_t key_size_id);
    Ret<void> parse_acrs();
    Ret<void> parse_rule_table(const Bytes& data);
    Ret<void> parse_entry_lists(const Bytes& data);
    bool parse_acr_entry(const Bytes& acr_data, const Bytes& applet_aid);
    Bytes encode_acr_entries(const AcrEntries& entries);
    Ret<bool> allowed_role_op(const Bytes& acr_data, const Role& role, uint8_t op);
    std::vector<Role> allowed_object_op(const Bytes& aid, const Bytes& tag, uint8_t op);
    // The default rules of the PIV objects for this card's medium and instance form.
    void install_default_acrs();

    // --- PIN encoding, challenges ---
    static APDU ACA_GET_PROPERTIES();
    static APDU ACA_PUT_KEY(uint8_t p1, uint8_t key_type, const Bytes& key);
    static APDU ACA_PUT_AES_KEY(uint8_t p1, const Bytes& key) { return ACA_PUT_KEY(p1, 0x08, key); }
    // INVALID_DATA naming the configuration key when the encoding of this PIN needs a
    // configured value that has the wrong form.
    Ret<void> check_pin_encoding(const Bytes& pin) const;

    // --- the 9B administration key ---
    void detect_admin_9b();
    void process_xauth_properties(const Bytes& value);
    Ret<void> authenticate_9b();
    Ret<void> clear_9b_and_reauthenticate_piv();
    Ret<void, AuthError> reauthenticate_piv_pin();

    // --- discovery and loading ---
    static APDU PIVEXT_GET_PROPERTIES();
    Ret<Bytes> get_pivext_properties();
    PKIProps discover_pki();
    void load_filtered_object_infos(const PKIProps& props);
    Ret<std::vector<APDU>> PIVEXT_PUT_KEY(uint8_t key_reference, piv::ALGORITHM algorithm, const Bytes& private_key,
                                          crypto::Alg alg);

    int32_t challenge_type = 1;
    bool contactless_restricted = true;
    bool admin_9b = false;
    uint8_t admin_9b_key_number = 2;
    std::unordered_map<Bytes, uint8_t, asn1::BytesHash> applet_ids;
    AppletList applet_order;  // applet_ids in the card's order: the first AID of an id answers
    std::unordered_map<uint8_t, ACR> acrs;
    std::unordered_map<Bytes, std::unordered_map<Bytes, Bytes, asn1::BytesHash>, asn1::BytesHash> object_acrs;

private:
    // Applies the ACA properties answer; throws on a missing required element.
    void apply_aca_properties(const Bytes& answer);
    void apply_puk_rule();
    // `usable` tells whether the key passed its checks (its certificates are then listed).
    std::optional<KeyInfo> pki_object(const Bytes& value, bool& usable);
    // The family cache entry as read for the token's freshness value (empty when none). Inside
    // an EntryReadScope the registry is read once and the copy follows the writes made here.
    asn1::DERTLVMap family_entry();
    // One phase of loading (life-cycle detection, object load): the family entry is read from
    // the registry once in it; outside of one, at every question.
    struct EntryReadScope {
        explicit EntryReadScope(T4100Card& card);
        ~EntryReadScope();
        EntryReadScope(const EntryReadScope&) = delete;
        EntryReadScope& operator=(const EntryReadScope&) = delete;
        T4100Card& card;
    };
    int entry_scopes = 0;
    std::optional<asn1::DERTLVMap> entry_copy;
    // The freshness container read by this load's information step, serving its CA slots.
    std::optional<Bytes> loaded_ca_container;
    void save_family_entry_tag(const Bytes& tag, const Bytes& value, std::string_view error_text);
};

// Runs the 9B erasure and PIN re-verification at scope exit unless disarmed.
class Clear9bGuard {
public:
    explicit Clear9bGuard(T4100Card& card) : card_(card) {}
    ~Clear9bGuard() {
        if (armed) (void)card_.clear_9b_and_reauthenticate_piv();
    }
    Clear9bGuard(const Clear9bGuard&) = delete;
    Clear9bGuard& operator=(const Clear9bGuard&) = delete;
    bool armed = true;

private:
    T4100Card& card_;
};

// Verifies the user PIN again at scope exit when its condition holds and it stays active.
class PivReauthGuard {
public:
    PivReauthGuard(T4100Card& card, bool condition) : card_(card), condition_(condition) {}
    ~PivReauthGuard() {
        if (condition_ && active) (void)card_.reauthenticate_piv_pin();
    }
    PivReauthGuard(const PivReauthGuard&) = delete;
    PivReauthGuard& operator=(const PivReauthGuard&) = delete;
    bool active = true;

private:
    T4100Card& card_;
    bool condition_;
};

std::string_view enum_name(T4100Card::ACR_TYPE t);
std::string t4100_object_name(int value);

} // namespace og

template <>
struct fmt::formatter<og::T4100Card::ACR_TYPE> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(og::T4100Card::ACR_TYPE t, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", og::enum_name(t));
    }
};

template <>
struct fmt::formatter<og::T4100Card::Object> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(og::T4100Card::Object o, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", og::t4100_object_name(static_cast<int>(o)));
    }
};
