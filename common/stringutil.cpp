/*
 * Converts between bytes and their hexadecimal, Base64, narrow and wide text forms, cuts texts
 * into chunks or separator pieces, replaces substrings, formats errno values and draws random
 * bytes. Hex decoding runs through one internal decoder. Its two public wrappers differ only in
 * whether a bad character is logged. Base64 and the secure random bytes come from Crypto++ filter
 * pipelines and generators. No function keeps state between calls.
 */
#include "common/stringutil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>

#include "common/logging.h"

namespace og {

namespace {

// Maps one ASCII hex digit of either case to 0..15: 'c' and 'C' both give 12, and 'g' gives
// nullopt.
std::optional<uint8_t> hex_digit_value(uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

// The one hex decoder; only the log line of an invalid character depends on `name_bad_character`.
Ret<Bytes> decode_hex(std::string_view text, bool name_bad_character) {
    // An odd length is refused before any character is looked at, so every digit pair below is
    // complete.
    if (text.size() % 2) return Error(Error::Code::INVALID_DATA, "Bad hex encoding: does not have even length.");
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        auto v = hex_digit_value(c);
        if (!v) {
            // The bad character is logged as its numeric code, not as text.
            if (name_bad_character)
                OG_LOG(log::COMMON, L_ERROR, "Invalid hex character '{}'", static_cast<unsigned>(c));
            return Error::Code::INVALID_DATA;
        }
        // Even positions start a new byte holding the high nibble, and odd positions fill in the
        // low nibble: "aF" pushes 0xA0, then turns it into 0xAF.
        if (i % 2 == 0)
            out.push_back(static_cast<uint8_t>(*v << 4));
        else
            out.back() = static_cast<uint8_t>(out.back() | *v);
    }
    return out;
}

} // namespace

std::string hex_encode(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High nibble first: byte 0xAF gives 'a' then 'f'.
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

Ret<Bytes> hex_decode(std::string_view text) { return decode_hex(text, true); }

Ret<Bytes> hex_decode_quiet(std::string_view text) { return decode_hex(text, false); }

std::string base64_encode(const Bytes& bytes) {
    std::string out;
    // The false argument turns off the encoder's line breaks; the source pumps all input at once,
    // through the encoder into `out`.
    CryptoPP::StringSource src(bytes.data(), bytes.size(), true,
                               new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

Ret<Bytes> base64_decode(const std::string& b64_encoded) {
    OG_FUNC(log::COMMON, b64_encoded);
    // Decoder failures surface as exceptions and become INVALID_DATA carrying the decoder's
    // reason.
    try {
        Bytes out;
        CryptoPP::StringSource src(b64_encoded, true,
                                   new CryptoPP::Base64Decoder(new CryptoPP::VectorSink(out)));
        return out;
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Failed to decode {}: {}", b64_encoded, e.what()));
    }
}

std::vector<std::string_view> split_chunks(std::string_view in, size_t n) {
    // A zero length would never advance `i`, so it is refused.
    if (n == 0) throw Exception("split_chunks: chunk length 0");
    std::vector<std::string_view> out;
    // substr clamps the last view, so "abcde" with n = 2 gives "ab", "cd", "e", and an empty input
    // gives no views; the views point into `in`.
    for (size_t i = 0; i < in.size(); i += n) out.push_back(in.substr(i, n));
    return out;
}

std::vector<std::string_view> split_views(const char* text, char sep) {
    // The views point into `text`, which must outlive the result.
    std::vector<std::string_view> out;
    if (!text) return out;
    const char* start = text;
    for (const char* p = text;; ++p) {
        // One pass closes a piece at each separator and at the terminator: "a,,b" with ',' gives
        // "a", "", "b", and "" gives one empty piece.
        if (*p == sep || *p == '\0') {
            out.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return out;
}

Bytes string_to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

Bytes trim_leading(const Bytes& bytes, const Bytes& set) {
    size_t i = 0;
    while (i < bytes.size() && std::find(set.begin(), set.end(), bytes[i]) != set.end()) ++i;
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
}

std::string replace_all(std::string text, std::string_view pattern, std::string_view replacement) {
    // An empty pattern is found at every position and would never be consumed, so the text is
    // returned as it is.
    if (pattern.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(pattern, pos)) != std::string::npos) {
        text.replace(pos, pattern.size(), replacement);
        // Skipping past the replacement keeps inserted text out of the search: "ab" with "a"
        // replaced by "aa" gives "aab" and stops.
        pos += replacement.size();
    }
    return text;
}

std::string replace_all_pairs(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Pairs apply in order, each to the result of the ones before, so a later pattern can match
    // text that an earlier replacement inserted.
    for (const auto& [pattern, replacement] : pairs) text = replace_all(std::move(text), pattern, replacement);
    return text;
}

std::wstring string_to_wstring(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::wstring out;
    out.reserve(text.size());
    // Going through unsigned char keeps bytes 0x80 to 0xFF as U+0080 to U+00FF instead of
    // sign-extending them.
    for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string wstring_to_string(std::wstring_view text) {
    text = text.substr(0, text.find(L'\0'));
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // One character that cannot be narrowed discards the whole result, including characters
        // already appended.
        if (static_cast<uint32_t>(c) > 0xFF) {
            OG_LOG(log::COMMON, L_ERROR, "Failed to decode a widestring: invalid wide character");
            return {};
        }
        out += static_cast<char>(static_cast<unsigned char>(c));
    }
    return out;
}

std::string system_error_message(int code) {
    char buf[256];
    // This form of strerror_r returns the text to use, which may or may not be `buf`; a null
    // result prints empty parentheses.
    const char* text = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} ({})", code, text ? text : "");
}

std::string last_error_message() { return system_error_message(errno); }

Bytes random_device_bytes(size_t n) {
    std::random_device dev;
    Bytes out(n);
    // Shifting by 24 keeps the top eight bits of one 32-bit draw for each byte.
    for (auto& b : out) b = static_cast<uint8_t>(static_cast<uint32_t>(dev()) >> 24);
    return out;
}

Bytes random_bytes(size_t n) {
    Bytes out(n);
    // Zero bytes need no generator, so none is built or seeded.
    if (n == 0) return out;
    // A new generator is built on each call; false asks for non-blocking seeding.
    CryptoPP::AutoSeededX917RNG<CryptoPP::AES> rng(false);
    rng.GenerateBlock(out.data(), out.size());
    return out;
}

} // namespace og
