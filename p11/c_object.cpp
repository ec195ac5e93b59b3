// Objects: creation, copying, destruction, attributes and search.
// These answer CKR_FUNCTION_NOT_SUPPORTED until their operations arrive.

#include "p11/entry.h"

using namespace og::p11;

extern "C" {
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return OG_P11_NOT_YET("hSession={},hObject={},", hSession, hObject);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return OG_P11_NOT_YET("hSession={},hObject={},", hSession, hObject);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},hObject={},", hSession, hObject);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},hObject={},", hSession, hObject);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},hObject={},", hSession, hObject);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return OG_P11_NOT_YET("hSession={},", hSession);
}

} // extern "C"
