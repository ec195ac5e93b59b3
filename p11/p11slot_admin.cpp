// PIN and token administration of a slot: PIN change, PIN initialisation, PIN unblock
// and token initialisation. No credential reaches a log line.

#include <mutex>

#include "authcache/authdata.h"
#include "common/logging.h"
#include "common/stringutil.h"
#include "p11/p11_names.h"
#include "p11/p11_util.h"
#include "p11/p11slot.h"

namespace og::p11 {

namespace {

// Card commands give a credential at most a one-byte length: a longer one cannot reach any
// card intact (a "NAME:hex" credential is checked here, once decoded).
bool too_long(const AuthData& a, const AuthData& b) { return a.data.size() > MAX_PIN_LEN || b.data.size() > MAX_PIN_LEN; }

CK_RV logged(CK_RV rv) {
    og::log_return_value(ckr_name(rv));
    return rv;
}

} // namespace

CK_RV P11Slot::change_pin(const Bytes& old_pin, const Bytes& new_pin) {
    OG_FUNC(log::PKCS11, og::log::impl::masked, og::log::impl::masked);
    std::scoped_lock group(token_lock_, auth_lock_);
    if (!token_) return logged(CKR_DEVICE_REMOVED);
    // A public session changes the user's PIN.
    Role role = auth_state_to_role(auth_state_ == AuthState::PUBLIC ? AuthState::USER : auth_state_);
    auto old_auth = AuthData::parse(old_pin);
    if (!old_auth) return logged(CKR_PIN_INVALID);
    auto new_auth = AuthData::parse(new_pin);
    if (!new_auth) return logged(CKR_PIN_INVALID);
    if (too_long(*old_auth, *new_auth)) return logged(CKR_PIN_LEN_RANGE);
    auto r = role.change(role, *old_auth, *new_auth);
    // The old PIN was the role's own: the answer tells its counter.
    follow_pin_answer_locked(role, r);
    // An old PIN left out, with none to be had, is no right PIN, as at C_Login.
    if (!r && r.error().code == Error::Code::NOT_AVAILABLE) return logged(CKR_PIN_INCORRECT);
    if (!r) return logged(auth_error_to_ckr(r.error()));
    return logged(CKR_OK);
}

CK_RV P11Slot::init_pin(const Bytes& new_pin) {
    OG_FUNC(log::PKCS11, og::log::impl::masked);
    std::scoped_lock group(token_lock_, auth_lock_);
    if (!token_) return logged(CKR_DEVICE_REMOVED);
    auto auth = AuthData::parse(new_pin);
    if (!auth) return logged(CKR_PIN_INVALID);
    Role user = auth_state_to_role(AuthState::USER);
    const Role acting = auth_state_to_role(auth_state_);
    const CK_TOKEN_INFO info = make_ck_token_info(token_->info());
    // An initialised user PIN changed by the user role itself (no administrator role on
    // the token, or the user logged in) takes the cached credential as the old one.
    const bool change = (info.flags & CKF_USER_PIN_INITIALIZED) && acting.id() == user.id();
    auto r = change ? user.change(user, AuthData{AuthData::Type::CACHED, {}}, *auth) : user.initialize(*auth);
    // A new PIN starts a new counter; a refused initialisation tells nothing about the user's PIN.
    if (r || change) follow_pin_answer_locked(user, r);
    if (!r) return logged(auth_error_to_ckr(r.error()));
    return logged(CKR_OK);
}

CK_RV P11Slot::unblock_pin(const Bytes& unblock_code, const Bytes& new_pin) {
    OG_FUNC(log::PKCS11, og::log::impl::masked, og::log::impl::masked);
    std::scoped_lock group(token_lock_, auth_lock_);
    if (!token_) return logged(CKR_DEVICE_REMOVED);
    Role target = auth_state_to_role(auth_state_ == AuthState::PUBLIC ? AuthState::USER : auth_state_);
    auto code = AuthData::parse(unblock_code);
    if (!code) return logged(CKR_PIN_INVALID);
    auto auth = AuthData::parse(new_pin);
    if (!auth) return logged(CKR_PIN_INVALID);
    if (too_long(*code, *auth)) return logged(CKR_PIN_LEN_RANGE);
    Condition unblocking;
    unblocking.is_unblocking = true;
    const auto unblockers = select_matching(target.allowed_roles(Role::AnyAction(Role::Action::CHANGE)), unblocking);
    if (unblockers.empty()) return logged(CKR_ACTION_PROHIBITED);
    if (unblockers.size() > 1) {
        OG_LOG(log::PKCS11, L_ERROR, "More than one unblocking role, refusing to proceed with PIN unblock.");
        return logged(CKR_GENERAL_ERROR);
    }
    auto r = target.change(unblockers.front(), *code, *auth);
    // A refusal speaks of the unblocker's secret, a success of the target's new PIN.
    follow_pin_answer_locked(r ? target : unblockers.front(), r);
    if (!r) return logged(auth_error_to_ckr(r.error()));
    return logged(CKR_OK);
}

CK_RV P11Slot::init_token(const std::optional<Bytes>& so_credential, const Bytes& label) {
    OG_FUNC(log::PKCS11, og::log::impl::masked, label);
    // The open-session test and the initialisation are one step: a session opened by
    // another thread either exists before it or waits for the end.
    std::scoped_lock group(token_lock_, auth_lock_, session_lock_);
    if (!sessions_.empty()) {
        OG_LOG(log::PKCS11, L_ERROR, "C_InitToken can't be performed with any open sessions");
        return logged(CKR_SESSION_EXISTS);
    }
    if (!token_) return logged(CKR_TOKEN_NOT_PRESENT);
    const CK_FLAGS flags = make_ck_token_info(token_->info()).flags;
    if ((flags & CKF_TOKEN_INITIALIZED) && !so_credential) return logged(CKR_ARGUMENTS_BAD);
    auto auth = AuthData::parse(so_credential.value_or(Bytes{}));
    if (!auth) return logged(CKR_PIN_INVALID);
    bool card_changed = false;
    const CK_RV rv = init_token_locked(*auth, label, flags, card_changed);
    // The secrets of a wiped or initialised card are new: its flags are read afresh, as for
    // a card just inserted.
    if (card_changed) derive_pin_flags_locked();
    return logged(rv);
}

CK_RV P11Slot::init_token_locked(const AuthData& so_credential, const Bytes& label, CK_FLAGS token_flags,
                                 bool& card_changed) {
    if (token_flags & CKF_TOKEN_INITIALIZED) {
        // Prove the right to wipe the card with the role that takes this kind of credential.
        const bool challenge =
            so_credential.type == AuthData::Type::CHALLENGE || so_credential.type == AuthData::Type::SYMMETRIC_KEY;
        Condition kind;
        kind.supports_challenge = challenge;
        const auto roles = select_matching(token_->roles(1), kind);
        if (roles.empty()) return CKR_ACTION_PROHIBITED;
        auto proof = roles.front().authenticate(so_credential);
        follow_pin_answer_locked(roles.front(), proof);
        if (!proof) return auth_error_to_ckr(proof.error());
        card_changed = true;
        if (auto r = token_->reset_to_factory_state(); !r) {
            // Nothing more is sent: the card may still hold its old contents and secrets.
            OG_LOG(log::PKCS11, L_ERROR, "Factory reset failed: {}", r.error());
            return error_to_ckr(r.error().code);
        }
    }
    Token::InitOptions options;
    options.label = std::string(label.begin(), label.end());
    card_changed = true;
    if (auto r = token_->initialize(options); !r) return error_to_ckr(r.error().code);

    bool failed = false;
    // A role the card cannot initialise is skipped; any other failure fails the call,
    // after every step has run.
    auto step = [&](const Ret<void, AuthError>& r, std::string_view what, const Role& role) {
        if (r) return;
        if (r.error().code == Error::Code::UNSUPPORTED) {
            OG_LOG(log::PKCS11, L_INFO, "Skipped initializing {} ({}): {}", what, role, r.error());
            return;
        }
        OG_LOG(log::PKCS11, L_ERROR, "Failed to initialize {} ({}): {}", what, role, r.error());
        failed = true;
    };
    Condition unblocking;
    unblocking.is_unblocking = true;
    for (auto& role : select_matching(token_->objects<Role>(), unblocking))
        step(role.initialize(AuthData{AuthData::Type::PIN, random_bytes(8)}), "PUK", role);
    Role so = auth_state_to_role(AuthState::SO);
    step(so.initialize(so_credential), "SO PIN", so);
    return failed ? CKR_FUNCTION_FAILED : CKR_OK;
}

} // namespace og::p11
