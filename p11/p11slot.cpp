#include "p11/p11slot.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/logging.h"
#include "common/transaction.h"
#include "authcache/authcache.h"
#include "authcache/authdata.h"
#include "middleware/reader/screader.h"
#include "p11/p11_log.h"
#include "p11/p11_names.h"
#include "p11/p11_util.h"
#include "p11/p11app.h"
#include "p11/token_source.h"

namespace og::p11 {

namespace {

// What a new token asks of its card (the detection, the object load, the PIN counters for
// the flags) goes out in one PC/SC transaction, begun at the first command.
using CardCall = ScopedTransaction<SCReader, &SCReader::begin_deferred_transaction, &SCReader::end_transaction>;

std::string reader_text(const std::shared_ptr<SCReader>& r) {
    return r ? fmt::format("<shared_ptr>({})", *r) : std::string("<shared_ptr>(null)");
}

int object_id(const ObjectVariant& v) {
    return std::visit([](const auto& o) { return o.id(); }, v);
}

// Flags of one side of the PIN state from the first role that `pick` selects.
template <typename Pick>
CK_FLAGS pin_side_flags(const std::vector<Role>& roles, Pick pick, CK_FLAGS locked, CK_FLAGS final_try,
                        CK_FLAGS count_low) {
    auto it = std::find_if(roles.begin(), roles.end(), pick);
    if (it == roles.end()) return 0;
    auto counter = it->retry_counter();
    int left = counter.has_value() ? *counter : 10;
    switch (left) {
    case 0: return locked;
    case 1: return final_try;
    case 2: return count_low;
    default: return 0;
    }
}

} // namespace

std::string_view enum_name(P11Slot::AuthState s) {
    switch (s) {
    case P11Slot::AuthState::PUBLIC: return "AuthState::PUBLIC";
    case P11Slot::AuthState::USER: return "AuthState::USER";
    case P11Slot::AuthState::SO: return "AuthState::SO";
    }
    return {};
}

P11Slot::P11Slot(CK_SLOT_ID id, Source source, const std::optional<CK_C_INITIALIZE_ARGS>& args)
    : id_(id), args_(args), token_lock_(args), reload_lock_(args), session_lock_(args), objects_lock_(args), handles_lock_(args),
      auth_lock_(args) {
    OG_FUNC(log::PKCS11, id);
    std::lock_guard g(token_lock_);
    std::optional<CardCall> card_call;
    if (auto* token = std::get_if<std::shared_ptr<Token>>(&source)) {
        token_ = *token;
    } else {
        reader_ = std::get<std::shared_ptr<SCReader>>(source);
        card_call.emplace(*reader_);
        make_token_locked();
    }
    derive_pin_flags_locked();
}

P11Slot::~P11Slot() = default;

void P11Slot::make_token_locked() {
    token_.reset();
    if (!reader_) return;
    if (auto c = reader_->ensure_connected(); !c) {
        OG_LOG(log::PKCS11, L_INFO, "Failed to connect to reader {}: {}", reader_text(reader_), c.error());
        return;
    }
    token_ = create_token_for_reader(reader_);
    if (!token_) OG_LOG(log::PKCS11, L_INFO, "Unrecognized smart card in reader: {}", reader_text(reader_));
}

// Every new token gets its own PIN flags: a card never shows the flags of the card before it.
void P11Slot::derive_pin_flags_locked() {
    pin_flags_ = 0;
    if (!token_) return;
    auto roles = token_->objects<Role>();
    pin_flags_ |= pin_side_flags(
        roles, [](const Role& r) { return r.is_default(); }, CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY,
        CKF_USER_PIN_COUNT_LOW);
    pin_flags_ |= pin_side_flags(
        roles, [](const Role& r) { return r.is_admin(); }, CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY,
        CKF_SO_PIN_COUNT_LOW);
}

// A reader whose card gave no token when it was last looked at (not yet powered, a
// connection refused, a card that did not answer) is asked again: nothing may report a
// change for that card later, and every query of the slot must agree on what it holds.
void P11Slot::retry_token_locked() {
    if (!token_ && reader_) {
        make_token_locked();
        derive_pin_flags_locked();
    }
}

bool P11Slot::empty() {
    OG_FUNC(log::PKCS11);
    std::lock_guard g(token_lock_);
    retry_token_locked();
    bool result = !token_;
    og::log_return_value(result);
    return result;
}

P11Slot::TokenRef P11Slot::token() {
    OG_FUNC(log::PKCS11);
    std::unique_lock g(token_lock_);
    auto t = token_;
    return {std::move(g), std::move(t)};
}

std::vector<CK_SESSION_HANDLE> P11Slot::close_all_sessions_locked() {
    std::vector<CK_SESSION_HANDLE> closed;
    for (const auto& [h, s] : sessions_) closed.push_back(h);
    sessions_.clear();
    return closed;
}

void P11Slot::reload() {
    OG_FUNC(log::PKCS11);
    std::vector<CK_SESSION_HANDLE> closed;
    {
        std::lock_guard rl(reload_lock_);
        if (reader_) {
            auto c = reader_->content_changed();
            // The reader reports a change once: it stays pending until the new token
            // is in place, so a lock that the application refuses below loses nothing.
            if (c.has_value() && *c) card_change_pending_ = true;
        }
        if (card_change_pending_) {
            // Every lock first, then the changes, none of which can fail half-way.
            std::scoped_lock group(token_lock_, objects_lock_, handles_lock_, auth_lock_, session_lock_);
            std::optional<CardCall> card_call;
            if (reader_) card_call.emplace(*reader_);
            // The sessions close and their login ends with the old card.
            forget_cached_credentials_locked();
            make_token_locked();
            handles_.clear();
            objects_.clear();
            auth_state_ = AuthState::PUBLIC;
            derive_pin_flags_locked();
            closed = close_all_sessions_locked();
            objects_stale_ = false;
            card_change_pending_ = false;
        }
    }
    // The module's session table comes before a slot's locks: unregister with none of them held.
    if (!closed.empty())
        if (auto& app = app_instance())
            for (auto h : closed) app->unregister_session(h);

    bool objects_stale = false;
    {
        std::lock_guard g(token_lock_);
        if (token_) {
            auto r = token_->reload(Token::ReloadMode::IF_STALE);
            if (r.has_value() && *r == Token::State::CHANGED) objects_stale_ = true;
        }
        objects_stale = objects_stale_;
    }
    if (objects_stale) reload_objects();
}

void P11Slot::reload_objects() {
    OG_FUNC(log::PKCS11);
    std::scoped_lock group(objects_lock_, token_lock_, handles_lock_);
    objects_stale_ = false;
    if (!token_) return;
    auto old = std::move(objects_);
    objects_.clear();
    for (auto& v : token_->objects()) {
        CK_OBJECT_HANDLE h = object_handle_locked(v);
        auto it = old.find(h);
        objects_[h] = it != old.end() ? it->second : std::make_shared<P11Object>(v);
    }
    std::erase_if(handles_, [&](const auto& kv) { return !objects_.contains(kv.second); });
}

CK_OBJECT_HANDLE P11Slot::get_object_handle(const ObjectVariant& object) {
    std::lock_guard g(handles_lock_);
    return object_handle_locked(object);
}

CK_OBJECT_HANDLE P11Slot::object_handle_locked(const ObjectVariant& object) {
    OG_FUNC(log::PKCS11, object);
    auto [it, inserted] = handles_.try_emplace(object_id(object), next_handle_);
    if (inserted) ++next_handle_;
    og::log_return_value(it->second);
    return it->second;
}

std::shared_ptr<P11Object> P11Slot::object(CK_OBJECT_HANDLE object_handle) {
    OG_FUNC(log::PKCS11, object_handle);
    std::lock_guard g(objects_lock_);
    auto it = objects_.find(object_handle);
    return it == objects_.end() ? nullptr : it->second;
}

Ret<CK_SLOT_INFO, P11Error> P11Slot::info() {
    OG_FUNC(log::PKCS11);
    CK_SLOT_INFO si{};
    put_padded(si.manufacturerID, "");
    si.flags = CKF_HW_SLOT;
    reload();
    if (reader_) {
        std::scoped_lock group(reload_lock_, token_lock_);
        si.flags |= CKF_REMOVABLE_DEVICE;
        put_padded(si.slotDescription, reader_->name());
        retry_token_locked();
        if (token_) si.flags |= CKF_TOKEN_PRESENT;
        return si;
    }
    std::lock_guard g(token_lock_);
    if (!token_) return P11Error(CKR_DEVICE_REMOVED, "");
    put_padded(si.slotDescription, token_->info().label);
    si.flags = CKF_HW_SLOT | CKF_TOKEN_PRESENT;
    return si;
}

Ret<CK_TOKEN_INFO, P11Error> P11Slot::token_info() {
    std::lock_guard g(token_lock_);
    if (!token_) return P11Error(CKR_TOKEN_NOT_PRESENT, "");
    CK_TOKEN_INFO ti = make_ck_token_info(token_->info());
    ti.flags |= pin_flags_;
    auto p = user_slot_permissions();
    if (!p.import_certificate && !p.import_keypair && !p.generate_keypair) ti.flags |= CKF_WRITE_PROTECTED;
    return ti;
}

P11Slot::SlotPermissions P11Slot::user_slot_permissions() {
    SlotPermissions p;
    if (!token_) return p;
    const Role user = auth_state_to_role(AuthState::USER);
    const auto containers = token_->objects<Slot>();
    auto granted = [&](Slot::Action action) {
        return std::any_of(containers.begin(), containers.end(),
                           [&](const Slot& s) { return contains(s.allowed_roles(Slot::AnyAction(action)), user); });
    };
    p.import_certificate = granted(Slot::Action::IMPORT_CERTIFICATE);
    p.import_keypair = granted(Slot::Action::IMPORT_KEYPAIR);
    p.generate_keypair = granted(Slot::Action::GENERATE_KEYPAIR);
    return p;
}

std::optional<std::string> P11Slot::reader_name() const {
    if (!reader_) return std::nullopt;
    return reader_->name();
}

CK_FLAGS P11Slot::pin_flags() {
    std::lock_guard g(token_lock_);
    return pin_flags_;
}

std::vector<std::pair<CK_OBJECT_HANDLE, std::shared_ptr<P11Object>>> P11Slot::objects_by_handle() {
    std::lock_guard g(objects_lock_);
    std::vector<std::pair<CK_OBJECT_HANDLE, std::shared_ptr<P11Object>>> out(objects_.begin(), objects_.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

Ret<CK_SESSION_HANDLE, P11Error> P11Slot::open_session(CK_FLAGS flags, void* application, CK_NOTIFY) {
    auto notify_data = raw(application);
    OG_FUNC(log::PKCS11, flags, notify_data);
    auto& app = app_instance();
    if (!app) return P11Error(CKR_CRYPTOKI_NOT_INITIALIZED, "");
    if (empty()) return P11Error(CKR_TOKEN_NOT_PRESENT, "");
    auto state = (flags & CKF_RW_SESSION) ? P11Session::State::READ_WRITE : P11Session::State::READ_ONLY;
    auto session = std::make_shared<P11Session>(weak_from_this(), state, args_);
    // The module's table first, with none of this slot's locks held: its lock comes
    // before the slot's. Until the slot's table holds the session, a lookup of the new
    // handle finds no session, which no caller can tell apart: nobody knows the handle yet.
    CK_SESSION_HANDLE h = app->register_new_session(id_, session);
    bool refused = false;
    {
        // With the login state: an SO login cannot slip in between the test and the entry.
        std::scoped_lock g(auth_lock_, session_lock_);
        refused = state == P11Session::State::READ_ONLY && auth_state_ == AuthState::SO;
        if (!refused) sessions_[h] = session;
    }
    if (refused) {
        app->unregister_session(h);
        OG_LOG(log::PKCS11, L_ERROR, "A read-only session cannot open while the SO is logged in");
        return P11Error(CKR_SESSION_READ_WRITE_SO_EXISTS, "");
    }
    return h;
}

CK_RV P11Slot::close_session(CK_SESSION_HANDLE session_handle) {
    OG_FUNC(log::PKCS11, session_handle);
    auto& app = app_instance();
    if (!app) return CKR_CRYPTOKI_NOT_INITIALIZED;
    {
        // The login locks with the session lock: a login cannot slip in between the last
        // session leaving and the logout that goes with it.
        std::scoped_lock group(token_lock_, auth_lock_, session_lock_);
        if (sessions_.erase(session_handle) == 0) return CKR_OK;
        if (sessions_.empty()) end_login_of_last_session_locked();
    }
    app->unregister_session(session_handle);
    return CKR_OK;
}

// A login belongs to the application's open sessions: with the last of them it ends, on
// the card as by C_Logout, so that a session opened later is not logged in without a PIN.
void P11Slot::end_login_of_last_session_locked() {
    if (auth_state_ == AuthState::PUBLIC) {
        // A context-specific login alone also left its PIN in the cache.
        forget_cached_credentials_locked();
        return;
    }
    if (CK_RV rv = logout_locked(); rv != CKR_OK) {
        // Nobody is left to log out later: the slot forgets the login all the same.
        OG_LOG(log::PKCS11, L_ERROR, "Logout after the last session closed failed: {}", ckr_name(rv));
        auth_state_ = AuthState::PUBLIC;
    }
}

CK_RV P11Slot::close_all_sessions() {
    OG_FUNC(log::PKCS11);
    for (auto h : sessions()) (void)close_session(h);
    return CKR_OK;
}

std::shared_ptr<P11Session> P11Slot::session(CK_SESSION_HANDLE session_handle) {
    OG_FUNC(log::PKCS11, session_handle);
    std::lock_guard g(session_lock_);
    auto it = sessions_.find(session_handle);
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<CK_SESSION_HANDLE> P11Slot::sessions() {
    std::lock_guard g(session_lock_);
    std::vector<CK_SESSION_HANDLE> out;
    for (const auto& [h, s] : sessions_) out.push_back(h);
    return out;
}

P11Slot::AuthState P11Slot::auth_state() {
    OG_FUNC(log::PKCS11);
    std::lock_guard g(auth_lock_);
    return auth_state_;
}

P11Slot::AuthState P11Slot::ck_user_to_auth_state(CK_USER_TYPE user) {
    OG_FUNC(log::PKCS11, user);
    switch (user) {
    case CKU_SO: return AuthState::SO;
    case CKU_USER: return AuthState::USER;
    case CKU_CONTEXT_SPECIFIC:
        OG_LOG(log::PKCS11, L_ERROR, "CKU_CONTEXT_SPECIFIC does not correspond to an auth state");
        break;
    default: break;
    }
    OG_LOG(log::PKCS11, L_ERROR, "Invalid CK user {}", user);
    return AuthState::PUBLIC;
}

Role P11Slot::auth_state_to_role(AuthState state) {
    OG_FUNC(log::PKCS11, state);
    if (state == AuthState::PUBLIC) return token_->EVERYONE();
    const auto roles = token_->objects<Role>();
    auto user = std::find_if(roles.begin(), roles.end(), [](const Role& r) { return r.is_default(); });
    Role user_role = token_->EVERYONE();
    if (user == roles.end())
        OG_LOG(log::PKCS11, L_ERROR, "Token has no default roles. Returning EVERYONE role for auth state {}", state);
    else
        user_role = *user;
    if (state == AuthState::USER) return user_role;
    auto admin = std::find_if(roles.begin(), roles.end(), [](const Role& r) { return r.is_admin(); });
    if (admin == roles.end()) {
        OG_LOG(log::PKCS11, L_ERROR, "There are no admin roles ");
        return user_role;
    }
    return *admin;
}

void P11Slot::set_pin_side_locked(bool so_side, int32_t attempts_left) {
    const CK_FLAGS low = so_side ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const CK_FLAGS final_try = so_side ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS locked = so_side ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    pin_flags_ &= ~(low | final_try | locked);
    if (attempts_left == 0) pin_flags_ |= locked;
    else if (attempts_left == 1) pin_flags_ |= final_try;
    else if (attempts_left == 2) pin_flags_ |= low;
}

void P11Slot::follow_pin_answer_locked(const Role& role, const Ret<void, AuthError>& answer) {
    // The SO flags show the administrator role, the user flags the default role (as when
    // the slot was built); an unblocking code or another role has no flags.
    const bool so_side = role.is_admin();
    if (!so_side && !role.is_default()) return;
    if (answer) {
        // An accepted secret: the card's counter is back at its start.
        set_pin_side_locked(so_side, std::numeric_limits<int32_t>::max());
        return;
    }
    // A reader or card failure says nothing about the secret, nor does a refusal
    // without the tries left.
    const AuthError& err = answer.error();
    if (err.code == Error::Code::COMMUNICATION_ERROR || err.attempts_left < 0) return;
    set_pin_side_locked(so_side, err.attempts_left);
}

CK_RV P11Slot::login(CK_USER_TYPE userType, const Bytes& pin, const std::shared_ptr<P11Session>& session) {
    OG_FUNC(log::PKCS11, userType, og::log::impl::masked);
    CK_RV rv;
    if (userType == CKU_CONTEXT_SPECIFIC) {
        // The caller's own operation, whatever other sessions hold; its session's lock
        // comes before the slot's, as in every other session operation.
        if (!session) {
            rv = CKR_OPERATION_NOT_INITIALIZED;
        } else {
            rv = session->authenticate_crypto_op(pin, [&](const std::function<CK_RV()>& authenticate) -> CK_RV {
                std::scoped_lock group(token_lock_, auth_lock_, session_lock_);
                if (!token_) return CKR_DEVICE_REMOVED;
                return authenticate();
            });
        }
    } else {
        // For the whole login, the card's PIN check and any PIN prompt included.
        std::scoped_lock group(token_lock_, auth_lock_, session_lock_);
        rv = login_locked(userType, pin);
    }
    og::log_return_value(ckr_name(rv));
    return rv;
}

CK_RV P11Slot::login_locked(CK_USER_TYPE userType, const Bytes& pin) {
    if (!token_) return CKR_DEVICE_REMOVED;
    if (userType == CKU_SO) {
        for (const auto& [h, s] : sessions_)
            if (s->state() == P11Session::State::READ_ONLY) return CKR_SESSION_READ_ONLY_EXISTS;
    }

    const AuthState state = ck_user_to_auth_state(userType);
    // One user type at a time: the other one logs out first.
    if (auth_state_ != AuthState::PUBLIC && state != AuthState::PUBLIC && state != auth_state_) {
        OG_LOG(log::PKCS11, L_ERROR, "Login as {} refused: {} is logged in", state, auth_state_);
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    const Role role = auth_state_to_role(state);
    // EVERYONE needs no credential and would accept any PIN: a login never stands for it.
    if (role.id() == 0) {
        OG_LOG(log::PKCS11, L_ERROR, "No role of the token answers user type {}: nothing to log in to", userType);
        return CKR_USER_TYPE_INVALID;
    }
    auto auth = AuthData::parse(pin);
    if (!auth) return CKR_PIN_INVALID;
    auto r = role.authenticate(*auth);
    follow_pin_answer_locked(role, r);
    if (r) {
        auth_state_ = state;
        return CKR_OK;
    }
    const AuthError err = r.error();
    OG_LOG(log::PKCS11, L_ERROR, "Login failed: {}", err);
    if (err.code == Error::Code::COMMUNICATION_ERROR) return error_to_ckr(err.code);
    return err.attempts_left == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

CK_RV P11Slot::logout() {
    OG_FUNC(log::PKCS11);
    CK_RV rv = [&] {
        std::scoped_lock group(token_lock_, auth_lock_);
        return logout_locked();
    }();
    og::log_return_value(ckr_name(rv));
    return rv;
}

// What the logins of this process left in its credential cache for the token's roles
// ends with them: no later login or PIN change may take it for a PIN the caller left out.
void P11Slot::forget_cached_credentials_locked() {
    if (!token_) return;
    authcache::ItemSpec of_token;
    of_token.token_id = token_->info().uuid;
    if (of_token.token_id->empty()) return;
    of_token.cache = authcache::CacheType::IN_PROCESS;
    if (auto r = authcache::erase_auth_data(of_token); !r)
        OG_LOG(log::PKCS11, L_ERROR, "Could not forget the cached credentials of the token: {}", r.error());
}

CK_RV P11Slot::logout_locked() {
    if (!token_) return CKR_DEVICE_REMOVED;
    forget_cached_credentials_locked();
    if (auto r = auth_state_to_role(auth_state_).deauthenticate(); !r) return P11Error(r.error()).rv();
    auth_state_ = AuthState::PUBLIC;
    return CKR_OK;
}

} // namespace og::p11
