// Roles: where a credential comes from (caller, session PIN, the in-process cache
// or a prompt), which credentials are cached after the card accepted them, and the
// retry loop after a wrong PIN.

#include "authcache/authcache.h"
#include "authcache/ui.h"
#include "common/exception.h"
#include "common/labels.h"
#include "common/logging.h"
#include "common/uuid.h"
#include "middleware/api/token.h"
#include "middleware/token/token_transaction.h"

namespace og {

using impl::object_operation;
using impl::object_operation_or;
using impl::TokenTransaction;
using Code = Error::Code;

namespace {

// A user who mistypes keeps being asked, but never without bound: a card that does
// not report its remaining tries could otherwise be blocked by the loop.
constexpr int MAX_AUTH_PASSES = 3;

// A cached credential is keyed by the role's UUID and the token's UUID. session_credential adds a
// scope, and authenticate sets the unused flag for SINGLE_USE.
authcache::ItemSpec role_key(const Role& role, const std::string& token_id) {
    authcache::ItemSpec key;
    key.object_id = role.uuid();
    key.token_id = token_id;
    return key;
}

// EXTERNAL, CACHED or empty data means the credential itself must still come from the cache or the
// user.
bool needs_lookup(const AuthData& a) {
    return a.type == AuthData::Type::EXTERNAL || a.type == AuthData::Type::CACHED || a.data.empty();
}

// Only a positive count is shown: 2 gives "…Remaining attempts: 2". Zero or a negative value
// leaves the count out.
std::string previous_attempt_text(int32_t attempts_left) {
    if (attempts_left > 0) return fmt::format("The entered PIN was incorrect. Remaining attempts: {}", attempts_left);
    return "The entered PIN was incorrect.";
}

// Everything one authentication needs to know about the token and the role.
struct AuthContext {
    Token& token;
    const Role& role;
    // Empty when the card has no UUID. Every cache read and write is then skipped.
    std::string token_id;
    std::string token_label;
    std::string role_label;

    // With a prompt_context of "to decrypt with X", the message becomes "Enter <label> (to decrypt
    // with X)". The UI is off for CACHED requests, so such a credential can only come from the
    // cache.
    authcache::UIOptions prompt(const AuthData& working, const std::optional<std::string>& previous_error) const {
        authcache::UIOptions o;
        o.object_label = role_label;
        o.token_label = token_label;
        const auto shown = object_label(role_label);
        o.message = token.prompt_context ? fmt::format("Enter {} ({})", shown, *token.prompt_context)
                                         : fmt::format("Enter {}", shown);
        o.previous_error = previous_error;
        o.ui_data = token.ui_data;
        o.ui_disabled = token.no_ui || working.type == AuthData::Type::CACHED;
        return o;
    }
};

// The confirm-on-reuse step; an error ends the authentication.
Ret<void, AuthError> confirm_reuse(const AuthContext& ctx, const authcache::ItemSpec& pass_key, AuthData& working,
                                   bool& from_cache, const std::optional<std::string>& previous_error) {
    // When this ends true, no confirmation dialog is shown.
    bool confirmed = false;
    // With no credential yet, the cache is tried (only if the token has a UUID), then the user. A
    // freshly typed credential needs no confirmation, since the user just entered it.
    if (working.data.empty()) {
        Ret<AuthData> found = Code::NOT_AVAILABLE;
        if (!ctx.token_id.empty()) found = authcache::get_auth_data(pass_key);
        if (!found) {
            auto typed = authcache::query_user_for_auth_data(ctx.prompt(working, previous_error));
            if (!typed) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to retrieve pin from cache: {}", typed.error());
                return AuthError(typed.error());
            }
            working = *typed;
            from_cache = false;
            confirmed = true;
        } else {
            OG_LOG(log::MIDDLEWARE, L_INFO, "We have cached value, is it first use?");
            // A cached credential passes without a dialog only while the cache still marks it
            // unused.
            confirmed = authcache::is_auth_data_unused(pass_key);
            working = *found;
            from_cache = true;
        }
    } else {
        OG_LOG(log::MIDDLEWARE, L_INFO, "We have cached value, is it first use?");
        // The credential came from the caller or from this pass's cache fetch. It needs confirming
        // unless the cache marks it unused.
        confirmed = authcache::is_auth_data_unused(pass_key);
    }
    if (confirmed) return {};

    auto options = ctx.prompt(working, previous_error);
    // The prompt_context set by the key operation is shown as the whole question when present.
    // Otherwise a generic reuse question is built.
    options.message = ctx.token.prompt_context
                          ? *ctx.token.prompt_context
                          : fmt::format("Allow using {} to authenticate with {}?", object_label(ctx.role_label),
                                        ctx.token_label);
    auto answer = authcache::confirm_action(options);
    // A failed dialog and a "no" answer both end in ACCESS_DENIED.
    if (!answer || !*answer) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "User canceled the authentication operation");
        return AuthError(Code::ACCESS_DENIED);
    }
    return {};
}

// A session PIN names a credential cached under the session's UUID text.
Ret<AuthData> session_credential(const AuthData& session_pin, authcache::ItemSpec key) {
    // The session PIN's bytes are parsed as a UUID and used as the cache scope. The caller's key
    // is taken by value so the scope change stays local.
    key.scope = parse_uuid(session_pin.data);
    return authcache::get_auth_data(key);
}

bool valid_session_pin(const AuthData& a) {
    // Only the length is checked. The content is masked in the log.
    if (a.data.size() == 16) return true;
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid session pin (must be an 16-byte encoding of UUID): {}", log::impl::masked);
    return false;
}

} // namespace

// Internal roles succeed without a token. A session PIN is first replaced by the credential cached
// for that session. Each pass then fetches, confirms if asked, checks on the card, and updates the
// cache from the outcome.
Ret<void, AuthError> Role::authenticate(const AuthData& auth, Purpose purpose) const {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked);
    if (is_internal()) return {};
    TokenTransaction tx(lock_token());
    const auto info = tx->info();
    const AuthContext ctx{*tx, *this, info.uuid, info.label, label()};
    AuthData working = auth;

    if (working.type == AuthData::Type::SESSION_PIN) {
        if (!valid_session_pin(working)) return AuthError(Code::INVALID_DATA);
        // Session credentials live in the cache, which needs a token UUID.
        if (ctx.token_id.empty()) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Session pin not supported for cards without an UUID");
            return AuthError(Code::UNSUPPORTED);
        }
        auto cached = session_credential(working, role_key(*this, ctx.token_id));
        if (!cached) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to get session pin: {}", cached.error());
            return AuthError(cached.error());
        }
        working = *cached;
    }

    // Filled after a wrong PIN and shown in the next prompt.
    std::optional<std::string> previous_error;
    for (int pass = 1;; ++pass) {
        auto pass_key = role_key(*this, ctx.token_id);
        // This is read from the caller's original type, not from working, which may by now be a
        // cached credential.
        pass_key.unused = auth.type == AuthData::Type::SINGLE_USE;
        bool from_cache = false;

        // Whether this pass fetches its credential from the cache or the user.
        const bool fetches = !ctx.token_id.empty() && needs_lookup(working);
        if (fetches) {
            // A cache hit sets from_cache. Success then stores nothing new, and a refusal erases
            // the entry.
            auto cached = authcache::get_auth_data(pass_key);
            if (cached) {
                working = *cached;
                from_cache = true;
            } else {
                auto typed = authcache::query_user_for_auth_data(ctx.prompt(working, previous_error));
                if (!typed) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to retrieve pin from user: {}", typed.error());
                    return AuthError(typed.error());
                }
                working = *typed;
            }
        }
        // confirm_reuse may itself fetch or prompt. It ends the call on cancel or a dialog
        // failure.
        if (auth.type == AuthData::Type::CONFIRM_USE) {
            auto confirmed = confirm_reuse(ctx, pass_key, working, from_cache, previous_error);
            if (!confirmed) return confirmed;
        }

        // KEY_USE runs the card's key-use check. Other purposes run the ordinary login.
        auto r = purpose == Purpose::KEY_USE ? tx->_authenticate_key_use(*this, working)
                                             : tx->_authenticate(*this, working);
        if (r) {
            // Only credentials that did not come from the cache are stored, and only when the
            // token has a UUID.
            if (!ctx.token_id.empty() && !from_cache) (void)authcache::set_auth_data(pass_key, working);
            return r;
        }
        const auto err = r.error();
        // A refused cached credential is dropped, so the next pass falls through to a prompt.
        if (err.code == Code::ACCESS_DENIED && from_cache) (void)authcache::erase_auth_data(pass_key);

        // Retry only when the next pass can bring another credential (a cache entry
        // or a prompt); resending the same one would only use up the card's tries.
        const bool caller_left_it_open = auth.type == AuthData::Type::EXTERNAL || auth.data.empty();
        const bool next_pass_fetches =
            (!ctx.token_id.empty() && needs_lookup(auth)) || (auth.type == AuthData::Type::CONFIRM_USE && auth.data.empty());
        // Example: an EXTERNAL caller whose card says ACCESS_DENIED with 2 tries left, on pass 1,
        // goes round again with the count shown. Pass 3 returns whatever happened. Zero tries left
        // returns at once.
        if (err.code != Code::ACCESS_DENIED || err.attempts_left == 0 || !caller_left_it_open || !next_pass_fetches ||
            pass >= MAX_AUTH_PASSES)
            return r;
        // Resetting to the caller's credential lets needs_lookup decide afresh. After the erase
        // above, the fetch reaches the user.
        working = auth;
        previous_error = previous_attempt_text(err.attempts_left);
    }
}

Ret<KeyUseLogin, AuthError> Role::authenticate_key_use(const AuthData& auth) const {
    // One transaction around the check and the mark: no other thread's command can fall
    // between the two.
    TokenTransaction tx(lock_token());
    // authenticate opens a nested level of this transaction. The card-use mark is read only after
    // a successful check, and private-key operations compare it later.
    if (auto r = authenticate(auth, Purpose::KEY_USE); !r) return r.error();
    return KeyUseLogin{*this, auth, tx->_card_use_mark()};
}

// The old secret belongs to on_behalf_of and is cached under its key. The new secret becomes this
// role's cached credential.
Ret<void, AuthError> Role::change(Role on_behalf_of, const AuthData& old_auth, const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    if (is_internal()) return AuthError(Code::UNSUPPORTED);
    TokenTransaction tx(lock_token());
    Token& token = *tx;
    const auto info = token.info();
    const auto acting_key = role_key(on_behalf_of, info.uuid);
    const auto own_label = label();
    AuthData old_working = old_auth;
    AuthData new_working = new_auth;

    if (old_working.type == AuthData::Type::SESSION_PIN) {
        if (!valid_session_pin(old_working)) return AuthError(Code::INVALID_DATA);
        auto cached = session_credential(old_working, acting_key);
        if (!cached) return AuthError(cached.error());
        old_working = *cached;
    }

    bool old_obtained = false;
    // The old secret is looked up in the cache or prompted for. Without it, the card is not
    // contacted.
    if (needs_lookup(old_working)) {
        authcache::UIOptions o;
        o.object_label = on_behalf_of.label();
        o.token_label = info.label;
        o.message = fmt::format("Enter the {} to change {}", object_label(o.object_label), object_label(own_label));
        o.ui_disabled = token.no_ui || old_working.type == AuthData::Type::CACHED;
        auto got = authcache::get_or_query_auth_data(acting_key, o);
        if (!got) {
            // Nothing reaches the card: the change was asked without its old secret.
            OG_LOG(log::MIDDLEWARE, L_ERROR, "No old {} given, and none cached or entered: {}", object_label(own_label),
                   got.error());
            return AuthError(Code::NOT_AVAILABLE, "No old secret given", -1);
        }
        old_working = *got;
        old_obtained = true;
    }

    // A new secret never comes from the cache, only from the caller or a prompt.
    if (new_working.type == AuthData::Type::EXTERNAL || new_working.data.empty()) {
        authcache::UIOptions o;
        o.object_label = own_label;
        o.token_label = info.label;
        o.message = fmt::format("Enter a new {}", object_label(own_label));
        o.ui_disabled = token.no_ui;
        auto got = authcache::query_user_for_auth_data(o);
        if (!got) return AuthError(got.error());
        new_working = *got;
    }

    auto r = token._change_auth(*this, on_behalf_of, old_working, new_working);
    // The cached old secret is dropped only if it came from the lookup above and the card refused
    // it.
    if (!r && r.error().code == Code::ACCESS_DENIED && old_obtained) (void)authcache::erase_auth_data(acting_key);
    // After success both secrets are cached. info.uuid is not checked for emptiness here, unlike
    // in authenticate.
    if (r) {
        (void)authcache::set_auth_data(acting_key, old_working);
        (void)authcache::set_auth_data(role_key(*this, info.uuid), new_working);
    }
    // The cache freshness moves on only when the change succeeded.
    impl::after_change(token, r);
    return r;
}

Ret<void, AuthError> Role::initialize(const AuthData& auth) {
    TokenTransaction tx(lock_token());
    Token& token = *tx;
    AuthData working = auth;
    // A CACHED request is refused before any prompt or card command.
    if (working.type == AuthData::Type::CACHED) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Refusing to initialize token with cached auth data");
        return AuthError(Code::INVALID_DATA);
    }
    const auto info = token.info();
    if (working.type == AuthData::Type::EXTERNAL || working.data.empty()) {
        authcache::UIOptions o;
        o.object_label = label();
        o.token_label = info.label;
        o.message = fmt::format("Enter initial {}", object_label(o.object_label));
        o.ui_disabled = token.no_ui;
        auto got = authcache::query_user_for_auth_data(o);
        if (!got) return AuthError(got.error());
        working = *got;
    }
    auto r = token._initialize_role(*this, working);
    // The initial secret is cached only after the card accepted it.
    if (r) (void)authcache::set_auth_data(role_key(*this, info.uuid), working);
    impl::after_change(token, r);
    return r;
}

Ret<void, AuthError> Role::deauthenticate() const {
    // An internal role deauthenticates successfully without a token.
    return object_operation_or(*this, Ret<void, AuthError>{}, [&](Token& t) { return t._deauthenticate(*this); });
}

Ret<bool> Role::is_authenticated() const {
    // Id 0 is always authenticated, and no token is consulted.
    if (id() == 0) return true;
    return impl::on_token(*this, [&](Token& t) { return t._is_authenticated(*this); });
}

bool Role::is_admin() const {
    return object_operation_or(*this, false, [&](Token& t) { return t._is_admin(*this); });
}

bool Role::is_default() const {
    return object_operation_or(*this, false, [&](Token& t) { return t._is_default(*this); });
}

bool Role::is_unblocking() const {
    return object_operation_or(*this, false, [&](Token& t) { return t._is_unblocking(*this); });
}

bool Role::supports_challenge() const {
    return object_operation_or(*this, false, [&](Token& t) { return t._supports_challenge(*this); });
}

Ret<int> Role::retry_counter() const {
    // An internal role reports -1 without a token call.
    return object_operation_or(*this, -1, [&](Token& t) { return t._retry_counter(*this); });
}

Ret<void, Role::ValidationError> Role::validate(const AuthData& auth) const {
    // An internal role throws instead of being validated.
    return object_operation(*this, [&](Token& t) { return t._validate_auth(*this, auth); });
}

std::vector<Role> Role::allowed_roles(AnyAction action) const {
    return object_operation_or(*this, std::vector<Role>{}, [&](Token& t) { return t._allowed_roles(*this, action); });
}

std::vector<Role> Role::allowed_roles(Object::Action action) const { return allowed_roles(AnyAction(action)); }

} // namespace og
