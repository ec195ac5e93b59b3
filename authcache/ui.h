#pragma once
// User prompts: a credential dialog and a confirmation dialog served by one
// process-wide user-interface object. The library ships none, so every prompt ends
// in an error that the callers read as "no answer".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "authcache/authdata.h"
#include "common/logtext.h"
#include "common/ret.h"

namespace og::authcache {

struct UIOptions {
    std::string object_label;
    std::string token_label;
    std::optional<std::string> message;
    std::optional<std::string> previous_error;
    std::optional<std::string> calling_app;
    std::optional<Bytes> ui_data;
    bool ui_disabled = false;
};

// "UIInfo{.object_label = \"..\",.token_label = \"..\",...}"
std::string ui_options_log_text(const UIOptions& o);

// Asks the user for a credential; NOT_AVAILABLE when prompts are off for the request.
Ret<AuthData> query_user_for_auth_data(const UIOptions& desc);
// Asks the user for a yes or no.
Ret<bool> confirm_action(const UIOptions& desc);

} // namespace og::authcache

namespace og::UI {

class Provider {
public:
    virtual ~Provider() = default;
    virtual Ret<Bytes> get_auth_data_dlg(const authcache::UIOptions& desc, std::optional<uint32_t> timeout_s) = 0;
    virtual Ret<bool> confirm_dlg(const authcache::UIOptions& desc, std::optional<uint32_t> timeout_s) = 0;
};

// The process-wide user-interface object, filled once from the default factory
// (which yields none); possibly empty.
std::shared_ptr<Provider> default_ui();
Ret<Bytes> get_auth_data_dlg(const authcache::UIOptions& desc, std::optional<uint32_t> timeout_s);
Ret<bool> confirm_dlg(const authcache::UIOptions& desc, std::optional<uint32_t> timeout_s);

// Puts a user-interface object in place (a front-end, or a test); returns the previous one.
std::shared_ptr<Provider> install_ui(std::shared_ptr<Provider> provider);

} // namespace og::UI

template <>
struct fmt::formatter<og::authcache::UIOptions> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::authcache::UIOptions& o, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::authcache::ui_options_log_text(o), ctx);
    }
};
