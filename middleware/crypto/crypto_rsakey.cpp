#include "middleware/crypto/crypto_rsakey.h"

#include <exception>

#include <cryptopp/filters.h>
#include <cryptopp/queue.h>

namespace og::crypto {
namespace {

Bytes der_integer(const CryptoPP::Integer& value) {
    CryptoPP::ByteQueue q;
    value.DEREncode(q);
    Bytes out(static_cast<size_t>(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

} // namespace

CryptoPP::InvertibleRSAFunction rsa_private_key_from_der(const Bytes& der) {
    CryptoPP::InvertibleRSAFunction key;
    CryptoPP::StringSource src(der.data(), der.size(), true);
    key.BERDecode(src);
    return key;
}

Ret<RSACRT> rsa_crt_key(const Bytes& der) {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked);
    try {
        const auto key = rsa_private_key_from_der(der);
        // Integer copies wipe their limbs when they are destroyed.
        return RSACRT{
            der_integer(key.GetPrime1()),        der_integer(key.GetPrime2()),
            der_integer(key.GetMultiplicativeInverseOfPrime2ModPrime1()),
            der_integer(key.GetModPrime1PrivateExponent()), der_integer(key.GetModPrime2PrivateExponent()),
            der_integer(key.GetModulus()),
        };
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Error parsing RSA private key: {}", e.what()));
    }
}

std::unique_ptr<CryptoPP::X509PublicKey> rsa_public_key(const Bytes& exponent, const Bytes& modulus) {
    auto key = std::make_unique<CryptoPP::RSAFunction>();
    key->Initialize(CryptoPP::Integer(modulus.data(), modulus.size()),
                    CryptoPP::Integer(exponent.data(), exponent.size()));
    return key;
}

CryptoPP::RSAFunction rsa_public_key_from_der(const Bytes& der) {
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
    if (size == 0 || result.MinEncodedSize() > size)
        return Error(Error::Code::INVALID_DATA,
                     fmt::format("RSA result does not fit into {} bytes", size));
    Bytes out(size);
    result.Encode(out.data(), out.size());
    return out;
}

} // namespace og::crypto
