// Card answers through the in-process PC/SC backend into the smart-card constructor: the
// simulator card answers the first commands with what the input says (any data, any
// status word, 61xx and 6Cxx included) and the rest as a normal card would; the
// constructor reads the card manager's data, the CPLC and the serial number from them.
//
// Input: a series of answers, each a two-byte big-endian data length, the two status
// bytes, then the data; at most 24 answers, one per command in order.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_rig.h"
#include "middleware/cards/token_sc.h"
#include "middleware/reader/screader.h"
#include "support/inproc/inproc_pcsc.h"
#include "tools/cardsim/card.hpp"

namespace {

namespace inproc = og::platform::pcsc::inproc;
constexpr const char* READER = "Fuzz Reader 00";

struct Rig {
    inproc::InprocBackend backend;
    std::shared_ptr<og::cardsim::Card> card;
    std::shared_ptr<og::SCReader> reader;
};
Rig* rig = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Default configuration from an empty registry of its own (logging stays off).
    if (og::fuzz::private_registry().empty()) return 1;
    rig = new Rig;  // lives until the process ends: the reader's thread uses the backend
    rig->backend.add_reader(READER);
    rig->card = std::make_shared<og::cardsim::Card>(og::cardsim::resolve_fixture("typical"));
    rig->backend.insert_card(READER, rig->card);
    og::platform::pcsc::set_backend(&rig->backend);
    rig->reader = og::fuzz::reader_named(READER);
    return rig->reader ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rig->card->clear_faults();
    rig->card->with_journal([](og::cardsim::Journal& j) { j.clear(); });
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    for (unsigned i = 0; i < 24 && end - p >= 4; ++i) {
        og::cardsim::FaultRule answer;
        const size_t n = size_t(p[0]) << 8 | p[1];
        answer.sw = static_cast<uint16_t>(p[2] << 8 | p[3]);
        p += 4;
        const size_t take = std::min(n, static_cast<size_t>(end - p));
        answer.data.assign(p, p + take);
        p += take;
        answer.skip = i;
        answer.times = 1;
        rig->card->add_fault(std::move(answer));
    }
    auto card = std::make_shared<og::SmartCard>(rig->reader, og::Token::Info{});
    (void)card->diagnostics();
    return 0;
}
