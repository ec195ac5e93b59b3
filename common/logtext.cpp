#include "common/logtext.h"

namespace og {

std::string bytes_log_text(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2 + 8);
    s += '[';
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 0xF];
    }
    s += " (hex)]";
    return s;
}

} // namespace og
