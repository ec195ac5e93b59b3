/*
 * Verifies signatures on the host and loads EC public keys. verify first checks that a scheme was
 * given, that it is a signature scheme or NO_PADDING, and that the key algorithm is supported. It
 * then dispatches on the padding: PSS and hashed PKCS #1 v1.5 go to Crypto++ RSA verifiers,
 * unhashed PKCS #1 v1.5 to a rebuilt-block comparison, ECDSA to the ECDSA verifier, and NO_PADDING
 * with RSA to a raw comparison. Each RSA path checks key bounds and the signature's range before
 * the library does any arithmetic.
 */
#include "middleware/crypto/crypto_verify.h"

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "common/exception.h"
#include "common/logging.h"
#include "middleware/crypto/crypto_encoding.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/x509_min.h"

namespace og::crypto {
namespace {

using CryptoPP::ECP;

Error unsupported(Padding padding) {
    auto text = fmt::format("Can't verify signature: scheme {} is not supported.", padding);
    OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
    return Error(Error::Code::UNSUPPORTED, std::move(text));
}

void check_point(const CryptoPP::DL_GroupParameters_EC<ECP>& group, const ECP::Point& point) {
    // Rejects the point at infinity as well as any point off the curve, and both cases throw
    // rather than yield false.
    if (point.identity || !group.GetCurve().VerifyPoint(point)) throw Exception("EC public point is not on its curve");
}

// A signature longer than the modulus or not below it is no RSA signature at all
// (RFC 8017 section 5.2.2); Crypto++ would reduce it modulo n and accept s + n.
bool rsa_signature_in_range(const CryptoPP::RSAFunction& key, const Bytes& signature) {
    const auto& n = key.GetModulus();
    // The length test runs first, so an oversized signature is refused without building an
    // Integer. A 257-byte signature for a 2048-bit key is out of range even when its first byte is
    // 00.
    return signature.size() <= n.ByteCount() && CryptoPP::Integer(signature.data(), signature.size()) < n;
}

template <class Verifier, class Key>
bool run_verifier(const Key& key, const Bytes& data, const Bytes& signature) {
    Verifier verifier(key);
    return verifier.VerifyMessage(data.data(), data.size(), signature.data(), signature.size());
}

template <template <class> class RsaVerifierOf>
Ret<bool> rsa_verify(const Bytes& key_der, Hash hash, const Bytes& data, const Bytes& signature) {
    const auto key = rsa_public_key_from_der(key_der);
    if (auto bounds = check_rsa_public_key(key); !bounds) return bounds.error();
    if (!rsa_signature_in_range(key, signature)) return false;
    switch (hash) {
    case Hash::SHA_1: return run_verifier<RsaVerifierOf<CryptoPP::SHA1>>(key, data, signature);
    case Hash::SHA_256: return run_verifier<RsaVerifierOf<CryptoPP::SHA256>>(key, data, signature);
    case Hash::SHA_384: return run_verifier<RsaVerifierOf<CryptoPP::SHA384>>(key, data, signature);
    case Hash::SHA_512: return run_verifier<RsaVerifierOf<CryptoPP::SHA512>>(key, data, signature);
    }
    // Reached only for a Hash value outside the four listed cases.
    return false;
}

template <class H>
using PssVerifier = typename CryptoPP::RSASS<CryptoPP::PSS, H>::Verifier;
template <class H>
using Pkcs1Verifier = typename CryptoPP::RSASS<CryptoPP::PKCS1v15, H>::Verifier;

template <class H>
bool ecdsa_verify_with(const CryptoPP::DL_PublicKey_EC<ECP>& key, const Bytes& data, const Bytes& signature) {
    typename CryptoPP::ECDSA<ECP, H>::Verifier verifier(key);
    // r || s, each exactly as long as the group order; the verifier reads fixed lengths.
    if (signature.size() != verifier.SignatureLength()) return false;
    return verifier.VerifyMessage(data.data(), data.size(), signature.data(), signature.size());
}

Ret<bool> ecdsa_verify(const Bytes& key_der, Hash hash, const Bytes& data, const Bytes& signature) {
    // There is no separate bounds step here, because ecc_public_key_from_der already throws for
    // fields beyond 521 bits and for points off the curve.
    const auto key = ecc_public_key_from_der(key_der);
    switch (hash) {
    case Hash::SHA_1: return ecdsa_verify_with<CryptoPP::SHA1>(key, data, signature);
    case Hash::SHA_256: return ecdsa_verify_with<CryptoPP::SHA256>(key, data, signature);
    case Hash::SHA_384: return ecdsa_verify_with<CryptoPP::SHA384>(key, data, signature);
    case Hash::SHA_512: return ecdsa_verify_with<CryptoPP::SHA512>(key, data, signature);
    }
    return false;
}

// The block of the raw public operation, or nothing when the signature is out of range.
Ret<std::optional<Bytes>> open_rsa_signature(const Mechanism& mech, const Bytes& key_der, const Bytes& signature) {
    const auto key = rsa_public_key_from_der(key_der);
    if (auto bounds = check_rsa_public_key(key); !bounds) return bounds.error();
    // An out-of-range signature gives an empty optional, which the callers turn into false.
    // Key-bound and output-size failures stay errors.
    if (!rsa_signature_in_range(key, signature)) return std::optional<Bytes>();
    // The opened block is always mech.algorithm.size bytes, and the comparisons in both callers
    // are made at that length.
    auto block = rsa_public_operation(key, signature, mech.algorithm.size);
    if (!block) return block.error();
    return std::optional<Bytes>(std::move(*block));
}

// RSASSA-PKCS1-v1_5 without hash: the opened block must be exactly the type 1 encoding
// of data (00 01, at least eight FF, 00, data), compared as a whole (RFC 8017 8.2.2).
Ret<bool> verify_pkcs1_raw(const Mechanism& mech, const Bytes& key, const Bytes& data, const Bytes& signature) {
    auto opened = open_rsa_signature(mech, key, signature);
    if (!opened) return opened.error();
    if (!*opened) return false;
    const Bytes& block = **opened;
    PKCS_SignaturePaddingScheme scheme;
    // A block (the mechanism's size) too small for the padding holds no signature of
    // anything; the padding is never built into it.
    if (block.size() < scheme.MinBlockLength()) return Error::Code::INVALID_DATA;
    // Passing one bit less than the block makes the padding begin with a 00 byte, so expected is
    // laid out like the opened block. For a 256-byte block, bits = 2047.
    const size_t bits = 8 * block.size() - 1;
    // Data too long to fit under the padding cannot match any block of this size, so it is false
    // rather than an error.
    if (data.size() > scheme.MaxUnpaddedLength(bits)) return false;
    Bytes expected(block.size());
    scheme.Pad(CryptoPP::NullRNG(), data.data(), data.size(), expected.data(), bits, CryptoPP::g_nullNameValuePairs);
    // The whole block is compared, so any difference in the FF run, the separator or the data
    // fails.
    return expected == block;
}

Ret<bool> verify_raw(const Mechanism& mech, const Bytes& key, const Bytes& data, const Bytes& signature) {
    auto opened = open_rsa_signature(mech, key, signature);
    if (!opened) return opened.error();
    // The opened block must equal data byte for byte, so data must already be mech.algorithm.size
    // bytes long, leading zeros included.
    return *opened && **opened == data;
}

// Accepts every Hash whose numeric value is at most SHA_512's, as the switches in rsa_verify and
// ecdsa_verify expect.
bool known_hash(Hash h) { return static_cast<uint32_t>(h) <= static_cast<uint32_t>(Hash::SHA_512); }

} // namespace

Ret<bool> verify(Mechanism mech, const Bytes& key, const Bytes& data, const Bytes& signature) {
    const auto& params = mech.params;
    if (!params.padding) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Scheme not specified for verify operation");
        return Error(Error::Code::INVALID_DATA, "Verify requires the caller to specify a (padding) scheme");
    }
    const Padding padding = *params.padding;
    // NO_PADDING is tested first so that it is let through without calling is_signature_scheme,
    // which would log an error and return false for it.
    if (padding != Padding::NO_PADDING && !is_signature_scheme(padding)) {
        auto text = fmt::format("Can't verify signature: scheme {} is not a signature scheme.", padding);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::INVALID_DATA, std::move(text));
    }
    if (mech.algorithm.alg == Alg::UNSUPPORTED) {
        // A key the module does not support (an odd RSA size, an unknown curve) gets no
        // big-number work at all.
        auto text = fmt::format("Can't verify signature: key algorithm {} is not supported.", mech.algorithm.alg);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::UNSUPPORTED, std::move(text));
    }
    // An absent hash means SHA-1 for PSS and ECDSA. For PKCS #1 v1.5 the absence itself selects
    // the raw block comparison.
    const Hash hash = params.hash.value_or(Hash::SHA_1);
    switch (padding) {
    case Padding::RSASSA_PSS:
        // Only MGF1 over the signature's hash is available; another MGF is refused, not replaced.
        if (!known_hash(hash) || (params.mgf && *params.mgf != Mgf::MGF1)) break;
        return rsa_verify<PssVerifier>(key, hash, data, signature);
    case Padding::RSASSA_PKCS_15:
        if (!params.hash) return verify_pkcs1_raw(mech, key, data, signature);
        if (!known_hash(hash)) break;
        return rsa_verify<Pkcs1Verifier>(key, hash, data, signature);
    case Padding::ECDSA:
        if (!known_hash(hash)) break;
        return ecdsa_verify(key, hash, data, signature);
    case Padding::NO_PADDING:
        // Raw verification is for RSA only, so NO_PADDING with an EC key breaks out to the
        // unsupported error.
        if (is_rsa(mech.algorithm)) return verify_raw(mech, key, data, signature);
        break;
    // Any remaining padding, RSASSA_PSS_NOHASH among them, is logged here and then gets the
    // unsupported error.
    default:
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown scheme: {}", padding);
        break;
    }
    return unsupported(padding);
}

std::unique_ptr<CryptoPP::X509PublicKey> ecc_public_key(Alg alg, const Bytes& point) {
    const CryptoPP::DL_GroupParameters_EC<ECP>* group = nullptr;
    // Only P-256 and P-384 are accepted; P-521 and anything else throw before a key object is
    // made.
    if (alg == Alg::ECC_P256) group = &p256_group();
    else if (alg == Alg::ECC_P384) group = &p384_group();
    else throw Exception(fmt::format("Algorithm {} not supported", alg));

    auto key = std::make_unique<CryptoPP::DL_PublicKey_EC<ECP>>();
    // The group is copied into the key and the point is decoded with the same curve.
    // SetPublicElement runs only after check_point passes.
    key->AccessGroupParameters() = *group;
    ECP::Point q;
    if (!group->GetCurve().DecodePoint(q, point.data(), point.size())) throw Exception("EC public point does not decode");
    check_point(*group, q);
    key->SetPublicElement(q);
    return key;
}

CryptoPP::DL_PublicKey_EC<ECP> ecc_public_key_from_der(const Bytes& der) {
    check_der_structure(der);
    CryptoPP::DL_PublicKey_EC<ECP> key;
    CryptoPP::StringSource src(der.data(), der.size(), true);
    key.BERDecode(src);
    // Explicit curve parameters can name any field; the largest the module knows is P-521.
    if (const unsigned bits = key.GetGroupParameters().GetCurve().GetField().MaxElementBitLength(); bits > 521)
        throw Exception(fmt::format("EC key over a field of {} bits not supported", bits));
    check_point(key.GetGroupParameters(), key.GetPublicElement());
    return key;
}

} // namespace og::crypto
