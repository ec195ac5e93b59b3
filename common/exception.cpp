/*
 * Builds the exception and, only while logging is on, records its message with the throw site.
 */
#include "common/exception.h"

#include "common/logging.h"

namespace og {

Exception::Exception(std::string message, const std::source_location& loc) : message_(std::move(message)) {
    if (log::logging_enabled()) log::record_exception_text(loc, message_);
}

} // namespace og
