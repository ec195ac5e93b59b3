// Key management: generation, wrapping, unwrapping, derivation.
// These answer CKR_FUNCTION_NOT_SUPPORTED until their operations arrive.

#include "p11/entry.h"

using namespace og::p11;

extern "C" {
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},hWrappingKey={},hKey={},", hSession, hWrappingKey, hKey);
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return OG_P11_NOT_YET("hSession={},hUnwrappingKey={},", hSession, hUnwrappingKey);
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return OG_P11_NOT_YET("hSession={},hBaseKey={},", hSession, hBaseKey);
}

} // extern "C"
