#pragma once
// Name-based (version 5, SHA-1) UUIDs in the X.500 name space and the UUID text form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case, no braces).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/logtext.h"

namespace og {

using UuidBytes = std::array<uint8_t, 16>;

// RFC 4122 NameSpace_X500, 6ba7b814-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UuidBytes UUID_NAMESPACE_X500 = {0x6B, 0xA7, 0xB8, 0x14, 0x9D, 0xAD, 0x11, 0xD1,
                                                  0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8};

// The version-5 UUID of `name` (any bytes) in the name space `ns`.
UuidBytes make_name_uuid(const UuidBytes& ns, std::string_view name);
// Text of the version-5 UUID of `name` in the X.500 name space.
std::string uuid_from_name(std::string_view name);
// uuid_from_name of the bytes taken one to one as characters.
std::string uuid_from_bytes(const Bytes& bytes);
// uuid_from_bytes of 16 random-device bytes (still version 5: the name is random).
std::string random_uuid();

std::string uuid_to_string(const UuidBytes& uuid);
// Text of 16 identity bytes as they are; throws Exception "Invalid UUUID size: {n}" otherwise.
std::string parse_uuid(const Bytes& bytes);
// Accepts optional braces, hyphens anywhere, both letter cases; exactly 32 digits.
std::optional<UuidBytes> uuid_from_string(std::string_view text);
// The 16 bytes of a UUID text; throws std::bad_optional_access when the text is no UUID.
Bytes uuid_to_bytes(std::string_view text);

} // namespace og
