#include "common/misc.h"

#include <sstream>

namespace og {

std::string oid_log_text(const CryptoPP::OID& oid) {
    std::ostringstream out;
    oid.Print(out);
    return "OID(" + out.str() + ")";
}

} // namespace og
