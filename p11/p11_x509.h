#pragma once
// The public numbers of RSA and elliptic-curve SubjectPublicKeyInfo encodings, as
// PKCS#11 key attributes show them.

#include <cstdint>
#include <optional>
#include <string>

#include "common/logtext.h"

namespace og::p11 {

struct RsaPublicNumbers {
    Bytes modulus;   // unsigned big-endian, minimal length
    Bytes exponent;
    size_t modulus_bits = 0;
};
struct EcPublicNumbers {
    Bytes params;  // DER of the curve parameters: the named curve's OBJECT IDENTIFIER
    Bytes point;   // DER OCTET STRING around the uncompressed point 04 X Y
};

// Throw on malformed input or a key of the other family.
RsaPublicNumbers rsa_public_numbers(const Bytes& spki);
EcPublicNumbers ec_public_numbers(const Bytes& spki);

// A DER OCTET STRING around the bytes.
Bytes der_octet_string(const Bytes& content);

} // namespace og::p11
