#pragma once
// The card database: names a card by its ATR. It ships without entries, so every
// lookup answers NOT_AVAILABLE and the callers take their default paths.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/logtext.h"
#include "common/ret.h"

namespace og::carddb {

inline constexpr std::string_view LOG_COMPONENT = "carddb";

// Vendor-specific data a known card offers.
inline constexpr uint8_t VENDOR_OBERTHUR_CPUID = 1;
inline constexpr uint8_t VENDOR_YUBICO_DEVICE_INFO = 2;

struct CardInfo {
    std::optional<std::string> model;
    std::optional<uint8_t> vendor;
};

Ret<CardInfo> get_card_info(const Bytes& ATR);

} // namespace og::carddb
