#pragma once
// The ways a card refuses or cuts short its answer to a read, as the action part of a
// og-cardsim fault rule, each with the error code the host makes of it.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "middleware/reader/apdu.h"

namespace og::test {

struct RefusedRead {
    std::string action;  // e.g. "action":"sw","sw":"6A80"
    Error::Code code;
};

// Refusals by status word, and an answer cut by `cut` bytes so that its TLV overruns.
inline std::vector<RefusedRead> refused_reads(size_t cut, std::vector<uint16_t> words = {0x6A80, 0x6A86, 0x6982}) {
    std::vector<RefusedRead> out;
    for (uint16_t sw : words)
        out.push_back({fmt::format(R"("action":"sw","sw":"{:04X}")", sw), error_from_status(CardStatus(sw)).code});
    out.push_back({fmt::format(R"("action":"truncate","bytes":{})", cut), Error::Code::INVALID_DATA});
    return out;
}

// The status words the status table reads as "not found", as fault actions: a card answering
// any of them holds no such object, and a write starts its container anew.
inline std::vector<std::string> not_found_reads() {
    std::vector<std::string> out;
    for (uint16_t sw : {0x6A82, 0x6A88, 0x6981}) out.push_back(fmt::format(R"("action":"sw","sw":"{:04X}")", sw));
    return out;
}

} // namespace og::test
