/*
 * Builds and strips RSA padding on the host. message_encode checks the size, then routes the
 * message: encryption schemes and unhashed PKCS #1 v1.5 signatures go through an encryption-style
 * Pad, and hashed signatures go through a Crypto++ signature encoder. message_decode runs the
 * matching Unpad. The construct_* factories map CryptoParams to Crypto++ hashes and encoders and
 * return empty for unsupported combinations, which the callers report as UNSUPPORTED.
 * PKCS_SignaturePaddingScheme provides the type 1 block behind the encryption-encoding interface,
 * and Prehashed lets the PSS encoder start from a ready digest.
 */
#include "middleware/crypto/crypto_encoding.h"

#include <algorithm>
#include <cstring>

#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pkcspad.h>
#include <cryptopp/pssr.h>
#include <cryptopp/sha.h>

#include "common/exception.h"
#include "common/logging.h"
#include "middleware/crypto/crypto_rsakey.h"

namespace og::crypto {
namespace {

using CryptoPP::byte;

template <class H>
HashWithPrefix hash_with_prefix() {
    // The prefix points into Crypto++'s static DigestInfo data, so it stays valid in every copy of
    // the result.
    return HashWithPrefix{std::make_shared<H>(), CryptoPP::PKCS_DigestDecoration<H>::decoration,
                          CryptoPP::PKCS_DigestDecoration<H>::length};
}

size_t digest_length(Hash hash) {
    switch (hash) {
    case Hash::SHA_1: return CryptoPP::SHA1::DIGESTSIZE;
    case Hash::SHA_256: return CryptoPP::SHA256::DIGESTSIZE;
    case Hash::SHA_384: return CryptoPP::SHA384::DIGESTSIZE;
    case Hash::SHA_512: return CryptoPP::SHA512::DIGESTSIZE;
    }
    // This is reached only for a value outside the four cases, and gives 0.
    return 0;
}

// An absent padding counts as no padding.
bool has_no_padding(const CryptoParams& params) { return !params.padding || *params.padding == Padding::NO_PADDING; }

// The smallest block (bytes) into which an encryption-style scheme fits an empty
// message (RFC 8017: OAEP 2 hLen + 2, PKCS #1 v1.5 11 plus the DigestInfo prefix).
size_t min_encryption_block(const CryptoParams& params) {
    // This dereferences the padding. Callers reach it only after construct_encryption_encoding
    // succeeded, which requires a padding.
    switch (*params.padding) {
    // The default is SHA-256, the same as construct_encryption_encoding, so the minimum matches
    // the encoder actually built. For example, OAEP with SHA-1 needs 2·20+2 = 42 bytes.
    case Padding::RSAES_OAEP: return 2 * digest_length(params.hash.value_or(Hash::SHA_256)) + 2;
    case Padding::RSASSA_PKCS_15: {
        auto hp = params.hash ? construct_hash(*params.hash) : std::nullopt;
        // Without a hash the type 1 block carries no DigestInfo, so the minimum is just 11.
        return 11 + (hp ? hp->prefix_length : 0);
    }
    default: return 11;
    }
}

// RFC 8017: EMSA-PSS needs hLen + sLen + 2 bytes (salt as long as the digest),
// EMSA-PKCS1-v1_5 the DigestInfo plus 11.
size_t min_signature_block(Padding padding, const HashWithPrefix& hp) {
    const size_t h = hp.hash->DigestSize();
    if (padding == Padding::RSASSA_PKCS_15) return hp.prefix_length + h + 11;
    // For example, PSS with SHA-512 needs 2·64+2 = 130 bytes, so a 128-byte (1024-bit)
    // representative is refused.
    return 2 * h + 2;
}

Error block_too_small(Padding padding, uint64_t size, size_t minimum) {
    return Error(Error::Code::INVALID_DATA,
                 fmt::format("Representative size {} is too small for scheme {} (minimum: {}).", size, padding,
                             minimum));
}

Ret<Bytes> encode_encryption_style(const CryptoParams& params, const Bytes& message, uint64_t size) {
    auto encoding = construct_encryption_encoding(params);
    if (!encoding)
        return Error(Error::Code::UNSUPPORTED, fmt::format("Unsupported scheme {}", *params.padding));
    if (const size_t minimum = min_encryption_block(params); size < minimum)
        return block_too_small(*params.padding, size, minimum);
    // A bit length of 8·size−1 makes the encoder write a leading 00 and pad the rest. For example,
    // size 128 with the unprefixed type 1 block allows 127−10 = 117 message bytes.
    const size_t max = encoding->MaxUnpaddedLength(8 * size - 1);
    if (message.size() > max)
        return Error(Error::Code::INVALID_DATA,
                     fmt::format("Message cannot be padded, it is too big (has size: {}, max: {}).", message.size(),
                                 max));
    Bytes block(size);
    // The random pool feeds OAEP seeds and type 2 padding bytes. The type 1 Pad below ignores it.
    CryptoPP::AutoSeededRandomPool rng;
    encoding->Pad(rng, message.data(), message.size(), block.data(), 8 * size - 1, CryptoPP::g_nullNameValuePairs);
    return block;
}

Ret<Bytes> encode_signature(const CryptoParams& params, const Bytes& message, uint64_t size) {
    if (!params.hash) {
        // Without a hash, the message is taken as the finished representative.
        if (message.size() == size) return Bytes(message);
        return Error(Error::Code::UNSUPPORTED,
                     fmt::format("Signature scheme requires specifying hash or message size ({}) == "
                                 "representative size ({}).",
                                 message.size(), size));
    }
    auto hp = construct_hash(*params.hash);
    if (!hp) return Error::Code::UNSUPPORTED;
    const Padding padding = *params.padding;
    auto encoding = construct_encoding(params);
    if (!encoding) return Error::Code::UNSUPPORTED;
    if (const size_t minimum = min_signature_block(padding, *hp); size < minimum)
        return block_too_small(padding, size, minimum);

    CryptoPP::HashIdentifier id(nullptr, 0);
    // PSS keeps the empty identifier. Only PKCS #1 v1.5 puts the DigestInfo prefix into the block.
    if (padding == Padding::RSASSA_PKCS_15) id = {hp->prefix, static_cast<unsigned int>(hp->prefix_length)};
    // For this variant the message is already a digest. Prehashed returns it from the encoder's
    // first finalization, so it must be exactly the digest size. Anything the encoder hashes after
    // that goes to the real hash.
    if (padding == Padding::RSASSA_PSS_NOHASH) hp->hash = std::make_shared<Prehashed>(hp->hash);

    hp->hash->Update(message.data(), message.size());
    Bytes block(size);
    CryptoPP::AutoSeededRandomPool rng;
    // The message has already been fed to the hash above. No recoverable part is passed (nullptr,
    // 0), and the representative gets one bit less than the block.
    encoding->ComputeMessageRepresentative(rng, nullptr, 0, *hp->hash, id, false, block.data(), 8 * size - 1);
    return block;
}

} // namespace

std::optional<HashWithPrefix> construct_hash(Hash hash) {
    switch (hash) {
    case Hash::SHA_1: return hash_with_prefix<CryptoPP::SHA1>();
    case Hash::SHA_256: return hash_with_prefix<CryptoPP::SHA256>();
    case Hash::SHA_384: return hash_with_prefix<CryptoPP::SHA384>();
    case Hash::SHA_512: return hash_with_prefix<CryptoPP::SHA512>();
    }
    return std::nullopt;
}

std::shared_ptr<CryptoPP::PK_SignatureMessageEncodingMethod> construct_encoding(const CryptoParams& params) {
    // value() throws std::bad_optional_access when the padding is absent.
    switch (params.padding.value()) {
    case Padding::RSASSA_PSS:
    case Padding::RSASSA_PSS_NOHASH:
        // An absent MGF is taken as MGF1.
        if (params.mgf && *params.mgf != Mgf::MGF1) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Unsupported/Unspecified PSS MGF function");
            return nullptr;
        }
        return std::make_shared<CryptoPP::PSSR_MEM<false, CryptoPP::P1363_MGF1, -1, 0, false>>();
    case Padding::RSASSA_PKCS_15: return std::make_shared<CryptoPP::PKCS1v15_SignatureMessageEncodingMethod>();
    default: return nullptr;
    }
}

std::shared_ptr<CryptoPP::PK_EncryptionMessageEncodingMethod> construct_encryption_encoding(
    const CryptoParams& params) {
    switch (params.padding.value()) {
    case Padding::RSAES_OAEP:
        if (params.mgf && *params.mgf != Mgf::MGF1) return nullptr;
        switch (params.hash.value_or(Hash::SHA_256)) {
        case Hash::SHA_1: return std::make_shared<CryptoPP::OAEP<CryptoPP::SHA1>>();
        case Hash::SHA_256: return std::make_shared<CryptoPP::OAEP<CryptoPP::SHA256>>();
        case Hash::SHA_384: return std::make_shared<CryptoPP::OAEP<CryptoPP::SHA384>>();
        case Hash::SHA_512: return std::make_shared<CryptoPP::OAEP<CryptoPP::SHA512>>();
        }
        return nullptr;
    case Padding::RSAES_PKCS_15:
        // Type 2 encryption padding carries no hash, so naming one is refused.
        if (params.hash) return nullptr;
        return std::make_shared<CryptoPP::PKCS_EncryptionPaddingScheme>();
    case Padding::RSASSA_PKCS_15: {
        // Without a hash, the type 1 block holds the content as given, with no DigestInfo.
        if (!params.hash) return std::make_shared<PKCS_SignaturePaddingScheme>();
        auto hp = construct_hash(*params.hash);
        if (!hp) return nullptr;
        return std::make_shared<PKCS_SignaturePaddingScheme>(hp->prefix, hp->prefix_length);
    }
    default: return nullptr;
    }
}

Ret<CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme> cryptopp_padding_from_mw(Padding padding) {
    using S = CryptoPP::BlockPaddingSchemeDef;
    switch (padding) {
    case Padding::CBC_NOPAD:
    case Padding::ECB_NOPAD:
    // All three no-padding variants map to the same Crypto++ value.
    case Padding::NO_PADDING: return S::NO_PADDING;
    case Padding::CBC_PKCS7: return S::PKCS_PADDING;
    case Padding::CBC_ISO_ONE_ZERO: return S::ONE_AND_ZEROS_PADDING;
    case Padding::CBC_ZEROS_PADDING: return S::ZEROS_PADDING;
    // Asymmetric schemes and anything else fall through to the error.
    default: break;
    }
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown or invalid padding scheme {}", padding);
    return Error(Error::Code::UNSUPPORTED, fmt::format("Unknown or invalid padding scheme {}", padding));
}

Ret<Bytes> message_encode(const CryptoParams& params, const Bytes& message, uint64_t representative_size) {
    OG_FUNC_MASKED(log::MIDDLEWARE, params, og::log::impl::masked, representative_size);
    // Zero would make 8·size−1 wrap around in the encoders.
    if (representative_size == 0) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Zero passed as representative size to message_encode");
        return Error(Error::Code::INVALID_DATA, "Representative size cannot be 0.");
    }
    if (representative_size > MAX_RSA_MODULUS_BYTES) {
        // No supported key has a larger block; a size from a broken key description must
        // not decide how much is allocated and written.
        return Error(Error::Code::INVALID_DATA,
                     fmt::format("Representative size {} exceeds the largest supported key ({} bytes).",
                                 representative_size, MAX_RSA_MODULUS_BYTES));
    }
    if (has_no_padding(params)) {
        // A message of exactly the right size passes through as a copy. For example, a 256-byte
        // message fits a 256-byte representative.
        if (message.size() == representative_size) return Bytes(message);
        return Error(Error::Code::UNSUPPORTED,
                     fmt::format("Padding not specified and message size ({}) != representative size ({}).",
                                 message.size(), representative_size));
    }
    const Padding padding = *params.padding;
    // The unhashed type 1 block takes the encryption-style path, because encode_signature needs a
    // hash to drive its signature encoder.
    if (is_encryption_scheme(padding) || (padding == Padding::RSASSA_PKCS_15 && !params.hash))
        return encode_encryption_style(params, message, representative_size);
    return encode_signature(params, message, representative_size);
}

Ret<Bytes> message_decode(const CryptoParams& params, const Bytes& block) {
    OG_FUNC_MASKED(log::MIDDLEWARE, params, og::log::impl::masked);
    // Without padding, the raw block is the message.
    if (has_no_padding(params)) return Bytes(block);
    auto encoding = construct_encryption_encoding(params);
    if (!encoding) return Error::Code::UNSUPPORTED;
    // A block shorter than the scheme's smallest one cannot be valid, and the decoders
    // must not be handed one.
    if (block.size() < min_encryption_block(params)) return Error::Code::INVALID_DATA;
    // The buffer is at least the block's size, so Unpad can write any length the scheme allows. It
    // is then cut to the decoded length.
    Bytes out(std::max(block.size(), encoding->MaxUnpaddedLength(8 * block.size())));
    // The bit length is one less than the block's bits, as in encoding, so the decoder expects and
    // skips the leading 00.
    const auto result = encoding->Unpad(block.data(), 8 * block.size() - 1, out.data(), CryptoPP::g_nullNameValuePairs);
    if (!result.isValidCoding) return Error::Code::INVALID_DATA;
    out.resize(result.messageLength);
    return out;
}

// ---- PKCS_SignaturePaddingScheme

size_t PKCS_SignaturePaddingScheme::MaxUnpaddedLength(size_t paddedLength) const {
    // 01, at least eight FF, 00, prefix: the block is content + prefix + 10 bytes
    // after the leading 00 that the bit length implies. A block too small for even an
    // empty content has room for nothing (Pad refuses it).
    return CryptoPP::SaturatingSubtract(paddedLength / 8, prefix_length_ + 10);
}

// For example, with no prefix this is 11 bytes, so a 10-byte block makes Pad throw.
size_t PKCS_SignaturePaddingScheme::MinBlockLength() const { return prefix_length_ + 11; }

void PKCS_SignaturePaddingScheme::Pad(CryptoPP::RandomNumberGenerator&, const byte* raw, size_t inputLength,
                                      byte* padded, size_t paddedBitLength, const CryptoPP::NameValuePairs&) const {
    // The whole block, the leading 00 included: nothing is written into a block that
    // cannot hold 00 01, eight FF, 00 and the prefix, whatever the content.
    const size_t block = (paddedBitLength + 7) / 8;
    // For example, 1023 bits round up to a 128-byte block.
    if (block < MinBlockLength())
        throw Exception(fmt::format("PKCS #1 v1.5 signature block of {} bytes is too small (minimum: {})", block,
                                    MinBlockLength()));
    if (inputLength > MaxUnpaddedLength(paddedBitLength))
        throw Exception("PKCS #1 v1.5 signature block: content too long");
    // A bit length of 8·size−1 means one leading 00 followed by k = size−1 bytes.
    if (paddedBitLength % 8 != 0) *padded++ = 0;
    const size_t k = paddedBitLength / 8;
    padded[0] = 1;
    // For example, size 128 with no prefix and 20 bytes of content gives k = 127 and ff =
    // 127−20−0−2 = 105, for 1+1+105+1+20 = 128 bytes. The length check above keeps ff at eight or
    // more.
    const size_t ff = k - inputLength - prefix_length_ - 2;
    std::memset(padded + 1, 0xFF, ff);
    padded[1 + ff] = 0;
    if (prefix_length_) std::memcpy(padded + 2 + ff, prefix_, prefix_length_);
    if (inputLength) std::memcpy(padded + 2 + ff + prefix_length_, raw, inputLength);
}

CryptoPP::DecodingResult PKCS_SignaturePaddingScheme::Unpad(const byte* padded, size_t paddedBitLength, byte* raw,
                                                            const CryptoPP::NameValuePairs&) const {
    if (paddedBitLength % 8 != 0) {
        // The byte holding the spare bits must be 00. An empty DecodingResult marks every
        // rejection as invalid.
        if (paddedBitLength < 8 || padded[0] != 0) return CryptoPP::DecodingResult();
        ++padded;
    }
    const size_t k = paddedBitLength / 8;
    // Fewer than prefix+10 bytes cannot hold 01, eight FF, the 00 separator and the prefix.
    if (k < prefix_length_ + 10 || padded[0] != 1) return CryptoPP::DecodingResult();
    size_t i = 1;
    while (i < k && padded[i] == 0xFF) ++i;
    const size_t ff = i - 1;
    // The FF run must be at least eight bytes long and end in a 00 before the block ends.
    if (i == k || padded[i] != 0 || ff < 8) return CryptoPP::DecodingResult();
    ++i;
    if (k - i < prefix_length_ || (prefix_length_ && std::memcmp(padded + i, prefix_, prefix_length_) != 0))
        return CryptoPP::DecodingResult();
    i += prefix_length_;
    // Everything after the prefix is the content, which may be empty.
    const size_t length = k - i;
    if (length) std::memcpy(raw, padded + i, length);
    return CryptoPP::DecodingResult(length);
}

// ---- Prehashed

void Prehashed::Update(const byte* input, size_t length) {
    // Until the first finalization, input is collected, possibly over several calls.
    if (first_)
        buffer_.insert(buffer_.end(), input, input + length);
    else
        hash_->Update(input, length);
}

void Prehashed::TruncatedFinal(byte* digest, size_t size) {
    if (!first_) {
        hash_->TruncatedFinal(digest, size);
        return;
    }
    // This is cleared before the size check, so later calls use the wrapped hash even if this one
    // throws.
    first_ = false;
    // For example, with SHA-256 the encoder asks for 32 bytes, so a 20-byte first input throws.
    if (buffer_.size() != size) {
        auto text = fmt::format("Invalid CustomHash first input, size must be equal to {}, actual is: {}",
                                DigestSize(), buffer_.size());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        throw Exception(text);
    }
    std::memcpy(digest, buffer_.data(), size);
}

} // namespace og::crypto
