// Encryption.
// These answer CKR_FUNCTION_NOT_SUPPORTED until their operations arrive.

#include "p11/entry.h"

using namespace og::p11;

extern "C" {
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
    return OG_P11_NOT_YET("hSession={},hKey={},", hSession, hKey);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

} // extern "C"
