#pragma once
// Signature verification on the host, and the loaders of elliptic-curve public keys.

#include <memory>

#include <cryptopp/eccrypto.h>
#include <cryptopp/ecp.h>

#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/api/cryptoparams.h"

namespace og::crypto {

// Whether `signature` is a valid signature of `data` under `key` (DER SubjectPublicKeyInfo)
// for the scheme of `mech`. A bad signature is false; an Error means the request cannot
// be served: among them an UNSUPPORTED key algorithm, and an RSA key outside the supported
// sizes or exponents (refused before any big-number work). Undecodable keys throw (the
// library's exception, or Exception for an EC point that is not on its curve).
Ret<bool> verify(Mechanism mech, const Bytes& key, const Bytes& data, const Bytes& signature);

// A P-256 or P-384 public key from the encoded point a card returned (SEC 1, normally
// 04 || X || Y). Throws Exception for another curve and for a point that does not
// decode or is not on the curve.
std::unique_ptr<CryptoPP::X509PublicKey> ecc_public_key(Alg alg, const Bytes& point);

// An EC public key from a DER SubjectPublicKeyInfo (curve from the DER). Throws the
// library's decoding exception (for indefinite lengths and deep nesting too), or Exception
// when the point is not on the curve or the field is larger than P-521's.
CryptoPP::DL_PublicKey_EC<CryptoPP::ECP> ecc_public_key_from_der(const Bytes& der);

} // namespace og::crypto
