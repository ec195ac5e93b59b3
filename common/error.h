#pragma once
// Error codes and the error value every fallible operation can return.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace og {

struct Error {
    enum class Code : uint32_t {
        OK = 0,
        NOT_AVAILABLE,
        ACCESS_DENIED,
        INVALID_DATA,
        NOT_FOUND,
        STALE_DATA,
        COMMUNICATION_ERROR,
        UNSUPPORTED,
        INTERNAL_ERROR,
        RETRY,
        INSUFFICIENT_RESOURCE,
    };

    Code code = Code::OK;
    std::string message;

    Error() = default;
    explicit Error(Code c) : code(c) {}
    Error(Code c, std::string msg) : code(c), message(std::move(msg)) {}
};

// "Code::NOT_FOUND"; the empty text for values outside the enumeration.
std::string_view error_code_name(Error::Code code);

// "{message} ({code name})"
std::string error_text(const Error& e);

} // namespace og

template <>
struct fmt::formatter<og::Error::Code> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(og::Error::Code c, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::error_code_name(c), ctx);
    }
};

// Every error type that extends Error (AuthError, P11Error, ...) prints as its Error part.
template <typename E>
    requires std::is_base_of_v<og::Error, E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const E& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::error_text(e), ctx);
    }
};
