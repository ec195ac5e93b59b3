#pragma once
// GlobalPlatform card-manager data: the card-manager AIDs, the GET DATA commands, and the
// identification-scheme test that decides whether IIN and CIN may serve as a serial number.

#include <array>
#include <cstdint>

#include "common/logtext.h"
#include "middleware/reader/apdu.h"

namespace og::gp {

// Tried in this order.
inline const std::array<Bytes, 3> CARD_MANAGER_AIDS = {
    Bytes{0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00},
    Bytes{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00},
    Bytes{0xA0, 0x00, 0x00, 0x00, 0x18, 0x43, 0x4D},
};

// OID 1.2.840.114283.3 (GlobalPlatform identification scheme), DER content bytes; also the
// prefix of a GlobalPlatform serial number.
inline const Bytes GP_ID_SCHEME_OID = {0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x03};

inline constexpr uint8_t TAG_CARD_DATA = 0x66;
inline constexpr uint8_t TAG_IIN = 0x42;
inline constexpr uint8_t TAG_CIN = 0x45;
inline constexpr uint8_t TAG_OBERTHUR_CPUID = 0xEE;

// GET DATA 80 CA 00 tag, Le 00.
APDU GET_DATA(uint8_t tag);
// GET DATA 80 CA 9F 7F, Le 00.
APDU GET_DATA_CPLC();
// MCD identifier 80 00 00 7F, Le 00.
APDU GET_MCDID();
// SafeNet status 00 50 00 00 94.
APDU GET_SAFENET_STATUS();

// Card Data names the identification scheme 1.2.840.114283.3 (73 / 63 / 06).
bool has_guid(Bytes card_data);

} // namespace og::gp
