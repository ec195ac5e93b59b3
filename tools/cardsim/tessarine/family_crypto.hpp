// Cryptography that only the Tessarine family cards need: key rebuilding from imported
// components, the session-key unwrap of secure key injection and the ciphers of the
// challenge-response logins. All on OpenSSL libcrypto.
#pragma once

#include <optional>

#include "tools/cardsim/bytes.hpp"
#include "tools/cardsim/crypto.hpp"

namespace og::cardsim::tessarine {

// The private CRT components of an RSA key, unsigned big-endian.
struct RsaComponents {
  Bytes p, q, dp, dq, qinv;
};

// Rebuilds the key the components describe: n = p*q, d from dP and dQ, e = d^-1 mod
// lcm(p-1, q-1). nullopt when they do not form one key of `bits` (qInv wrong, dP and dQ not
// of one exponent, an exponent longer than 32 bits, n of another size, or `modulus` given and
// not p*q).
std::optional<PrivateKey> rsa_from_components(const RsaComponents& c, unsigned bits,
                                              std::optional<ByteView> modulus = std::nullopt);

// An EC key of the curve of `alg_id` (P-256, P-384) from its raw private scalar, which must be
// exactly the curve's size and lie in [1, order-1].
std::optional<PrivateKey> ec_from_scalar(uint8_t alg_id, ByteView scalar);

// RSAES-OAEP decryption with SHA-1, MGF1-SHA-1 and an empty label.
std::optional<Bytes> rsa_oaep_sha1_decrypt(const PrivateKey& key, ByteView cipher);

// AES key wrap with padding (RFC 5649) under a 16-byte key.
std::optional<Bytes> aes_kwp_unwrap(ByteView kek, ByteView wrapped);
std::optional<Bytes> aes_kwp_wrap(ByteView kek, ByteView plain);

// ECB encryption of whole blocks under an XAUTH-style key: `key_type` 08 AES-128, 03 DES-EDE3.
std::optional<Bytes> ecb_encrypt(uint8_t key_type, ByteView key, ByteView data);

// Single DES in CBC mode without padding (input a multiple of 8 bytes).
std::optional<Bytes> des_cbc_encrypt(ByteView key, ByteView iv, ByteView data);
// PBKDF2 with HMAC-SHA-256.
Bytes pbkdf2_sha256(ByteView password, ByteView salt, unsigned iterations, size_t length);

}  // namespace og::cardsim::tessarine
