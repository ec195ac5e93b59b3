#pragma once
// One PKCS#11 slot: a reader and the token of the card in it, with the slot's
// sessions, object handles, login state and PIN flags.
//
// Lock order: the module's tables before any lock of a slot. The slot never calls
// into the module while it holds one of its own locks; sessions closed by a card
// change are unregistered from the module after the slot's locks are released.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/ret.h"
#include "middleware/api/token.h"
#include "p11/p11attribute.h"
#include "p11/p11error.h"
#include "p11/p11mutex.h"
#include "p11/p11object.h"
#include "p11/p11session.h"
#include "p11/pkcs11.h"

namespace og {
class SCReader;
}

namespace og::p11 {

class P11Slot : public std::enable_shared_from_this<P11Slot> {
public:
    enum class AuthState : uint32_t { PUBLIC = 0, USER = 1, SO = 2 };
    using Source = std::variant<std::shared_ptr<SCReader>, std::shared_ptr<Token>>;
    using TokenRef = std::pair<std::unique_lock<P11Mutex>, std::shared_ptr<Token>>;

    P11Slot(CK_SLOT_ID id, Source source, const std::optional<CK_C_INITIALIZE_ARGS>& args);
    ~P11Slot();
    P11Slot(const P11Slot&) = delete;
    P11Slot& operator=(const P11Slot&) = delete;

    CK_SLOT_ID id() const { return id_; }
    // True when the slot still has no token after one more look for a card.
    bool empty();
    // The token with its lock held; the caller uses the token while it holds the pair.
    TokenRef token();
    // Notices a card change (new token, tables emptied, sessions closed) and refreshes the token.
    void reload();
    void reload_objects();
    CK_OBJECT_HANDLE get_object_handle(const ObjectVariant& object);
    std::shared_ptr<P11Object> object(CK_OBJECT_HANDLE handle);
    // The object table in ascending handle order, copied under its lock.
    std::vector<std::pair<CK_OBJECT_HANDLE, std::shared_ptr<P11Object>>> objects_by_handle();
    Ret<CK_SLOT_INFO, P11Error> info();
    Ret<CK_TOKEN_INFO, P11Error> token_info();
    std::optional<std::string> reader_name() const;
    CK_FLAGS pin_flags();

    // Sessions. The module's session table is written with none of the slot's locks held.
    // Closing the last session of the slot logs it out.
    Ret<CK_SESSION_HANDLE, P11Error> open_session(CK_FLAGS flags, void* application, CK_NOTIFY notify);
    CK_RV close_session(CK_SESSION_HANDLE session_handle);
    CK_RV close_all_sessions();
    std::shared_ptr<P11Session> session(CK_SESSION_HANDLE session_handle);
    std::vector<CK_SESSION_HANDLE> sessions();

    // Login state, shared by every session of the slot.
    AuthState auth_state();
    static AuthState ck_user_to_auth_state(CK_USER_TYPE user);
    // The caller holds the token lock and the slot has a token.
    Role auth_state_to_role(AuthState state);
    // CKU_CONTEXT_SPECIFIC authenticates the operation of `session` (the caller's own)
    // and leaves the login state as it is.
    CK_RV login(CK_USER_TYPE user_type, const Bytes& pin, const std::shared_ptr<P11Session>& session = nullptr);
    CK_RV logout();
    // The PIN flags follow what the card answered to a secret of the role: an accepted
    // secret clears the flags of the role's side, a refusal that tells the tries left
    // sets them. The caller holds the token lock.
    void follow_pin_answer_locked(const Role& role, const Ret<void, AuthError>& answer);

    // PIN and token administration. The login state picks the role acted on; the PIN
    // flags follow the card's answers; none of them changes the login state.
    CK_RV change_pin(const Bytes& old_pin, const Bytes& new_pin);
    CK_RV init_pin(const Bytes& new_pin);
    // Token initialisation as one step under the slot's locks: a session opened
    // meanwhile waits until it has returned. No SO credential (a NULL PIN) is
    // refused for a token that is already initialised.
    CK_RV init_token(const std::optional<Bytes>& so_credential, const Bytes& label);
    CK_RV unblock_pin(const Bytes& unblock_code, const Bytes& new_pin);

    // Key creation and destruction. A CKA_ID names the key container used.
    struct KeyPairHandles {
        CK_OBJECT_HANDLE public_key = 0;
        CK_OBJECT_HANDLE private_key = 0;
    };
    Ret<KeyPairHandles, P11Error> generate_key_pair(AlgorithmInfo alg, P11Template tpl);
    Ret<CK_OBJECT_HANDLE, P11Error> import_certificate(const P11Template& tpl);
    Ret<CK_OBJECT_HANDLE, P11Error> import_private_key(const P11Template& tpl);
    P11Error destroy_object(CK_OBJECT_HANDLE object_handle);
    // The containers a new key or certificate may go to: those labelled with the id,
    // else the one holding the public key, else the empty ones. The caller holds the token lock.
    std::vector<Slot> candidate_slots(std::optional<Bytes> id, std::optional<Bytes> public_key);

    // Whether the user role may import a certificate, import a key pair or generate a
    // key pair in some key container. The caller holds the token lock.
    struct SlotPermissions {
        bool import_certificate = false;
        bool import_keypair = false;
        bool generate_keypair = false;
    };
    SlotPermissions user_slot_permissions();

private:
    void make_token_locked();
    void retry_token_locked();
    void derive_pin_flags_locked();
    CK_RV login_locked(CK_USER_TYPE userType, const Bytes& pin);
    // card_changed: whether the card was reset or initialised (also when a later step failed).
    CK_RV init_token_locked(const AuthData& so_credential, const Bytes& label, CK_FLAGS token_flags,
                            bool& card_changed);
    // The candidates on which the current role may perform the action, in their order (never
    // empty): CKR_DEVICE_MEMORY when no role may fill any of them, CKR_USER_NOT_LOGGED_IN
    // when only another role may.
    Ret<std::vector<Slot>, P11Error> permitted_slots(const std::vector<Slot>& candidates, Slot::Action action);
    Ret<Slot, P11Error> permitted_slot(const std::vector<Slot>& candidates, Slot::Action action);
    // Labels the container with the CKA_ID's label after a creation; the failure's CK_RV otherwise.
    std::optional<P11Error> label_container(Slot& container, const std::optional<Bytes>& id);
    // The PIN flags of one side for the tries the card has left (more than two: none).
    void set_pin_side_locked(bool so_side, int32_t attempts_left);
    CK_RV logout_locked();
    // The caller holds the token lock.
    void forget_cached_credentials_locked();
    // The caller holds the token, auth-state and session locks; the session table is empty.
    void end_login_of_last_session_locked();
    // The caller holds the handles lock.
    CK_OBJECT_HANDLE object_handle_locked(const ObjectVariant& object);
    // Empties the session table (the caller holds the session lock); the caller
    // unregisters the handles from the module.
    std::vector<CK_SESSION_HANDLE> close_all_sessions_locked();

    CK_SLOT_ID id_;
    std::optional<CK_C_INITIALIZE_ARGS> args_;
    P11Mutex token_lock_;
    std::shared_ptr<Token> token_;
    CK_FLAGS pin_flags_ = 0;
    bool objects_stale_ = false;  // under token_lock_: the token changed its objects
    P11Mutex reload_lock_;
    std::shared_ptr<SCReader> reader_;
    bool card_change_pending_ = false;  // under reload_lock_: seen, not yet applied
    P11Mutex session_lock_;
    std::unordered_map<CK_SESSION_HANDLE, std::shared_ptr<P11Session>> sessions_;
    P11Mutex objects_lock_;
    std::unordered_map<CK_OBJECT_HANDLE, std::shared_ptr<P11Object>> objects_;
    P11Mutex handles_lock_;
    std::unordered_map<int, CK_OBJECT_HANDLE> handles_;  // token object id -> handle
    CK_OBJECT_HANDLE next_handle_ = 1;
    P11Mutex auth_lock_;
    AuthState auth_state_ = AuthState::PUBLIC;
};

std::string_view enum_name(P11Slot::AuthState s);

} // namespace og::p11

template <>
struct fmt::formatter<og::p11::P11Slot> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::p11::P11Slot& s, Ctx& ctx) const {
        auto name = s.reader_name();
        return fmt::formatter<std::string_view>::format(
            fmt::format("P11Slot(id={}, reader={})", s.id(), name ? fmt::format("[{}]", *name) : "[None]"), ctx);
    }
};

// "<shared_ptr>(...)" / "<weak_ptr>(...)" around the object's text, "(null)" for none.
template <>
struct fmt::formatter<std::shared_ptr<og::p11::P11Slot>> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const std::shared_ptr<og::p11::P11Slot>& p, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            p ? fmt::format("<shared_ptr>({})", *p) : std::string("<shared_ptr>(null)"), ctx);
    }
};

template <>
struct fmt::formatter<og::p11::P11Session> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::p11::P11Session& s, Ctx& ctx) const {
        auto slot = s.slot().lock();
        std::string_view state = s.state() == og::p11::P11Session::State::READ_ONLY    ? "State::READ_ONLY"
                                 : s.state() == og::p11::P11Session::State::READ_WRITE ? "State::READ_WRITE"
                                                                                        : "";
        return fmt::formatter<std::string_view>::format(
            fmt::format("P11Session(slot={}, rw={})",
                        slot ? fmt::format("<weak_ptr>({})", *slot) : std::string("<weak_ptr>(null)"), state),
            ctx);
    }
};

template <>
struct fmt::formatter<std::shared_ptr<og::p11::P11Session>> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const std::shared_ptr<og::p11::P11Session>& p, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            p ? fmt::format("<shared_ptr>({})", *p) : std::string("<shared_ptr>(null)"), ctx);
    }
};
