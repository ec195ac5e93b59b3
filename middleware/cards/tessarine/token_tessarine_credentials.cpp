// TessarineCard credential changes: a PIN changed or reset at the access-control applet,
// the XAUTH key installed, and the first secrets of a card fresh from the factory.

#include "middleware/cards/tessarine/token_tessarine.h"

#include "common/logging.h"

namespace og {

namespace {

using PO = piv::Object;

bool is(const ObjectVariant& o, PO value) { return is_piv_object(o) && piv_object_of(o) == value; }

AuthError auth_error(const Error& e) { return AuthError(e.code, e.message, -1); }

} // namespace

// The PUK and the XAUTH key leave through their own paths, before any PIN checks.
Ret<void, AuthError> TessarineCard::_change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                                 const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    // The change alters the PIN's tries, so the count read at load no longer holds.
    loaded_pin_tries.reset();
    if (is(role, PO::UNBLOCKING_PIN)) return _unblock_puk(role, on_behalf_of, old_auth, new_auth);
    if (is(role, PO::ADMINISTRATION_KEY)) return _put_xauth_key(role, on_behalf_of, old_auth, new_auth);
    if (new_auth.type != AuthData::Type::PIN) return AuthError(Error::Code::UNSUPPORTED, "", -1);
    if (auto v = _validate_auth(role, new_auth); !v) return auth_error(v.error());
    auto encoded = encode_pin(new_auth.data);
    if (!encoded) return auth_error(encoded.error());

    // With XAUTH acting, old_auth is the key or its response: the card's challenge is answered and
    // the generation's unblock command runs. This class's _unblock_pin_with_xauth refuses with
    // UNSUPPORTED.
    if (is(on_behalf_of, PO::ADMINISTRATION_KEY)) {
        auto response = _resolve_challenge(on_behalf_of, old_auth);
        if (!response) return auth_error(response.error());
        if (auto f = fits_length_byte({*response, *encoded}); !f) return auth_error(f.error());
        return _unblock_pin_with_xauth(*response, *encoded);
    }
    if (old_auth.type != AuthData::Type::PIN) return AuthError(Error::Code::UNSUPPORTED, "", -1);

    // The old PIN as the card compares it, or the PUK as given: checked before any command.
    const bool own = role.id() == on_behalf_of.id();
    // For a change of the role's own PIN, the old PIN is encoded like the new one. For a reset by
    // another role, the PUK goes as given, and an empty one is refused.
    Bytes old_field = old_auth.data;
    if (own) {
        auto old_pin = encode_pin(old_auth.data);
        if (!old_pin) return auth_error(old_pin.error());
        old_field = std::move(*old_pin);
    } else if (old_field.empty()) {
        return auth_error(Role::ValidationError("An empty PUK is not sent to the card"));
    }
    // Every field has a one-byte length: 255 bytes pass and 256 are refused, before any command.
    if (auto f = fits_length_byte({old_field, *encoded}); !f) return auth_error(f.error());

    // The command carries both PINs: it must reach the access-control applet or nothing.
    if (auto selected = should_select_aca(piv_object_of(on_behalf_of));
        !selected && selected.error().code == Error::Code::COMMUNICATION_ERROR)
        return auth_error(selected.error());

    APDU command;
    if (own) {
        command = ACA_CHANGE_AUTH(old_field, *encoded);
    } else {
        // The reset command names the acting role by the id the generation gives it.
        auto acting = get_role_id(piv_object_of(on_behalf_of));
        if (!acting) return auth_error(acting.error());
        command = ACA_RESET_RETRY_COUNTER(*acting, old_field, *encoded);
    }
    auto answer = reader->transmit(command);
    if (!answer) return auth_error(answer.error());
    auto result = tessarine::auth_error_from_status(answer->second, role);
    // A successful user PIN change on a card not yet personalized detects the life cycle again, so
    // that the card's new state shows.
    if (result && is(role, PO::APPLICATION_PIN) && _info().lifeCycle != LifeCycle::PERSONALIZED) detect_lifecycle();
    return result;
}

// Checks every field; the first one over 255 bytes is the one reported.
Ret<void, Role::ValidationError> TessarineCard::fits_length_byte(std::initializer_list<Bytes> fields) {
    for (const auto& field : fields)
        if (field.size() > MAX_CREDENTIAL_FIELD)
            return Role::ValidationError(fmt::format("A credential of {} bytes is longer than the card takes ({} at most)",
                                                     field.size(), MAX_CREDENTIAL_FIELD));
    return {};
}

Ret<void, AuthError> TessarineCard::_put_xauth_key(const Role& xauth_role, const Role& on_behalf_of,
                                                   const AuthData& old_auth, const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, xauth_role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    if (auto v = _validate_auth(xauth_role, new_auth); !v) return auth_error(v.error());
    // The applet takes only keys: a PIN would be installed as a key of no known type.
    if (new_auth.type != AuthData::Type::SYMMETRIC_KEY)
        return AuthError(Error::Code::INVALID_DATA, "Key for C/R role needs to be symmetric", -1);
    // The acting role's full login runs before the command is built or sent.
    if (auto r = _authenticate(on_behalf_of, old_auth); !r) return r;
    // Validation has left only 16 or 24 bytes: 16 is AES_128 and 24 is TDES_3K.
    auto key_type = static_cast<uint8_t>(new_auth.data.size() == 16 ? XauthKeyType::AES_128 : XauthKeyType::TDES_3K);
    auto command = ACA_PUT_XAUTH_KEY(key_type, new_auth.data);
    if (!command) return auth_error(command.error());
    // The login may end at the PIV applet, so the ACA is selected again just before the command.
    if (auto s = select_aca_logged(); !s) return auth_error(s.error());
    auto answer = reader->transmit(*command);
    if (!answer) return auth_error(answer.error());
    return tessarine::auth_error_from_status(answer->second, xauth_role);
}

// A personalized card is refused. The factory PIN acts as the user PIN: for the user PIN this is a
// change of its own PIN, and for any other role a reset that names the factory PIN as the old
// credential. A failure is reported as INTERNAL_ERROR with its text. The freshness update's result
// is ignored, and only the user PIN marks the card PERSONALIZED.
Ret<void, AuthError> TessarineCard::_initialize_role(Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    if (_info().lifeCycle == LifeCycle::PERSONALIZED) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Card already personalized");
        return AuthError(Error::Code::INVALID_DATA, "Card already personalized", -1);
    }
    if (!is_piv_object(role)) return AuthError(Error::Code::UNSUPPORTED, "", -1);
    auto factory = FACTORY_PIN();
    if (!factory) return auth_error(factory.error());
    const Role user = role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    auto changed = _change_auth(role, user, *factory, auth);
    if (!changed) {
        auto text = fmt::format("Error initializing role {}: {}", piv_object_of(role), changed.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return AuthError(Error::Code::INTERNAL_ERROR, std::move(text), -1);
    }
    (void)_update_cache_freshness();
    if (is(role, PO::APPLICATION_PIN)) {
        std::lock_guard lock(card_mutex);
        info.lifeCycle = LifeCycle::PERSONALIZED;
    }
    return {};
}

// The known value is returned only when no outside access is suspected and it is non-empty.
// Otherwise the container is read, and the freshness check is marked done only after a successful
// read. The content is kept for the information load. A missing tag 44 answers NOT_AVAILABLE, and
// content that does not parse answers INVALID_DATA.
Ret<Bytes> TessarineCard::read_cache_freshness(const Bytes& container_tag) {
    const Bytes known = Token::info().cache_freshness;
    uint64_t seen = 0;
    if (!freshness_suspect(seen) && !known.empty()) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Reader not externally accessed, skipping cache freshness re-read");
        return known;
    }
    auto content = get_tag_buf_from_card(container_tag);
    if (!content) return Error(content.error().code, content.error().message);
    freshness_read(seen);
    info_load_reads.set(container_tag, *content);
    try {
        if (auto value = asn1::DERTLVMap(*content).get(CACHE_FRESHNESS_TAG)) return std::move(*value);
        return Error(Error::Code::NOT_AVAILABLE, "");
    } catch (const std::exception&) {
        return Error(Error::Code::INVALID_DATA, "");
    }
}

Ret<void, AuthError> TessarineCard::change_puk_at_aca(const Role& puk_role, const Role& on_behalf_of,
                                                      const AuthData& old_auth, const AuthData& new_auth) {
    if (auto v = _validate_auth(puk_role, new_auth); !v) return AuthError(v.error().code, v.error().message, -1);
    // The ACA is selected after the login, since the login may leave the PIV applet selected; the
    // new PUK goes as given, under the PUK role's key reference.
    if (auto r = _authenticate(on_behalf_of, old_auth); !r) return r;
    if (auto s = select_aca_logged(); !s) return auth_error(s.error());
    auto answer = reader->transmit(tessarine::ACA_CHANGE_REFERENCE_DATA(key_reference(puk_role), new_auth.data));
    if (!answer) return AuthError(answer.error().code, answer.error().message, -1);
    return tessarine::auth_error_from_status(answer->second, puk_role);
}

// This class refuses with UNSUPPORTED; the card classes override it.
Ret<void, AuthError> TessarineCard::_unblock_puk(const Role& puk_role, const Role& on_behalf_of, const AuthData&,
                                                 const AuthData&) {
    OG_FUNC(log::MIDDLEWARE, puk_role, on_behalf_of);
    return AuthError(Error::Code::UNSUPPORTED, "", -1);
}

// This class refuses with UNSUPPORTED; the card classes override it.
Ret<void, AuthError> TessarineCard::_unblock_pin_with_xauth(const Bytes&, const Bytes&) {
    OG_FUNC(log::MIDDLEWARE);
    return AuthError(Error::Code::UNSUPPORTED, "", -1);
}

} // namespace og
