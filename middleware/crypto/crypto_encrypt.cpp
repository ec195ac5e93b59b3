/*
 * Encrypts on the host, choosing the path by key algorithm. RSA keys are checked for size and
 * exponent, run through message_encode, then given the raw public operation. EC keys go through
 * ECIES with the hash from the parameters. AES, DES3 and DES share one Crypto++ pipeline:
 * block_encrypt picks ECB only for ECB_NOPAD and CBC otherwise. cipher_transformation_filter then
 * maps the padding to the library's scheme, sets key and IV, and streams the data through a filter
 * into a byte vector. Problems the code detects come back as Ret errors.
 */
#include "middleware/crypto/crypto_encrypt.h"

#include <cryptopp/aes.h>
#include <cryptopp/des.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include "common/logging.h"
#include "middleware/crypto/crypto_encoding.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"

namespace og::crypto {
namespace {

template <class C>
using CbcEncryption = typename CryptoPP::CBC_Mode<C>::Encryption;
template <class C>
using EcbEncryption = typename CryptoPP::ECB_Mode<C>::Encryption;

// True for the four CBC paddings only, so ECB_NOPAD and every asymmetric scheme end up in the ECB
// or error branch of cipher_transformation_filter.
bool is_cbc(Padding p) {
    return p == Padding::CBC_NOPAD || p == Padding::CBC_PKCS7 || p == Padding::CBC_ISO_ONE_ZERO ||
           p == Padding::CBC_ZEROS_PADDING;
}

// The output length is mech.algorithm.size, not the key's length. rsa_public_operation refuses any
// result that does not fit it, and errors from message_encode are passed on unchanged.
Ret<Bytes> rsa_encrypt(const Mechanism& mech, const Bytes& key, const Bytes& data) {
    // The key first: one outside the supported sizes is refused before anything is done with it.
    const auto public_key = rsa_public_key_from_der(key);
    if (auto bounds = check_rsa_public_key(public_key); !bounds) return bounds.error();
    auto encoded = message_encode(mech.params, data, mech.algorithm.size);
    if (!encoded) return encoded.error();
    return rsa_public_operation(public_key, *encoded, mech.algorithm.size);
}

// The ECIES variant has DHAES mode on and label octets off. The output is sized with
// CiphertextLength before Encrypt writes into it, and each call seeds its own random pool for the
// ephemeral key.
template <class H>
Bytes ecies_encrypt_with(const CryptoPP::DL_PublicKey_EC<CryptoPP::ECP>& key, const Bytes& data) {
    typename CryptoPP::ECIES<CryptoPP::ECP, H, CryptoPP::NoCofactorMultiplication, true, false>::Encryptor enc(key);
    CryptoPP::AutoSeededRandomPool rng;
    Bytes out(enc.CiphertextLength(data.size()));
    enc.Encrypt(rng, data.data(), data.size(), out.data());
    return out;
}

Ret<Bytes> ecies_encrypt(const Mechanism& mech, const Bytes& key_der, const Bytes& data) {
    const auto key = ecc_public_key_from_der(key_der);
    // An absent hash and any value outside the listed cases both select SHA-1.
    switch (mech.params.hash.value_or(Hash::SHA_1)) {
    case Hash::SHA_256: return ecies_encrypt_with<CryptoPP::SHA256>(key, data);
    case Hash::SHA_384: return ecies_encrypt_with<CryptoPP::SHA384>(key, data);
    case Hash::SHA_512: return ecies_encrypt_with<CryptoPP::SHA512>(key, data);
    default: return ecies_encrypt_with<CryptoPP::SHA1>(key, data);
    }
}

template <class Cipher>
Ret<Bytes> block_encrypt(const Mechanism& mech, const Bytes& key, const Bytes& data) {
    // Only ECB_NOPAD selects ECB. An unset padding falls through to the CBC instantiation, where
    // cipher_transformation_filter refuses it as UNSUPPORTED.
    if (mech.params.padding == Padding::ECB_NOPAD) return cipher_transformation_filter<Cipher, EcbEncryption<Cipher>>(key, mech, data);
    return cipher_transformation_filter<Cipher, CbcEncryption<Cipher>>(key, mech, data);
}

} // namespace

// Checks run in a fixed order: the padding is present and mappable, then the no-padding length
// rule, then the mode. Nothing is encrypted until all of them pass.
template <class Cipher, class ModeEncryption>
Ret<Bytes> cipher_transformation_filter(const Bytes& key, const Mechanism& mech, const Bytes& data) {
    constexpr size_t block = Cipher::BLOCKSIZE;
    const auto& params = mech.params;
    if (!params.padding) return Error(Error::Code::UNSUPPORTED, "Unspecified padding scheme");
    const Padding padding = *params.padding;
    auto block_padding = cryptopp_padding_from_mw(padding);
    if (!block_padding) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Unsupported padding scheme: {}", padding);
        return block_padding.error();
    }
    // Without padding a partial final block cannot be completed, so unaligned input is refused
    // here as INVALID_DATA. Under AES (block 16), 20 bytes fail and 32 pass.
    if (*block_padding == CryptoPP::BlockPaddingSchemeDef::NO_PADDING && data.size() % block != 0)
        return Error(Error::Code::INVALID_DATA, "Input not aligned to block size");

    ModeEncryption mode;
    if (is_cbc(padding)) {
        Bytes iv(block, 0);
        if (params.iv) {
            // Only the first block bytes of a longer IV are used: a 16-byte IV with DES (block 8)
            // keeps bytes 0 to 7.
            if (params.iv->size() < block)
                return Error(Error::Code::INVALID_DATA,
                             fmt::format("IV too short ({} bytes, block size {})", params.iv->size(), block));
            iv.assign(params.iv->begin(), params.iv->begin() + block);
        }
        // Key and IV go into the mode object before the filter wraps it, because the filter
        // encrypts with whatever state the mode holds.
        mode.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
    } else if (padding == Padding::ECB_NOPAD) {
        mode.SetKey(key.data(), key.size());
    } else {
        return Error(Error::Code::UNSUPPORTED, fmt::format("Unsupported scheme {}", padding));
    }

    Bytes out;
    // The filter owns the new VectorSink, which appends to out. MessageEnd flushes the last block
    // and applies the padding scheme.
    CryptoPP::StreamTransformationFilter filter(mode, new CryptoPP::VectorSink(out), *block_padding);
    filter.Put(data.data(), data.size());
    filter.MessageEnd();
    return out;
}

// The template is defined only in this file, so these explicit instantiations are the only pairs
// other files can link against: CBC and ECB for DES, DES_EDE3 and AES.
#define OG_INSTANTIATE(C)                                                                                   \
    template Ret<Bytes> cipher_transformation_filter<C, CbcEncryption<C>>(const Bytes&, const Mechanism&,   \
                                                                          const Bytes&);                    \
    template Ret<Bytes> cipher_transformation_filter<C, EcbEncryption<C>>(const Bytes&, const Mechanism&,   \
                                                                          const Bytes&);
OG_INSTANTIATE(CryptoPP::DES)
OG_INSTANTIATE(CryptoPP::DES_EDE3)
OG_INSTANTIATE(CryptoPP::AES)
#undef OG_INSTANTIATE

Ret<Bytes> encrypt(Mechanism mech, const Bytes& key, const Bytes& data) {
    // The mechanism is traced as is, while the key and data arguments are passed as masked
    // placeholders instead of their contents.
    OG_FUNC(log::MIDDLEWARE, mech, og::log::impl::masked, og::log::impl::masked);
    const auto& alg = mech.algorithm;
    // The first matching predicate wins. An algorithm none of them accept, such as UNSUPPORTED,
    // ends in the UNSUPPORTED error at the end.
    if (is_rsa(alg)) return rsa_encrypt(mech, key, data);
    if (is_ecc(alg)) return ecies_encrypt(mech, key, data);
    if (is_aes(alg)) return block_encrypt<CryptoPP::AES>(mech, key, data);
    if (is_des3(alg)) return block_encrypt<CryptoPP::DES_EDE3>(mech, key, data);
    if (is_des(alg)) return block_encrypt<CryptoPP::DES>(mech, key, data);
    return Error(Error::Code::UNSUPPORTED, fmt::format("Software encryption using mechanism {} not implemented.", mech));
}

} // namespace og::crypto
