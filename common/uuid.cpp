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
    std::copy_n(digest.begin(), u.size(), u.begin());
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x50);
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
    return u;
}

std::string uuid_from_name(std::string_view name) { return uuid_to_string(make_name_uuid(UUID_NAMESPACE_X500, name)); }

std::string uuid_from_bytes(const Bytes& bytes) {
    return uuid_from_name(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string random_uuid() { return uuid_from_bytes(random_device_bytes(16)); }

std::string uuid_to_string(const UuidBytes& uuid) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s = "00000000-0000-0000-0000-000000000000";
    size_t pos = 0;
    for (uint8_t b : uuid) {
        if (s[pos] == '-') ++pos;
        s[pos++] = digits[b >> 4];
        s[pos++] = digits[b & 0xF];
    }
    return s;
}

std::string parse_uuid(const Bytes& bytes) {
    if (bytes.size() != 16) throw Exception(fmt::format("Invalid UUUID size: {}", bytes.size()));
    UuidBytes u{};
    std::copy(bytes.begin(), bytes.end(), u.begin());
    return uuid_to_string(u);
}

std::optional<UuidBytes> uuid_from_string(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '{') {
        if (text.size() < 2 || text.back() != '}') return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    UuidBytes u{};
    size_t digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        if (digits == 32) return std::nullopt;
        u[digits / 2] = static_cast<uint8_t>(digits % 2 ? (u[digits / 2] | v) : (v << 4));
        ++digits;
    }
    if (digits != 32) return std::nullopt;
    return u;
}

Bytes uuid_to_bytes(std::string_view text) {
    auto u = uuid_from_string(text).value();
    return Bytes(u.begin(), u.end());
}

} // namespace og
