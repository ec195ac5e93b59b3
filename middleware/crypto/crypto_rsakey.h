#pragma once
// RSA key handling: the CRT components of a private key for the cards' import
// commands, and public-key objects from a card's modulus and exponent or from DER.

#include <memory>

#include <cryptopp/rsa.h>

#include "common/logtext.h"
#include "common/ret.h"

namespace og::crypto {

// An RSA private key in CRT form; every member is the complete DER encoding of an INTEGER.
struct RSACRT {
    Bytes prime1;       // p
    Bytes prime2;       // q
    Bytes coefficient;  // q^-1 mod p
    Bytes exponent1;    // d mod (p - 1)
    Bytes exponent2;    // d mod (q - 1)
    Bytes modulus;      // n
};

// From a DER PKCS #8 PrivateKeyInfo holding an RSA key; INVALID_DATA
// "Error parsing RSA private key: ..." for anything else.
Ret<RSACRT> rsa_crt_key(const Bytes& der);

// A PKCS #8 RSA private key; throws the library's decoding exception.
CryptoPP::InvertibleRSAFunction rsa_private_key_from_der(const Bytes& der);

// A public key from a card's answer: exponent first, then modulus (unsigned big-endian).
std::unique_ptr<CryptoPP::X509PublicKey> rsa_public_key(const Bytes& exponent, const Bytes& modulus);

// A DER SubjectPublicKeyInfo with rsaEncryption; throws the library's decoding exception.
CryptoPP::RSAFunction rsa_public_key_from_der(const Bytes& der);

// The raw public operation x^e mod n written big-endian into exactly `size` bytes.
// INVALID_DATA when x is not below the modulus or the result does not fit.
Ret<Bytes> rsa_public_operation(const CryptoPP::RSAFunction& key, const Bytes& x, uint64_t size);

} // namespace og::crypto
