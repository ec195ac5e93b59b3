// Digesting: not offered by the module. The calls check their arguments and the
// session like supported ones, then answer CKR_FUNCTION_NOT_SUPPORTED.

#include "p11/entry.h"

using namespace og::p11;
using og::log::impl::masked;

namespace og::p11 {
CK_RV unsupported_on_session(CK_SESSION_HANDLE h, CK_RV answer) {
    if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!find_session(h)) return CKR_SESSION_HANDLE_INVALID;
    return answer;
}
} // namespace og::p11

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return OG_P11_ENTRY("hSession={},pMechanism={},", hSession, ptr(pMechanism)) {
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
    const OutBytes digest{"pDigest", pDigest, pulDigestLen};
    const OutLength len{"pulDigestLen", pulDigestLen, pDigest != nullptr};
    return OG_P11_ENTRY_OUT(outputs(digest, len), "hSession={},og::log::impl::masked={},pulDigestLen={},", hSession,
                            masked, len) {
        if (!pData) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},", hSession, masked) {
        if (!pPart) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return OG_P11_ENTRY("hSession={},hKey={},", hSession, hKey) {
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    const OutBytes digest{"pDigest", pDigest, pulDigestLen};
    const OutLength len{"pulDigestLen", pulDigestLen, pDigest != nullptr};
    return OG_P11_ENTRY_OUT(outputs(digest, len), "hSession={},pulDigestLen={},", hSession, len) {
        if (!pulDigestLen) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

} // extern "C"
