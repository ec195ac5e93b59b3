#pragma once
// RSA key handling: the CRT components of a private key for the cards' import
// commands, and public-key objects from a card's modulus and exponent or from DER.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// The largest RSA modulus the module works with (4096 bits), in bytes.
inline constexpr uint64_t MAX_RSA_MODULUS_BYTES = 512;
// 1024, 2048, 3072 or 4096: the modulus sizes of the RSA keys the module works with.
bool is_supported_rsa_modulus_bits(uint64_t bits);
// What is wrong with a public exponent for the modulus n, or nothing: it must be odd,
// at least 3, below n and at most 64 bits long (anything larger only buys slowness).
std::optional<std::string> rsa_exponent_problem(const CryptoPP::Integer& e, const CryptoPP::Integer& n);
// The bounds every RSA key from a card, a certificate or a key container must meet before
// any big-number work is done with it: UNSUPPORTED "Unsupported RSA key size: {} bits"
// for another modulus size, INVALID_DATA "Invalid RSA public exponent: ..." for a bad
// exponent; each with an L_ERROR line of the same text.
Ret<void> check_rsa_key_bounds(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent);

// From a DER PKCS #8 PrivateKeyInfo holding an RSA key; INVALID_DATA
// "Error parsing RSA private key: ..." for anything else, and the refusals of
// check_rsa_key_bounds for a key outside the supported sizes.
Ret<RSACRT> rsa_crt_key(const Bytes& der);

// A PKCS #8 RSA private key; throws the library's decoding exception. Decoding only:
// the bounds are checked by the callers that use the key.
CryptoPP::InvertibleRSAFunction rsa_private_key_from_der(const Bytes& der);

// A public key from a card's answer: exponent first, then modulus (unsigned big-endian);
// refused as check_rsa_key_bounds says.
Ret<std::unique_ptr<CryptoPP::X509PublicKey>> rsa_public_key(const Bytes& exponent, const Bytes& modulus);
// The DER SubjectPublicKeyInfo of a public key.
Bytes der_of(const CryptoPP::X509PublicKey& key);

// A DER SubjectPublicKeyInfo with rsaEncryption; throws the library's decoding exception.
// Decoding only (linear in the input): check_rsa_public_key before using the key.
CryptoPP::RSAFunction rsa_public_key_from_der(const Bytes& der);
// check_rsa_key_bounds for a decoded public key.
Ret<void> check_rsa_public_key(const CryptoPP::RSAFunction& key);

// The raw public operation x^e mod n written big-endian into exactly `size` bytes.
// INVALID_DATA when x is not below the modulus or the result does not fit.
Ret<Bytes> rsa_public_operation(const CryptoPP::RSAFunction& key, const Bytes& x, uint64_t size);

} // namespace og::crypto
