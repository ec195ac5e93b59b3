#pragma once
// The module's own entry points beside the standard ones, reached by name only.

#include "p11/pkcs11.h"

#ifdef __cplusplus
extern "C" {
#endif

// The one mechanism C_VerifyUnblockPINInit accepts (no parameter).
#define CKM_VENDOR_UNBLOCK_PIN 0x80000801UL

extern OG_CK_EXPORT CK_RV C_VerifyUnblockPINInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                                 CK_OBJECT_HANDLE hPuk);
extern OG_CK_EXPORT CK_RV C_VerifyUnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin,
                                             CK_ULONG ulNewPinLen, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen);
typedef CK_RV (*CK_C_VerifyUnblockPINInit)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
typedef CK_RV (*CK_C_VerifyUnblockPIN)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);

#ifdef __cplusplus
}
#endif
