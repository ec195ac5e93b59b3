// T52Card credential changes: the user PIN (by its holder, after XAUTH or the emulated PUK,
// or reset with a PUK), the XAUTH key with the static unlock code derived from it, and the
// first PIN of a card that is not personalised.

#include "middleware/cards/t52/token_t52.h"

#include "common/logging.h"
#include "middleware/cards/tessarine/tessarine.h"

namespace og {

namespace {

// Changes a T52 card's credentials through the ACA. _change_auth either replaces the XAUTH
// administration key, through _put_xauth_key and then update_unlock_code_container, or sends one
// of two ACA commands that set a new application PIN. Which command it sends depends on the role
// that vouches for the change. set_up_unlock_code writes the unlock code even when discovery found
// no container, by adding a record for the duration of the write. _initialize_role replaces the
// factory PIN with the first real one and marks the card personalised. The state these methods
// share is object_infos, unblocking_pin_usable and info.lifeCycle.
AuthError from_reader(const SCReader::Error& e) { return AuthError(e.code, e.message, -1); }
AuthError from_error(const Error& e) { return AuthError(e.code, e.message, -1); }

// Returns the numeric id of whichever object type the variant holds.
int id_of(const ObjectVariant& v) {
    return std::visit([](const auto& o) { return o.id(); }, v);
}

// The record of the unlock-code container, when the card has one.
const T52Card::ObjectInfo* unlock_code_record(const T52Card::ObjectInfoMap& infos) {
    // Container ids are the enum value plus one, the same offset object_info_from_card removes.
    // The first record with that id is returned, and nullptr when there is none.
    for (const auto& [object, record] : infos)
        if (id_of(object) == static_cast<int>(T52Card::Object::PUK_CONTAINER) + 1) return &record;
    return nullptr;
}

} // namespace

Ret<void, AuthError> T52Card::_change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                           const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    // The key goes to the card first and the container second, so a failed key write leaves the
    // stored code untouched. A failed container write is still returned as an error, with the new
    // key already on the card.
    if (is_role(role, Object::ADMINISTRATION_KEY)) {
        // With the PUK emulated, a key without an unlock code would leave the card without a
        // way to unblock the PIN: refuse it before the card sees anything.
        if (unblocking_pin_usable)
            if (auto code = v27::static_unlock_code(new_auth.data); !code) return from_error(code.error());
        if (auto put = _put_xauth_key(role, on_behalf_of, old_auth, new_auth); !put) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error updating XAuth key: {}", put.error());
            return put;
        }
        // When the PUK is not emulated this returns success without writing, so cards without the
        // container take this path unchanged.
        if (auto stored = update_unlock_code_container(new_auth.data); !stored) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error updating Unlock code container: {}", stored.error());
            return from_error(stored.error());
        }
        return {};
    }
    // Only the application PIN can be changed here, and only to a new PIN.
    if (!is_role(role, Object::APPLICATION_PIN) || new_auth.type != AuthData::Type::PIN)
        return AuthError(Error::Code::UNSUPPORTED);
    // A vouching role that supports a challenge needs a challenge response as the old secret; any
    // other role needs a PIN. Example: a holder changing its own PIN passes old_auth of type PIN.
    const bool by_xauth = _supports_challenge(on_behalf_of);
    if (old_auth.type != (by_xauth ? AuthData::Type::CHALLENGE : AuthData::Type::PIN))
        return AuthError(Error::Code::UNSUPPORTED);
    // Only the non-XAUTH paths select the ACA at this point; the XAUTH path sends no selection
    // here.
    if (!by_xauth)
        if (auto s = select_aca_for_auth(); !s) return s;
    // The new PIN is padded and checked before any change command is built.
    auto new_pin = pad_and_validate_pin(role, new_auth.data);
    if (!new_pin) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error validating new PIN");
        return AuthError(new_pin.error().code, new_pin.error().message, -1);
    }
    APDU command;
    // The command is built in one of three ways. A holder changing its own PIN sends the old and
    // new PIN. After an XAUTH or emulated-PUK authentication, the change carries empty old data.
    // On a managed card whose XAUTH is unusable, the PUK value goes straight into a retry-counter
    // reset.
    if (role.id() == on_behalf_of.id()) {
        auto old_pin = encode_pin(old_auth.data);
        if (!old_pin) return AuthError(old_pin.error().code, old_pin.error().message, -1);
        command = v27::ACA_CHANGE_REFERENCE_DATA(*old_pin, *new_pin);
    } else if (by_xauth || (is_role(on_behalf_of, Object::UNBLOCKING_PIN) && unblocking_pin_usable)) {
        if (auto a = _authenticate_aca(on_behalf_of, old_auth); !a) return a;
        command = v27::ACA_CHANGE_REFERENCE_DATA(Bytes{}, *new_pin);
    } else if (is_role(on_behalf_of, Object::UNBLOCKING_PIN) && xauth_unusable_managed) {
        command = v27::ACA_RESET_RETRY_COUNTER(old_auth.data, *new_pin);
    } else {
        return AuthError(Error::Code::UNSUPPORTED);
    }
    // Transport failures return before the status mapping; otherwise the status in answer->second
    // alone decides the result.
    auto answer = reader->transmit(command);
    if (!answer) return from_reader(answer.error());
    auto result = tessarine::auth_error_from_status(answer->second, role);
    // A card that is not personalised may have become so with its first PIN change.
    if (result && info.lifeCycle != LifeCycle::PERSONALIZED) (void)detect_lifecycle();
    return result;
}

Ret<void, AuthError> T52Card::_put_xauth_key(const Role& xauth_role, const Role& on_behalf_of,
                                             const AuthData& old_auth, const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, xauth_role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    // The vouching role must match its secret. A challenge-capable role needs a challenge. The
    // unblocking PIN needs a PIN and is accepted only while the PUK is emulated.
    if (_supports_challenge(on_behalf_of) && old_auth.type != AuthData::Type::CHALLENGE)
        return AuthError(Error::Code::UNSUPPORTED);
    if (is_role(on_behalf_of, Object::UNBLOCKING_PIN) &&
        (old_auth.type != AuthData::Type::PIN || !unblocking_pin_usable))
        return AuthError(Error::Code::UNSUPPORTED);
    // The new key is type-checked and validated before authentication, so a rejected key costs no
    // authentication attempt.
    if (new_auth.type != AuthData::Type::SYMMETRIC_KEY) return AuthError(Error::Code::UNSUPPORTED);
    if (auto valid = _validate_auth(xauth_role, new_auth); !valid)
        return AuthError(valid.error().code, valid.error().message, -1);
    if (auto a = _authenticate_aca(on_behalf_of, old_auth); !a) return a;
    auto answer = reader->transmit(v27::ACA_PUT_XAUTH_KEY(new_auth.data));
    if (!answer) return from_reader(answer.error());
    // The status is mapped against the XAUTH role, not the vouching one.
    return tessarine::auth_error_from_status(answer->second, xauth_role);
}

// The code goes from here to the card's container only: never into a cache, a record or a log.
Ret<void> T52Card::update_unlock_code_container(const Bytes& key) {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked);
    // Without the emulated PUK there is no container to keep in step with the key, so skipping
    // counts as success.
    if (!unblocking_pin_usable) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Unlock code is not usable, skipping update");
        return {};
    }
    auto code = v27::static_unlock_code(key);
    if (!code) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error calculating static unlock code: {}", code.error());
        // A malformed configured block names its key; anything else is this side's fault.
        if (key.size() == 24) return code.error();
        return Error(Error::Code::INTERNAL_ERROR);
    }
    // The stored value is a zero byte followed by the derived code, so a code of n bytes is
    // written as n+1 bytes.
    Bytes value{0x00};
    value.insert(value.end(), code->begin(), code->end());
    const ObjectInfo* where = unlock_code_record(object_infos);
    if (!where) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error updating PUK container: {}", "no unlock-code container");
        return Error(Error::Code::NOT_FOUND);
    }
    // The write reuses the container location and buffer sizes found at discovery and passes only
    // UNLOCK_CODE_TAG.
    auto written = update_object_structures(where->aid, where->oid, where->tags_size, where->values_size,
                                            asn1::TagValueMap{{UNLOCK_CODE_TAG, value}});
    if (!written) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error updating PUK container: {}", written.error());
        return written.error();
    }
    return {};
}

// A known container gets a plain update. Otherwise a record for the card-data applet's unlock-code
// object exists only for this write and is then erased, so object_infos ends as it began.
Ret<void> T52Card::set_up_unlock_code(const Bytes& key) {
    if (unlock_code_record(object_infos)) return update_unlock_code_container(key);
    const og::Object container(std::static_pointer_cast<Token>(shared_from_this()),
                               static_cast<int>(Object::PUK_CONTAINER) + 1);
    ObjectInfo record;
    record.aid = CARD_DATA_APPLET_AID;
    record.oid = UNLOCK_CODE_OID;
    record.tags_size = 100;
    record.values_size = 100;
    object_infos.emplace(container, record);
    // The flag is raised so update_unlock_code_container does not skip the write. It is lowered
    // afterwards whatever value it held before.
    unblocking_pin_usable = true;
    auto result = update_unlock_code_container(key);
    unblocking_pin_usable = false;
    object_infos.erase(container);
    return result;
}

Ret<void, AuthError> T52Card::_initialize_role(Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    // Only a card in a lifecycle state other than personalised gets its first PIN here.
    if (info.lifeCycle == LifeCycle::PERSONALIZED) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Card already personalized");
        return AuthError(Error::Code::INVALID_DATA, "Card already personalized", -1);
    }
    if (!is_role(role, Object::APPLICATION_PIN))
        return AuthError(Error::Code::UNSUPPORTED, "We can only initialize PIN", -1);
    auto factory = FACTORY_PIN();
    if (!factory) return from_error(factory.error());
    // The role itself is changed from the factory PIN to the caller's secret. A failure is wrapped
    // as INTERNAL_ERROR, with the role and cause in its text.
    if (auto changed = role.change(role_of(Object::APPLICATION_PIN), AuthData{AuthData::Type::PIN, *factory}, auth);
        !changed) {
        auto text = fmt::format("Error initializing role {}: {}", role, changed.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return AuthError(Error::Code::INTERNAL_ERROR, text, -1);
    }
    // The ACA properties are updated only after the PIN change succeeds, and the cached lifecycle
    // is set only after both, so any failure leaves info.lifeCycle as it was.
    if (auto s = select_aca_for_auth(); !s) return s;
    if (auto r = call_apdu(v27::ACA_UPDATE_PROPERTIES()); !r) return from_error(r.error());
    info.lifeCycle = LifeCycle::PERSONALIZED;
    return {};
}

} // namespace og
