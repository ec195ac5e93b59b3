#pragma once
// What the attribute views read of certificates and public keys: the parts of an
// X.509 certificate that PKCS#11 attributes show, and the public numbers of RSA and
// elliptic-curve SubjectPublicKeyInfo encodings.

#include <cstdint>
#include <optional>
#include <string>

#include "common/logtext.h"

namespace og::p11 {

struct X509Time {
    uint8_t tag = 0;  // UTCTime 0x17 or GeneralizedTime 0x18
    std::string text;
};

struct X509View {
    Bytes serial;   // the INTEGER element: tag, length, content octets
    Bytes issuer;   // names rebuilt from their relative distinguished names
    Bytes subject;
    X509Time not_before;
    X509Time not_after;
    Bytes spki;     // the SubjectPublicKeyInfo element
    bool is_ca = false;
    std::optional<Bytes> subject_key_id;  // the key identifier, when present and not empty

    // Throws Exception for anything that is not a DER X.509 certificate.
    static X509View parse(const Bytes& der);
};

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
