#pragma once
// BER-TLV: a reader over flat tag-length-value sequences, the decoded element,
// and the tag map through which card data is read and built.
//
// Only the top level of a sequence is decoded; a constructed element's value
// stays raw bytes and a nested map is made from it on demand.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/logtext.h"
#include "common/ret.h"

namespace og::asn1 {

// The ASN.1 universal tags the module names in its log texts.
enum class UniversalT : uint32_t {
    NONE = 0,
    BOOLEAN = 1,
    INTEGER = 2,
    BIT_STRING = 3,
    OCTET_STRING = 4,
    T_NULL = 5,
    OID = 6,
    SEQUENCE = 48,
};
// "UniversalT::INTEGER"; the empty text for any other value.
std::string_view enum_name(UniversalT t);

// Hash of byte vectors used for tag maps: keyed SipHash over all bytes (a key drawn once
// per process), so that no choice of tags makes the maps degrade.
struct BytesHash {
    // Deliberately not noexcept: the standard library then keeps each element's hash in
    // its node instead of recomputing this (comparatively costly) one on every probe.
    size_t operator()(const Bytes& b) const;
};
using TagValueMap = std::unordered_map<Bytes, Bytes, BytesHash>;

struct Element {
    Bytes tag;
    Bytes value;

    Element() = default;
    Element(Bytes tag, Bytes value);

    // Tag, definite length (short form below 128, minimal long form above), value.
    Bytes encode() const;

    bool operator==(const Element&) const = default;
};

// A one-byte tag 01, 02, 03 or 30: printed by its type name in log texts.
bool is_named_universal(const Bytes& tag);
// The element's log text (see the formatter below).
std::string element_log_text(const Element& e);

// The length octets of a definite-length encoding.
Bytes encode_length(uint64_t length);

// Forward iterator over the top-level elements of a byte range. Malformed data
// raises og::Exception ("Not enough data to decode TLV value.", ...).
class TLVIterator {
public:
    using const_iterator = Bytes::const_iterator;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = const Element*;
    using reference = Element;

    TLVIterator(const_iterator begin, const_iterator end);

    // The element here, decoded on first use and cached.
    Element operator*();
    TLVIterator& operator++();
    bool operator==(const TLVIterator& o) const { return element_start_ == o.element_start_; }

    // The two decoding steps; each reads at the position and moves it.
    Bytes parse_tag();
    uint64_t parse_length();

private:
    // Moves the position over `length` value bytes after checking that they exist.
    const_iterator take_value(uint64_t length);

    const_iterator position_;
    const_iterator element_start_;
    const_iterator end_;
    std::optional<Element> cached_;
};

// Tag-to-value map that remembers an order of its tags (each tag once, at the
// place of its last addition) so it can be encoded back into a TLV sequence.
class DERTLVMap {
public:
    struct ParseOpts {
        bool allow_partial = false;
    };

    DERTLVMap() = default;
    // Decodes a TLV sequence; raises og::Exception on malformed data.
    explicit DERTLVMap(const Bytes& data);
    // Takes the entries of a hash map; the tag order is that map's iteration order.
    explicit DERTLVMap(TagValueMap entries);

    // Decodes without raising: INVALID_DATA "Failed to parse DERTLV: ..." or, with
    // allow_partial, the elements before the first malformed one.
    static Ret<DERTLVMap> parse(const Bytes& data, ParseOpts opts);
    static Ret<DERTLVMap> parse(const Bytes& data) { return parse(data, ParseOpts{}); }

    // std::out_of_range "invalid unordered_map<K, T> key" when absent.
    const Bytes& at(const Bytes& tag) const;
    std::optional<Bytes> get(const Bytes& tag) const;
    bool contains(const Bytes& tag) const;
    // Stores the value and moves the tag to the end of the order.
    void set(const Bytes& tag, Bytes value);
    // Several changes at once: an empty value removes its tag, others are set.
    void update(TagValueMap changes);
    void erase(const Bytes& tag);
    std::vector<Bytes> tags() const { return order_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The map decoded from the value under `tag` (raises like at() and the decoding constructor).
    DERTLVMap nested_map(const Bytes& tag) const;
    Bytes encode() const;

private:
    // Reads elements into *this until the end or the first malformed one, which raises.
    void decode_into(const Bytes& data);
    // Keeps each tag once, at the place of its last occurrence.
    void reduce_order();

    TagValueMap entries_;
    std::vector<Bytes> order_;
};

// Reversible encoding of a non-empty byte string as a multi-byte private-class tag:
// DF, then per byte (low nibble | 80, high nibble | 80), bit 7 of the last byte cleared.
// 12 34 -> DF 82 81 84 03. An empty input raises og::Exception: it has no valid tag.
Bytes encode_to_tag(const Bytes& data);
// INVALID_DATA "Tag encoding must have odd length." unless odd-length and starting with DF.
Ret<Bytes> decode_from_tag(const Bytes& tag);

} // namespace og::asn1

// "UniversalT::INTEGER([0100 (hex)])" for named universal elements,
// "TLV<Tag: [.. (hex)], Value: [.. (hex)]>" for all others. An empty BOOLEAN prints "false".
template <>
struct fmt::formatter<og::asn1::Element> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::asn1::Element& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::asn1::element_log_text(e), ctx);
    }
};
