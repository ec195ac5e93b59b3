/*
 * Formats prompt options for logs and routes credential and confirmation prompts to one
 * process-wide Provider. The provider sits in a mutex-guarded holder. It is filled either once
 * from the default factory on the first default_ui call, or by install_ui. The dialog helpers
 * fetch it from there and answer UNSUPPORTED when it is empty. query_user_for_auth_data and
 * confirm_action check ui_disabled before any dialog is reached.
 */
#include "authcache/ui.h"

#include <mutex>

#include "common/logging.h"

namespace og::authcache {

// previous_error and ui_data are never written here.
std::string ui_options_log_text(const UIOptions& o) {
    std::string s = "UIInfo{";
    fmt::format_to(std::back_inserter(s), ".object_label = \"{}\",", o.object_label);
    fmt::format_to(std::back_inserter(s), ".token_label = \"{}\",", o.token_label);
    if (o.message) fmt::format_to(std::back_inserter(s), ".message = \"{}\",", *o.message);
    if (o.calling_app) fmt::format_to(std::back_inserter(s), ".calling_app = \"{}\",", *o.calling_app);
    s += "}";
    return s;
}

Ret<AuthData> query_user_for_auth_data(const UIOptions& desc) {
    OG_FUNC(log::AUTHCACHE, desc);
    if (desc.ui_disabled) return Error(Error::Code::NOT_AVAILABLE, "UI disabled, can't query user for Auth Data");
    auto answer = UI::get_auth_data_dlg(desc, std::nullopt);
    if (!answer) return answer.error();
    // The typed answer goes through AuthData::parse, so entering NAME:hex selects another
    // credential type and empty input yields EXTERNAL.
    return AuthData::parse(*answer);
}

Ret<bool> confirm_action(const UIOptions& desc) {
    if (desc.ui_disabled) return Error(Error::Code::NOT_AVAILABLE, "UI disabled, can't query user for confirmation");
    return UI::confirm_dlg(desc, std::nullopt);
}

} // namespace og::authcache

namespace og::UI {

namespace {

// The library has no user interface of its own.
std::shared_ptr<Provider> default_factory() { return nullptr; }

struct Holder {
    std::mutex mutex;
    std::shared_ptr<Provider> provider;
    // Separates the factory not yet asked from the factory having given no provider, so the
    // factory runs at most once.
    bool filled = false;
};

Holder& holder() {
    static Holder h;
    return h;
}

} // namespace

std::shared_ptr<Provider> default_ui() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.filled) {
        h.provider = default_factory();
        h.filled = true;
    }
    return h.provider;
}

std::shared_ptr<Provider> install_ui(std::shared_ptr<Provider> provider) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    // Set here so a later default_ui never replaces an installed provider with the factory's.
    h.filled = true;
    std::swap(h.provider, provider);
    return provider;
}

Ret<Bytes> get_auth_data_dlg(const authcache::UIOptions& desc, std::optional<uint32_t> timeout_s) {
    // The local shared_ptr keeps the provider alive for the whole dialog even if install_ui swaps
    // it meanwhile.
    auto ui = default_ui();
    if (!ui) return Error(Error::Code::UNSUPPORTED, "default UI not available");
    return ui->get_auth_data_dlg(desc, timeout_s);
}

Ret<bool> confirm_dlg(const authcache::UIOptions& desc, std::optional<uint32_t> timeout_s) {
    auto ui = default_ui();
    if (!ui) return Error(Error::Code::UNSUPPORTED, "default UI not available");
    return ui->confirm_dlg(desc, timeout_s);
}

} // namespace og::UI
