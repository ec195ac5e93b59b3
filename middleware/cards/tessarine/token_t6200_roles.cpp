// T6200 roles, access checks, the generation-4 applet commands, life cycle and the
// cache-freshness container other processes watch.

#include "middleware/cards/tessarine/token_t6200.h"

#include <algorithm>

#include "config/config_registry.h"
#include "common/logging.h"
#include "common/stringutil.h"
#include "middleware/crypto/crypto_keywrap.h"

namespace og {

namespace {

using O = T6200Card::Object;
using PO = piv::Object;
using C = T6200Card::ACR_CONDITION;

bool is(const ObjectVariant& o, PO value) { return is_piv_object(o) && piv_object_of(o) == value; }

// Each length is a single byte. For example, a of 4 bytes and b of 6 bytes give 12 bytes: 04, a,
// 06, b.
Bytes length_prefixed(const Bytes& a, const Bytes& b) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(a.size()));
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(static_cast<uint8_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

// _deauthenticate passes 0xFD for the challenge role and 0xFE for the default role.
APDU T6200Card::ACA_LOGOUT_ROLE(uint8_t p1) { return APDU(0x00, 0x5A, p1, 0x00); }

APDU T6200Card::ACA_CHANGE_AUTH(const Bytes& a, const Bytes& b) const {
    return APDU(0x80, 0x24, 0x01, 0x00, length_prefixed(a, b), 256);
}

// The role byte comes from get_role_id.
APDU T6200Card::ACA_RESET_RETRY_COUNTER(uint8_t role, const Bytes& a, const Bytes& b) const {
    return APDU(0x80, 0x2C, role, 0x00, length_prefixed(a, b), 256);
}

Ret<AuthData> T6200Card::FACTORY_PIN() {
    // Read afresh at every use, so cards issued with another transport PIN can be
    // initialised once the setting is changed; its value never reaches a log line.
    const std::string value = config::get_key(config::T6200_FACTORY_PIN);
    // The PIN bytes are the configured characters themselves. An unset or empty value fails the
    // length check.
    const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (value.size() < 6 || value.size() > 8 || !digits) {
        auto text = fmt::format("Invalid value of configuration key {}: the factory PIN must be 6 to 8 digits",
                                config::T6200_FACTORY_PIN.name);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::INVALID_DATA, std::move(text));
    }
    AuthData pin;
    pin.type = AuthData::Type::PIN;
    pin.data = Bytes(value.begin(), value.end());
    return pin;
}

std::string T6200Card::_label(const ObjectVariant& object) {
    if (is_piv_object(object)) return PIVCard::_label(object);
    auto it = object_infos.find(object);
    // A non-empty MSCUID id is used as the label. Otherwise the label is the Object value in
    // decimal.
    if (it != object_infos.end() && !it->second.mscuid.id.empty()) return it->second.mscuid.id;
    return fmt::format("{}", as_Object(object).id() - 1);
}

bool T6200Card::contactless() {
    OG_FUNC(log::MIDDLEWARE);
    std::optional<bool> from_aca;
    {
        std::lock_guard lock(card_mutex);
        from_aca = aca_contactless;
    }
    // A value set by detect_lifecycle from the ACA answer overrides the base class detection.
    const bool value = from_aca ? *from_aca : PIVCard::contactless();
    log_return_value(value);
    return value;
}

std::vector<Role> T6200Card::_allowed_roles(const Slot& slot, Slot::AnyAction action) {
    OG_FUNC(log::MIDDLEWARE, slot);
    // Object actions and symmetric key actions never get a role. CA slots refuse generation and
    // import, the card authentication slot refuses everything, and SKI slots refuse key and
    // certificate import.
    if (std::holds_alternative<og::Object::Action>(action)) return {};
    const auto a = std::get<Slot::Action>(action);
    if (a == Slot::Action::GENERATE_SYMMETRIC_KEY || a == Slot::Action::IMPORT_SYMMETRIC_KEY) return {};
    if ((a == Slot::Action::GENERATE_KEYPAIR || a == Slot::Action::IMPORT_KEYPAIR) && is_ca_object(slot)) return {};
    if (is(slot, PO::CARD_AUTH_SLOT)) return {};
    if ((a == Slot::Action::IMPORT_KEYPAIR || a == Slot::Action::IMPORT_CERTIFICATE) && is_ski_slot(slot)) return {};
    const Role user = role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role xauth = role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    if (auto it = slot_acrs.find(slot); it != slot_acrs.end()) {
        // Known slot rules decide by their personalization condition. ALWAYS also maps to the user
        // role alone, and NEVER, SECURE_CHANNEL or an unknown value leave no role.
        switch (it->second.perso.condition) {
        case C::ALWAYS:
        case C::USER_ALWAYS:
        case C::USER: return {user};
        case C::USER_OR_XAUTH1:
        case C::SECURE_CHANNEL_OR_USER_OR_XAUTH1: return {user, xauth};
        case C::XAUTH1: return {xauth};
        default: return {};
        }
    }
    // Without known rules, a managed card gives no role for PIV slots. Every other slot falls back
    // to both roles.
    if (is_piv_object(slot) && managed) return {};
    return {user, xauth};
}

uint8_t T6200Card::_slot_properties(const Slot& slot) const {
    OG_FUNC(log::MIDDLEWARE, slot);
    // SKI slots get only this bit and skip the base properties. Other slots take the base value,
    // plus 0x01 unless they are CA slots.
    uint8_t bits = 0x04;
    if (!is_ski_slot(slot)) {
        bits = TessarineCard::_slot_properties(slot);
        if (!is_ca_slot(slot)) bits |= 0x01;
    }
    log_return_value(bits);
    return bits;
}

Ret<void> T6200Card::should_select_aca(piv::Object object) {
    // Success is expressed as an error carrying Error::Code::OK. For the administration key, no
    // ACA select is made.
    if (object == PO::ADMINISTRATION_KEY) return Error(Error::Code::OK, "");
    if (auto s = select_aca_logged(); !s) return s.error();
    return Error(Error::Code::OK, "");
}

Ret<uint8_t> T6200Card::get_role_id(piv::Object piv_changing_role) {
    OG_FUNC(log::MIDDLEWARE, piv_changing_role);
    // These numbers are what ACA_RESET_RETRY_COUNTER sends as P1. Any other object is UNSUPPORTED.
    if (piv_changing_role == PO::ADMINISTRATION_KEY) return uint8_t{1};
    if (piv_changing_role == PO::UNBLOCKING_PIN) return uint8_t{0};
    return Error(Error::Code::UNSUPPORTED, "");
}

Ret<Bytes> T6200Card::_get_challenge(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (!_supports_challenge(role)) return Error(Error::Code::UNSUPPORTED, "");
    return aca_exchange(tessarine::ACA_GET_CHALLENGE());
}

Ret<void, AuthError> T6200Card::_deauthenticate(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    uint8_t p1 = 0;
    if (_supports_challenge(role)) {
        // The XAUTH flag is cleared before the card answers, so the host treats XAUTH as logged
        // out even if the logout command fails.
        xauth_authenticated = false;
        p1 = 0xFD;
    } else if (_is_default(role)) {
        p1 = 0xFE;
    } else {
        return AuthError(Error::Code::UNSUPPORTED, "", -1);
    }
    if (auto s = select_aca_logged(); !s) return AuthError(s.error().code, s.error().message, -1);
    auto answer = reader->transmit(ACA_LOGOUT_ROLE(p1));
    if (!answer) return AuthError(answer.error().code, answer.error().message, -1);
    return tessarine::auth_error_from_status(answer->second, role);
}

void T6200Card::detect_lifecycle() {
    OG_FUNC(log::MIDDLEWARE);
    // The loaded CHUID is taken at the start, so it is consumed whatever path detection takes.
    auto loaded_chuid = take_loaded_chuid();
    lifecycle_aca_answer.reset();
    deselect_current_app();
    // PERSONALIZED is set before the select, so it remains the result whenever a step below
    // returns early.
    info.lifeCycle = LifeCycle::PERSONALIZED;
    auto selected = select_aca();
    if (!selected) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to select ACA applet, life cycle set to PERSONALIZED: {}", selected.error());
        return;
    }
    // The answer is kept for load_objects_from_card, which then needs no second select.
    lifecycle_aca_answer = *selected;
    try {
        const auto props = asn1::DERTLVMap(*selected).nested_map(Bytes{0x6F}).nested_map(Bytes{0xA5});
        const Bytes& media = props.at(Bytes{0x27});
        // Only a one-byte media value sets aca_contactless; any other length leaves it as it was.
        if (media.size() == 1) aca_contactless = (media[0] & 0xE0) == 0x80;
    } catch (const std::exception&) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error detecting media from ACA response");
    }
    const auto pin_not_initialised = aca_pin_not_initialised();
    // If the PIN state cannot be read, detection stops with the life cycle left at PERSONALIZED.
    if (!pin_not_initialised) return;
    lifecycle_from_chuid(*pin_not_initialised, false, std::move(loaded_chuid));
}

Ret<Bytes> T6200Card::_cache_freshness() {
    OG_FUNC(log::MIDDLEWARE);
    return read_cache_freshness(FRESHNESS_TAG);
}

Ret<void> T6200Card::_update_cache_freshness() {
    OG_FUNC(log::MIDDLEWARE);
    // Each update writes 8 fresh random bytes, so any write changes the value that other processes
    // compare.
    const Bytes value = random_device_bytes(8);
    auto written = update_object_struct(object_from_id(O::CACHE_FRESHNESS_CONTAINER), {{CACHE_FRESHNESS_TAG, value}});
    if (!written) return written.error();
    set_last_known_cache_freshness(value);
    // The card holds what was just written: a later check has nothing to re-read until
    // the card is used elsewhere.
    freshness_read(reader->external_accesses());
    return {};
}

nlohmann::json T6200Card::_diagnostics() {
    nlohmann::json doc = TessarineCard::_diagnostics();
    std::lock_guard lock(card_mutex);
    doc["model"] = "6200";
    nlohmann::json acrs;
    // Slot rules are keyed by the slot's uuid in the report, under the same lock as the other
    // reads of slot_acrs.
    for (const auto& [slot, access] : slot_acrs) acrs[_uuid(slot)] = to_json(access);
    doc["tessarine_properties"]["slot_acrs"] = acrs;
    return doc;
}

Ret<APDU> T6200Card::ACA_PUT_XAUTH_KEY(uint8_t key_type, const Bytes& key) {
    OG_FUNC_MASKED(log::MIDDLEWARE, key_type);
    Bytes blob = key;
    uint8_t format = static_cast<uint8_t>(EncodingOptions::Format::NO_ENCRYPTION);
    if (fips) {
        // In FIPS mode the key crosses the interface only wrapped under a session key the
        // card received through its SKI key pair.
        auto ski = ensure_and_get_ski();
        if (!ski)
            return Error(ski.error().code,
                         fmt::format("Failed to get or create SKI key, can't import since we're FIPS: {}", ski.error()));
        // A new 16-byte session key is made for each call. It wraps the XAUTH key with AES key
        // wrap with padding (RFC 5649) and is sent to the card through the SKI key before the key
        // itself.
        const Bytes session_key = random_bytes(16);
        auto wrapped = crypto::wrapRFC5649(session_key, key);
        if (!wrapped) return Error(wrapped.error().code, fmt::format("Failed to wrap XAUTH key: {}", wrapped.error()));
        auto uuid = establish_session_key(*ski, session_key);
        if (!uuid) return uuid.error();
        blob = std::move(*wrapped);
        format = static_cast<uint8_t>(EncodingOptions::Format::AES_KWP_SKI);
    }
    // Record: format, 00, the lengths of what follows and of the key, the key blob, 00.
    Bytes record{format, 0x00};
    // inner is always the plain key's length, even when the blob is wrapped. outer covers the
    // inner length bytes plus the blob. For a 16-byte key sent plain, inner encodes 16 and outer
    // encodes 16 plus the size of inner.
    const Bytes inner = tessarine::encode_der_length(key.size());
    const Bytes outer = tessarine::encode_der_length(inner.size() + blob.size());
    record.insert(record.end(), outer.begin(), outer.end());
    record.insert(record.end(), inner.begin(), inner.end());
    record.insert(record.end(), blob.begin(), blob.end());
    record.push_back(0x00);
    // P1 carries the key type and P2 is 0x01.
    return APDU(0x80, 0xD8, key_type, 0x01, record, 0);
}

Ret<void, AuthError> T6200Card::_unblock_pin_with_xauth(const Bytes& response, const Bytes& encoded_pin) {
    OG_FUNC(log::MIDDLEWARE);
    const Role xauth = role_from_id(static_cast<int>(piv::Object::ADMINISTRATION_KEY));
    auto role_number = get_role_id(piv::Object::ADMINISTRATION_KEY);
    if (!role_number) return AuthError(role_number.error().code, role_number.error().message, -1);
    // The reset uses role number 1, which get_role_id gives for the administration key, and its
    // status is mapped as an XAUTH result.
    auto answer = reader->transmit(ACA_RESET_RETRY_COUNTER(*role_number, response, encoded_pin));
    if (!answer) return AuthError(answer.error().code, answer.error().message, -1);
    return tessarine::auth_error_from_status(answer->second, xauth);
}

Ret<void, AuthError> T6200Card::_unblock_puk(const Role& puk_role, const Role& on_behalf_of, const AuthData& old_auth,
                                             const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, puk_role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    if (auto r = change_puk_at_aca(puk_role, on_behalf_of, old_auth, new_auth); !r) return r;
    // The card took the new PUK: from here on the change has happened, whatever the
    // container write below does. The host keeps no copy of the value.
    has_puk = true;
    auto written = update_object_struct(puk_role, {{PUK_TAG, new_auth.data}});
    // A failed container write is only logged. The call still reports success, because the card
    // already holds the new PUK.
    if (!written) OG_LOG(log::MIDDLEWARE, L_ERROR, "Error writing the PUK container: {}", written.error());
    return {};
}

Ret<void> T6200Card::_destroy(ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    // Only objects the host has listed can be destroyed.
    if (!object_infos.count(obj)) return Error(Error::Code::NOT_FOUND, "");
    if (std::holds_alternative<PublicKey>(obj) && is_ca_object(obj)) {
        // A CA public key is dropped from the host's view only; nothing is sent to the card.
        object_infos.erase(obj);
        return {};
    }
    if (std::holds_alternative<Certificate>(obj) && is_ca_object(obj)) {
        auto group = PIVCard::related(obj);
        if (!group || !group->slot)
            return Error(Error::Code::INVALID_DATA,
                         fmt::format("Cannot determine related slot for CA certificate {}", obj));
        const uint8_t reference = key_reference(*group->slot);
        // A CA certificate is removed by emptying the entry of the related slot's container whose
        // tag is the one-byte key reference.
        auto written = update_object_struct(*group->slot, {{Bytes{reference}, Bytes{}}});
        if (!written) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error updating CA certificates object");
            return written.error();
        }
        object_infos.erase(obj);
        return {};
    }
    return TessarineCard::_destroy(obj);
}

} // namespace og
