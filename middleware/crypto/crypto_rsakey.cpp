/*
 * Turns RSA keys into Crypto++ objects, from DER, from a card's modulus and exponent, or from a
 * PKCS #8 private key. Every key is held to one set of bounds before any modular arithmetic: a
 * modulus of exactly 1024, 2048, 3072 or 4096 bits, and an odd exponent of at least 3, at most 64
 * bits and below n. The DER loaders only decode. rsa_crt_key and rsa_public_key check bounds
 * themselves, while users of rsa_public_key_from_der call check_rsa_public_key.
 */
#include "middleware/crypto/crypto_rsakey.h"

#include <exception>

#include "common/logging.h"
#include "middleware/crypto/x509_min.h"

#include <cryptopp/filters.h>
#include <cryptopp/queue.h>

namespace og::crypto {
namespace {

// Encodes into a queue and drains all of it, so the result is the full tag, length and value:
// 65537 gives 02 03 01 00 01.
Bytes der_integer(const CryptoPP::Integer& value) {
    CryptoPP::ByteQueue q;
    value.DEREncode(q);
    Bytes out(static_cast<size_t>(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

} // namespace

bool is_supported_rsa_modulus_bits(uint64_t bits) {
    // The test uses exact bit counts, so a 2047-bit modulus is refused even though it fills 256
    // bytes.
    return bits == 1024 || bits == 2048 || bits == 3072 || bits == 4096;
}

std::optional<std::string> rsa_exponent_problem(const CryptoPP::Integer& e, const CryptoPP::Integer& n) {
    // The tests run in this order and the first failure is reported. e = 65537 (17 bits, odd,
    // below every supported n) passes all three, while e = 1 and e = 4 fail the last one.
    if (e.IsNegative() || e.BitCount() > 64) return fmt::format("{} bits, more than 64", e.BitCount());
    if (e >= n) return fmt::format("{} bits, not below the modulus", e.BitCount());
    if (e < CryptoPP::Integer(3) || e.IsEven()) return std::string("not an odd number of at least 3");
    return std::nullopt;
}

Ret<void> check_rsa_key_bounds(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent) {
    const uint64_t bits = modulus.BitCount();
    if (!is_supported_rsa_modulus_bits(bits)) {
        auto text = fmt::format("Unsupported RSA key size: {} bits", bits);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::UNSUPPORTED, std::move(text));
    }
    if (auto problem = rsa_exponent_problem(exponent, modulus)) {
        auto text = fmt::format("Invalid RSA public exponent: {}", *problem);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::INVALID_DATA, std::move(text));
    }
    return {};
}

Ret<void> check_rsa_public_key(const CryptoPP::RSAFunction& key) {
    return check_rsa_key_bounds(key.GetModulus(), key.GetPublicExponent());
}

CryptoPP::InvertibleRSAFunction rsa_private_key_from_der(const Bytes& der) {
    check_der_structure(der);
    CryptoPP::InvertibleRSAFunction key;
    CryptoPP::StringSource src(der.data(), der.size(), true);
    key.BERDecode(src);
    return key;
}

Ret<RSACRT> rsa_crt_key(const Bytes& der) {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked);
    try {
        const auto key = rsa_private_key_from_der(der);
        // Bounds are checked before any CRT value is encoded. Their refusal is returned as it is,
        // not turned into a parse error.
        if (auto bounds = check_rsa_key_bounds(key.GetModulus(), key.GetPublicExponent()); !bounds)
            return bounds.error();
        // Integer copies wipe their limbs when they are destroyed.
        return RSACRT{
            der_integer(key.GetPrime1()),        der_integer(key.GetPrime2()),
            der_integer(key.GetMultiplicativeInverseOfPrime2ModPrime1()),
            der_integer(key.GetModPrime1PrivateExponent()), der_integer(key.GetModPrime2PrivateExponent()),
            der_integer(key.GetModulus()),
        };
    } catch (const std::exception& e) {
        // Any std::exception raised inside the try, from the structure check or from BER decoding,
        // becomes INVALID_DATA carrying the library's message.
        return Error(Error::Code::INVALID_DATA, fmt::format("Error parsing RSA private key: {}", e.what()));
    }
}

Bytes der_of(const CryptoPP::X509PublicKey& key) {
    std::string out;
    CryptoPP::StringSink sink(out);
    key.DEREncode(sink);
    return Bytes(out.begin(), out.end());
}

Ret<std::unique_ptr<CryptoPP::X509PublicKey>> rsa_public_key(const Bytes& exponent, const Bytes& modulus) {
    // Both strings are read as unsigned big-endian, so a leading 00 in the card's answer does not
    // change the value.
    CryptoPP::Integer n(modulus.data(), modulus.size());
    CryptoPP::Integer e(exponent.data(), exponent.size());
    if (auto bounds = check_rsa_key_bounds(n, e); !bounds) return bounds.error();
    auto key = std::make_unique<CryptoPP::RSAFunction>();
    key->Initialize(n, e);
    return std::unique_ptr<CryptoPP::X509PublicKey>(std::move(key));
}

CryptoPP::RSAFunction rsa_public_key_from_der(const Bytes& der) {
    check_der_structure(der);
    CryptoPP::RSAFunction key;
    CryptoPP::StringSource src(der.data(), der.size(), true);
    key.BERDecode(src);
    return key;
}

Ret<Bytes> rsa_public_operation(const CryptoPP::RSAFunction& key, const Bytes& x, uint64_t size) {
    const CryptoPP::Integer value(x.data(), x.size());
    if (value >= key.GetModulus())
        return Error(Error::Code::INVALID_DATA, "RSA input is not below the modulus");
    const CryptoPP::Integer result = key.ApplyFunction(value);
    // MinEncodedSize ignores leading zeros, so only the significant bytes must fit. Encode then
    // left-pads to exactly size bytes: 255 significant bytes become 256 for a 2048-bit key.
    if (size == 0 || result.MinEncodedSize() > size)
        return Error(Error::Code::INVALID_DATA,
                     fmt::format("RSA result does not fit into {} bytes", size));
    Bytes out(size);
    result.Encode(out.data(), out.size());
    return out;
}

} // namespace og::crypto
