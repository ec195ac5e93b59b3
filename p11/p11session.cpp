#include "p11/p11session.h"

#include <algorithm>
#include <mutex>

#include "common/logging.h"
#include "p11/p11slot.h"

namespace og::p11 {

std::string_view enum_name(P11Session::State s) {
    switch (s) {
    case P11Session::State::READ_ONLY: return "State::READ_ONLY";
    case P11Session::State::READ_WRITE: return "State::READ_WRITE";
    }
    return {};
}

P11Session::P11Session(std::weak_ptr<P11Slot> slot, State state, const std::optional<CK_C_INITIALIZE_ARGS>& args)
    : slot_(std::move(slot)), state_(state), lock_(args) {}

std::shared_ptr<P11Object> P11Session::object(CK_OBJECT_HANDLE object_handle) {
    OG_FUNC(log::PKCS11, object_handle);
    std::lock_guard g(lock_);
    auto slot = slot_.lock();
    if (!slot) {
        og::log_return_value(std::string_view("<shared_ptr>(null)"));
        return nullptr;
    }
    return slot->object(object_handle);
}

Ret<CK_SESSION_INFO, P11Error> P11Session::info() {
    std::lock_guard g(lock_);
    auto slot = slot_.lock();
    if (!slot) return P11Error(CKR_DEVICE_REMOVED, "");
    CK_SESSION_INFO si{};
    si.slotID = slot->id();
    const bool rw = state_ == State::READ_WRITE;
    si.flags = rw ? (CKF_RW_SESSION | CKF_SERIAL_SESSION) : CKF_SERIAL_SESSION;
    si.ulDeviceError = 0;
    switch (slot->auth_state()) {
    case P11Slot::AuthState::PUBLIC: si.state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION; break;
    case P11Slot::AuthState::USER: si.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS; break;
    case P11Slot::AuthState::SO: si.state = CKS_RW_SO_FUNCTIONS; break;
    }
    return si;
}

CK_RV P11Session::find_objects_init(const CK_ATTRIBUTE* tpl, CK_ULONG count) {
    std::lock_guard g(lock_);
    if (find_) return CKR_OPERATION_ACTIVE;
    auto slot = slot_.lock();
    if (!slot) return CKR_DEVICE_REMOVED;
    find_.emplace();
    std::vector<P11Attribute> search;
    if (tpl)
        for (CK_ULONG i = 0; i < count; ++i) search.emplace_back(tpl[i]);
    slot->reload_objects();
    for (const auto& [handle, object] : slot->objects_by_handle()) {
        const bool all = std::all_of(search.begin(), search.end(),
                                     [&, &object = object](const P11Attribute& a) { return object->matches(a); });
        if (all) find_->handles.push_back(handle);
    }
    OG_LOG(log::PKCS11, L_INFO, "Found {} objects.", find_->handles.size());
    return CKR_OK;
}

CK_RV P11Session::find_objects(CK_OBJECT_HANDLE* out, CK_ULONG capacity, CK_ULONG* count_out) {
    std::lock_guard g(lock_);
    if (!find_) return CKR_OPERATION_NOT_INITIALIZED;
    const size_t n = std::min<size_t>(find_->handles.size() - find_->cursor, capacity);
    std::copy_n(find_->handles.begin() + static_cast<std::ptrdiff_t>(find_->cursor), n, out);
    find_->cursor += n;
    *count_out = n;
    OG_LOG(log::PKCS11, L_INFO, "Returning {} objects.", n);
    return CKR_OK;
}

CK_RV P11Session::find_objects_final() {
    std::lock_guard g(lock_);
    if (!find_) return CKR_OPERATION_NOT_INITIALIZED;
    find_.reset();
    return CKR_OK;
}

void P11Session::reset() {
    std::lock_guard g(lock_);
    find_.reset();
}

} // namespace og::p11
