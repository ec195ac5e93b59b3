// Signing and verification, with and without recovery.
// These answer CKR_FUNCTION_NOT_SUPPORTED until their operations arrive.

#include "p11/entry.h"

using namespace og::p11;

extern "C" {
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
    return OG_P11_NOT_YET("hSession={},hKey={},", hSession, hKey);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
    return OG_P11_NOT_YET("hSession={},hKey={},", hSession, hKey);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
    return OG_P11_NOT_YET("hSession={},hKey={},", hSession, hKey);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
    return OG_P11_NOT_YET("hSession={},hKey={},", hSession, hKey);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

} // extern "C"
