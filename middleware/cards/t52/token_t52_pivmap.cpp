// T52Card PIV end-point mapping: which key containers the card's PIV end-point applet
// shows as PIV containers, read from that applet's properties record.

#include <bitset>

#include "common/logging.h"
#include "middleware/cards/piv/piv.h"
#include "middleware/cards/t52/token_t52.h"

namespace og {

namespace {

// Parses the PIV end-point applet's properties record into a map from each key container's
// two-byte oid to the PIV container AID it is shown as. discover_piv_aid_mapping takes the record
// from the applet-properties cache. On a miss, it selects the applet, reads the record with GET
// DATA and caches it. PIVAppletProps::parse then walks the record front to back with a running
// offset. The fmt formatters serve only to log the parsed record.
constexpr size_t AIDS_BLOCK = 62;
// AIDS_BLOCK is this 18-byte field plus the four fixed 11-byte container references (4 × 11 = 44),
// giving 62.
constexpr size_t ACA_AID_FIELD = 18;
constexpr size_t CONTAINER_REF = 11;
const Bytes PIV_PROPERTIES_TAG{0xFF, 0xFF, 0x7F};
const Bytes TAG_DATA{0x53};
const Bytes TAG_PROPERTIES{0x45};

// Only the first two bytes are used in this code; the other nine are carried but not read.
struct ContainerRef {
    Bytes raw;  // 11 bytes; the first two are the container's oid
    Bytes oid() const { return Bytes(raw.begin(), raw.begin() + 2); }
};

struct Bitmap {
    uint8_t value = 0;
};

struct PIVAppletProps {
    // bm3, bm4 and bm5 are present only when bit 0x80 of the bitmap before them chains them in.
    // The low five bits of bm3 also say which retired container references follow.
    Bitmap bm1, bm2;
    std::optional<Bitmap> bm3, bm4, bm5;
    Bytes aca_aid;
    ContainerRef piv_auth, piv_sig, piv_kmk, piv_card_auth;
    // Index i holds the reference for retired container i+1 when bit i of bm3 is set.
    std::array<std::optional<ContainerRef>, 5> piv_retired;

    static Ret<PIVAppletProps> parse(const Bytes& buffer);
};

// Builds the INVALID_DATA error for a field that runs past the buffer, naming the bytes left, the
// offset and the bytes needed.
Error too_small(std::string_view field, size_t left, size_t at, size_t need) {
    return Error(Error::Code::INVALID_DATA,
                 fmt::format("Buffer too small ({}) when parsing {} at {}, expecting at least {} more bytes ", left,
                             field, at, need));
}

} // namespace
} // namespace og

template <>
struct fmt::formatter<og::Bitmap> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::Bitmap& b, Ctx& ctx) const {
        // Prints the bitmap as hex and as its eight bits; for example, 0x85 prints as BM(85 =
        // 10000101).
        return fmt::format_to(ctx.out(), "BM({:x} = {})", unsigned(b.value), std::bitset<8>(b.value).to_string());
    }
};

template <>
struct fmt::formatter<og::ContainerRef> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::ContainerRef& c, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "CI(.oid={})", c.oid());
    }
};

template <>
struct fmt::formatter<og::PIVAppletProps> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::PIVAppletProps& p, Ctx& ctx) const {
        std::string s = fmt::format(".bm1={}, .bm2={},", p.bm1, p.bm2);
        if (p.bm3) s += fmt::format(".bm3={},", *p.bm3);
        if (p.bm4) s += fmt::format(".bm4={},", *p.bm4);
        if (p.bm5) s += fmt::format(".bm5={},", *p.bm5);
        // The first byte of aca_aid is taken as a length, capped at 16, and that many following
        // bytes are shown. With 18 bytes parsed, 17 bytes follow the length byte, so the cap
        // always fits.
        const size_t n = p.aca_aid.empty() ? 0 : std::min<size_t>(p.aca_aid[0], 16);
        s += fmt::format(".aca_aid={},", og::Bytes(p.aca_aid.begin() + (p.aca_aid.empty() ? 0 : 1),
                                                   p.aca_aid.begin() + (p.aca_aid.empty() ? 0 : long(1 + n))));
        s += fmt::format(".piv_auth={},.piv_sig={},.piv_kmk={},.piv_card_auth={},", p.piv_auth, p.piv_sig, p.piv_kmk,
                         p.piv_card_auth);
        for (size_t i = 0; i < p.piv_retired.size(); ++i)
            if (p.piv_retired[i]) s += fmt::format(".piv_retired_{}={},", i + 1, *p.piv_retired[i]);
        return fmt::format_to(ctx.out(), "AppletProps({})", s);
    }
};

namespace og {

namespace {

Ret<PIVAppletProps> PIVAppletProps::parse(const Bytes& buffer) {
    OG_FUNC(log::MIDDLEWARE, buffer);
    PIVAppletProps p;
    // Two bitmaps are mandatory; any shorter buffer is rejected before anything is read.
    if (buffer.size() < 2) return too_small("mandatory_bitmaps", buffer.size(), 0, 2);
    p.bm1.value = buffer[0];
    p.bm2.value = buffer[1];
    size_t at = 2;
    auto optional_bitmap = [&](const std::optional<Bitmap>& previous, std::string_view name,
                               std::optional<Bitmap>& out) -> Ret<void> {
        // A bitmap is read only if the previous one exists and has bit 0x80 set, so bm4 needs bm3
        // and bm5 needs bm4, each with that bit.
        if (!previous || !(previous->value & 0x80)) return {};
        if (at >= buffer.size()) return too_small(name, buffer.size() - at, at, 1);
        out = Bitmap{buffer[at++]};
        return {};
    };
    if (auto r = optional_bitmap(p.bm2, "bitmap3", p.bm3); !r) return r.error();
    if (auto r = optional_bitmap(p.bm3, "bitmap4", p.bm4); !r) return r.error();
    if (auto r = optional_bitmap(p.bm4, "bitmap5", p.bm5); !r) return r.error();
    // The whole 62-byte block is checked once, which lets take read the five fixed fields without
    // further checks.
    if (buffer.size() - at < AIDS_BLOCK) return too_small("aids", buffer.size() - at, at, AIDS_BLOCK);
    auto take = [&](size_t n) {
        Bytes out(buffer.begin() + long(at), buffer.begin() + long(at + n));
        at += n;
        return out;
    };
    p.aca_aid = take(ACA_AID_FIELD);
    p.piv_auth = ContainerRef{take(CONTAINER_REF)};
    p.piv_sig = ContainerRef{take(CONTAINER_REF)};
    p.piv_kmk = ContainerRef{take(CONTAINER_REF)};
    p.piv_card_auth = ContainerRef{take(CONTAINER_REF)};
    if (p.bm3) {
        for (size_t i = 0; i < p.piv_retired.size(); ++i) {
            // Example: bm3 = 0x05 sets bits 0 and 2, so two 11-byte references follow, for retired
            // containers 1 and 3. Bits 5 to 7 select no reference here.
            if (!(p.bm3->value >> i & 1)) continue;
            if (buffer.size() - at < CONTAINER_REF)
                return too_small(fmt::format("aids_retired_{}", i + 1), buffer.size() - at, at, CONTAINER_REF);
            p.piv_retired[i] = ContainerRef{take(CONTAINER_REF)};
        }
    }
    log_return_value(p);
    return p;
}

Bytes container_aid(int piv_value) {
    // A PIV value with no container AID maps to empty bytes instead of failing.
    return piv::container_aid_from_object(static_cast<piv::Object>(piv_value)).value_or(Bytes());
}

} // namespace

Ret<T52Card::PIVMapping> T52Card::discover_piv_aid_mapping(const Bytes& piv_applet_aid) {
    OG_FUNC(log::MIDDLEWARE, piv_applet_aid);
    // The cache spares a select and a GET DATA; only a freshly read record is stored back.
    std::optional<Bytes> buffer = cached_applet_properties(piv_applet_aid);
    if (!buffer) {
        auto sel = select_app(piv_applet_aid);
        // The select error is rebuilt from its code and message.
        if (!sel) return Error(sel.error().code, sel.error().message);
        auto r = call_apdu(piv::GET_DATA(PIV_PROPERTIES_TAG));
        if (!r) return r.error();
        try {
            // The properties are the value of tag 0x45 nested under tag 0x53. A missing tag or
            // malformed DER throws, which becomes INVALID_DATA.
            buffer = asn1::DERTLVMap(*r).nested_map(TAG_DATA).at(TAG_PROPERTIES);
        } catch (const std::exception&) {
            return Error(Error::Code::INVALID_DATA, fmt::format("Failed to parse GET PROPERTIES response: {}", *r));
        }
        cache_applet_properties(piv_applet_aid, *buffer);
    }
    auto props = PIVAppletProps::parse(*buffer);
    if (!props) return props.error();
    PIVMapping mapping;
    const std::pair<const ContainerRef*, int> fixed[] = {
        {&props->piv_auth, 42}, {&props->piv_sig, 44}, {&props->piv_card_auth, 43}, {&props->piv_kmk, 45}};
    for (const auto& [ref, piv_value] : fixed) mapping.emplace(ref->oid(), container_aid(piv_value));
    for (size_t i = 0; i < props->piv_retired.size(); ++i)
        if (props->piv_retired[i]) mapping[props->piv_retired[i]->oid()] = container_aid(46 + int(i));
    return mapping;
}

} // namespace og
