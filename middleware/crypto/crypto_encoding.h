#pragma once
// Message encoding for cards that compute only the raw RSA function: the host
// pads before a raw signature and strips the padding after a raw decryption.
// Also the factories that turn CryptoParams into Crypto++ objects.

#include <cstdint>
#include <memory>
#include <optional>

#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/pubkey.h>

#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/api/cryptoparams.h"

namespace og::crypto {

// The block of a raw RSA operation for `representative_size` (modulus length in bytes).
// Refuses combinations whose block would be smaller than the scheme needs (INVALID_DATA).
Ret<Bytes> message_encode(const CryptoParams& params, const Bytes& message, uint64_t representative_size);
// The message inside a block that a raw RSA decryption produced.
Ret<Bytes> message_decode(const CryptoParams& params, const Bytes& block);

struct HashWithPrefix {
    std::shared_ptr<CryptoPP::HashTransformation> hash;
    const CryptoPP::byte* prefix = nullptr;  // DER DigestInfo header (RFC 8017 section 9.2, note 1)
    size_t prefix_length = 0;
};
// SHA-1/256/384/512 with their DigestInfo prefixes; nothing for other values.
std::optional<HashWithPrefix> construct_hash(Hash hash);

// EMSA-PSS (MGF1, salt as long as the digest) or EMSA-PKCS1-v1_5; empty for other
// schemes. The padding must be present.
std::shared_ptr<CryptoPP::PK_SignatureMessageEncodingMethod> construct_encoding(const CryptoParams& params);
// EME-OAEP, EME-PKCS1-v1_5 or the type 1 signature block; empty for other combinations.
// The padding must be present.
std::shared_ptr<CryptoPP::PK_EncryptionMessageEncodingMethod> construct_encryption_encoding(
    const CryptoParams& params);

// Block padding of the symmetric modes; UNSUPPORTED for the asymmetric schemes.
Ret<CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme> cryptopp_padding_from_mw(Padding padding);

// PKCS #1 v1.5 signature block (type 1) as an encryption-style encoding, optionally with
// a DigestInfo prefix before the content. Pads with at least eight FF bytes and accepts
// only blocks of that form.
class PKCS_SignaturePaddingScheme : public CryptoPP::PK_EncryptionMessageEncodingMethod {
public:
    PKCS_SignaturePaddingScheme() = default;
    PKCS_SignaturePaddingScheme(const CryptoPP::byte* prefix, size_t prefix_length)
        : prefix_(prefix), prefix_length_(prefix_length) {}

    size_t MaxUnpaddedLength(size_t paddedLength) const override;
    // The smallest block (bytes, leading 00 included) that holds an empty content:
    // 00 01, eight FF, 00 and the prefix. Pad throws Exception for a smaller one.
    size_t MinBlockLength() const;
    void Pad(CryptoPP::RandomNumberGenerator& rng, const CryptoPP::byte* raw, size_t inputLength,
             CryptoPP::byte* padded, size_t paddedBitLength, const CryptoPP::NameValuePairs& parameters) const override;
    CryptoPP::DecodingResult Unpad(const CryptoPP::byte* padded, size_t paddedBitLength, CryptoPP::byte* raw,
                                   const CryptoPP::NameValuePairs& parameters) const override;

private:
    const CryptoPP::byte* prefix_ = nullptr;
    size_t prefix_length_ = 0;
};

// A hash whose first input is taken as the digest: lets the PSS encoder work on a
// digest that the caller computed. Later inputs go to the wrapped hash.
class Prehashed : public CryptoPP::HashTransformation {
public:
    explicit Prehashed(std::shared_ptr<CryptoPP::HashTransformation> hash) : hash_(std::move(hash)) {}
    ~Prehashed() override = default;

    void Update(const CryptoPP::byte* input, size_t length) override;
    unsigned int DigestSize() const override { return hash_->DigestSize(); }
    // The first call hands back the first input, which must be exactly `size` bytes
    // (Exception otherwise).
    void TruncatedFinal(CryptoPP::byte* digest, size_t size) override;

private:
    bool first_ = true;
    Bytes buffer_;
    std::shared_ptr<CryptoPP::HashTransformation> hash_;
};

} // namespace og::crypto
