#pragma once
// Log names of PKCS#11 constants and texts of flag words and attribute values.

#include <string>

#include "p11/pkcs11.h"

namespace og::p11 {

std::string ckr_name(CK_RV rv);                  // "CKR_OK"; "UNKNOWN_CK_RV"
std::string cka_name(CK_ATTRIBUTE_TYPE type);    // "CKA_CLASS"; "UNKNOWN ATTRIBUTE(4)"
std::string ckm_name(const CK_MECHANISM_TYPE& type);  // "CKM_RSA_PKCS"; "UNKNOWN MECHANISM TYPE"
std::string cko_name(CK_OBJECT_CLASS cls);       // "CKO_DATA"; "UNKNOWN OBJECT CLASS (9)"
std::string ckc_name(CK_CERTIFICATE_TYPE type);  // "CKC_X_509"; "UNKNOWN CERTIFICATE TYPE (3)"
std::string certificate_category_name(CK_ULONG category);
// Attributes that may carry key material (CKA_VALUE, the private RSA components):
// their values print as "<masked>", whatever the object.
bool is_masked_attribute(CK_ATTRIBUTE_TYPE type);
// Text of one attribute value: names for class, certificate type and category and
// mechanism type, the byte-vector text otherwise; reads at most len bytes.
std::string attribute_value_text(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);

// " 0x00000001UL| 0x00000002UL": the set bits that the field defines, lowest first.
std::string mechanism_flags_text(CK_FLAGS flags);
std::string session_flags_text(CK_FLAGS flags);
std::string slot_flags_text(CK_FLAGS flags);
std::string token_flags_text(CK_FLAGS flags);
std::string session_state_name(CK_STATE state);

// Number of named values, for checks of the tables.
size_t ckr_name_count();
size_t cka_name_count();
size_t ckm_name_count();

} // namespace og::p11
