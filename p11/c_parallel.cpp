// The legacy parallel-function calls: the module runs nothing in parallel.

#include "p11/entry.h"

using namespace og::p11;

namespace og::p11 {
CK_RV unsupported_on_session(CK_SESSION_HANDLE h, CK_RV answer);
}

extern "C" {

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    return OG_P11_ENTRY("hSession={},", hSession) {
        OG_LOG(og::log::PKCS11, L_ERROR, "Legacy function");
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_PARALLEL);
    });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return OG_P11_ENTRY("hSession={},", hSession) {
        OG_LOG(og::log::PKCS11, L_ERROR, "Legacy function");
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_PARALLEL);
    });
}

} // extern "C"
