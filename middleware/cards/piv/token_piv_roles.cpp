// PIVCard roles: which PIV objects are roles and of what kind, credential checks, PIN
// verification, change and unblocking, logout, login state and retry counters, and the
// access rules of objects, private keys and roles.

#include "middleware/cards/piv/token_piv.h"

#include "common/logging.h"

namespace og {

namespace {

using PO = piv::Object;

// Bit 0x20 of the second PIN usage policy byte: the global PIN is the card's default.
constexpr uint16_t GLOBAL_PIN_IS_DEFAULT = 0x0020;

// PIN rule flags of the roles (see piv::pad_and_validate_pin).
constexpr uint8_t SPEC_APPLICATION_PIN = 0x0D;
constexpr uint8_t SPEC_UNBLOCKING_PIN = 0x02;
constexpr uint8_t SPEC_PAIRING_CODE = 0x03;

// Role ids follow object_from_id: id equals the PIV value plus one.
bool is(const Role& role, PO o) { return role.id() == static_cast<int>(o) + 1; }

// Wraps an applet selection failure as a communication error; -1 attempts means no retry count is
// known, which _retry_counter treats as no count.
AuthError select_failure(const SCReader::Error& e) {
    auto text = fmt::format("Can't select the PIV applet: {}", e);
    OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
    return AuthError(Error::Code::COMMUNICATION_ERROR, std::move(text), -1);
}

// Both conversions keep the code and message and set -1 attempts, since neither a reader failure
// nor a rejected PIN format tells a retry count.
AuthError from_reader(const SCReader::Error& e) { return AuthError(e.code, e.message, -1); }
AuthError from_validation(const Role::ValidationError& e) { return AuthError(e.code, e.message, -1); }

} // namespace

// Reads discovery under card_mutex. When discovery exists and the 0x0020 bit of pin_usage_policy
// is set, the global PIN is the default role, else the application PIN; e.g. policy 0x4020 picks
// the global PIN, 0x4000 the application PIN. Without discovery the application PIN is the
// default.
bool PIVCard::_is_default(const Role& role) const {
    OG_FUNC(log::MIDDLEWARE, role);
    std::lock_guard lock(card_mutex);
    if (discovery) {
        const bool global = discovery->pin_usage_policy & GLOBAL_PIN_IS_DEFAULT;
        return global ? is(role, PO::GLOBAL_PIN) : is(role, PO::APPLICATION_PIN);
    }
    return is(role, PO::APPLICATION_PIN);
}

bool PIVCard::_is_admin(const Role& role) const {
    OG_FUNC(log::MIDDLEWARE, role);
    return is(role, PO::ADMINISTRATION_KEY);
}

bool PIVCard::_is_unblocking(const Role& role) const {
    OG_FUNC(log::MIDDLEWARE, role);
    return is(role, PO::UNBLOCKING_PIN);
}

bool PIVCard::_supports_challenge(const Role& role) const {
    OG_FUNC(log::MIDDLEWARE, role);
    return is(role, PO::ADMINISTRATION_KEY);
}

// Non-PIN data is accepted only by roles that support challenges (the administration key). PIN
// data is checked against the rule flags of the application PIN, unblocking PIN or pairing code;
// any other role accepts any PIN data here.
Ret<void, Role::ValidationError> PIVCard::_validate_auth(const Role& role, const AuthData& auth) const {
    if (auth.type != AuthData::Type::PIN) {
        if (role.supports_challenge()) return {};
        return Role::ValidationError("CHALLENGE authentication not supported");
    }
    uint8_t spec = 0;
    if (is(role, PO::APPLICATION_PIN)) spec = SPEC_APPLICATION_PIN;
    else if (is(role, PO::UNBLOCKING_PIN)) spec = SPEC_UNBLOCKING_PIN;
    else if (is(role, PO::PAIRING_CODE)) spec = SPEC_PAIRING_CODE;
    else return {};
    auto r = piv::pad_and_validate_pin(auth.data, spec);
    if (!r) return r.error();
    return {};
}

// The role is not used: every PIN is padded with rule flags 0, so role-specific rules are enforced
// only in _validate_auth.
Ret<Bytes, Role::ValidationError> PIVCard::pad_and_validate_pin(const Role&, const Bytes& pin) {
    return piv::pad_and_validate_pin(pin, 0);
}

// The PIV applet is selected before padding and VERIFY, since VERIFY goes to whichever applet is
// selected; the status word is then mapped into success or an AuthError carrying attempts left.
Ret<void, AuthError> PIVCard::_authenticate(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    if (auth.type != AuthData::Type::PIN) return AuthError(Error::Code::UNSUPPORTED, "", -1);
    if (auto s = select_piv_app(); !s) return select_failure(s.error());
    auto padded = pad_and_validate_pin(role, auth.data);
    if (!padded) return from_validation(padded.error());
    auto answer = reader->transmit(piv::VERIFY(key_reference(role), *padded));
    if (!answer) return from_reader(answer.error());
    return tessarine::auth_error_from_status(answer->second, role);
}

// Both old and new data must be PINs. Padding both before sending means a badly formed new PIN
// fails without any command reaching the card.
Ret<void, AuthError> PIVCard::_change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                           const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    if (old_auth.type != AuthData::Type::PIN || new_auth.type != AuthData::Type::PIN)
        return AuthError(Error::Code::UNSUPPORTED, "", -1);
    if (auto s = select_piv_app(); !s) return select_failure(s.error());
    auto acting = pad_and_validate_pin(on_behalf_of, old_auth.data);
    if (!acting) return from_validation(acting.error());
    auto replacement = pad_and_validate_pin(role, new_auth.data);
    if (!replacement) return from_validation(replacement.error());
    // Throws std::out_of_range when the role has no key reference.
    const uint8_t ref = key_reference(role);
    // The same role gives CHANGE REFERENCE DATA with its own old PIN; a different acting role,
    // e.g. the unblocking PIN acting for the application PIN as _allowed_roles permits, gives
    // RESET RETRY COUNTER with the acting role's PIN first.
    const APDU cmd = role.id() == on_behalf_of.id() ? piv::CHANGE_REFERENCE_DATA(ref, *acting, *replacement)
                                                    : piv::RESET_RETRY_COUNTER(ref, *acting, *replacement);
    auto answer = reader->transmit(cmd);
    if (!answer) return from_reader(answer.error());
    return tessarine::auth_error_from_status(answer->second, role);
}

Ret<void, AuthError> PIVCard::_deauthenticate(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (auto s = select_piv_app(); !s) return select_failure(s.error());
    auto answer = reader->transmit(piv::VERIFY_RESET(key_reference(role)));
    if (!answer) return from_reader(answer.error());
    return tessarine::auth_error_from_status(answer->second, role);
}

// VERIFY with empty data asks for the verification state without presenting a PIN; any non-OK
// status reads as false rather than as an error, and only selection or transmission failures are
// errors.
Ret<bool> PIVCard::_is_authenticated(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (auto s = select_piv_app(); !s) {
        auto e = select_failure(s.error());
        return Error(e.code, e.message);
    }
    auto answer = reader->transmit(piv::VERIFY(key_reference(role), {}));
    if (!answer) return Error(answer.error().code, answer.error().message);
    return answer->second.ok();
}

// VERIFY_STATUS asks for the state; the status word is decoded by the same mapping as a real
// VERIFY to get the attempts left.
Ret<int> PIVCard::_retry_counter(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (auto s = select_piv_app(); !s) {
        auto e = select_failure(s.error());
        return Error(e.code, e.message);
    }
    auto answer = reader->transmit(piv::VERIFY_STATUS(key_reference(role)));
    if (!answer) return Error(answer.error().code, answer.error().message);
    auto status = tessarine::auth_error_from_status(answer->second, role);
    // A verified role tells no count, nor does a status word without one.
    if (status || status.error().attempts_left < 0) return Error::Code::UNSUPPORTED;
    // A failed status with a count, e.g. three attempts left, returns 3.
    return static_cast<int>(status.error().attempts_left);
}

// Filters every role of the token through is_default, so with the rules of _is_default it holds at
// most the roles matching one PIN.
std::vector<Role> PIVCard::default_roles() {
    std::vector<Role> out;
    for (const auto& r : Token::objects<Role>())
        if (r.is_default()) out.push_back(r);
    return out;
}

// role_from_id throws std::bad_variant_access if either finger value is not in the role set.
std::vector<Role> PIVCard::fingerprint_roles() const {
    return {role_from_id(static_cast<int>(PO::PRIMARY_FINGER)), role_from_id(static_cast<int>(PO::SECONDARY_FINGER))};
}

// Any action but READ needs the administration key. Reads of non-PIV objects and of most PIV
// objects are open to everyone; the pairing code and printed info also admit the fingerprint roles
// besides the default PIN roles, while the three biometric containers admit only the default
// roles.
std::vector<Role> PIVCard::_allowed_roles(const og::Object& object, og::Object::Action action) {
    OG_FUNC(log::MIDDLEWARE, object, action);
    auto defaults = default_roles();
    auto fingers = fingerprint_roles();
    if (action != og::Object::Action::READ) return {role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY))};
    const auto v = to_variant(object);
    if (!is_piv_object(v)) return {EVERYONE()};
    switch (piv_object_of(v)) {
    case PO::PAIRING_CODE:
    case PO::PRINTED_INFO:
        defaults.insert(defaults.end(), fingers.begin(), fingers.end());
        return defaults;
    case PO::CH_FACIAL_IMAGE:
    case PO::CH_FINGERPRINTS:
    case PO::CH_IRIS_IMAGE: return defaults;
    default: return {EVERYONE()};
    }
}

// Key use (a PrivateKey::Action) needs a default PIN role; reading a private key is allowed to no
// role, and every other object action needs the administration key.
std::vector<Role> PIVCard::_allowed_roles(const PrivateKey&, PrivateKey::AnyAction action) {
    if (std::holds_alternative<PrivateKey::Action>(action)) return default_roles();
    if (std::get<og::Object::Action>(action) == og::Object::Action::READ) return {};
    return {role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY))};
}

// Role actions: the application PIN can be handled by itself or by the unblocking PIN; the global
// and unblocking PINs only by themselves; other roles by none. As an object, only the pairing code
// can be read, by the default and fingerprint roles.
std::vector<Role> PIVCard::_allowed_roles(const Role& role, Role::AnyAction action) {
    if (std::holds_alternative<Role::Action>(action)) {
        if (is(role, PO::APPLICATION_PIN)) return {role, role_from_id(static_cast<int>(PO::UNBLOCKING_PIN))};
        if (is(role, PO::GLOBAL_PIN) || is(role, PO::UNBLOCKING_PIN)) return {role};
        return {};
    }
    if (std::get<og::Object::Action>(action) == og::Object::Action::READ && is(role, PO::PAIRING_CODE)) {
        auto out = default_roles();
        auto fingers = fingerprint_roles();
        out.insert(out.end(), fingers.begin(), fingers.end());
        return out;
    }
    return {};
}

} // namespace og
