#pragma once
// Two formats every PIV-family card class shares: the container identifier (MSCUID)
// kept under tag 72 of a certificate container, and the mapping of an authentication
// command's status word to its result.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/api/token_object.h"
#include "middleware/reader/apdu.h"

namespace og::tessarine {

// A key container's identifier: its text is the container's label, its first byte the
// key spec of the container's key. The second byte is read but never written back.
struct MSCUID {
    std::string id;
    uint8_t key_spec = 0;
    uint8_t reserved = 0;

    // key spec, 00, the bytes of the text.
    Bytes encode() const;
    // At least two bytes; INVALID_DATA (and an error line) for fewer.
    static Ret<MSCUID> decode(const Bytes& mscuid);
    // Usage byte of the container's key from its key spec: 4 (signature) for specs 2 to 5,
    // 255 (any) otherwise.
    uint8_t key_usage() const;

    bool operator==(const MSCUID&) const = default;
};

// 9000 success; every other status word an ACCESS_DENIED AuthError with the tries the
// card reports (63Cx, 6983) or -1.
Ret<void, AuthError> auth_error_from_status(CardStatus status, Role role);

} // namespace og::tessarine
