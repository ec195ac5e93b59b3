/*
 * Lays out a byte string's log text as hexadecimal inside brackets.
 */
#include "common/logtext.h"

#include "common/stringutil.h"

namespace og {

std::string bytes_log_text(const Bytes& b) { return "[" + hex_encode(b) + " (hex)]"; }

} // namespace og
