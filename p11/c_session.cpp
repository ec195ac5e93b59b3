// Sessions and login; operation state (not offered: checks, then CKR_FUNCTION_NOT_SUPPORTED).

#include "p11/entry.h"

using namespace og::p11;
using og::log::impl::masked;

namespace og::p11 {
CK_RV unsupported_on_session(CK_SESSION_HANDLE h, CK_RV answer);
}

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
    const OutValue<CK_SESSION_HANDLE> session{"phSession", phSession};
    return OG_P11_ENTRY_OUT(outputs(session), "slotID={},flags={},pApplication={},phSession={},", slotID, flags,
                            raw(pApplication), session) {
        if (!phSession) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        auto slot = app()->slot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        auto h = slot->open_session(flags, pApplication, Notify);
        if (!h) return h.error().rv();
        *phSession = *h;
        return CKR_OK;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return OG_P11_ENTRY("hSession={},", hSession) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto slot = session->slot().lock();
        if (!slot) return CKR_SESSION_HANDLE_INVALID;
        return slot->close_session(hSession);
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return OG_P11_ENTRY("slotID={},", slotID) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto slot = app()->slot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        return slot->close_all_sessions();
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return OG_P11_ENTRY("hSession={},", hSession) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        auto info = session->info();
        if (!info) return info.error().rv();
        *pInfo = *info;
        return CKR_OK;
    });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return OG_P11_ENTRY("hSession={},userType={},og::log::impl::masked={},", hSession, userType, masked) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (userType > CKU_CONTEXT_SPECIFIC) return CKR_USER_TYPE_INVALID;
        if (pin_too_long(pPin, ulPinLen)) return CKR_PIN_LEN_RANGE;
        const og::Bytes pin = pPin && ulPinLen ? og::Bytes(pPin, pPin + ulPinLen) : og::Bytes{};
        auto slot = session->slot().lock();
        if (!slot) return CKR_DEVICE_REMOVED;
        return slot->login(userType, pin, session);
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return OG_P11_ENTRY("hSession={},", hSession) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto slot = session->slot().lock();
        if (!slot) return CKR_DEVICE_REMOVED;
        return slot->logout();
    });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_ENTRY("hSession={},", hSession) {
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
                          CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey) {
    return OG_P11_ENTRY("hSession={},ulOperationStateLen={},hEncryptionKey={},hAuthenticationKey={},", hSession,
                        ulOperationStateLen, hEncryptionKey, hAuthenticationKey) {
        if (!pOperationState) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

} // extern "C"
