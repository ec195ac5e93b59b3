/*
 * Turns application CK_ATTRIBUTE structures into owned P11Attribute values and back, and sorts
 * attribute types into the value kinds Boolean, text, CK_ULONG, mechanism array and byte array
 * through fixed type tables. A P11Template collects the attributes an application passes in and
 * keys them by type. copy_to answers the size query, the short buffer and the copy of
 * C_GetAttributeValue. The getters check the kind and the stored length before they read anything.
 */
#include "p11/p11attribute.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/exception.h"
#include "common/logging.h"

namespace og::p11 {

namespace {

constexpr std::array<CK_ATTRIBUTE_TYPE, 24> BOOL_TYPES{
    CKA_ALWAYS_AUTHENTICATE, CKA_ALWAYS_SENSITIVE, CKA_COPYABLE, CKA_DECRYPT,      CKA_DERIVE,
    CKA_DESTROYABLE,         CKA_ENCRYPT,          CKA_EXTRACTABLE, CKA_LOCAL,     CKA_MODIFIABLE,
    CKA_NEVER_EXTRACTABLE,   CKA_PRIVATE,          CKA_SENSITIVE,   CKA_SIGN,      CKA_SIGN_RECOVER,
    CKA_TOKEN,               CKA_TRUSTED,          CKA_UNWRAP,      CKA_UNWRAP_TEMPLATE, CKA_VERIFY,
    CKA_VERIFY_RECOVER,      CKA_WRAP,             CKA_WRAP_TEMPLATE, CKA_WRAP_WITH_TRUSTED,
};
constexpr std::array<CK_ATTRIBUTE_TYPE, 6> TEXT_TYPES{CKA_APPLICATION,      CKA_CHAR_SETS, CKA_ENCODING_METHODS,
                                                      CKA_LABEL,            CKA_MIME_TYPES, CKA_URL};
constexpr std::array<CK_ATTRIBUTE_TYPE, 17> ULONG_TYPES{
    CKA_BITS_PER_PIXEL, CKA_CERTIFICATE_CATEGORY, CKA_CERTIFICATE_TYPE, CKA_CHAR_COLUMNS,
    CKA_CHAR_ROWS,      CKA_CLASS,                CKA_COLOR,            CKA_HW_FEATURE_TYPE,
    CKA_JAVA_MIDP_SECURITY_DOMAIN, CKA_KEY_GEN_MECHANISM, CKA_KEY_TYPE, CKA_MECHANISM_TYPE,
    CKA_MODULUS_BITS,   CKA_NAME_HASH_ALGORITHM,  CKA_PIXEL_X,          CKA_PIXEL_Y,
    CKA_RESOLUTION,
};

// A linear search is enough for tables of at most 24 entries.
template <size_t N>
bool in(const std::array<CK_ATTRIBUTE_TYPE, N>& table, CK_ATTRIBUTE_TYPE t) {
    return std::find(table.begin(), table.end(), t) != table.end();
}

Bytes ulong_bytes(CK_ULONG v) {
    // The bytes are in the platform's native order and width, which is the order get_ulong reads
    // back.
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool is_bool_attribute(CK_ATTRIBUTE_TYPE type) { return in(BOOL_TYPES, type); }
bool is_text_attribute(CK_ATTRIBUTE_TYPE type) { return in(TEXT_TYPES, type); }
bool is_ulong_attribute(CK_ATTRIBUTE_TYPE type) { return in(ULONG_TYPES, type); }
bool is_mechanism_array_attribute(CK_ATTRIBUTE_TYPE type) { return type == CKA_ALLOWED_MECHANISMS; }
// This is the fallback kind, so any type missing from the tables, vendor-defined ones included, is
// treated as raw bytes.
bool is_bytearray_attribute(CK_ATTRIBUTE_TYPE type) {
    return !is_bool_attribute(type) && !is_text_attribute(type) && !is_ulong_attribute(type) &&
           !is_mechanism_array_attribute(type);
}

P11Attribute::P11Attribute(const CK_ATTRIBUTE& attr) : type_(attr.type) {
    // With CK_UNAVAILABLE_INFORMATION the attribute keeps no value at all, which differs from an
    // empty one.
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return;
    if (is_ulong_attribute(type_) && (attr.ulValueLen == 0 || !attr.pValue)) {
        // Some applications pass a CK_ULONG in the pointer field itself.
        OG_LOG(log::PKCS11, L_ERROR, "Passing a nonstandard encoding of a CK_ULONG attribute");
        // The pointer bits become the value: a NULL pointer with zero length gives 0, and a
        // pointer value of 5 with zero length gives 5.
        set_ulong(static_cast<CK_ULONG>(reinterpret_cast<uintptr_t>(attr.pValue)));
        return;
    }
    // An empty value is a value; a NULL pointer with a length has none, and nothing is read.
    if (attr.ulValueLen == 0) {
        value_ = Bytes{};
        return;
    }
    // A NULL pointer with a nonzero length leaves the attribute without a value instead of reading
    // through it.
    if (!attr.pValue) return;
    const auto* p = static_cast<const uint8_t*>(attr.pValue);
    Bytes v(p, p + attr.ulValueLen);
    // A label is a text and ends at its terminator; a CKA_ID is binary and kept whole.
    if (type_ == CKA_LABEL) v.erase(std::find(v.begin(), v.end(), 0), v.end());
    value_ = std::move(v);
}

void P11Attribute::set_ulong(CK_ULONG v) { value_ = ulong_bytes(v); }

void P11Attribute::set_ulong_array(const std::set<CK_ULONG>& values) {
    Bytes out;
    // A std::set iterates in ascending order without duplicates, so for example {7, 3} is stored
    // as the bytes of 3 followed by those of 7.
    out.reserve(values.size() * sizeof(CK_ULONG));
    for (CK_ULONG v : values) {
        auto b = ulong_bytes(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    value_ = std::move(out);
}

void P11Attribute::set_date(uint8_t tag, std::string_view text) {
    std::string date;
    // Only the leading YYMMDD digits are taken, so "250101120000Z" becomes "20250101" and
    // "991231235959Z" becomes "19991231".
    if (tag == TAG_UTC_TIME && text.size() >= 6 && all_digits(text.substr(0, 6))) {
        date = std::string(text[0] < '5' ? "20" : "19") + std::string(text.substr(0, 6));
    } else if (tag == TAG_GENERALIZED_TIME && text.size() >= 8 && all_digits(text.substr(0, 8))) {
        // GeneralizedTime already carries a four-digit year, so its first eight digits are the
        // CK_DATE as they stand.
        date = std::string(text.substr(0, 8));
    } else {
        // A date that cannot be read clears any earlier value rather than keeping a stale one.
        value_.reset();
        return;
    }
    set_string(date);
}

Bytes P11Attribute::get_bytearray() const {
    if (!is_bytearray_attribute(type_)) throw Exception("P11Attribute is not of the correct type: bytearray");
    if (!value_) throw Exception("P11Attribute does not have a value");
    return *value_;
}

CK_ULONG P11Attribute::get_ulong() const {
    if (!is_ulong_attribute(type_)) throw Exception("P11Attribute is not of the correct type: ulong");
    if (!value_) throw Exception("P11Attribute does not have a value");
    // A value of another length is not a CK_ULONG of this platform: read nothing of it.
    if (value_->size() != sizeof(CK_ULONG)) throw Exception("P11Attribute is not of the correct type: ulong");
    CK_ULONG v;
    std::memcpy(&v, value_->data(), sizeof v);
    return v;
}

CK_RV P11Attribute::copy_to(CK_ATTRIBUTE& out) const {
    if (!value_) {
        // An attribute without value is reported as CK_UNAVAILABLE_INFORMATION with
        // CKR_ATTRIBUTE_SENSITIVE, the answer for secret or unknown contents.
        out.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    // With a NULL buffer only the needed length is returned, which is the first call of the
    // two-call rule.
    if (!out.pValue) {
        out.ulValueLen = value_->size();
        return CKR_OK;
    }
    // On a short buffer nothing is written, and the length the caller needs replaces the length it
    // gave.
    if (out.ulValueLen < value_->size()) {
        out.ulValueLen = value_->size();
        return CKR_BUFFER_TOO_SMALL;
    }
    // An empty value skips memcpy, so a buffer of zero length is never touched.
    if (!value_->empty()) std::memcpy(out.pValue, value_->data(), value_->size());
    out.ulValueLen = value_->size();
    return CKR_OK;
}

P11Template::P11Template(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (!attrs) return;
    // set overwrites by type, so when a type appears twice the later entry is the one kept.
    for (CK_ULONG i = 0; i < count; ++i) set(P11Attribute(attrs[i]));
}

const P11Attribute* P11Template::find(CK_ATTRIBUTE_TYPE type) const {
    auto it = map_.find(type);
    return it == map_.end() ? nullptr : &it->second;
}

} // namespace og::p11
