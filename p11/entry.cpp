#include "p11/entry.h"

namespace og::p11 {

void record_ckr(const std::source_location& loc, CK_RV rv) {
    if (log::logging_enabled()) log::record_return_value(loc, fmt::format("Ret(v={})", ckr_name(rv)));
}

void log_outputs(const std::source_location& loc, const std::string& written) {
    if (written.empty()) return;
    log::dispatch_log_record(
        log::LogRecord{log::Level::L_INFO, loc, std::string(log::PKCS11), "Returning with " + written});
}

CK_RV uncaught_exception(const std::source_location& loc) {
    try {
        if (log::logging_enabled())
            log::dispatch_log_record(log::LogRecord{log::Level::L_ERROR, loc, std::string(log::PKCS11),
                                                    "Uncaught exception"});
    } catch (...) {
    }
    return CKR_GENERAL_ERROR;
}

std::shared_ptr<P11Session> find_session(CK_SESSION_HANDLE h) {
    return app_instance()->session(h);
}

CK_RV crypto_output(P11Session& session, const Ret<Bytes, P11Error>& result, CK_BYTE_PTR out, CK_ULONG_PTR pulLen) {
    if (!result) return result.error().rv();
    const Bytes& bytes = *result;
    if (!out) {
        *pulLen = bytes.size();
        return CKR_OK;
    }
    const CK_ULONG capacity = *pulLen;
    *pulLen = bytes.size();
    if (capacity < bytes.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(bytes.begin(), bytes.end(), out);
    session.reset();
    return CKR_OK;
}

CK_RV crypto_init(CK_SESSION_HANDLE h, CryptoOperation op, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
    if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto session = find_session(h);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    auto object = session->object(key);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    return session->cryptoop_init(op, mechanism, object);
}

} // namespace og::p11
