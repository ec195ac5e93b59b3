#pragma once
// PIN rules and encodings of the 2.7-generation cards, and the card family's fixed secrets
// (factory PIN, long-PIN DES key, unlock-code block). Nothing here talks to a card or writes
// a log line: every value handled is a secret.

#include <cstdint>

#include "common/ret.h"
#include "middleware/api/token_object.h"

namespace og::v27 {

// A longer PIN is reduced to at most this many bytes: one DES block.
inline constexpr uint64_t PIN_HASH_OUTPUT = 8;
inline constexpr uint64_t PUK_LENGTH = 8;
inline constexpr uint64_t XAUTH_CHALLENGE_LENGTH = 8;

// The PIN policy the ACA announces: the stored length and the allowed user-PIN lengths.
struct PinPolicy {
    uint64_t pin_length = 8;
    uint64_t pin_min_length = 4;
    uint64_t pin_max_length = 8;
};

// The configured family constants, read afresh on every call. A configured value of the wrong
// form gives INVALID_DATA naming the key (never the value).
Ret<Bytes> FACTORY_PIN();
Ret<Bytes> pin_encoding_key();
Ret<Bytes> unlock_code_block();

// The static unlock code of an XAUTH key: three-key 3DES (ECB) of the unlock-code block. A key
// other than 24 bytes gives INVALID_DATA; a bad configured block the error of unlock_code_block.
Ret<Bytes> static_unlock_code(const Bytes& xauth_key);

// User PIN within [min, max] (inclusive, in bytes).
Ret<void, Role::ValidationError> validate_pin(const Bytes& pin, const PinPolicy& policy);
// A PUK of exactly 8 bytes.
Ret<void, Role::ValidationError> validate_puk(const Bytes& puk);
// The bytes the card compares for a user PIN at `pin_length`: shorter PINs FF-padded, equal
// ones unchanged, longer ones the last `pin_length` bytes of their DES-CBC encryption (zero
// padding) under the PIN encoding key, which is also the IV; refused when `pin_length` > 8,
// and as checked_pad_pin refuses.
Ret<Bytes, Role::ValidationError> encode_pin(const Bytes& pin, uint64_t pin_length);
// `pin` FF-padded to `length` bytes (unchanged when not shorter).
Bytes pad_pin(const Bytes& pin, uint64_t length = PIN_HASH_OUTPUT);
// pad_pin for a command that checks the PIN: a `pin_length` of 0 (a card that announces
// none) is refused, so no PIN goes out as empty data.
Ret<Bytes, Role::ValidationError> checked_pad_pin(const Bytes& pin, uint64_t pin_length);

} // namespace og::v27
