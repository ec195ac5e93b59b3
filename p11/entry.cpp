/*
 * Out-of-line helpers behind run_entry: recording the return code, logging written outputs,
 * answering an escaped exception, and session lookup.
 */
#include "p11/entry.h"

namespace og::p11 {

void record_ckr(const std::source_location& loc, CK_RV rv) {
    if (log::logging_enabled()) log::record_return_value(loc, fmt::format("Ret(v={})", ckr_name(rv)));
}

void log_outputs(const std::source_location& loc, const std::string& written) {
    // A call that wrote nothing gets no "Returning with" line.
    if (written.empty()) return;
    log::dispatch_log_record(
        log::LogRecord{log::Level::L_INFO, loc, std::string(log::PKCS11), "Returning with " + written});
}

CK_RV uncaught_exception(const std::source_location& loc) {
    // Logging may itself throw; swallowing it keeps any exception from leaving an entry point.
    try {
        if (log::logging_enabled())
            log::dispatch_log_record(log::LogRecord{log::Level::L_ERROR, loc, std::string(log::PKCS11),
                                                    "Uncaught exception"});
    } catch (...) {
    }
    return CKR_GENERAL_ERROR;
}

std::shared_ptr<P11Session> find_session(CK_SESSION_HANDLE h) {
    // Callers check app() first, since the module object is null before C_Initialize.
    return app_instance()->session(h);
}

} // namespace og::p11
