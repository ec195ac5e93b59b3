// Signing and verification; the message-recovery forms check their arguments only.
// Data and signatures never appear in a log line.

#include "p11/entry.h"

using namespace og::p11;
using og::log::impl::masked;

extern "C" {
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return OG_P11_ENTRY("hSession={},pMechanism={},hKey={},", hSession, ptr(pMechanism), hKey) {
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        return crypto_init(hSession, CryptoOperation::Sign, *pMechanism, hKey);
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
    const OutBytes out{"pSignature", pSignature, pulSignatureLen};
    const OutLength len{"pulSignatureLen", pulSignatureLen, pSignature != nullptr};
    return OG_P11_ENTRY_OUT(outputs(out, len), "hSession={},og::log::impl::masked={},pulSignatureLen={},", hSession,
                            masked, len) {
        if (!pData || !pulSignatureLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_single_part(CryptoOperation::Sign, range(pData, ulDataLen));
        return crypto_output(*session, r, pSignature, pulSignatureLen);
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},", hSession, masked) {
        if (!pPart) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_update(CryptoOperation::Sign, range(pPart, ulPartLen));
        return r ? CKR_OK : r.error().rv();
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    const OutBytes out{"pSignature", pSignature, pulSignatureLen};
    const OutLength len{"pulSignatureLen", pulSignatureLen, pSignature != nullptr};
    return OG_P11_ENTRY_OUT(outputs(out, len), "hSession={},pulSignatureLen={},", hSession, len) {
        if (!pulSignatureLen) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_final(CryptoOperation::Sign);
        return crypto_output(*session, r, pSignature, pulSignatureLen);
    });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return OG_P11_ENTRY("hSession={},pMechanism={},hKey={},", hSession, ptr(pMechanism), hKey) {
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
    const OutLength len{"pulSignatureLen", pulSignatureLen, pSignature != nullptr};
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},pulSignatureLen={},", hSession, masked, len) {
        if (!pData || !pulSignatureLen) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return OG_P11_ENTRY("hSession={},pMechanism={},hKey={},", hSession, ptr(pMechanism), hKey) {
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        return crypto_init(hSession, CryptoOperation::Verify, *pMechanism, hKey);
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},ulSignatureLen={},", hSession, masked,
                        ulSignatureLen) {
        if (!pData || !pSignature) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->verify_single_part(range(pData, ulDataLen), range(pSignature, ulSignatureLen));
        session->reset();
        return r ? CKR_OK : r.error().rv();
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},", hSession, masked) {
        if (!pPart) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->cryptoop_update(CryptoOperation::Verify, range(pPart, ulPartLen));
        return r ? CKR_OK : r.error().rv();
    });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},", hSession, masked) {
        if (!pSignature) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto r = session->verify_final(range(pSignature, ulSignatureLen));
        session->reset();
        return r ? CKR_OK : r.error().rv();
    });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return OG_P11_ENTRY("hSession={},pMechanism={},hKey={},", hSession, ptr(pMechanism), hKey) {
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen) {
    const OutLength len{"pulDataLen", pulDataLen, pData != nullptr};
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},pulDataLen={},", hSession, masked, len) {
        if (!pSignature || !pulDataLen) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

} // extern "C"
