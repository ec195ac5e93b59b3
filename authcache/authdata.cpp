/*
 * Names the AuthData types and turns raw credential input into an AuthData, reading it as a PIN
 * unless it has the form NAME:hex with a known type name.
 */
#include "authcache/authdata.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/stringutil.h"

namespace og {

namespace {

// Indexed by the enum value, so the order must follow AuthData::Type from PIN = 0 to CONFIRM_USE =
// 9.
constexpr std::array<std::string_view, 10> TYPE_NAMES{
    "Type::PIN",          "Type::CHALLENGE", "Type::SYMMETRIC_KEY", "Type::PIN_PAD",    "Type::EXTERNAL",
    "Type::CACHED",       "Type::SESSION_PIN", "Type::VCI_SESSION", "Type::SINGLE_USE", "Type::CONFIRM_USE",
};

} // namespace

std::string_view auth_data_type_name(AuthData::Type type) {
    auto v = static_cast<uint32_t>(type);
    return v < TYPE_NAMES.size() ? TYPE_NAMES[v] : std::string_view();
}

Ret<AuthData> AuthData::parse(const Bytes& input) {
    // Empty input means a credential supplied elsewhere: EXTERNAL with no bytes.
    if (input.empty()) return AuthData{Type::EXTERNAL, {}};
    const AuthData as_pin{Type::PIN, input};
    if (std::find(input.begin(), input.end(), uint8_t(':')) == input.end()) return as_pin;

    // The cut reads the text as zero-terminated: it stops at the first zero byte.
    const std::string upper = to_upper(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    auto pieces = split_views(upper.c_str(), ':');
    // Anything other than two pieces leaves the original bytes, not the uppercased copy, as a PIN.
    if (pieces.size() != 2) return as_pin;

    for (uint32_t t = 0; t < TYPE_NAMES.size(); ++t) {
        // The text after the last colon, e.g. "SESSION_PIN" from "Type::SESSION_PIN"; the input
        // was uppercased, so "session_pin:3132" matches too.
        std::string_view enumerator = TYPE_NAMES[t].substr(TYPE_NAMES[t].rfind(':') + 1);
        if (pieces[0] != enumerator) continue;
        // A credential's hex value is secret: no log line names an offending character.
        auto bytes = hex_decode_quiet(pieces[1]);
        // Bad hex after a known name is an error, not a fallback to PIN.
        if (!bytes) return bytes.error();
        return AuthData{static_cast<Type>(t), std::move(*bytes)};
    }
    OG_LOG(log::AUTHCACHE, L_INFO, "Warning: possible invalid credential data format: {}?", log::impl::masked);
    // An unknown name leaves the whole input, colon included, as the PIN.
    return as_pin;
}

} // namespace og
