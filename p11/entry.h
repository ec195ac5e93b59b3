#pragma once
// The frame of every exported function: one log scope with the parameter text, the
// body's CK_RV recorded as the exit text, a CK_RV thrown as CkRvException answered
// as itself, and a catch-all that logs "Uncaught exception" and answers
// CKR_GENERAL_ERROR. No exception leaves an exported function.

#include <source_location>
#include <string>

#include <fmt/format.h>

#include "common/logging.h"
#include "p11/p11_log.h"
#include "p11/p11_names.h"
#include "p11/p11app.h"
#include "p11/p11error.h"
#include "p11/pkcs11.h"

namespace og::p11 {

void record_ckr(const std::source_location& loc, CK_RV rv);
CK_RV uncaught_exception(const std::source_location& loc);

template <typename Body>
CK_RV run_entry(const std::source_location& loc, std::string params, Body&& body, bool mask_result = false) {
    try {
        log::FunctionLogScope scope(mask_result, loc, log::PKCS11, std::move(params));
        CK_RV rv;
        try {
            rv = body();
        } catch (const CkRvException& e) {
            rv = e.rv();
        }
        record_ckr(loc, rv);
        return rv;
    } catch (...) {
        return uncaught_exception(loc);
    }
}

template <typename Body>
CK_RV run_entry_masked(const std::source_location& loc, std::string params, Body&& body) {
    return run_entry(loc, std::move(params), std::forward<Body>(body), true);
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

// The byte output of the two-call convention for a session's crypto result: length
// only, too small (the result stays held for the next call), or copied, which ends the
// operation.
CK_RV crypto_output(P11Session& session, const Ret<Bytes, P11Error>& result, CK_BYTE_PTR out, CK_ULONG_PTR pulLen);

// The Init of a crypto operation after its pointer check: module, session, key object.
CK_RV crypto_init(CK_SESSION_HANDLE h, CryptoOperation op, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);

inline CRange<uint8_t> range(const CK_BYTE* p, CK_ULONG len) { return {p, static_cast<size_t>(len)}; }

// A list parameter in an entry line: its first element only when the caller says
// there is one (the count may be 0, or the count pointer NULL).
struct ListArg {
    const CK_ULONG* p;
    const CK_ULONG* count;
};

} // namespace og::p11

template <>
struct fmt::formatter<og::p11::ListArg> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::p11::ListArg& l, Ctx& ctx) const {
        if (!l.p) return fmt::format_to(ctx.out(), "<nullptr>");
        if (!l.count || *l.count == 0) return fmt::format_to(ctx.out(), "&<empty>");
        return fmt::format_to(ctx.out(), "&{}", *l.p);
    }
};

#define OG_P11_PARAMS(...) (::og::log::logging_enabled() ? ::fmt::format(__VA_ARGS__) : ::std::string())
// return OG_P11_ENTRY("hSession={},", hSession) { ...; return CKR_OK; });
#define OG_P11_ENTRY(...) \
    ::og::p11::run_entry(std::source_location::current(), OG_P11_PARAMS(__VA_ARGS__), [&]() -> CK_RV
// The same for entry points whose result is secret (decrypted data): the exit line
// shows "<masked>".
#define OG_P11_ENTRY_MASKED(...) \
    ::og::p11::run_entry_masked(std::source_location::current(), OG_P11_PARAMS(__VA_ARGS__), [&]() -> CK_RV
// The entry points whose operations arrive with later work.
#define OG_P11_NOT_YET(...) \
    OG_P11_ENTRY(__VA_ARGS__) { return CKR_FUNCTION_NOT_SUPPORTED; })
