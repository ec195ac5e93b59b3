// Decoding a tag map (asn1::DERTLVMap) from card data built to hurt it: every tag a
// distinct multi-byte tag whose bytes XOR to one value, each element twice so that the
// duplicate pass has work. For comparison, the same number of distinct tags whose bytes
// vary freely, short one-byte tags (a map of a few entries) and one tag repeated (one
// entry). Up to 1 MB (the most one card answer may carry) the colliding tags cost what the
// free ones cost: the time per byte does not grow with the number of colliding tags. Each
// element costs a fixed number of operations (tests/helpers/tlv_test counts them); what
// growth is left from 64 KB to 1 MB comes with the map outgrowing the caches, and shows in
// the free tags alike. 64 KB of any shape decodes in a few milliseconds.
//
//   og_bench_tlv [--benchmark_filter=...]
//
// Counter "bytes_per_second" per case; "BigO" is the fitted complexity.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/asn1/tlv.h"

namespace og::bench {
namespace {

// Five-byte tags DF a b c d, all bytes XOR-ing to the same value (128^3 of them exist).
Bytes colliding_tag(size_t i) {
    const auto a = static_cast<uint8_t>(0x80 | (i & 0x7F)), b = static_cast<uint8_t>(0x80 | ((i >> 7) & 0x7F)),
               c = static_cast<uint8_t>(0x80 | ((i >> 14) & 0x7F));
    return Bytes{0xDF, a, b, c, static_cast<uint8_t>((a ^ b ^ c ^ 0x15) & 0x7F)};
}

// Five-byte tags whose last byte varies too: as many distinct tags, no shared XOR.
Bytes free_tag(size_t i) {
    Bytes t = colliding_tag(i);
    t[4] = static_cast<uint8_t>((i * 37 + (i >> 7)) & 0x7F);
    t[3] = static_cast<uint8_t>(0x80 | ((i >> 14) & 0x7F));
    return t;
}

// About `bytes` of elements with the given tags and one value byte, every tag twice.
Bytes answer_of(size_t bytes, Bytes (*tag)(size_t)) {
    const size_t n = bytes / (2 * 7);
    Bytes data;
    data.reserve(bytes);
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < n; ++i) {
            Bytes e = asn1::Element(tag(i), Bytes{static_cast<uint8_t>(round)}).encode();
            data.insert(data.end(), e.begin(), e.end());
        }
    return data;
}
Bytes colliding_answer(size_t bytes) { return answer_of(bytes, colliding_tag); }
Bytes free_answer(size_t bytes) { return answer_of(bytes, free_tag); }

// The same size in one-byte tags (at most 256 distinct ones, repeated).
Bytes plain_answer(size_t bytes) {
    Bytes data;
    data.reserve(bytes);
    for (size_t i = 0; data.size() + 3 <= bytes; ++i)
        data.insert(data.end(), {static_cast<uint8_t>(i & 0x1E), 0x01, static_cast<uint8_t>(i)});
    return data;
}

void decode(benchmark::State& state, Bytes (*make)(size_t)) {
    const Bytes data = make(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        asn1::DERTLVMap m(data);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetComplexityN(static_cast<int64_t>(data.size()));
}

// One multi-byte tag said again and again: one entry, every element replacing its value.
Bytes repeated_answer(size_t bytes) {
    Bytes data;
    data.reserve(bytes);
    while (data.size() + 4 <= bytes) data.insert(data.end(), {0xDF, 0x81, 0x01, 0x00});
    return data;
}

void colliding_tags(benchmark::State& state) { decode(state, colliding_answer); }
void repeated_tag(benchmark::State& state) { decode(state, repeated_answer); }
void free_tags(benchmark::State& state) { decode(state, free_answer); }
void one_byte_tags(benchmark::State& state) { decode(state, plain_answer); }

BENCHMARK(colliding_tags)->RangeMultiplier(2)->Range(16 << 10, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(repeated_tag)->RangeMultiplier(2)->Range(16 << 10, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(free_tags)->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(one_byte_tags)->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
} // namespace og::bench

BENCHMARK_MAIN();
