#pragma once
// Conversions between the PKCS#11 view (ck_) and the token model's view (mw_).

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "common/ret.h"
#include "middleware/api/token.h"
#include "middleware/api/cryptoparams.h"
#include "p11/p11attribute.h"
#include "p11/p11error.h"
#include "p11/pkcs11.h"

namespace og::p11 {

enum class CryptoOperation : uint32_t { Encrypt = 0, Decrypt = 1, Sign = 2, Verify = 3 };

// Card commands give a credential at most a one-byte length: a longer PIN cannot reach any
// card intact, and is refused (CKR_PIN_LEN_RANGE) before it is even copied.
inline constexpr CK_ULONG MAX_PIN_LEN = 255;
// A PIN given with more bytes than any card command carries; a NULL PIN is never too long.
inline bool pin_too_long(const void* pin, CK_ULONG len) { return pin && len > MAX_PIN_LEN; }

// The parameters of an operation from the mechanism an application passes to an Init call.
Ret<CryptoParams, P11Error> ck_mech_to_mw_params(CryptoOperation op, const CK_MECHANISM& mech);
// The PKCS#11 mechanism types that stand for a token mechanism.
std::set<CK_MECHANISM_TYPE> mw_params_to_ck_mechs(const Mechanism& mech);
// Whether the token's card class generates key pairs: one that never does lists no
// generation mechanism. Asks the card nothing.
bool makes_key_pairs(Token& token);
// The mechanism types the token lists: those of its mechanisms, generation only where it
// makes key pairs.
std::set<CK_MECHANISM_TYPE> listed_mechanism_types(Token& token);
// The CK_MECHANISM_INFO of one token mechanism for one of its types. Key sizes are
// in bits for RSA and EC keys (bytes for symmetric keys), as PKCS#11 clients expect.
CK_MECHANISM_INFO ck_mech_info_for(const Mechanism& mech, CK_MECHANISM_TYPE type);
CK_KEY_TYPE mw_alg_to_ck_key_type(const AlgorithmInfo& alg);
CK_OBJECT_CLASS mw_type_to_ck_class(Object::Type type);
// A key template agrees with the expected key type and class; an absent attribute
// agrees. A value that is not a CK_ULONG throws.
bool template_matches(P11Template tpl, CK_KEY_TYPE key_type, CK_OBJECT_CLASS object_class);
// The key-container label that a CKA_ID names. Container labels are texts: an ID that
// holds a zero byte cannot become one without losing the bytes after it, so it is
// refused (CKR_ATTRIBUTE_VALUE_INVALID) before anything reaches the card. An attribute
// without value throws, as every byte-array read does.
Ret<std::string, P11Error> container_label_of_id(const P11Attribute& id);
// The longest container label any family keeps: the label lives in one element of at most
// 255 bytes on every card, so a longer CKA_ID could never be stored whole.
inline constexpr size_t MAX_CONTAINER_LABEL = 255;
// An application's template for creating or changing objects holds values of the size their
// type has: a CK_ULONG of sizeof(CK_ULONG) bytes, a CK_BBOOL of one byte, and a value for
// every attribute. Anything else is CKR_ATTRIBUTE_VALUE_INVALID, found before any command.
Ret<void, P11Error> check_template_values(const P11Template& tpl);
// True when the two flag words share a set bit.
inline bool has_flag(CK_FLAGS flags, CK_FLAGS bits) { return (flags & bits) != 0; }

// A fixed-size text field of a PKCS#11 record: the text, cut to the field, blank-padded.
template <size_t N>
void put_padded(CK_UTF8CHAR (&field)[N], std::string_view text) {
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The 16 characters of CK_TOKEN_INFO.serialNumber for a card's serial number.
std::string printable_serial(const Bytes& serial);
// The CK_TOKEN_INFO of a token, without the slot's PIN-state flags. The serial number
// is printable: lower-case hex of the card's serial (or of its UUID), blank-padded.
CK_TOKEN_INFO make_ck_token_info(const Token::Info& info);

} // namespace og::p11
