/*
 * Turns Cryptoki numeric codes into log text. Return codes, attribute types and mechanisms are
 * looked up in the name tables; object classes, certificate types and categories, and session
 * states are named by switch. Flag words are decoded against per-kind lists of known bits.
 * attribute_value_text combines these: it masks secret attributes, names the enumerated ones and
 * prints the rest as bytes. An unknown value never fails; each lookup falls back to a fixed text.
 */
#include "p11/p11_names.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "common/logtext.h"
#include "p11/p11_name_tables.h"

namespace og::p11 {

namespace {

using names_impl::NameEntry;

// Linear scan in which the first entry wins when values repeat. A missing value gives nullptr,
// which each caller replaces with its own fallback text.
template <size_t N>
const char* find_name(const NameEntry (&table)[N], CK_ULONG value) {
    auto it = std::find_if(std::begin(table), std::end(table), [&](const NameEntry& e) { return e.value == value; });
    return it == std::end(table) ? nullptr : it->name;
}

// Every bit from `first` to `last`, both included.
std::vector<CK_FLAGS> bit_range(CK_FLAGS first, CK_FLAGS last) {
    std::vector<CK_FLAGS> bits;
    // b doubles each step, so first and last must be single bits with first ≤ last. For example,
    // 0x100 to 0x800 gives 0x100, 0x200, 0x400 and 0x800.
    for (CK_FLAGS b = first; b <= last; b <<= 1) bits.push_back(b);
    return bits;
}

// Each known bit that is set adds "| 0x…UL" in list order, and then the first character is
// dropped. So flags 0x5 with known {0x1, 0x2, 0x4} gives " 0x00000001UL| 0x00000004UL", leading
// space included. Set bits missing from the list are left out, and no match gives an empty string.
std::string flags_text(CK_FLAGS flags, const std::vector<CK_FLAGS>& known) {
    std::string out;
    for (CK_FLAGS bit : known)
        if (flags & bit) fmt::format_to(std::back_inserter(out), "| 0x{:08X}UL", bit);
    if (!out.empty()) out.erase(0, 1);
    return out;
}

std::vector<CK_FLAGS> concat(std::initializer_list<std::vector<CK_FLAGS>> parts) {
    std::vector<CK_FLAGS> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

std::string ckr_name(CK_RV rv) {
    const char* n = find_name(names_impl::CKR_NAMES, rv);
    return n ? n : "UNKNOWN_CK_RV";
}

// Unlike ckr_name and ckm_name, this fallback includes the number, as in UNKNOWN ATTRIBUTE(42).
std::string cka_name(CK_ATTRIBUTE_TYPE type) {
    const char* n = find_name(names_impl::CKA_NAMES, type);
    return n ? std::string(n) : fmt::format("UNKNOWN ATTRIBUTE({})", type);
}

std::string ckm_name(const CK_MECHANISM_TYPE& type) {
    const char* n = find_name(names_impl::CKM_NAMES, type);
    return n ? n : "UNKNOWN MECHANISM TYPE";
}

std::string cko_name(CK_OBJECT_CLASS cls) {
    switch (cls) {
    case CKO_DATA: return "CKO_DATA";
    case CKO_CERTIFICATE: return "CKO_CERTIFICATE";
    case CKO_PUBLIC_KEY: return "CKO_PUBLIC_KEY";
    case CKO_PRIVATE_KEY: return "CKO_PRIVATE_KEY";
    case CKO_SECRET_KEY: return "CKO_SECRET_KEY";
    case CKO_HW_FEATURE: return "CKO_HW_FEATURE";
    case CKO_DOMAIN_PARAMETERS: return "CKO_DOMAIN_PARAMETERS";
    case CKO_MECHANISM: return "CKO_MECHANISM";
    case CKO_OTP_KEY: return "CKO_OTP_KEY";
    case CKO_VENDOR_DEFINED: return "CKO_VENDOR_DEFINED";
    default: return fmt::format("UNKNOWN OBJECT CLASS ({})", cls);
    }
}

std::string ckc_name(CK_CERTIFICATE_TYPE type) {
    switch (type) {
    case CKC_X_509: return "CKC_X_509";
    case CKC_X_509_ATTR_CERT: return "CKC_X_509_ATTR_CERT";
    case CKC_WTLS: return "CKC_WTLS";
    case CKC_VENDOR_DEFINED: return "CKC_VENDOR_DEFINED";
    default: return fmt::format("UNKNOWN CERTIFICATE TYPE ({})", type);
    }
}

std::string certificate_category_name(CK_ULONG category) {
    switch (category) {
    case CK_CERTIFICATE_CATEGORY_UNSPECIFIED: return "CK_CERTIFICATE_CATEGORY_UNSPECIFIED";
    case CK_CERTIFICATE_CATEGORY_TOKEN_USER: return "CK_CERTIFICATE_CATEGORY_TOKEN_USER";
    case CK_CERTIFICATE_CATEGORY_AUTHORITY: return "CK_CERTIFICATE_CATEGORY_AUTHORITY";
    case CK_CERTIFICATE_CATEGORY_OTHER_ENTITY: return "CK_CERTIFICATE_CATEGORY_OTHER_ENTITY";
    default: return "UNKNOWN CERTIFICATE CATEGORY";
    }
}

// These attributes hold secret key material, so attribute_value_text prints them as <masked>
// without reading their bytes.
bool is_masked_attribute(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: return true;
    default: return false;
    }
}

std::string attribute_value_text(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    // This check runs before masking, so a masked attribute with no value prints
    // CK_UNAVAILABLE_INFORMATION rather than <masked>.
    if (!value || len == 0 || len == CK_UNAVAILABLE_INFORMATION) return "CK_UNAVAILABLE_INFORMATION";
    if (is_masked_attribute(type)) return "<masked>";
    const auto* bytes = static_cast<const uint8_t*>(value);
    bool named = type == CKA_CLASS || type == CKA_CERTIFICATE_TYPE || type == CKA_CERTIFICATE_CATEGORY ||
                 type == CKA_MECHANISM_TYPE;
    // A named value needs a whole CK_ULONG; a shorter one prints as its bytes.
    if (named && len >= sizeof(CK_ULONG)) {
        CK_ULONG v;
        // memcpy needs no alignment in the caller's buffer. A value longer than a CK_ULONG is
        // named from its first sizeof(CK_ULONG) bytes only.
        std::memcpy(&v, bytes, sizeof v);
        switch (type) {
        case CKA_CLASS: return cko_name(v);
        case CKA_CERTIFICATE_TYPE: return ckc_name(v);
        case CKA_CERTIFICATE_CATEGORY: return certificate_category_name(v);
        // The default branch can only be CKA_MECHANISM_TYPE, the last of the four named types.
        default: return ckm_name(v);
        }
    }
    return fmt::format("{}", Bytes(bytes, bytes + len));
}

std::string mechanism_flags_text(CK_FLAGS flags) {
    // The list is built once, on the first call. Bits outside CKF_HW, the runs
    // CKF_ENCRYPT..CKF_DERIVE and CKF_EC_F_P..CKF_EC_COMPRESS, and CKF_EXTENSION are left out of
    // the text.
    static const auto known =
        concat({{CKF_HW}, bit_range(CKF_ENCRYPT, CKF_DERIVE), bit_range(CKF_EC_F_P, CKF_EC_COMPRESS), {CKF_EXTENSION}});
    return flags_text(flags, known);
}

std::string session_flags_text(CK_FLAGS flags) {
    static const std::vector<CK_FLAGS> known{CKF_RW_SESSION, CKF_SERIAL_SESSION};
    return flags_text(flags, known);
}

std::string slot_flags_text(CK_FLAGS flags) {
    static const std::vector<CK_FLAGS> known{CKF_TOKEN_PRESENT, CKF_REMOVABLE_DEVICE, CKF_HW_SLOT};
    return flags_text(flags, known);
}

std::string token_flags_text(CK_FLAGS flags) {
    // The scattered bits are listed one by one, and the contiguous run from CKF_USER_PIN_COUNT_LOW
    // to CKF_ERROR_STATE is generated.
    static const auto known = concat({{CKF_RNG, CKF_WRITE_PROTECTED, CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED,
                                       CKF_RESTORE_KEY_NOT_NEEDED, CKF_CLOCK_ON_TOKEN,
                                       CKF_PROTECTED_AUTHENTICATION_PATH, CKF_DUAL_CRYPTO_OPERATIONS,
                                       CKF_TOKEN_INITIALIZED, CKF_SECONDARY_AUTHENTICATION},
                                      bit_range(CKF_USER_PIN_COUNT_LOW, CKF_ERROR_STATE)});
    return flags_text(flags, known);
}

std::string session_state_name(CK_STATE state) {
    switch (state) {
    case CKS_RO_PUBLIC_SESSION: return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS: return "CKS_RO_USER_FUNCTIONS";
    case CKS_RW_PUBLIC_SESSION: return "CKS_RW_PUBLIC_SESSION";
    case CKS_RW_USER_FUNCTIONS: return "CKS_RW_USER_FUNCTIONS";
    case CKS_RW_SO_FUNCTIONS: return "CKS_RW_SO_FUNCTIONS";
    default: return "UNKNOWN STATE";
    }
}

// Table sizes are fixed at compile time and include any repeated entries.
size_t ckr_name_count() { return std::size(names_impl::CKR_NAMES); }
size_t cka_name_count() { return std::size(names_impl::CKA_NAMES); }
size_t ckm_name_count() { return std::size(names_impl::CKM_NAMES); }

} // namespace og::p11
