// Sessions and login; operation state (not offered: checks, then CKR_FUNCTION_NOT_SUPPORTED).

#include "p11/entry.h"

using namespace og::p11;
using og::log::impl::masked;

namespace og::p11 {
CK_RV unsupported_on_session(CK_SESSION_HANDLE h, CK_RV answer);
}

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
    const OutValue<CK_SESSION_HANDLE> session{"phSession", phSession};
    return OG_P11_ENTRY_OUT(outputs(session), "slotID={},flags={},pApplication={},phSession={},", slotID, flags,
                            raw(pApplication), session) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) { return OG_P11_NOT_YET("hSession={},", hSession); }

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) { return OG_P11_NOT_YET("slotID={},", slotID); }

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},userType={},og::log::impl::masked={},", hSession, userType, masked);
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) { return OG_P11_NOT_YET("hSession={},", hSession); }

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
