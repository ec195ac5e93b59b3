#pragma once
// The error of the PKCS#11 object layer: the token model's code, a message and the
// CK_RV that the entry point answers. Whichever side it is built from, the other is
// derived through fixed maps, so the two always agree.

#include <string>

#include "common/error.h"
#include "middleware/api/token_object.h"
#include "p11/pkcs11.h"

namespace og {

namespace p11 {
CK_RV error_to_ckr(Error::Code code);
CK_RV auth_error_to_ckr(const AuthError& e);
Error::Code ckr_to_error(CK_RV rv);
} // namespace p11

struct P11Error : Error {
    CK_RV rv_ = CKR_OK;

    // Code OK: no error.
    P11Error() = default;
    explicit P11Error(Code c) : Error(c), rv_(p11::error_to_ckr(c)) {}
    P11Error(const AuthError& e) : Error(e.code, e.message), rv_(p11::auth_error_to_ckr(e)) {}  // NOLINT
    P11Error(const Error& e) : Error(e.code, e.message), rv_(p11::error_to_ckr(e.code)) {}     // NOLINT
    P11Error(CK_RV rv, std::string msg) : Error(p11::ckr_to_error(rv), std::move(msg)), rv_(rv) {}
    P11Error(Code c, std::string msg) : Error(c, std::move(msg)), rv_(p11::error_to_ckr(c)) {}

    CK_RV rv() const { return rv_; }
};

namespace p11 {
// A CK_RV that has to leave through an exception (a failing mutex callback); the
// entry points catch it apart from every other exception and answer its value.
class CkRvException {
public:
    explicit CkRvException(CK_RV rv) : rv_(rv) {}
    CK_RV rv() const { return rv_; }

private:
    CK_RV rv_;
};
} // namespace p11

} // namespace og
