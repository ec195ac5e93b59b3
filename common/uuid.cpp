/*
 * Derives name-based version-5 UUIDs by hashing a name space and a name with SHA-1, and converts
 * UUIDs between 16 bytes and hyphenated lower-case hex text. Random UUIDs take the same path, with
 * random bytes as the name. Text is parsed with the quiet hex decoder, so a malformed UUID text
 * leaves no log line.
 */
#include "common/uuid.h"

#include <cryptopp/sha.h>
#include <fmt/format.h>

#include "common/exception.h"
#include "common/stringutil.h"

namespace og {

UuidBytes make_name_uuid(const UuidBytes& ns, std::string_view name) {
    CryptoPP::SHA1 sha;
    sha.Update(ns.data(), ns.size());
    sha.Update(reinterpret_cast<const CryptoPP::byte*>(name.data()), name.size());
    std::array<uint8_t, CryptoPP::SHA1::DIGESTSIZE> digest{};
    sha.Final(digest.data());
    UuidBytes u{};
    // Only the first 16 of the 20 digest bytes are kept.
    std::copy_n(digest.begin(), u.size(), u.begin());
    // Sets the version nibble to 5: 0xC3 becomes 0x53.
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x50);
    // Sets the top two bits to binary 10 for the variant: 0xC3 becomes 0x83.
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
    return u;
}

std::string uuid_from_name(std::string_view name) { return uuid_to_string(make_name_uuid(UUID_NAMESPACE_X500, name)); }

std::string uuid_from_bytes(const Bytes& bytes) {
    return uuid_from_name(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string random_uuid() { return uuid_from_bytes(random_device_bytes(16)); }

std::string uuid_to_string(const UuidBytes& uuid) {
    std::string s = hex_encode(Bytes(uuid.begin(), uuid.end()));
    // The positions ascend and already count the hyphens inserted before them, giving groups of
    // 8-4-4-4-12 in 36 characters.
    for (size_t pos : {8, 13, 18, 23}) s.insert(pos, 1, '-');
    return s;
}

std::string parse_uuid(const Bytes& bytes) {
    // Checking the size first keeps the copy below within the 16-byte array.
    if (bytes.size() != 16) throw Exception(fmt::format("Invalid UUUID size: {}", bytes.size()));
    UuidBytes u{};
    std::copy(bytes.begin(), bytes.end(), u.begin());
    return uuid_to_string(u);
}

std::optional<UuidBytes> uuid_from_string(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '{') {
        // A lone "{" is refused here; "{}" leaves an empty text, which then fails the digit count.
        if (text.size() < 2 || text.back() != '}') return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    std::string digits;
    for (char c : text)
        if (c != '-') digits += c;
    // Hyphens are dropped wherever they stand, so only the count of the remaining characters
    // matters here; hex_decode_quiet checks what they are.
    if (digits.size() != 32) return std::nullopt;
    // Not every text is meant as a UUID: a malformed one is no error worth a log line.
    auto bytes = hex_decode_quiet(digits);
    if (!bytes) return std::nullopt;
    UuidBytes u{};
    std::copy(bytes->begin(), bytes->end(), u.begin());
    return u;
}

Bytes uuid_to_bytes(std::string_view text) {
    auto u = uuid_from_string(text).value();
    return Bytes(u.begin(), u.end());
}

} // namespace og
