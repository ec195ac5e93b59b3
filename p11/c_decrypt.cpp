// Decryption on the card. Decrypted data never reaches a log line: the exit lines of the
// calls that hand it out are masked.
// Updates only collect: all output comes from the one-call form or the final.

#include "p11/entry.h"

using namespace og::p11;
using og::log::impl::masked;

extern "C" {
CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return OG_P11_ENTRY("hSession={},pMechanism={},hKey={},", hSession, ptr(pMechanism), hKey) {
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        return crypto_init(hSession, CryptoOperation::Decrypt, *pMechanism, hKey);
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen) {
    const OutBytes out{"pData", pData, pulDataLen};
    const OutLength len{"pulDataLen", pulDataLen, pData != nullptr};
    return OG_P11_ENTRY_OUT_MASKED(outputs(out, len), "hSession={},og::log::impl::masked={},pulDataLen={},", hSession, masked, len) {
        if (!pEncryptedData || !pulDataLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_single_part(CryptoOperation::Decrypt, range(pEncryptedData, ulEncryptedDataLen));
        return crypto_output(*session, r, pData, pulDataLen);
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                      CK_ULONG_PTR pulPartLen) {
    // An update gives no output: only the length 0 is written.
    const OutLength len{"pulPartLen", pulPartLen, pPart != nullptr};
    return OG_P11_ENTRY_OUT(outputs(len), "hSession={},og::log::impl::masked={},pulPartLen={},", hSession, masked, len) {
        if (!pEncryptedPart || !pulPartLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_update(CryptoOperation::Decrypt, range(pEncryptedPart, ulEncryptedPartLen));
        if (!r) return r.error().rv();
        *pulPartLen = 0;
        return CKR_OK;
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    const OutBytes out{"pLastPart", pLastPart, pulLastPartLen};
    const OutLength len{"pulLastPartLen", pulLastPartLen, pLastPart != nullptr};
    return OG_P11_ENTRY_OUT_MASKED(outputs(out, len), "hSession={},pulLastPartLen={},", hSession, len) {
        if (!pulLastPartLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_final(CryptoOperation::Decrypt);
        return crypto_output(*session, r, pLastPart, pulLastPartLen);
    });
}

} // extern "C"
