#pragma once
// The frame of every exported function: one log scope with the parameter text, the
// body's CK_RV recorded as the exit text, a CK_RV thrown as CkRvException answered
// as itself, and a catch-all that logs "Uncaught exception" and answers
// CKR_GENERAL_ERROR. No exception leaves an exported function.

#include <optional>
#include <source_location>
#include <string>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging.h"
#include "p11/p11_log.h"
#include "p11/p11_names.h"
#include "p11/p11app.h"
#include "p11/p11error.h"
#include "p11/pkcs11.h"

namespace og::p11 {

// ---- Output parameters ----
// A buffer or record that the application hands over for output holds whatever it held
// before: stack garbage, a previous attribute value, a previous PIN or key. So the entry
// line shows an output only by its address ("<nullptr>" for NULL), or a length that goes
// with an output buffer by the caller's value when the buffer is given (it is then the
// buffer's size, an input). What the call wrote is printed once, after the call, in the
// line "Returning with name=value,..." that comes before the exit line. Every entry point
// declares its outputs with these types instead of formatting them itself.

// A record written on success (CK_INFO, CK_SLOT_INFO, CK_TOKEN_INFO, ...).
template <typename T>
struct OutRecord {
    const char* name;
    const T* p;
    std::optional<std::string> written(CK_RV rv) const {
        if (rv != CKR_OK || !p) return std::nullopt;
        return fmt::format("{}", *p);
    }
};

// One value written on success: a handle or an id.
template <typename T>
struct OutValue {
    const char* name;
    const T* p;
    std::optional<std::string> written(CK_RV rv) const {
        if (rv != CKR_OK || !p) return std::nullopt;
        return fmt::format("{}", *p);
    }
};

// The length or count that goes with an output buffer or list: an input (the buffer's
// size) when the buffer is given, an output only when it is not; written on success and
// with CKR_BUFFER_TOO_SMALL.
struct OutLength {
    const char* name;
    const CK_ULONG* p;
    bool buffer_given;
    std::optional<std::string> written(CK_RV rv) const {
        if ((rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) || !p) return std::nullopt;
        return fmt::format("{}", *p);
    }
};

// A list of values whose length the call writes to *count; written on success.
template <typename T>
struct OutList {
    const char* name;
    const T* p;
    const CK_ULONG* count;
    std::optional<std::string> written(CK_RV rv) const {
        if (rv != CKR_OK || !p || !count) return std::nullopt;
        return fmt::format("[{}]", fmt::join(p, p + *count, ", "));
    }
};

// A byte output (signature, cipher or plain text, wrapped key, operation state) with
// the length it goes with. Its content is never printed, only its length.
struct OutBytes {
    const char* name;
    const CK_BYTE* p;
    const CK_ULONG* len;
    std::optional<std::string> written(CK_RV rv) const {
        if (rv != CKR_OK || !p || !len) return std::nullopt;
        return fmt::format("<masked>({} bytes)", *len);
    }
};

// The outputs of one entry point.
template <typename... Out>
struct Outputs {
    std::tuple<Out...> outs;
    // "name=value,..." of what the call wrote; empty when it wrote nothing.
    std::string written_text(CK_RV rv) const {
        std::string text;
        std::apply(
            [&](const auto&... o) {
                auto add = [&](const auto& one) {
                    if (auto v = one.written(rv)) {
                        if (!text.empty()) text += ',';
                        text += fmt::format("{}={}", one.name, *v);
                    }
                };
                (add(o), ...);
            },
            outs);
        return text;
    }
};
template <typename... Out>
Outputs<Out...> outputs(const Out&... o) {
    return {{o...}};
}

void record_ckr(const std::source_location& loc, CK_RV rv);
void log_outputs(const std::source_location& loc, const std::string& written);
CK_RV uncaught_exception(const std::source_location& loc);

template <typename Body, typename... Out>
CK_RV run_entry(const std::source_location& loc, std::string params, const Outputs<Out...>& outs, Body&& body) {
    try {
        log::FunctionLogScope scope(false, loc, log::PKCS11, std::move(params));
        CK_RV rv;
        try {
            rv = body();
        } catch (const CkRvException& e) {
            rv = e.rv();
        }
        if constexpr (sizeof...(Out) > 0)
            if (log::logging_enabled()) log_outputs(loc, outs.written_text(rv));
        record_ckr(loc, rv);
        return rv;
    } catch (...) {
        return uncaught_exception(loc);
    }
}

// The module object, or null before C_Initialize.
inline P11App* app() { return app_instance().get(); }

// Session lookup of an entry point: null for an unknown handle.
std::shared_ptr<P11Session> find_session(CK_SESSION_HANDLE h);

// Initialisation check and session lookup of an unsupported call on a valid session:
// `answer` once both pass.
CK_RV unsupported_on_session(CK_SESSION_HANDLE h, CK_RV answer);

// The list output of the two-call convention: count only, too small, or copied.
template <typename T>
CK_RV list_output(const std::vector<T>& values, T* out, CK_ULONG_PTR pulCount) {
    if (!out) {
        *pulCount = values.size();
        return CKR_OK;
    }
    CK_ULONG capacity = *pulCount;
    *pulCount = values.size();
    if (capacity < values.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(values.begin(), values.end(), out);
    return CKR_OK;
}

} // namespace og::p11

// The entry-line text of an output: its address only.
template <typename Out>
    requires requires(const Out& o) { o.written(CKR_OK); }
struct fmt::formatter<Out> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const Out& o, Ctx& ctx) const {
        if constexpr (std::is_same_v<Out, og::p11::OutLength>)
            if (o.p && o.buffer_given) return fmt::format_to(ctx.out(), "&{}", *o.p);
        if (!o.p) return fmt::format_to(ctx.out(), "<nullptr>");
        return fmt::format_to(ctx.out(), "0x{:x}", reinterpret_cast<uintptr_t>(o.p));
    }
};

#define OG_P11_PARAMS(...) (::og::log::logging_enabled() ? ::fmt::format(__VA_ARGS__) : ::std::string())
// return OG_P11_ENTRY("hSession={},", hSession) { ...; return CKR_OK; });
#define OG_P11_ENTRY(...)                                                                                      \
    ::og::p11::run_entry(std::source_location::current(), OG_P11_PARAMS(__VA_ARGS__), ::og::p11::Outputs<>{}, \
                         [&]() -> CK_RV
// The same for an entry point with outputs:
// return OG_P11_ENTRY_OUT(outputs(info), "slotID={},pInfo={},", slotID, info) { ...; });
#define OG_P11_ENTRY_OUT(outs, ...) \
    ::og::p11::run_entry(std::source_location::current(), OG_P11_PARAMS(__VA_ARGS__), outs, [&]() -> CK_RV
// The entry points whose operations arrive with later work.
#define OG_P11_NOT_YET(...) \
    OG_P11_ENTRY(__VA_ARGS__) { return CKR_FUNCTION_NOT_SUPPORTED; })
