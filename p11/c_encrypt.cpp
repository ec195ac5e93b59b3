// Encryption with a public key on the host (symmetric keys: the token's own operation).
// Updates only collect: all output comes from the one-call form or the final.

#include "p11/entry.h"

using namespace og::p11;
using og::log::impl::masked;

extern "C" {
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return OG_P11_ENTRY("hSession={},pMechanism={},hKey={},", hSession, ptr(pMechanism), hKey) {
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        return crypto_init(hSession, CryptoOperation::Encrypt, *pMechanism, hKey);
    });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
    const OutBytes out{"pEncryptedData", pEncryptedData, pulEncryptedDataLen};
    const OutLength len{"pulEncryptedDataLen", pulEncryptedDataLen, pEncryptedData != nullptr};
    return OG_P11_ENTRY_OUT(outputs(out, len), "hSession={},og::log::impl::masked={},pulEncryptedDataLen={},", hSession, masked, len) {
        if (!pData || !pulEncryptedDataLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_single_part(CryptoOperation::Encrypt, range(pData, ulDataLen));
        return crypto_output(*session, r, pEncryptedData, pulEncryptedDataLen);
    });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen) {
    // An update gives no output: only the length 0 is written.
    const OutLength len{"pulEncryptedPartLen", pulEncryptedPartLen, pEncryptedPart != nullptr};
    return OG_P11_ENTRY_OUT(outputs(len), "hSession={},og::log::impl::masked={},", hSession, masked) {
        if (!pPart || !pulEncryptedPartLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_update(CryptoOperation::Encrypt, range(pPart, ulPartLen));
        if (!r) return r.error().rv();
        *pulEncryptedPartLen = 0;
        return CKR_OK;
    });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen) {
    const OutBytes out{"pLastEncryptedPart", pLastEncryptedPart, pulLastEncryptedPartLen};
    const OutLength len{"pulLastEncryptedPartLen", pulLastEncryptedPartLen, pLastEncryptedPart != nullptr};
    return OG_P11_ENTRY_OUT(outputs(out, len), "hSession={},pulLastEncryptedPartLen={},", hSession, len) {
        if (!pulLastEncryptedPartLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_final(CryptoOperation::Encrypt);
        return crypto_output(*session, r, pLastEncryptedPart, pulLastEncryptedPartLen);
    });
}

} // extern "C"
