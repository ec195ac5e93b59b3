/*
 * Answers every ATR lookup with NOT_AVAILABLE, after logging the ATR in the function trace.
 */
#include "middleware/cards/carddb.h"

#include "common/logging.h"

namespace og::carddb {

Ret<CardInfo> get_card_info(const Bytes& ATR) {
    OG_FUNC(LOG_COMPONENT, ATR);
    return Error::Code::NOT_AVAILABLE;
}

} // namespace og::carddb
