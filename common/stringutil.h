#pragma once
// Byte and text helpers: hexadecimal and Base64 text, chunks and views, narrow and
// wide text, placeholder replacement, system error texts and random bytes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "common/logtext.h"
#include "common/ret.h"

namespace og {

// Two lower-case digits per byte, no separators.
std::string hex_encode(const Bytes& bytes);
// Both letter cases; nothing else (no blanks, no "0x", no separators).
Ret<Bytes> hex_decode(std::string_view text);
// hex_decode without the log line that names an invalid character: for secret text,
// and for callers that report a malformed text in their own way.
Ret<Bytes> hex_decode_quiet(std::string_view text);

// RFC 4648 alphabet with "=" padding, no line breaks.
std::string base64_encode(const Bytes& bytes);
// Skips characters outside the alphabet; drops the bits of an incomplete last group.
Ret<Bytes> base64_decode(const std::string& b64_encoded);

// Consecutive views of n elements (the last one may be shorter); n must be at least 1.
template <typename T>
std::vector<std::span<const T>> split_chunks(std::span<const T> in, size_t n) {
    if (n == 0) throw Exception("split_chunks: chunk length 0");
    std::vector<std::span<const T>> out;
    for (size_t i = 0; i < in.size(); i += n) out.push_back(in.subspan(i, std::min(n, in.size() - i)));
    return out;
}
std::vector<std::string_view> split_chunks(std::string_view in, size_t n);

// Pieces between separators, empty ones included; a null text gives no piece.
std::vector<std::string_view> split_views(const char* text, char sep);

Bytes string_to_bytes(std::string_view text);
// Only the letters a to z change.
std::string to_upper(std::string_view text);
// Without the leading run of bytes that occur in `set`.
Bytes trim_leading(const Bytes& bytes, const Bytes& set);
// Left to right, without overlap; replacement text is never searched again.
std::string replace_all(std::string text, std::string_view pattern, std::string_view replacement);
std::string replace_all_pairs(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs);

// Narrow and wide text as Latin-1: every byte is the character of the same value; a wide
// character above U+00FF cannot be narrowed (logged, empty result). Text after an
// embedded NUL is dropped, as for C strings.
std::wstring string_to_wstring(std::string_view text);
std::string wstring_to_string(std::wstring_view text);

// "{code} ({system text})" for an errno value; empty parentheses when there is no text.
std::string system_error_message(int code);
// system_error_message of the calling thread's errno.
std::string last_error_message();

// Top eight bits of one std::random_device draw per byte.
Bytes random_device_bytes(size_t n);
// From a fresh auto-seeded X9.17 generator over AES (key material, challenges).
Bytes random_bytes(size_t n);

} // namespace og
