#pragma once
// The record in which every credential travels: what an application presents at
// login, what a user types into a prompt, and what the authentication cache keeps.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/logtext.h"
#include "common/ret.h"

namespace og {

struct AuthData {
    enum class Type : uint32_t {
        PIN = 0,
        CHALLENGE = 1,
        SYMMETRIC_KEY = 2,
        PIN_PAD = 3,
        EXTERNAL = 4,
        CACHED = 5,
        SESSION_PIN = 6,
        VCI_SESSION = 7,
        SINGLE_USE = 8,
        CONFIRM_USE = 9,
    };

    Type type = Type::PIN;
    Bytes data;

    // Plain bytes become a PIN, empty input an EXTERNAL credential, and "NAME:hex"
    // selects another type with its value in hexadecimal.
    static Ret<AuthData> parse(const Bytes& input);
};

// "Type::PIN" ... "Type::CONFIRM_USE"; the empty text for other values.
std::string_view auth_data_type_name(AuthData::Type type);
inline std::string_view enum_name(AuthData::Type type) { return auth_data_type_name(type); }

} // namespace og

// The bytes never reach a log line.
template <>
struct fmt::formatter<og::AuthData> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::AuthData& a, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "AuthData(t={}, v=<masked>)", og::auth_data_type_name(a.type));
    }
};
