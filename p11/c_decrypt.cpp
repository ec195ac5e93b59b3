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
    return OG_P11_ENTRY_MASKED("hSession={},og::log::impl::masked={},pulDataLen={},", hSession, masked, ptr(pulDataLen)) {
        if (!pEncryptedData || !pulDataLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_single_part(CryptoOperation::Decrypt, range(pEncryptedData, ulEncryptedDataLen));
        return crypto_output(*session, r, pData, pulDataLen);
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR,
                      CK_ULONG_PTR pulPartLen) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},pulPartLen={},", hSession, masked, ptr(pulPartLen)) {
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
    return OG_P11_ENTRY_MASKED("hSession={},pulLastPartLen={},", hSession, ptr(pulLastPartLen)) {
        if (!pulLastPartLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_final(CryptoOperation::Decrypt);
        return crypto_output(*session, r, pLastPart, pulLastPartLen);
    });
}

} // extern "C"
