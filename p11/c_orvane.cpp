// The module's own PIN-unblock entry points, reached by name only. No state lives
// between the two: the Init only checks the mechanism.

#include "p11/entry.h"
#include "p11/pkcs11_ext.h"

using namespace og::p11;
using og::log::impl::masked;

extern "C" {

CK_RV C_VerifyUnblockPINInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hPuk) {
    return OG_P11_ENTRY("hSession={},pMechanism={},hPuk={},", hSession, ptr(pMechanism), hPuk) {
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (pMechanism->mechanism != CKM_VENDOR_UNBLOCK_PIN) return CKR_MECHANISM_INVALID;
        if (pMechanism->pParameter || pMechanism->ulParameterLen) return CKR_ARGUMENTS_BAD;
        if (!session->slot().lock()) return CKR_DEVICE_REMOVED;
        return CKR_OK;
    });
}

CK_RV C_VerifyUnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
                         CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},og::log::impl::masked={},", hSession, masked, masked) {
        if (!pNewPin || !pPuk) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (session->state() == P11Session::State::READ_ONLY) return CKR_SESSION_READ_ONLY;
        if (pin_too_long(pNewPin, ulNewPinLen) || pin_too_long(pPuk, ulPukLen)) return CKR_PIN_LEN_RANGE;
        const og::Bytes new_pin(pNewPin, pNewPin + ulNewPinLen);
        const og::Bytes puk(pPuk, pPuk + ulPukLen);
        auto slot = session->slot().lock();
        if (!slot) return CKR_DEVICE_REMOVED;
        return slot->unblock_pin(puk, new_pin);
    });
}

} // extern "C"
