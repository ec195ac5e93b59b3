/*
 * Translates between the token model's Error codes and PKCS#11 CK_RV values in both directions;
 * the P11Error constructors use these maps to fill in whichever side they were not given.
 */
#include "p11/p11error.h"

namespace og::p11 {

CK_RV error_to_ckr(Error::Code code) {
    using C = Error::Code;
    switch (code) {
    case C::OK: return CKR_OK;
    case C::NOT_AVAILABLE: return CKR_TOKEN_NOT_PRESENT;
    case C::ACCESS_DENIED: return CKR_USER_NOT_LOGGED_IN;
    case C::INVALID_DATA: return CKR_ARGUMENTS_BAD;
    case C::COMMUNICATION_ERROR: return CKR_DEVICE_ERROR;
    case C::UNSUPPORTED: return CKR_FUNCTION_NOT_SUPPORTED;
    case C::INSUFFICIENT_RESOURCE: return CKR_DEVICE_MEMORY;
    case C::NOT_FOUND:
    case C::STALE_DATA:
    case C::INTERNAL_ERROR:
    // These codes have no closer CK_RV, so they all collapse to the generic error.
    case C::RETRY: return CKR_GENERAL_ERROR;
    }
    // This is reached only for a code value outside the enumerators listed above.
    return CKR_GENERAL_ERROR;
}

CK_RV auth_error_to_ckr(const AuthError& e) {
    if (e.code != Error::Code::ACCESS_DENIED) return error_to_ckr(e.code);
    // A negative attempts_left leaves a denial as not logged in; zero attempts means locked, and
    // any positive count means a wrong PIN.
    if (e.attempts_left < 0) return CKR_USER_NOT_LOGGED_IN;
    if (e.attempts_left == 0) return CKR_PIN_LOCKED;
    return CKR_PIN_INCORRECT;
}

// This map does not invert error_to_ckr: for example, CKR_TOKEN_NOT_PRESENT is not listed and maps
// to INTERNAL_ERROR, not NOT_AVAILABLE.
Error::Code ckr_to_error(CK_RV rv) {
    using C = Error::Code;
    switch (rv) {
    case CKR_OK: return C::OK;
    case CKR_ARGUMENTS_BAD:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_ATTRIBUTE_VALUE_INVALID:
    case CKR_DATA_INVALID:
    case CKR_BUFFER_TOO_SMALL: return C::INVALID_DATA;
    case CKR_ATTRIBUTE_READ_ONLY:
    case CKR_ATTRIBUTE_SENSITIVE:
    case CKR_ACTION_PROHIBITED: return C::ACCESS_DENIED;
    case CKR_DEVICE_MEMORY: return C::INSUFFICIENT_RESOURCE;
    default: return C::INTERNAL_ERROR;
    }
}

} // namespace og::p11
