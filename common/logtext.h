#pragma once
// Log texts of the shared value types: byte strings, optionals, named enumerations, lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace og {

using Bytes = std::vector<uint8_t>;

// "[01ab (hex)]"
std::string bytes_log_text(const Bytes& b);

// Items written with "{}", the separator only between two items.
template <typename Range>
std::string join(const Range& items, std::string_view sep) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += sep;
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", item);
    }
    return out;
}

// An enumeration prints with its enum's name ("Alg::RSA_2048") when its namespace
// declares `std::string_view enum_name(E)`; unnamed values print as the empty text.
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { enum_name(e) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept HasLogText = fmt::is_formattable<T>::value;

// Base of formatters that print one fixed text: accepts and ignores whatever stands
// after the colon in "{:...}".
struct IgnoreSpec {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
};

} // namespace og

template <>
struct fmt::formatter<og::Bytes> {
    bool raw = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        for (; it != ctx.end() && *it != '}'; ++it)
            if (*it == 'r') raw = true;
        return it;
    }
    template <typename Ctx>
    auto format(const og::Bytes& b, Ctx& ctx) const {
        if (raw) return std::copy(b.begin(), b.end(), ctx.out());
        auto s = og::bytes_log_text(b);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};

template <typename T>
    requires og::HasLogText<T>
struct fmt::formatter<std::optional<T>> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const std::optional<T>& o, Ctx& ctx) const {
        if (!o) return fmt::format_to(ctx.out(), "[None]");
        return fmt::format_to(ctx.out(), "[{}]", *o);
    }
};

template <og::NamedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(E e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string_view(enum_name(e)), ctx);
    }
};
