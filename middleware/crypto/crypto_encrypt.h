#pragma once
// Encryption on the host: RSA and ECIES with public keys, DES, 3DES and AES with
// symmetric keys the host knows.

#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/api/cryptoparams.h"

namespace og::crypto {

// `key`: DER SubjectPublicKeyInfo for RSA and EC, the raw key bytes for AES, DES and DES3.
// RSA output is exactly the algorithm's size; ECIES output is the ephemeral point,
// the ciphertext and the HMAC tag. A CBC IV shorter than one block is refused
// (INVALID_DATA). Undecodable keys and key lengths the cipher refuses throw the
// library's exceptions.
Ret<Bytes> encrypt(Mechanism mech, const Bytes& key, const Bytes& data);

// One block cipher in one mode over the whole data; instantiated for DES, DES_EDE3 and
// AES with CryptoPP::CBC_Mode<Cipher>::Encryption and CryptoPP::ECB_Mode<Cipher>::Encryption.
template <class Cipher, class ModeEncryption>
Ret<Bytes> cipher_transformation_filter(const Bytes& key, const Mechanism& mech, const Bytes& data);

} // namespace og::crypto
