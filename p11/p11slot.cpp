#include "p11/p11slot.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/logging.h"
#include "middleware/impl/screader.h"
#include "p11/p11_log.h"
#include "p11/p11_util.h"
#include "p11/p11app.h"
#include "p11/token_source.h"

namespace og::p11 {

namespace {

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
    : id_(id), token_lock_(args), reload_lock_(args), session_lock_(args), objects_lock_(args), handles_lock_(args),
      auth_lock_(args) {
    OG_FUNC(log::PKCS11, id);
    std::lock_guard g(token_lock_);
    if (auto* token = std::get_if<std::shared_ptr<Token>>(&source)) {
        token_ = *token;
    } else {
        reader_ = std::get<std::shared_ptr<SCReader>>(source);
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

bool P11Slot::empty() {
    OG_FUNC(log::PKCS11);
    std::lock_guard g(token_lock_);
    if (!token_ && reader_) {
        make_token_locked();
        derive_pin_flags_locked();
    }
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
    OG_FUNC(log::PKCS11);
    std::lock_guard g(token_lock_);
    if (!token_) return P11Error(CKR_TOKEN_NOT_PRESENT, "");
    CK_TOKEN_INFO ti = make_ck_token_info(token_->info());
    ti.flags |= pin_flags_;
    return ti;
}

std::optional<std::string> P11Slot::reader_name() const {
    if (!reader_) return std::nullopt;
    return reader_->name();
}

CK_FLAGS P11Slot::pin_flags() {
    std::lock_guard g(token_lock_);
    return pin_flags_;
}

std::shared_ptr<P11Session> P11Slot::session(CK_SESSION_HANDLE handle) {
    std::lock_guard g(session_lock_);
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<CK_SESSION_HANDLE> P11Slot::sessions() {
    std::lock_guard g(session_lock_);
    std::vector<CK_SESSION_HANDLE> out;
    for (const auto& [h, s] : sessions_) out.push_back(h);
    return out;
}

} // namespace og::p11
