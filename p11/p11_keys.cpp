/*
 * Converts key data between PKCS#11 and Crypto++: the curve OID of CKA_EC_PARAMS, DER ECDSA
 * signatures into fixed-width r||s, checks of a signature over a digest made elsewhere, and import
 * templates into an AlgorithmInfo and a DER key pair. template_to_keypair drives the template
 * path. template_to_algorithminfo first confirms CKA_KEY_TYPE and classifies the key. The RSA or
 * EC private-key builder then decodes and checks the attributes, and both keys are DER-encoded.
 * Failures come back as Ret errors, with Crypto++ exceptions caught and turned into error codes.
 */
#include "p11/p11_keys.h"

#include <algorithm>
#include <stdexcept>

#include <cryptopp/filters.h>

#include "common/asn1/tlv.h"
#include "common/exception.h"
#include "middleware/api/cryptoparams.h"
#include "middleware/crypto/crypto_verify.h"

namespace og::p11 {

// Only the first BER element is decoded, and it must be an OBJECT IDENTIFIER. Any other leading
// element makes BERDecode throw, which is returned as INVALID_DATA. Bytes after the OID are not
// checked.
Ret<CryptoPP::OID, P11Error> oid_from_ec_params(const Bytes& params) {
    CryptoPP::OID oid;
    try {
        CryptoPP::StringSource source(params.data(), params.size(), true);
        oid.BERDecode(source);
    } catch (const CryptoPP::Exception&) {
        return P11Error(Error::Code::INVALID_DATA,
                        fmt::format("Failed to BER decode the OID {} ", crypto::oid_text(oid)));
    }
    return oid;
}

namespace {

// Drops every leading zero byte, including the sign pad that DER puts before an INTEGER whose top
// bit is set. For example, {0x00, 0x81, 0x02} becomes {0x81, 0x02}. An all-zero or empty value
// becomes empty.
Bytes unsigned_bytes(const Bytes& v) {
    auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
    return Bytes(first, v.end());
}

// Takes the first top-level element tagged 0x30 and skips anything before it. Inside it, exactly
// two INTEGERs (tag 0x02) must appear, r then s, kept as encoded with any sign pad. Any other tag
// or a third integer throws runtime_error, which parse_rfc5480 turns into INVALID_DATA.
ECSignature parse_or_throw(const Bytes& der) {
    std::optional<Bytes> body;
    for (asn1::TLVIterator it(der.begin(), der.end()), end(der.end(), der.end()); !(it == end); ++it) {
        auto e = *it;
        if (e.tag == Bytes{0x30}) {
            body = e.value;
            break;
        }
    }
    if (!body) throw std::runtime_error("no SEQUENCE");
    ECSignature sig;
    int count = 0;
    for (asn1::TLVIterator it(body->begin(), body->end()), end(body->end(), body->end()); !(it == end); ++it) {
        auto e = *it;
        if (e.tag != Bytes{0x02}) throw std::runtime_error(fmt::format("Integer expected, got: {}", e.tag));
        if (++count > 2) throw std::runtime_error("Expected 2 integers, got >= 3");
        (count == 1 ? sig.r : sig.s) = e.value;
    }
    // A missing s is no signature: it is never handed on as an empty half.
    if (count < 2) throw std::runtime_error(fmt::format("Expected 2 integers, got {}", count));
    return sig;
}

} // namespace

Ret<ECSignature> ECSignature::parse_rfc5480(const Bytes& der) {
    try {
        return parse_or_throw(der);
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Failed to BER-decode RFC5480 ECDSA signature: {}", e.what()));
    }
}

// len is the largest of the two stripped halves and field_len, and each half is right-aligned in
// its own len-byte slot. Example: r is 33 bytes with a 0x00 pad, s is 31 bytes, and field_len is
// 32. Then len is 32, the output is 64 bytes, and s starts at offset 33.
Bytes ECSignature::to_raw(size_t field_len) const {
    Bytes ur = unsigned_bytes(r), us = unsigned_bytes(s);
    size_t len = std::max({ur.size(), us.size(), field_len});
    Bytes out(2 * len, 0);
    std::copy(ur.begin(), ur.end(), out.begin() + (len - ur.size()));
    std::copy(us.begin(), us.end(), out.begin() + (2 * len - us.size()));
    return out;
}

// A signature whose length is not exactly twice order.ByteCount(), or an empty digest, returns
// false before any arithmetic. A digest longer than the order keeps its leftmost bits. A 64-byte
// SHA-512 digest under a 256-bit order is shifted right by 256 bits. Under a 521-bit order,
// nothing is shifted.
bool verify_ecdsa_digest(const Bytes& spki, const Bytes& digest, const Bytes& signature) {
    const auto key = crypto::ecc_public_key_from_der(spki);
    const auto& group = key.GetGroupParameters();
    const CryptoPP::Integer& order = group.GetSubgroupOrder();
    const size_t len = order.ByteCount();
    if (signature.size() != 2 * len || digest.empty()) return false;
    const CryptoPP::Integer r(signature.data(), len), s(signature.data() + len, len);
    CryptoPP::Integer e(digest.data(), digest.size());
    const size_t digest_bits = 8 * digest.size();
    if (digest_bits > order.BitCount()) e >>= digest_bits - order.BitCount();
    return CryptoPP::DL_Algorithm_ECDSA<CryptoPP::ECP>().Verify(group, key, e, r, s);
}

// A field_len of 0 is rejected, and so is any half whose stripped length exceeds it. The to_raw
// call that follows therefore always returns exactly 2 × field_len bytes; for a field_len of 48,
// the result is 96 bytes.
Ret<Bytes> ECSignature::to_fixed(size_t field_len) const {
    const Bytes ur = unsigned_bytes(r), us = unsigned_bytes(s);
    if (field_len == 0 || ur.size() > field_len || us.size() > field_len)
        return Error(Error::Code::INVALID_DATA,
                     fmt::format("Signature half longer than the curve's {} bytes (r: {}, s: {})", field_len,
                                 ur.size(), us.size()));
    return to_raw(field_len);
}

} // namespace og::p11


namespace og::p11 {

namespace {

AlgorithmInfo any_use(crypto::Alg alg, uint64_t size) { return AlgorithmInfo{alg, size, USAGE_ANY, 0}; }

// Only the four listed sizes map to an algorithm, with the size in bytes. For example, 2048 bits
// gives RSA_2048 with 256. A size such as 1536 gives UNSUPPORTED with 0, which is not an error.
AlgorithmInfo rsa_info(uint64_t bits) {
    switch (bits) {
    case 1024: return any_use(crypto::Alg::RSA_1024, 128);
    case 2048: return any_use(crypto::Alg::RSA_2048, 256);
    case 3072: return any_use(crypto::Alg::RSA_3072, 384);
    case 4096: return any_use(crypto::Alg::RSA_4096, 512);
    default: return any_use(crypto::Alg::UNSUPPORTED, 0);
    }
}

// Callers check contains() first, because the result of find is dereferenced here. The bytes are
// read as an unsigned big-endian number.
CryptoPP::Integer integer_of(const P11Template& tpl, CK_ATTRIBUTE_TYPE type) {
    auto bytes = tpl.find(type)->get_bytearray();
    return CryptoPP::Integer(bytes.data(), bytes.size());
}

template <typename Key>
Bytes der_of(const Key& key, void (Key::*encode)(CryptoPP::BufferedTransformation&) const) {
    Bytes out;
    CryptoPP::VectorSink sink(out);
    (key.*encode)(sink);
    return out;
}

} // namespace

// CKA_MODULUS_BITS wins over CKA_MODULUS. The modulus size counts every given byte, so 257 bytes
// with a leading zero give 2056 bits, which is UNSUPPORTED. Other key types also yield UNSUPPORTED
// rather than an error.
Ret<AlgorithmInfo, P11Error> template_to_algorithminfo(const P11Template& tpl) {
    const auto* key_type = tpl.find(CKA_KEY_TYPE);
    if (!key_type) return P11Error(CKR_TEMPLATE_INCOMPLETE, "Missing CKA_KEY_TYPE");
    switch (key_type->get_ulong()) {
    case CKK_RSA: {
        if (const auto* bits = tpl.find(CKA_MODULUS_BITS)) return rsa_info(bits->get_ulong());
        if (const auto* n = tpl.find(CKA_MODULUS)) return rsa_info(8 * n->get_bytearray().size());
        return P11Error(CKR_TEMPLATE_INCOMPLETE, "No CKA_MODULUS_BITS or CKA_MODULUS found in the template.");
    }
    case CKK_EC: {
        const auto* params = tpl.find(CKA_EC_PARAMS);
        if (!params) return P11Error(CKR_TEMPLATE_INCOMPLETE, "Missing CKA_EC_PARAMS");
        auto oid = oid_from_ec_params(params->get_bytearray());
        if (!oid) return P11Error(Error::Code::INVALID_DATA, "Failed to extract the OID from the CKA_EC_PARAMS.");
        auto alg = AlgorithmInfo::from_oid(*oid);
        alg.usage = USAGE_ANY;
        alg.keyprops = 0;
        return alg;
    }
    default: return any_use(crypto::Alg::UNSUPPORTED, 0);
    }
}

Ret<CryptoPP::InvertibleRSAFunction, P11Error> template_to_rsa_private_key(const P11Template& tpl) {
    if (!tpl.contains(CKA_MODULUS) || !tpl.contains(CKA_PUBLIC_EXPONENT) || !tpl.contains(CKA_PRIVATE_EXPONENT))
        return P11Error(CKR_TEMPLATE_INCOMPLETE,
                        "Required attributes (CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT) are missing.");
    CryptoPP::InvertibleRSAFunction key;
    try {
        key.Initialize(integer_of(tpl, CKA_MODULUS), integer_of(tpl, CKA_PUBLIC_EXPONENT),
                       integer_of(tpl, CKA_PRIVATE_EXPONENT));
    } catch (const CryptoPP::Exception& e) {
        return P11Error(Error::Code::INVALID_DATA,
                        fmt::format("Failed to initialize the RSA private key from provided attributes. {}", e.what()));
    }
    return key;
}

Ret<CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP>, P11Error> template_to_ecc_private_key(const P11Template& tpl) {
    if (!tpl.contains(CKA_VALUE) || !tpl.contains(CKA_EC_PARAMS))
        return P11Error(CKR_TEMPLATE_INCOMPLETE, "Required attributes (CKA_VALUE, CKA_EC_PARAMS) are missing.");
    auto oid = oid_from_ec_params(tpl.find(CKA_EC_PARAMS)->get_bytearray());
    if (!oid)
        return P11Error(Error::Code::INVALID_DATA, fmt::format("Failed to BER decode the OID: {} ", oid.error()));
    CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP> group(*oid);  // an unknown curve throws
    group.SetEncodeAsOID(true);
    CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP> key;
    try {
        const auto x = integer_of(tpl, CKA_VALUE);
        // The scalar must lie in 1..n−1. A scalar outside that range is thrown as InvalidArgument
        // so that it takes the same INVALID_DATA path as Crypto++'s own failures.
        if (x <= CryptoPP::Integer::Zero() || x >= group.GetSubgroupOrder())
            throw CryptoPP::InvalidArgument("the private scalar is not below the group order");
        key.Initialize(group, x);
    } catch (const CryptoPP::Exception& e) {
        return P11Error(Error::Code::INVALID_DATA,
                        fmt::format("Failed to initialize the EC private key from provided attributes. {}", e.what()));
    }
    return key;
}

// template_to_algorithminfo fails without CKA_KEY_TYPE, so the find below is never null. An RSA
// key of an unlisted size still yields a pair, with its algorithm set to UNSUPPORTED. Any
// std::exception that escapes the builders, such as an unknown curve in the EC group constructor,
// becomes CKR_TEMPLATE_INCONSISTENT.
Ret<DEREncodedKeyPair, P11Error> template_to_keypair(const P11Template& tpl) {
    auto alg = template_to_algorithminfo(tpl);
    if (!alg) return alg.error();
    try {
        DEREncodedKeyPair pair;
        pair.algorithm = *alg;
        switch (tpl.find(CKA_KEY_TYPE)->get_ulong()) {
        case CKK_EC: {
            auto priv = template_to_ecc_private_key(tpl);
            if (!priv) return priv.error();
            CryptoPP::DL_PublicKey_EC<CryptoPP::ECP> pub;
            // Computes the public point from the private scalar. The OID flag is set again on its
            // group parameters so that the SubjectPublicKeyInfo names the curve.
            priv->MakePublicKey(pub);
            pub.AccessGroupParameters().SetEncodeAsOID(true);
            pair.public_key = der_of<CryptoPP::X509PublicKey>(pub, &CryptoPP::X509PublicKey::DEREncode);
            pair.private_key = der_of<CryptoPP::PKCS8PrivateKey>(*priv, &CryptoPP::PKCS8PrivateKey::DEREncode);
            break;
        }
        case CKK_RSA: {
            auto priv = template_to_rsa_private_key(tpl);
            if (!priv) return priv.error();
            CryptoPP::RSAFunction pub(*priv);
            pair.public_key = der_of<CryptoPP::X509PublicKey>(pub, &CryptoPP::X509PublicKey::DEREncode);
            pair.private_key = der_of<CryptoPP::PKCS8PrivateKey>(*priv, &CryptoPP::PKCS8PrivateKey::DEREncode);
            break;
        }
        default: return P11Error(CKR_FUNCTION_FAILED, "Only RSA/ECC private keys are supported");
        }
        return pair;
    } catch (const std::exception&) {
        return P11Error(CKR_TEMPLATE_INCONSISTENT, "");
    }
}

} // namespace og::p11
