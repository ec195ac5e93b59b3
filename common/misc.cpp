/*
 * Prints an object identifier in dotted decimal, alone or wrapped as "OID(...)" for log lines.
 */
#include "common/misc.h"

#include <sstream>

namespace og {

std::string oid_dotted(const CryptoPP::OID& oid) {
    std::ostringstream out;
    oid.Print(out);
    return out.str();
}

std::string oid_log_text(const CryptoPP::OID& oid) { return "OID(" + oid_dotted(oid) + ")"; }

} // namespace og
