#pragma once
// The library's own copy of one PKCS#11 attribute (type and, when known, owned value
// bytes) and an application template as a map from type to attribute.
//
// Value encodings: CK_BBOOL one byte; CK_ULONG its sizeof(CK_ULONG) native bytes; texts
// without terminator; CK_DATE eight digits YYYYMMDD; mechanism arrays one native
// CK_ULONG per element, ascending; everything else the bytes as they are.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/logtext.h"
#include "p11/p11_names.h"
#include "p11/pkcs11.h"

namespace og::p11 {

bool is_bool_attribute(CK_ATTRIBUTE_TYPE type);
bool is_text_attribute(CK_ATTRIBUTE_TYPE type);
bool is_ulong_attribute(CK_ATTRIBUTE_TYPE type);
bool is_mechanism_array_attribute(CK_ATTRIBUTE_TYPE type);
// Neither Boolean, text, CK_ULONG nor mechanism array.
bool is_bytearray_attribute(CK_ATTRIBUTE_TYPE type);

// The ASN.1 tags of the two X.509 validity time forms.
inline constexpr uint8_t TAG_UTC_TIME = 0x17;
inline constexpr uint8_t TAG_GENERALIZED_TIME = 0x18;

class P11Attribute {
public:
    P11Attribute() = default;
    explicit P11Attribute(CK_ATTRIBUTE_TYPE type) : type_(type) {}
    // Reads the application's attribute; never fails and never reads where the
    // attribute says there is nothing.
    explicit P11Attribute(const CK_ATTRIBUTE& attr);

    CK_ATTRIBUTE_TYPE type() const { return type_; }
    const std::optional<Bytes>& value() const { return value_; }
    bool has_value() const { return value_.has_value(); }

    void set_value(Bytes value) { value_ = std::move(value); }
    void set_ulong(CK_ULONG v);
    void set_bool(CK_BBOOL v) { value_ = Bytes{static_cast<uint8_t>(v)}; }
    void set_string(std::string_view s) { value_ = Bytes(s.begin(), s.end()); }
    // An X.509 validity time (its tag and text) as CK_DATE. UTCTime years 50 to 99 are
    // 19xx (RFC 5280); a tag of neither form, or a text too short, leaves no value.
    void set_date(uint8_t tag, std::string_view text);
    void set_ulong_array(const std::set<CK_ULONG>& values);

    // Throw Exception for an attribute without value or of a type the getter does not serve.
    Bytes get_bytearray() const;
    CK_ULONG get_ulong() const;

    // The per-attribute step of C_GetAttributeValue under the two-call rule.
    CK_RV copy_to(CK_ATTRIBUTE& out) const;

    friend bool operator==(const P11Attribute& a, const P11Attribute& b) {
        return a.type_ == b.type_ && a.value_ == b.value_;
    }

private:
    CK_ATTRIBUTE_TYPE type_ = CKA_VENDOR_DEFINED;
    std::optional<Bytes> value_;
};

class P11Template {
public:
    P11Template() = default;
    // A NULL array is an empty template whatever the count; a later duplicate wins.
    P11Template(const CK_ATTRIBUTE* attrs, CK_ULONG count);

    const P11Attribute* find(CK_ATTRIBUTE_TYPE type) const;
    bool contains(CK_ATTRIBUTE_TYPE type) const { return map_.contains(type); }
    void set(P11Attribute attr) { map_[attr.type()] = std::move(attr); }
    size_t size() const { return map_.size(); }
    auto begin() const { return map_.begin(); }
    auto end() const { return map_.end(); }

private:
    std::unordered_map<CK_ATTRIBUTE_TYPE, P11Attribute> map_;
};

} // namespace og::p11

template <>
struct fmt::formatter<og::p11::P11Attribute> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::p11::P11Attribute& a, Ctx& ctx) const {
        if (!a.has_value()) return fmt::format_to(ctx.out(), "P11ATTRIBUTE{{{}}}", og::p11::cka_name(a.type()));
        return fmt::format_to(ctx.out(), "P11ATTRIBUTE{{{}={}}}", og::p11::cka_name(a.type()),
                              og::p11::attribute_value_text(a.type(), a.value()->data(), a.value()->size()));
    }
};
