// The allocation counter below replaces operator new and delete with malloc and free; GCC
// takes the library's deallocations of what they return for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "common/asn1/tlv.h"
#include "common/exception.h"
#include "support/bytes.h"
#include "support/log_capture.h"

// Heap allocations of this thread: what a decoding costs, counted instead of timed.
namespace {
thread_local size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace og::asn1 {
namespace {

using test::B;
using test::hex;

struct DecodeCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> order;           // tag order after decoding
    std::vector<Element> entries;       // expected tag -> value
    Bytes reencoded;
};

TEST(TLVDecode, SequencesDecodeToTheirLastValuesAndEncodeBack) {
    const std::vector<DecodeCase> cases = {
        {"repeated tag keeps last value at last place", B({0x01, 0x01, 0xAA, 0x02, 0x01, 0xBB, 0x01, 0x01, 0xCC}),
         {B({0x02}), B({0x01})}, {{B({0x01}), B({0xCC})}, {B({0x02}), B({0xBB})}},
         B({0x02, 0x01, 0xBB, 0x01, 0x01, 0xCC})},
        {"multi-byte tag", B({0x5F, 0xC1, 0x02, 0x01, 0xAA}), {B({0x5F, 0xC1, 0x02})},
         {{B({0x5F, 0xC1, 0x02}), B({0xAA})}}, B({0x5F, 0xC1, 0x02, 0x01, 0xAA})},
        {"non-minimal long form accepted, written minimal", B({0x04, 0x82, 0x00, 0x01, 0xAA}), {B({0x04})},
         {{B({0x04}), B({0xAA})}}, B({0x04, 0x01, 0xAA})},
        {"zero bytes are tag 00 with empty value", B({0x00, 0x00, 0x53, 0x00}), {B({0x00}), B({0x53})},
         {{B({0x00}), B({})}, {B({0x53}), B({})}}, B({0x00, 0x00, 0x53, 0x00})},
        {"empty input", B({}), {}, {}, B({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DERTLVMap m(c.input);
        EXPECT_EQ(m.tags(), c.order);
        EXPECT_EQ(m.size(), c.entries.size());
        for (const auto& e : c.entries) EXPECT_EQ(m.get(e.tag), std::optional<Bytes>(e.value)) << hex(e.tag);
        EXPECT_EQ(hex(m.encode()), hex(c.reencoded));
    }
}

TEST(TLVDecode, MalformedInputRaisesBeforeReadingPastTheEnd) {
    struct Case {
        Bytes input;
        std::string message;
    };
    const std::string short_data = "Not enough data to decode TLV value.";
    const std::vector<Case> cases = {
        {B({0x30, 0x80, 0x00, 0x00}), "Indefinite lenght not supported"},
        {B({0x01, 0x02, 0xAA}), short_data},                      // value shorter than its length
        {B({0x5F, 0xC1}), short_data},                            // tag never ends
        {B({0x04, 0x82, 0x01}), short_data},                      // length bytes missing
        {B({0x04}), short_data},                                  // no length at all
        {B({0x01, 0x01, 0xAA, 0x02}), short_data},                // trailing partial element
        // Lengths far past the data must be refused, not wrapped around the buffer.
        {B({0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}), short_data},
        {B({0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0xAA}), short_data},
        // Nine length bytes would overflow the 64-bit length (only the last eight would count).
        {B({0x04, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xAA}), "TLV length field of more than 8 bytes not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input));
        try {
            DERTLVMap m(c.input);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        auto r = DERTLVMap::parse(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
        EXPECT_EQ(r.error().message, "Failed to parse DERTLV: " + c.message);
    }
}

TEST(TLVDecode, AllowPartialKeepsWholeElementsBeforeTheFault) {
    const Bytes data = B({0x01, 0x01, 0xAA, 0x02, 0x05, 0xBB});
    EXPECT_EQ(DERTLVMap::parse(data).code(), Error::Code::INVALID_DATA);
    auto r = DERTLVMap::parse(data, DERTLVMap::ParseOpts{.allow_partial = true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tags(), std::vector<Bytes>{B({0x01})});
    EXPECT_EQ(r->at(B({0x01})), B({0xAA}));
    EXPECT_FALSE(r->contains(B({0x02})));
}

TEST(TLVIterator, DereferenceCachesAndAdvanceSkips) {
    const Bytes data = B({0x01, 0x01, 0xAA, 0x5F, 0x1F, 0x02, 0xBB, 0xCC, 0x03, 0x00});
    TLVIterator it(data.begin(), data.end());
    const TLVIterator end(data.end(), data.end());
    Element first = *it;
    EXPECT_EQ(first, Element(B({0x01}), B({0xAA})));
    EXPECT_EQ(*it, first);  // second dereference reads nothing new
    ++it;
    ++it;  // skipped without dereferencing
    EXPECT_EQ(*it, Element(B({0x03}), B({})));
    ++it;
    EXPECT_TRUE(it == end);
}

TEST(TLVEncode, LongFormLengthsAreMinimal) {
    struct Case {
        size_t len;
        Bytes header;
    };
    for (const auto& c : std::vector<Case>{{0, B({0x04, 0x00})},
                                           {127, B({0x04, 0x7F})},
                                           {128, B({0x04, 0x81, 0x80})},
                                           {200, B({0x04, 0x81, 0xC8})},
                                           {255, B({0x04, 0x81, 0xFF})},
                                           {256, B({0x04, 0x82, 0x01, 0x00})},
                                           {300, B({0x04, 0x82, 0x01, 0x2C})},
                                           {70000, B({0x04, 0x83, 0x01, 0x11, 0x70})}}) {
        SCOPED_TRACE(c.len);
        Element e(B({0x04}), Bytes(c.len, 0x5A));
        Bytes enc = e.encode();
        ASSERT_EQ(enc.size(), c.header.size() + c.len);
        EXPECT_EQ(Bytes(enc.begin(), enc.begin() + static_cast<long>(c.header.size())), c.header);
        DERTLVMap m(enc);
        EXPECT_EQ(m.at(B({0x04})).size(), c.len);
    }
}

TEST(TLVMap, SetUpdateEraseKeepOrderInvariant) {
    const Bytes A = B({0x41}), Bt = B({0x42}), C = B({0x43}), D = B({0x44});
    DERTLVMap m;
    m.set(A, B({1}));
    m.set(Bt, B({2}));
    m.set(C, B({3}));
    m.set(A, B({4}));  // existing tag moves to the end
    EXPECT_EQ(m.tags(), (std::vector<Bytes>{Bt, C, A}));
    EXPECT_EQ(m.at(A), B({4}));

    DERTLVMap u;
    u.set(A, B({1}));
    u.set(Bt, B({2}));
    u.update({{A, {}}, {D, B({1})}});
    EXPECT_EQ(u.tags(), (std::vector<Bytes>{Bt, D}));
    EXPECT_FALSE(u.contains(A));
    EXPECT_EQ(hex(u.encode()), hex(B({0x42, 0x01, 0x02, 0x44, 0x01, 0x01})));

    u.erase(Bt);
    u.erase(C);  // absent: ignored
    EXPECT_EQ(u.tags(), std::vector<Bytes>{D});

    try {
        (void)u.at(A);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    EXPECT_EQ(u.get(A), std::nullopt);
}

TEST(TLVMap, NestedMapAndHashMapConstructor) {
    const Bytes inner = B({0x80, 0x01, 0x11, 0x81, 0x00});
    Bytes outer = Element(B({0x7F, 0x61}), inner).encode();
    DERTLVMap m(outer);
    DERTLVMap n = m.nested_map(B({0x7F, 0x61}));
    EXPECT_EQ(n.tags(), (std::vector<Bytes>{B({0x80}), B({0x81})}));
    EXPECT_THROW((void)m.nested_map(B({0x01})), std::out_of_range);

    DERTLVMap h(TagValueMap{{B({0x01}), B({0xAA})}, {B({0x02}), B({0xBB})}});
    EXPECT_EQ(h.tags().size(), 2u);
    EXPECT_EQ(DERTLVMap(h.encode()).at(B({0x02})), B({0xBB}));
}

TEST(TLVTagEncoding, ByteStringsRoundTripThroughPrivateTags) {
    EXPECT_EQ(hex(encode_to_tag(B({0x12, 0x34}))), hex(B({0xDF, 0x82, 0x81, 0x84, 0x03})));
    for (const Bytes& data : {B({0x12, 0x34}), B({0x00}), B({0xFF, 0x00, 0x80, 0x7F}), Bytes(100, 0xF0)}) {
        Bytes tag = encode_to_tag(data);
        // The tag must parse back as one tag of a TLV element.
        Bytes elem = Element(tag, B({0x01})).encode();
        DERTLVMap m(elem);
        ASSERT_EQ(m.tags(), std::vector<Bytes>{tag});
        auto back = decode_from_tag(tag);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
    EXPECT_EQ(*decode_from_tag(B({0xDF, 0x82, 0x81})), B({0x12}));
    EXPECT_EQ(*decode_from_tag(B({0xDF})), B({}));
    for (const Bytes& bad : {B({0xDF, 0x82}), B({0x5F, 0x82, 0x81}), B({})}) {
        auto r = decode_from_tag(bad);
        ASSERT_FALSE(r) << hex(bad);
        EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
        EXPECT_EQ(r.error().message, "Tag encoding must have odd length.");
    }
    EXPECT_THROW(encode_to_tag(B({})), Exception);
}

TEST(TLVLogText, NamedUniversalElementsAndOthers) {
    struct Case {
        Element e;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{B({0x02}), B({0x01, 0x00})}, "UniversalT::INTEGER([0100 (hex)])"},
        {{B({0x01}), B({0xFF})}, "UniversalT::BOOLEAN(true)"},
        {{B({0x01}), B({0x00})}, "UniversalT::BOOLEAN(false)"},
        {{B({0x01}), B({})}, "UniversalT::BOOLEAN(false)"},
        {{B({0x03}), B({0x00, 0x80})}, "UniversalT::BIT_STRING([0080 (hex)])"},
        {{B({0x30}), B({})}, "UniversalT::SEQUENCE([ (hex)])"},
        {{B({0x04}), B({0xAB})}, "TLV<Tag: [04 (hex)], Value: [ab (hex)]>"},
        {{B({0x05}), B({})}, "TLV<Tag: [05 (hex)], Value: [ (hex)]>"},
        {{B({0x06}), B({0x2A})}, "TLV<Tag: [06 (hex)], Value: [2a (hex)]>"},
        {{B({0x5F, 0xC1}), B({0x01})}, "TLV<Tag: [5fc1 (hex)], Value: [01 (hex)]>"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.e), c.text);

    EXPECT_EQ(fmt::format("{}", UniversalT::OID), "UniversalT::OID");
    EXPECT_EQ(fmt::format("{}", UniversalT::T_NULL), "UniversalT::T_NULL");
    EXPECT_EQ(fmt::format("[{}]", static_cast<UniversalT>(7)), "[]");
    EXPECT_EQ(fmt::format("{:>20}", UniversalT::INTEGER), " UniversalT::INTEGER");
}

TEST(TLVLogText, DecodingStepsReportTheirResults) {
    test::TempRegistry registry;
    test::LogCapture capture(registry, {.verbosity = 0});
    const Bytes data = B({0x02, 0x01, 0x05});
    TLVIterator it(data.begin(), data.end());
    (void)*it;
    std::vector<std::string> exits;
    for (const auto& line : capture.new_lines())
        if (line.starts_with("|pkcs11|") && line.find("|Level::L_FUNC_EXIT|") != std::string::npos)
            exits.push_back(test::message_of(line));
    // The decoded element itself may be a secret (a decrypted block, a pairing code): masked.
    EXPECT_EQ(exits, (std::vector<std::string>{"Returning: Ret(v=[02 (hex)])", "Returning: Ret(v=1)",
                                               "Returning: <masked>"}));
}

// The i-th of up to 128^3 distinct five-byte tags DF a b c d whose bytes all XOR to the
// same value: the shape that sent every tag of a card answer into one bucket.
Bytes same_xor_tag(size_t i) {
    const auto a = static_cast<uint8_t>(0x80 | (i & 0x7F)), b = static_cast<uint8_t>(0x80 | ((i >> 7) & 0x7F)),
               c = static_cast<uint8_t>(0x80 | ((i >> 14) & 0x7F));
    return B({0xDF, a, b, c, static_cast<uint8_t>((a ^ b ^ c ^ 0x15) & 0x7F)});
}

TEST(TLVMapHostileInput, TagsThatShareTheirByteXorSpreadOverTheHash) {
    std::unordered_set<size_t> hashes;
    const size_t n = 20000;
    for (size_t i = 0; i < n; ++i) hashes.insert(BytesHash{}(same_xor_tag(i)));
    EXPECT_GE(hashes.size(), n - 2);
    // Tags that differ in one byte or in their order differ in their hash too.
    EXPECT_NE(BytesHash{}(B({0x5F, 0x01})), BytesHash{}(B({0x01, 0x5F})));
    EXPECT_NE(BytesHash{}(B({0x00})), BytesHash{}(B({0x00, 0x00})));
}

// 350 KB of such tags (the old hash took about 10 s for this), each element twice so that
// the duplicate pass has work: decoded, re-ordered and encoded back, every element. The
// megabyte case is in bench/tlv_bench.
TEST(TLVMapHostileInput, ManyCollidingTagsDecode) {
    const size_t n = 25000;
    Bytes data;
    data.reserve(2 * n * 7);
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < n; ++i) {
            Bytes e = Element(same_xor_tag(i), B({static_cast<uint8_t>(round)})).encode();
            data.insert(data.end(), e.begin(), e.end());
        }
    ASSERT_EQ(data.size(), 350000u);
    DERTLVMap m(data);
    ASSERT_EQ(m.size(), n);
    const auto tags = m.tags();
    ASSERT_EQ(tags.size(), n);
    EXPECT_EQ(tags.front(), same_xor_tag(0));
    EXPECT_EQ(tags.back(), same_xor_tag(n - 1));
    EXPECT_EQ(m.at(same_xor_tag(n / 2)), B({1}));
    EXPECT_EQ(m.encode().size(), data.size() / 2);
}

// Decoding does a fixed amount of work per element, whatever the tags and however many: the
// heap allocations of a decoding, counted for generated answers of 16, 32 and 64 KB in every
// shape, stay within four per element (the tag, the value, the map's node, and the order's
// copy of a new tag). Work that grew with the map (a second hash set over every tag, copies
// of each element on its way in) is what made the time per byte grow with the answer; the
// times are in bench/tlv_bench.
TEST(TLVMapHostileInput, DecodingCostsAFixedAmountPerElement) {
    struct Shape {
        const char* name;
        Bytes (*tag)(size_t);
    };
    const Shape shapes[] = {
        {"distinct tags sharing their byte XOR", same_xor_tag},
        {"one tag repeated", [](size_t) { return B({0xDF, 0x81, 0x01}); }},
        {"two tags alternating", [](size_t i) { return B({0xDF, 0x81, static_cast<uint8_t>(i & 1)}); }},
        {"one-byte tags cycling", [](size_t i) { return B({static_cast<uint8_t>(0x80 | (i % 31))}); }},
    };
    for (const auto& shape : shapes)
        for (size_t size : {16u << 10, 32u << 10, 64u << 10}) {
            SCOPED_TRACE(fmt::format("{}, {} bytes", shape.name, size));
            Bytes data;
            size_t elements = 0;
            while (data.size() < size) {
                const Bytes e = Element(shape.tag(elements++), B({0x01})).encode();
                data.insert(data.end(), e.begin(), e.end());
            }
            const size_t before = allocations;
            const auto map = DERTLVMap::parse(data);
            const size_t used = allocations - before;
            ASSERT_TRUE(map);
            EXPECT_LE(used, 4 * elements + 64) << used << " allocations for " << elements << " elements";
        }
}

// Building a map tag by tag appends; moving an existing tag keeps the order's rule.
TEST(TLVMapHostileInput, SetAppendsNewTagsAndMovesExistingOnes) {
    DERTLVMap m;
    const size_t n = 50000;
    for (size_t i = 0; i < n; ++i) m.set(same_xor_tag(i), B({0x01}));
    m.set(same_xor_tag(n - 1), B({0x02}));  // already last: stays
    m.set(same_xor_tag(0), B({0x03}));      // moves to the end
    auto tags = m.tags();
    ASSERT_EQ(tags.size(), n);
    EXPECT_EQ(tags[0], same_xor_tag(1));
    EXPECT_EQ(tags[n - 2], same_xor_tag(n - 1));
    EXPECT_EQ(tags[n - 1], same_xor_tag(0));
    EXPECT_EQ(m.at(same_xor_tag(n - 1)), B({0x02}));
    m.update({{same_xor_tag(5), {}}, {same_xor_tag(7), B({0x04})}});
    tags = m.tags();
    ASSERT_EQ(tags.size(), n - 1);
    EXPECT_EQ(tags.back(), same_xor_tag(7));
    EXPECT_FALSE(m.contains(same_xor_tag(5)));
    EXPECT_EQ(std::count(tags.begin(), tags.end(), same_xor_tag(7)), 1);
}

} // namespace
} // namespace og::asn1
