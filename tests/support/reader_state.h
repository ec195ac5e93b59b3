#pragma once
// Whether a reader of the machine's pcscd holds a card, as PC/SC reports it now: tests wait
// for the card of an earlier test to leave before they put in their own.

#include <span>

#include "platform/pcsc.h"

namespace og::test {

inline bool card_in_reader(const char* reader) {
    namespace pcsc = platform::pcsc;
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS) return false;
    pcsc::ReaderState st{reader, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state & pcsc::STATE_PRESENT;
}

} // namespace og::test
