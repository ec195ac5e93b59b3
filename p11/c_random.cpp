// Random numbers: not offered by the module (checks first, then CKR_FUNCTION_NOT_SUPPORTED).

#include "p11/entry.h"

using namespace og::p11;
using og::log::impl::masked;

extern "C" {

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},", hSession, masked) {
        if (!pSeed) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
    return OG_P11_ENTRY("hSession={},ulRandomLen={},", hSession, ulRandomLen) {
        if (!RandomData) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

} // extern "C"
