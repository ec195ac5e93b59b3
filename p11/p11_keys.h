#pragma once
// Key data between PKCS#11 and the token model: the curve of a CKA_EC_PARAMS value,
// ECDSA signatures from their DER form to the r||s form that PKCS#11 returns, and the
// algorithm and key material of key-generation and private-key import templates.

#include <cryptopp/asn.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/rsa.h>

#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/api/cryptoparams.h"
#include "p11/p11attribute.h"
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
    // r followed by s, each exactly `field_len` bytes (32, 48 or 66): what verifiers that
    // split at the key size expect. A half longer than that is an error.
    Ret<Bytes> to_fixed(size_t field_len) const;
};

// An ECDSA signature (r||s, each the group order's length) of a digest that was made
// elsewhere, under a DER SubjectPublicKeyInfo. The digest is cut to the order's bit
// length as ECDSA does; an undecodable key throws.
bool verify_ecdsa_digest(const Bytes& spki, const Bytes& digest, const Bytes& signature);

// The algorithm of a key template: RSA from CKA_MODULUS_BITS (else the length of
// CKA_MODULUS), EC from the curve of CKA_EC_PARAMS; other key types and sizes are
// UNSUPPORTED, which is no error. Usage is any, with no key properties.
Ret<AlgorithmInfo, P11Error> template_to_algorithminfo(const P11Template& tpl);
// The private key of an import template, from modulus and exponents (the primes are
// derived), or from the EC scalar and the curve.
Ret<CryptoPP::InvertibleRSAFunction, P11Error> template_to_rsa_private_key(const P11Template& tpl);
Ret<CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP>, P11Error> template_to_ecc_private_key(const P11Template& tpl);
// The key pair of a private-key import template: SubjectPublicKeyInfo and PKCS #8.
Ret<DEREncodedKeyPair, P11Error> template_to_keypair(const P11Template& tpl);

} // namespace og::p11

template <>
struct fmt::formatter<og::p11::ECSignature> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::p11::ECSignature& s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(fmt::format("ECSignature(r={}, s={})", s.r, s.s), ctx);
    }
};
