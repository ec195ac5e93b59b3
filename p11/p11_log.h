/*
 * Teaches fmt to print Cryptoki records and the pointer wrappers, so log lines can show
 * mechanisms, attributes, versions and slot, token and mechanism info. Every formatter ignores
 * format specs and writes straight into the output. Names and flag texts come from p11_names.
 * Attribute values pass through attribute_value_text, which masks secret key material. The
 * wrappers hold only a pointer and a count, and nothing is read until the line is formatted.
 */
#pragma once
// Log texts of PKCS#11 records and of pointers to them.
//
// fmt refuses to format typed pointers, so a pointer argument is wrapped first:
// ptr(p) prints "<nullptr>" or "&" and the record (the first element of a list),
// raw(p) prints an untyped pointer as "0x..." and attrs(p, n) a whole template.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/logtext.h"
#include "p11/p11_names.h"
#include "p11/pkcs11.h"

namespace og::p11 {

// Holds the pointer only, so the pointee must still be live when the log line is formatted.
template <typename T>
struct LogPtr {
    const T* p;
};
template <typename T>
LogPtr<T> ptr(const T* p) {
    return {p};
}

struct RawPtr {
    const void* p;
};
inline RawPtr raw(const void* p) { return {p}; }

// The formatter reads count CK_ATTRIBUTEs from p, including each value buffer, so every entry must
// be readable for its stated length.
struct AttrTemplate {
    const CK_ATTRIBUTE* p;
    CK_ULONG count;
};
inline AttrTemplate attrs(const CK_ATTRIBUTE* p, CK_ULONG count) { return {p, count}; }

// A template whose value buffers are the caller's output: types and lengths only,
// never what the buffers hold when the call begins.
struct AttrRequest {
    const CK_ATTRIBUTE* p;
    CK_ULONG count;
};
inline AttrRequest attr_request(const CK_ATTRIBUTE* p, CK_ULONG count) { return {p, count}; }

// Parameter text of a CK_MECHANISM; never reads past ulParameterLen bytes.
std::string mechanism_param_text(const CK_MECHANISM& m);

// Texts of fixed-size blank-padded fields, copied byte for byte.
template <size_t N>
std::string_view field_text(const CK_UTF8CHAR (&f)[N]) {
    // The view spans all N bytes and needs no terminator, so trailing blank padding shows up in
    // the log.
    return {reinterpret_cast<const char*>(f), N};
}

using og::IgnoreSpec;

} // namespace og::p11

template <>
struct fmt::formatter<CK_VERSION> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const CK_VERSION& v, Ctx& ctx) const {
        // CK_BYTE fields are cast to unsigned so that they print as numbers, such as 2.40, and not
        // as characters.
        return fmt::format_to(ctx.out(), "{}.{}", unsigned(v.major), unsigned(v.minor));
    }
};

template <>
struct fmt::formatter<CK_INFO> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const CK_INFO& i, Ctx& ctx) const {
        // Doubled braces are fmt escapes for literal { and }. Only the two version fields are
        // printed.
        return fmt::format_to(ctx.out(), "CK_INFO{{.cryptokiVersion={},.libraryVersion={},...}}", i.cryptokiVersion,
                              i.libraryVersion);
    }
};

template <>
struct fmt::formatter<CK_MECHANISM> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const CK_MECHANISM& m, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "CK_MECHANISM{{.mechanism={},.param={}}}", og::p11::ckm_name(m.mechanism),
                              og::p11::mechanism_param_text(m));
    }
};

template <>
struct fmt::formatter<CK_ATTRIBUTE> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const CK_ATTRIBUTE& a, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "CK_ATTRIBUTE{{{}={}}}", og::p11::cka_name(a.type),
                              og::p11::attribute_value_text(a.type, a.pValue, a.ulValueLen));
    }
};

template <>
struct fmt::formatter<og::p11::AttrTemplate> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::p11::AttrTemplate& t, Ctx& ctx) const {
        // A null p prints the count with an empty list, for example ATTRS(3)[], and reads nothing.
        auto out = fmt::format_to(ctx.out(), "ATTRS({})[", t.count);
        for (CK_ULONG i = 0; t.p && i < t.count; ++i) {
            // The comma goes before every element except the first.
            if (i) *out++ = ',';
            out = fmt::format_to(out, "{}", t.p[i]);
        }
        return fmt::format_to(out, "]");
    }
};

template <>
struct fmt::formatter<og::p11::AttrRequest> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::p11::AttrRequest& t, Ctx& ctx) const {
        auto out = fmt::format_to(ctx.out(), "ATTRS({})[", t.count);
        for (CK_ULONG i = 0; t.p && i < t.count; ++i) {
            if (i) *out++ = ',';
            out = fmt::format_to(out, "CK_ATTRIBUTE{{{},ulValueLen={}}}", og::p11::cka_name(t.p[i].type),
                                 t.p[i].ulValueLen);
        }
        return fmt::format_to(out, "]");
    }
};

template <>
struct fmt::formatter<CK_SLOT_INFO> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const CK_SLOT_INFO& i, Ctx& ctx) const {
        // Flags appear twice: first the raw number, then the decoded bit list from
        // slot_flags_text.
        return fmt::format_to(ctx.out(),
                              "CK_SLOT_INFO{{.slotDescription={},.manufacturerID={},.flags={}({}),.hwVersion={},"
                              ".fwVersion={}}}",
                              og::p11::field_text(i.slotDescription), og::p11::field_text(i.manufacturerID), i.flags,
                              og::p11::slot_flags_text(i.flags), i.hardwareVersion, i.firmwareVersion);
    }
};

template <>
struct fmt::formatter<CK_TOKEN_INFO> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const CK_TOKEN_INFO& i, Ctx& ctx) const {
        return fmt::format_to(ctx.out(),
                              "CK_TOKEN_INFO{{.label={},.manufacturerID={},.model={},.serialNumber={},.flags={}({}),"
                              ".hwVersion={},.fwVersion={},.sessionCount={}}}",
                              og::p11::field_text(i.label), og::p11::field_text(i.manufacturerID),
                              og::p11::field_text(i.model), og::p11::field_text(i.serialNumber), i.flags,
                              og::p11::token_flags_text(i.flags), i.hardwareVersion, i.firmwareVersion,
                              i.ulSessionCount);
    }
};

template <>
struct fmt::formatter<CK_MECHANISM_INFO> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const CK_MECHANISM_INFO& i, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "CK_MECHANISM_INFO{{.minKeySize={},.maxKeySize={},.flags={}({})}}",
                              i.ulMinKeySize, i.ulMaxKeySize, i.flags, og::p11::mechanism_flags_text(i.flags));
    }
};

template <typename T>
struct fmt::formatter<og::p11::LogPtr<T>> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::p11::LogPtr<T>& lp, Ctx& ctx) const {
        // Anything other than null is printed as & followed by the pointee, using the pointee's
        // own formatter.
        if (!lp.p) return fmt::format_to(ctx.out(), "<nullptr>");
        return fmt::format_to(ctx.out(), "&{}", *lp.p);
    }
};

template <>
struct fmt::formatter<og::p11::RawPtr> : og::p11::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::p11::RawPtr& rp, Ctx& ctx) const {
        // The address is printed in lowercase hex through uintptr_t, so a null pointer prints 0x0.
        return fmt::format_to(ctx.out(), "0x{:x}", reinterpret_cast<uintptr_t>(rp.p));
    }
};
