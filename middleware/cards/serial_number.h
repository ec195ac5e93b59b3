#pragma once
// The serial-number sources of a card, each from the GlobalPlatform data read by the
// smart-card base; the first that yields a value is the card's serial number.

#include "common/ret.h"
#include "middleware/api/token.h"

namespace og {

// 2A 86 48 86 FC 6B 03 || IIN || CIN, when the card names the identification scheme.
Ret<Bytes> gp_serial_number(const Token::Info::GPData& gp_data);
// IC fabricator, IC type, IC batch identifier and IC serial number from the CPLC data.
Ret<Bytes> cplc_serial_number(const Token::Info::GPData& gp_data);
Ret<Bytes> mcdid_serial_number(const Token::Info::GPData& gp_data);
// Not a source: always UNSUPPORTED.
Ret<Bytes> safenet_serial_number(const Token::Info::GPData& gp_data);
// 59 4B 00 00 00 and the device serial's ten decimal digits packed two per byte.
Ret<Bytes> yubico_serial_number(const Token::Info::GPData& gp_data);

} // namespace og
