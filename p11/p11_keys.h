#pragma once
// Key data between PKCS#11 and the token model: the curve of a CKA_EC_PARAMS value and
// ECDSA signatures from their DER form to the r||s form that PKCS#11 returns.

#include <cryptopp/asn.h>

#include "common/logtext.h"
#include "common/ret.h"
#include "p11/p11error.h"

namespace og::p11 {

// The OBJECT IDENTIFIER at the start of the bytes; explicit curve parameters fail.
Ret<CryptoPP::OID, P11Error> oid_from_ec_params(const Bytes& params);

struct ECSignature {
    Bytes r;
    Bytes s;

    // SEQUENCE { r INTEGER, s INTEGER } (RFC 5480).
    static Ret<ECSignature> parse_rfc5480(const Bytes& der);
    // r followed by s as unsigned numbers, each left-padded with zeros to the longer of
    // the two and to at least `field_len` bytes (the curve's byte length, when known).
    Bytes to_raw(size_t field_len = 0) const;
};

} // namespace og::p11

template <>
struct fmt::formatter<og::p11::ECSignature> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::p11::ECSignature& s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(fmt::format("ECSignature(r={}, s={})", s.r, s.s), ctx);
    }
};
