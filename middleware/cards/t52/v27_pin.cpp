// PIN rules and encodings of the 2.7-generation cards. No log lines and no log scopes: the
// PIN, the keys and the results must not reach a log's return-value texts.

#include "middleware/cards/t52/v27_pin.h"

#include <algorithm>
#include <exception>

#include <cryptopp/des.h>
#include <cryptopp/modes.h>

#include "common/stringutil.h"
#include "config/config_registry.h"
#include "middleware/crypto/crypto_encrypt.h"

namespace og::v27 {

namespace {

// The message names only the configuration key, never its value, because every value read here is
// a secret.
Error bad_config(const char* key) {
    return Error(Error::Code::INVALID_DATA, fmt::format("Invalid value of configuration key {}", key));
}

// A configured block of 16 hex digits as its 8 bytes.
Ret<Bytes> configured_block(const config::KeyT<const char*>& key) {
    const std::string text = config::get_key(key);
    // The length is checked before decoding, so only exactly 16 characters reach the decoder; a
    // failed decode (a non-hex digit, for example) or a result other than 8 bytes gives the same
    // key-naming error.
    if (text.size() != 16) return bad_config(key.name);
    auto bytes = hex_decode_quiet(text);
    if (!bytes || bytes->size() != 8) return bad_config(key.name);
    return std::move(*bytes);
}

} // namespace

Ret<Bytes> FACTORY_PIN() {
    const std::string text = config::get_key(config::T52_FACTORY_PIN);
    // Exactly eight ASCII digits are required; the PIN is returned as those character bytes, so
    // "12345678" becomes 0x31..0x38, not the digit values.
    if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return bad_config(config::T52_FACTORY_PIN.name);
    return Bytes(text.begin(), text.end());
}

Ret<Bytes> pin_encoding_key() { return configured_block(config::T52_PIN_ENCODING_KEY); }

Ret<Bytes> unlock_code_block() { return configured_block(config::T52_UNLOCK_CODE_BLOCK); }

Ret<Bytes> static_unlock_code(const Bytes& xauth_key) {
    // Three-key 3DES needs a 24-byte key (DES_EDE3::DEFAULT_KEYLENGTH); any other length is
    // refused here, before the cipher is reached.
    if (xauth_key.size() != CryptoPP::DES_EDE3::DEFAULT_KEYLENGTH)
        return Error(Error::Code::INVALID_DATA,
                     fmt::format("An unlock code needs a 24-byte key, got {} bytes", xauth_key.size()));
    auto block = unlock_code_block();
    if (!block) return block.error();
    Mechanism mech;
    mech.algorithm = AlgorithmInfo{crypto::Alg::DES3, 0, USAGE_ANY, 0};
    // ECB with no padding over the single 8-byte configured block gives exactly one 8-byte code.
    mech.params.padding = crypto::Padding::ECB_NOPAD;
    mech.native = false;
    try {
        auto code = crypto::encrypt(mech, xauth_key, *block);
        if (!code) return code.error();
        return std::move(*code);
    } catch (const std::exception& e) {
        // Exceptions from the cipher library become INTERNAL_ERROR, so callers only ever see
        // errors through Ret.
        return Error(Error::Code::INTERNAL_ERROR, e.what());
    }
}

Ret<void, Role::ValidationError> validate_pin(const Bytes& pin, const PinPolicy& policy) {
    const uint64_t n = pin.size();
    // Lengths are counted in bytes, not characters: with the default policy of 4..8, a 3-byte PIN
    // is too short and a 9-byte PIN is too long.
    if (n < policy.pin_min_length)
        return Role::ValidationError(fmt::format("too short: {} (min {} bytes allowed)", n, policy.pin_min_length));
    if (n > policy.pin_max_length)
        return Role::ValidationError(fmt::format("too long: {} (max {} bytes allowed)", n, policy.pin_max_length));
    return {};
}

Ret<void, Role::ValidationError> validate_puk(const Bytes& puk) {
    if (puk.size() != PUK_LENGTH)
        return Role::ValidationError(fmt::format("invalid length: {} ({} bytes required)", puk.size(), PUK_LENGTH));
    return {};
}

Ret<Bytes, Role::ValidationError> checked_pad_pin(const Bytes& pin, uint64_t pin_length) {
    // VERIFY without data asks the card for the PIN state, which a PIN verified earlier
    // answers with success: no PIN may go out empty.
    if (pin_length == 0) return Role::ValidationError("The card announces no PIN length: the PIN cannot be encoded");
    return pad_pin(pin, pin_length);
}

Ret<Bytes, Role::ValidationError> encode_pin(const Bytes& pin, uint64_t pin_length) {
    const uint64_t n = pin.size();
    // A PIN no longer than the card length is only padded, and checked_pad_pin refuses length 0: a
    // 6-byte PIN at length 8 gets two 0xFF bytes.
    if (n <= pin_length || pin_length == 0) return checked_pad_pin(pin, pin_length);
    // Only longer PINs get this far; their encoding is a tail of DES output, so the card length
    // may be at most one 8-byte block.
    if (pin_length > PIN_HASH_OUTPUT)
        return Role::ValidationError(
            fmt::format("Setup not supported: Effective pin length is: {} which is larger than hash output: {}",
                        pin_length, PIN_HASH_OUTPUT));
    auto key = pin_encoding_key();
    if (!key) return Role::ValidationError(key.error().message);
    Mechanism mech;
    mech.algorithm = AlgorithmInfo{crypto::Alg::DES, 0, 0xFF, 0};
    mech.params.padding = crypto::Padding::CBC_ZEROS_PADDING;
    // The key doubles as the IV, so the same PIN always encodes to the same bytes.
    mech.params.iv = *key;
    mech.native = false;
    // It starts as an error and is replaced by the encrypt result; an exception returns before it
    // is read.
    Ret<Bytes> cipher = Error(Error::Code::INTERNAL_ERROR);
    try {
        cipher = crypto::encrypt(mech, *key, pin);
    } catch (const std::exception& e) {
        return Role::ValidationError(fmt::format("Failed to hash PIN: {}", e.what()));
    }
    if (!cipher) return Role::ValidationError(fmt::format("Failed to hash PIN: {}", cipher.error()));
    // The cipher is the PIN zero-padded to a multiple of 8, so it is at least as long as the PIN,
    // which is longer than pin_length. Example: a 10-byte PIN at length 8 gives 16 cipher bytes,
    // and bytes 8..15 are sent.
    return Bytes(cipher->end() - static_cast<std::ptrdiff_t>(pin_length), cipher->end());
}

Bytes pad_pin(const Bytes& pin, uint64_t length) {
    Bytes out = pin;
    // A PIN already at or above `length` is returned unchanged, never truncated.
    if (out.size() < length) out.resize(length, 0xFF);
    return out;
}

} // namespace og::v27
