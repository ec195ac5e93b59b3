// PLACEHOLDER: the scoped logging is being written; these keep the core linkable meanwhile.
#include "common/logging.h"

namespace og::log {

std::string_view enum_name(Level) { return {}; }
int to_spdlog_level(Level) { return 0; }
bool logging_enabled() { return false; }
void record_return_value(const std::source_location&, std::string) {}
void record_exception_text(const std::source_location&, std::string) {}
void dispatch_log_record(const LogRecord&) {}
void write_log_line(const LogRecord&) {}
std::string short_function_name(std::string_view s) { return std::string(s); }
std::vector<std::string> impl::split_arg_names(std::string_view) { return {}; }
FunctionLogScope::FunctionLogScope(bool mask_result, const std::source_location&, std::string_view component,
                                   std::string)
    : component_(component), mask_result_(mask_result) {}
FunctionLogScope::~FunctionLogScope() = default;

} // namespace og::log
