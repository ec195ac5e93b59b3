#pragma once
// Scoped function logging: entry and exit lines per logged call, single log lines,
// and the per-thread frame stack that collects each call's return or exception text.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/logtext.h"

namespace og::log {

enum class Level : uint32_t {
    L_APDU = 0,
    L_TRACE = 1,
    L_FUNC_EXIT = 2,
    L_FUNC_ENTRY = 3,
    L_DEBUG = 4,
    L_INFO = 5,
    L_ERROR = 6,
};
std::string_view enum_name(Level level);
// spdlog's numbering: trace 0, debug 1, info 2, error 4.
int to_spdlog_level(Level level);

inline constexpr std::string_view PKCS11 = "pkcs11";
inline constexpr std::string_view MIDDLEWARE = "middleware";
inline constexpr std::string_view COMMON = "common";
inline constexpr std::string_view AUTHCACHE = "authcache";

struct LogRecord {
    Level level;
    std::source_location location;
    std::string component;
    std::string message;
};

namespace impl {
// Passed in place of a secret argument, so the argument text reads "og::log::impl::masked=<masked>".
inline constexpr std::string_view masked = "<masked>";

// Turns the stringified argument list "a, b.c, f(x, y)" and the values into "a={},b.c={},f(x, y)={},".
std::vector<std::string> split_arg_names(std::string_view names);

template <typename T>
std::string arg_value_text(const T& v) {
    if constexpr (og::HasLogText<T>)
        return fmt::format("{}", v);
    else
        return "<unformattable>";
}

template <typename... Args>
std::string arg_text(std::string_view names, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return {};
    } else {
        auto split = split_arg_names(names);
        std::string out;
        size_t i = 0;
        ((out += (i < split.size() ? split[i] : std::string("?")) + "=" + arg_value_text(args) + ",", ++i), ...);
        return out;
    }
}
} // namespace impl

// True when logging is configured on and not being reconfigured right now.
bool logging_enabled();

void record_return_value(const std::source_location& loc, std::string text);
void record_exception_text(const std::source_location& loc, std::string text);
void dispatch_log_record(const LogRecord& record);
void write_log_line(const LogRecord& record);

// Short function name of a full signature: "og::p11::P11Slot::login" -> "p11::P11Slot::login".
std::string short_function_name(std::string_view signature);

class FunctionLogScope {
public:
    FunctionLogScope(bool mask_result, const std::source_location& location, std::string_view component,
                     std::string args);
    ~FunctionLogScope();
    FunctionLogScope(const FunctionLogScope&) = delete;
    FunctionLogScope& operator=(const FunctionLogScope&) = delete;

private:
    std::string component_;
    bool mask_result_;
};

template <typename... Args>
void log_line(Level level, std::string_view component, const std::source_location& loc,
              fmt::format_string<Args...> fmtstr, Args&&... args) {
    if (!logging_enabled()) return;
    dispatch_log_record(LogRecord{level, loc, std::string(component), fmt::format(fmtstr, std::forward<Args>(args)...)});
}

} // namespace og::log

#define OG_LOG_CAT2(a, b) a##b
#define OG_LOG_CAT(a, b) OG_LOG_CAT2(a, b)

// Opens the log scope of the enclosing function: OG_FUNC(og::log::COMMON, arg1, arg2).
#define OG_FUNC(component, ...)                                                                            \
    ::og::log::FunctionLogScope OG_LOG_CAT(og_log_scope_, __LINE__)(                                       \
        false, std::source_location::current(), component,                                                  \
        ::og::log::logging_enabled() ? ::og::log::impl::arg_text(#__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)  \
                                     : std::string())
// The same for functions whose result is secret: the exit line shows "<masked>".
#define OG_FUNC_MASKED(component, ...)                                                                     \
    ::og::log::FunctionLogScope OG_LOG_CAT(og_log_scope_, __LINE__)(                                       \
        true, std::source_location::current(), component,                                                   \
        ::og::log::logging_enabled() ? ::og::log::impl::arg_text(#__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)  \
                                     : std::string())
// One log line: OG_LOG(og::log::COMMON, L_INFO, "text {}", value). With logging off the
// arguments are not even evaluated: a text made only for the line costs nothing.
#define OG_LOG(component, level, ...)                                                                     \
    (::og::log::logging_enabled()                                                                         \
         ? ::og::log::log_line(::og::log::Level::level, component, std::source_location::current(), __VA_ARGS__) \
         : void())
