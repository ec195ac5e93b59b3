// The module's own PIN-unblock entry points, reached by name only.
// They answer CKR_FUNCTION_NOT_SUPPORTED until PIN administration arrives.

#include "p11/entry.h"
#include "p11/pkcs11_ext.h"

using namespace og::p11;
using og::log::impl::masked;

extern "C" {

CK_RV C_VerifyUnblockPINInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hPuk) {
    return OG_P11_NOT_YET("hSession={},pMechanism={},hPuk={},", hSession, ptr(pMechanism), hPuk);
}

CK_RV C_VerifyUnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},og::log::impl::masked={},og::log::impl::masked={},", hSession, masked, masked);
}

} // extern "C"
