/*
 * Gives each error code a printable name and formats an error as its message followed by that
 * name.
 */
#include "common/error.h"

#include <array>

namespace og {

std::string_view error_code_name(Error::Code code) {
    // The names are indexed by the code's numeric value, so their order must follow the
    // enumeration's order.
    static constexpr std::array<std::string_view, 11> names = {
        "Code::OK",          "Code::NOT_AVAILABLE",       "Code::ACCESS_DENIED", "Code::INVALID_DATA",
        "Code::NOT_FOUND",   "Code::STALE_DATA",          "Code::COMMUNICATION_ERROR",
        "Code::UNSUPPORTED", "Code::INTERNAL_ERROR",      "Code::RETRY",         "Code::INSUFFICIENT_RESOURCE",
    };
    // A value past the last name, such as 11, yields the empty text.
    auto i = static_cast<uint32_t>(code);
    return i < names.size() ? names[i] : std::string_view();
}

std::string error_text(const Error& e) { return fmt::format("{} ({})", e.message, error_code_name(e.code)); }

} // namespace og
