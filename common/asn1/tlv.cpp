#include "common/asn1/tlv.h"

#include <algorithm>

#include <array>
#include <cstring>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include <cryptopp/siphash.h>

#include "common/exception.h"
#include "common/logging.h"

namespace og::asn1 {

namespace {
constexpr const char* NOT_ENOUGH_DATA = "Not enough data to decode TLV value.";
// A 64-bit length never needs more; longer length fields are refused rather than truncated.
constexpr size_t MAX_LENGTH_BYTES = 8;
constexpr const char* NO_SUCH_TAG = "invalid unordered_map<K, T> key";
} // namespace

std::string_view enum_name(UniversalT t) {
    switch (t) {
    case UniversalT::NONE: return "UniversalT::NONE";
    case UniversalT::BOOLEAN: return "UniversalT::BOOLEAN";
    case UniversalT::INTEGER: return "UniversalT::INTEGER";
    case UniversalT::BIT_STRING: return "UniversalT::BIT_STRING";
    case UniversalT::OCTET_STRING: return "UniversalT::OCTET_STRING";
    case UniversalT::T_NULL: return "UniversalT::T_NULL";
    case UniversalT::OID: return "UniversalT::OID";
    case UniversalT::SEQUENCE: return "UniversalT::SEQUENCE";
    }
    return {};
}

namespace {

// One random key per process: tags come from cards and cache files, and a key nobody
// outside knows keeps anyone from choosing tags that all land in one bucket.
const CryptoPP::byte* bytes_hash_key() {
    static const std::array<CryptoPP::byte, 16> key = [] {
        std::array<CryptoPP::byte, 16> k{};
        std::random_device rd;
        for (size_t i = 0; i < k.size(); i += 4) {
            const uint32_t r = rd();
            std::memcpy(k.data() + i, &r, 4);
        }
        return k;
    }();
    return key.data();
}

} // namespace

size_t BytesHash::operator()(const Bytes& b) const {
    // SipHash-2-4: every byte moves the whole 64-bit word.
    CryptoPP::SipHash<2, 4, false> mac(bytes_hash_key(), 16);
    mac.Update(b.data(), b.size());
    uint64_t h = 0;
    mac.TruncatedFinal(reinterpret_cast<CryptoPP::byte*>(&h), sizeof h);
    return static_cast<size_t>(h);
}

// ---- Element ----

Element::Element(Bytes t, Bytes v) : tag(std::move(t)), value(std::move(v)) {}

Bytes encode_length(uint64_t length) {
    if (length < 0x80) return {static_cast<uint8_t>(length)};
    Bytes digits;
    for (uint64_t l = length; l != 0; l >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(l & 0xFF));
    digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
    return digits;
}

Bytes Element::encode() const {
    Bytes out = tag;
    Bytes len = encode_length(value.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

bool is_named_universal(const Bytes& tag) {
    if (tag.size() != 1) return false;
    switch (static_cast<UniversalT>(tag[0])) {
    case UniversalT::BOOLEAN:
    case UniversalT::INTEGER:
    case UniversalT::BIT_STRING:
    case UniversalT::SEQUENCE: return true;
    default: return false;
    }
}

std::string element_log_text(const Element& e) {
    if (!is_named_universal(e.tag)) return fmt::format("TLV<Tag: {:x}, Value: {:x}>", e.tag, e.value);
    auto type = static_cast<UniversalT>(e.tag[0]);
    std::string value_text;
    if (type == UniversalT::BOOLEAN)
        // An empty BOOLEAN has no first byte to test; it reads as false.
        value_text = (!e.value.empty() && e.value[0] != 0) ? "true" : "false";
    else
        value_text = bytes_log_text(e.value);
    return fmt::format("{}({})", type, value_text);
}

// ---- TLVIterator ----

namespace {

using const_iterator = Bytes::const_iterator;

// The decoding steps, each reading at `pos` and moving it; shared by the iterator, which
// wraps each in a log scope, and the map, which decodes without one: a map decodes
// thousands of elements, and a scope per step would cost more than the step.
Bytes read_tag(const_iterator& pos, const_iterator end) {
    const auto begin = pos;
    if (pos == end) throw Exception(NOT_ENOUGH_DATA);
    if ((*pos++ & 0x1F) == 0x1F) {
        // Multi-byte tag: continuation bytes up to the first with bit 7 clear.
        for (;;) {
            if (pos == end) throw Exception(NOT_ENOUGH_DATA);
            if (!(*pos++ & 0x80)) break;
        }
    }
    return Bytes(begin, pos);
}

uint64_t read_length(const_iterator& pos, const_iterator end) {
    if (pos == end) throw Exception(NOT_ENOUGH_DATA);
    uint8_t first = *pos++;
    if (first < 0x80) return first;
    if (first == 0x80) throw Exception("Indefinite lenght not supported");
    size_t n = first & 0x7F;
    if (n > MAX_LENGTH_BYTES) throw Exception("TLV length field of more than 8 bytes not supported.");
    if (static_cast<size_t>(end - pos) < n) throw Exception(NOT_ENOUGH_DATA);
    uint64_t length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | *pos++;
    return length;
}

// Moves over `length` value bytes after checking that they exist; the value's start.
const_iterator read_value(const_iterator& pos, const_iterator end, uint64_t length) {
    // Compare against what remains before moving, so a huge length never forms an
    // iterator beyond the range.
    if (length > static_cast<uint64_t>(end - pos)) throw Exception(NOT_ENOUGH_DATA);
    auto value_begin = pos;
    pos += static_cast<std::ptrdiff_t>(length);
    return value_begin;
}

} // namespace

TLVIterator::TLVIterator(const_iterator begin, const_iterator end)
    : position_(begin), element_start_(begin), end_(end) {}

Bytes TLVIterator::parse_tag() {
    OG_FUNC(log::PKCS11);
    Bytes tag = read_tag(position_, end_);
    log_return_value(tag);
    return tag;
}

uint64_t TLVIterator::parse_length() {
    OG_FUNC(log::PKCS11);
    const uint64_t length = read_length(position_, end_);
    log_return_value(length);
    return length;
}

TLVIterator::const_iterator TLVIterator::take_value(uint64_t length) { return read_value(position_, end_, length); }

Element TLVIterator::operator*() {
    // The elements of card answers hold decrypted data, shared secrets and codes: the
    // exit line never shows them.
    OG_FUNC_MASKED(log::PKCS11);
    if (!cached_) {
        Bytes tag = parse_tag();
        uint64_t length = parse_length();
        auto value_begin = take_value(length);
        cached_.emplace(std::move(tag), Bytes(value_begin, position_));
    }
    log_return_value(*cached_);
    return *cached_;
}

TLVIterator& TLVIterator::operator++() {
    if (cached_) {
        cached_.reset();
    } else {
        (void)parse_tag();
        take_value(parse_length());
    }
    element_start_ = position_;
    return *this;
}

// ---- DERTLVMap ----

DERTLVMap::DERTLVMap(const Bytes& data) { decode_into(data); }

DERTLVMap::DERTLVMap(TagValueMap entries) : entries_(std::move(entries)) {
    order_.reserve(entries_.size());
    for (const auto& [tag, value] : entries_) order_.push_back(tag);
}

void DERTLVMap::decode_into(const Bytes& data) {
    // A fixed amount of work per element, whatever the tags: each tag is hashed once, the map
    // keeps one copy of it, and the order keeps one more per distinct tag. The order is made
    // after the last element (also when a malformed one ends the decoding) from where each
    // tag occurred, so a repeated tag costs no search.
    std::vector<const Bytes*> occurrences;  // the map's own key of each element, in input order
    bool repeated = false;
    auto make_order = [&] {
        order_.reserve(entries_.size());
        if (!repeated) {
            for (const Bytes* tag : occurrences) order_.push_back(*tag);
            return;
        }
        // Each tag at the place of its last occurrence. The keys' addresses stand for the
        // tags: they are the map's own nodes, so no tag is hashed again.
        std::unordered_map<const Bytes*, size_t> last;
        last.reserve(entries_.size());
        for (size_t i = 0; i < occurrences.size(); ++i) last[occurrences[i]] = i;
        for (size_t i = 0; i < occurrences.size(); ++i)
            if (last[occurrences[i]] == i) order_.push_back(*occurrences[i]);
    };
    try {
        for (auto pos = data.begin(), end = data.end(); pos != end;) {
            Bytes tag = read_tag(pos, end);
            const uint64_t length = read_length(pos, end);
            const auto value_begin = read_value(pos, end, length);
            auto [entry, added] = entries_.try_emplace(std::move(tag));
            entry->second.assign(value_begin, pos);
            repeated = repeated || !added;
            occurrences.push_back(&entry->first);
        }
    } catch (const Exception&) {
        make_order();
        throw;
    }
    make_order();
}

Ret<DERTLVMap> DERTLVMap::parse(const Bytes& data, ParseOpts opts) {
    DERTLVMap map;
    try {
        map.decode_into(data);
    } catch (const Exception& e) {
        if (!opts.allow_partial)
            return Error(Error::Code::INVALID_DATA, fmt::format("Failed to parse DERTLV: {}", e.what()));
        // The failing element was never stored: only whole elements reach the map.
    }
    return map;
}

void DERTLVMap::reduce_order() {
    // One pass from the end: the last occurrence of each tag stays, and tags that are
    // no longer entries go.
    std::unordered_set<Bytes, BytesHash> seen;
    seen.reserve(order_.size());
    std::vector<Bytes> kept;
    kept.reserve(order_.size());
    for (auto it = order_.rbegin(); it != order_.rend(); ++it)
        if (entries_.contains(*it) && seen.insert(*it).second) kept.push_back(std::move(*it));
    order_.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

const Bytes& DERTLVMap::at(const Bytes& tag) const {
    auto it = entries_.find(tag);
    if (it == entries_.end()) throw std::out_of_range(NO_SUCH_TAG);
    return it->second;
}

std::optional<Bytes> DERTLVMap::get(const Bytes& tag) const {
    auto it = entries_.find(tag);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool DERTLVMap::contains(const Bytes& tag) const { return entries_.contains(tag); }

void DERTLVMap::set(const Bytes& tag, Bytes value) {
    // A new tag is appended; only an existing one that is not already last is looked
    // for in the order, so building a map tag by tag stays linear.
    const bool added = entries_.insert_or_assign(tag, std::move(value)).second;
    if (!added) {
        if (order_.back() == tag) return;
        order_.erase(std::find(order_.begin(), order_.end(), tag));
    }
    order_.push_back(tag);
}

void DERTLVMap::update(TagValueMap changes) {
    // Entries first, then one pass over the order (which drops the removed tags too).
    for (auto& [tag, value] : changes) {
        if (value.empty()) {
            entries_.erase(tag);
        } else {
            entries_[tag] = std::move(value);
            order_.push_back(tag);
        }
    }
    reduce_order();
}

void DERTLVMap::erase(const Bytes& tag) {
    if (entries_.erase(tag) == 0) return;
    std::erase(order_, tag);
}

DERTLVMap DERTLVMap::nested_map(const Bytes& tag) const { return DERTLVMap(at(tag)); }

Bytes DERTLVMap::encode() const {
    Bytes out;
    for (const auto& tag : order_) {
        const Bytes& value = at(tag);
        out.insert(out.end(), tag.begin(), tag.end());
        Bytes len = encode_length(value.size());
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// ---- byte strings as private-class tags ----

Bytes encode_to_tag(const Bytes& data) {
    if (data.empty()) throw Exception("Cannot encode an empty byte string as a tag.");
    Bytes tag{0xDF};
    tag.reserve(1 + 2 * data.size());
    for (uint8_t b : data) {
        tag.push_back(static_cast<uint8_t>((b & 0x0F) | 0x80));
        tag.push_back(static_cast<uint8_t>((b >> 4) | 0x80));
    }
    tag.back() &= 0x7F;
    return tag;
}

Ret<Bytes> decode_from_tag(const Bytes& tag) {
    if (tag.size() % 2 == 0 || tag[0] != 0xDF)
        return Error(Error::Code::INVALID_DATA, "Tag encoding must have odd length.");
    Bytes out;
    out.reserve(tag.size() / 2);
    for (size_t i = 1; i + 1 < tag.size(); i += 2)
        out.push_back(static_cast<uint8_t>(((tag[i + 1] & 0x0F) << 4) | (tag[i] & 0x0F)));
    return out;
}

} // namespace og::asn1
