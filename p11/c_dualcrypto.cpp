// Dual-function calls: not offered by the module (checks first, then CKR_FUNCTION_NOT_SUPPORTED).

#include "p11/entry.h"

using namespace og::p11;
using og::log::impl::masked;

extern "C" {

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG_PTR pulEncryptedPartLen) {
    const OutBytes out{"pEncryptedPart", pEncryptedPart, pulEncryptedPartLen};
    const OutLength len{"pulEncryptedPartLen", pulEncryptedPartLen, pEncryptedPart != nullptr};
    return OG_P11_ENTRY_OUT(outputs(out, len), "hSession={},og::log::impl::masked={},pulEncryptedPartLen={},",
                            hSession, masked, len) {
        if (!pPart || !pulEncryptedPartLen) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen) {
    const OutBytes out{"pPart", pPart, pulPartLen};
    const OutLength len{"pulPartLen", pulPartLen, pPart != nullptr};
    return OG_P11_ENTRY_OUT(outputs(out, len), "hSession={},og::log::impl::masked={},pulPartLen={},", hSession,
                            masked, len) {
        if (!pEncryptedPart || !pulPartLen) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG, CK_BYTE_PTR pEncryptedPart,
                          CK_ULONG_PTR pulEncryptedPartLen) {
    const OutBytes out{"pEncryptedPart", pEncryptedPart, pulEncryptedPartLen};
    const OutLength len{"pulEncryptedPartLen", pulEncryptedPartLen, pEncryptedPart != nullptr};
    return OG_P11_ENTRY_OUT(outputs(out, len), "hSession={},og::log::impl::masked={},pulEncryptedPartLen={},",
                            hSession, masked, len) {
        if (!pPart || !pulEncryptedPartLen) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen) {
    const OutBytes out{"pPart", pPart, pulPartLen};
    const OutLength len{"pulPartLen", pulPartLen, pPart != nullptr};
    return OG_P11_ENTRY_OUT(outputs(out, len), "hSession={},og::log::impl::masked={},pulPartLen={},", hSession,
                            masked, len) {
        if (!pEncryptedPart || !pulPartLen) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

} // extern "C"
