/*
 * Every constructor takes a defaulted std::source_location, so the location recorded is the
 * statement that builds the Ret. The text is made only while logging is on, through
 * ret_impl::record, and goes to record_return_value. That function keeps it only if the innermost
 * open log scope belongs to the same function, and the scope's exit line then prints it. Moves
 * record nothing, while the copy constructors record again at their own site.
 */
#pragma once
// Ret<T,E>: a value or an error. Building one records its text as the pending
// return value of the building function's log scope.

#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/logging.h"
#include "common/logtext.h"

namespace og {

namespace ret_impl {
// Types without a log text still show that a value was returned, without its contents.
template <typename T>
std::string value_text(const T& v) {
    if constexpr (HasLogText<T>)
        return fmt::format("Ret(v={})", v);
    else
        return "Ret(v=<unformattable>{})";
}
template <typename E>
std::string error_text(const E& e) {
    return fmt::format("Ret(e={})", e);
}
// make_text runs only while logging is on, so with logging off no text is formatted.
inline void record(const std::source_location& loc, auto&& make_text) {
    if (log::logging_enabled()) log::record_return_value(loc, make_text());
}
} // namespace ret_impl

template <typename T, typename E = Error>
class [[nodiscard]] Ret {
public:
    using value_type = T;
    using error_type = E;

    // Excluding Ret, E and Error::Code keeps those arguments on their own constructors, even when
    // T could be built from them.
    template <typename U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Ret> &&
                 !std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_same_v<std::remove_cvref_t<U>, Error::Code>)
    Ret(U&& v, const std::source_location& loc = std::source_location::current())
        : value_(std::in_place, std::forward<U>(v)) {
        ret_impl::record(loc, [&] { return ret_impl::value_text(*value_); });
    }

    Ret(E e, const std::source_location& loc = std::source_location::current()) : error_(std::move(e)) {
        ret_impl::record(loc, [&] { return ret_impl::error_text(*error_); });
    }

    // Builds E from the bare code and logs the code itself.
    Ret(Error::Code code, const std::source_location& loc = std::source_location::current()) : error_(E(code)) {
        ret_impl::record(loc, [&] { return fmt::format("Ret(e={})", code); });
    }

    Ret(const Ret& o, const std::source_location& loc = std::source_location::current())
        : value_(o.value_), error_(o.error_) {
        // A source that holds neither a value nor an error is refused with
        // std::bad_optional_access instead of being copied.
        if (!value_ && !error_) throw std::bad_optional_access();
        ret_impl::record(loc, [&] { return value_ ? ret_impl::value_text(*value_) : ret_impl::error_text(*error_); });
    }
    Ret(Ret&&) noexcept = default;
    Ret& operator=(const Ret&) = default;
    Ret& operator=(Ret&&) noexcept = default;

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }

    T& value() & { return value_.value(); }
    const T& value() const& { return value_.value(); }
    // By value: `for (auto& x : f().value())` must not iterate a destroyed temporary.
    T value() && { return std::move(value_.value()); }
    T& operator*() & { return value_.value(); }
    const T& operator*() const& { return value_.value(); }
    T operator*() && { return std::move(value_.value()); }
    T* operator->() { return &value_.value(); }
    const T* operator->() const { return &value_.value(); }

    // A copy of the held error; std::bad_optional_access when a value is held.
    E error() const { return error_.value(); }
    // A held value reads as Error::Code::OK.
    Error::Code code() const { return value_ ? Error::Code::OK : error_->code; }

private:
    std::optional<T> value_;
    std::optional<E> error_;
};

template <typename E>
class [[nodiscard]] Ret<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // The default constructor is the success result; its log text is "Ret(void)".
    Ret(const std::source_location& loc = std::source_location::current()) {
        ret_impl::record(loc, [] { return std::string("Ret(void)"); });
    }
    Ret(E e, const std::source_location& loc = std::source_location::current()) : error_(std::move(e)) {
        ret_impl::record(loc, [&] { return ret_impl::error_text(*error_); });
    }
    Ret(Error::Code code, const std::source_location& loc = std::source_location::current()) : error_(E(code)) {
        ret_impl::record(loc, [&] { return fmt::format("Ret(e={})", code); });
    }
    Ret(const Ret& o, const std::source_location& loc = std::source_location::current()) : error_(o.error_) {
        // Records the copy's state again at the copying site, as the non-void copy does.
        ret_impl::record(loc, [&] { return error_ ? ret_impl::error_text(*error_) : std::string("Ret(void)"); });
    }
    Ret(Ret&&) noexcept = default;
    Ret& operator=(const Ret&) = default;
    Ret& operator=(Ret&&) noexcept = default;

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    E error() const { return error_.value(); }
    // Success is the absence of an error, so a Ret<void> without an error reports OK.
    Error::Code code() const { return error_ ? error_->code : Error::Code::OK; }

private:
    std::optional<E> error_;
};

// For functions that return a plain value: records "Ret(v={})" like a Ret would.
template <typename T>
void log_return_value(const T& v, const std::source_location& loc = std::source_location::current()) {
    // Passes through the same gate as Ret, so the text lands only in a scope of the calling
    // function.
    ret_impl::record(loc, [&] { return ret_impl::value_text(v); });
}

} // namespace og

// "no error" or the error's text.
template <typename E>
struct fmt::formatter<og::Ret<void, E>> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::Ret<void, E>& r, Ctx& ctx) const {
        // Success prints "no error"; an error prints through E's own formatter.
        std::string s = r.has_value() ? std::string("no error") : fmt::format("{}", r.error());
        return fmt::formatter<std::string_view>::format(s, ctx);
    }
};
