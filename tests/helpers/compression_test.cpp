#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cryptopp/filters.h>
#include <cryptopp/zinflate.h>

#include "common/compression.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/zlib_stream.h"

namespace og {
namespace {

using test::zlib_stream;

Bytes raw_deflate(const Bytes& data) { return zlib_stream(-15, data, data.size()); }

Bytes sample(size_t n) {
    Bytes b(n);
    uint32_t x = 12345;
    for (auto& c : b) {
        x = x * 1103515245 + 12345;
        c = static_cast<uint8_t>((x >> 16) % 7 + 'a');  // compressible, not trivial
    }
    return b;
}

TEST(Compression, RoundTripsThroughEveryFormat) {
    for (size_t n : {size_t(0), size_t(1), size_t(1000), size_t(99'984)}) {
        SCOPED_TRACE(n);
        const Bytes data = sample(n);

        Bytes gz = gzip_compress(data);
        ASSERT_GE(gz.size(), 2u);
        EXPECT_EQ(gz[0], 0x1F);
        EXPECT_EQ(gz[1], 0x8B);
        auto r = decompress(gz);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, data);

        // zlib data is first tried as raw DEFLATE, which fails, then goes through zlib.
        Bytes z = zlib_compress(data);
        r = decompress(z);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, data);

        r = decompress(raw_deflate(data));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, data);
    }
}

TEST(Compression, ZlibCompressBounds) {
    Bytes empty = zlib_compress({});
    EXPECT_EQ(empty.size(), 8u);  // header, empty final block, Adler-32
    EXPECT_EQ(*decompress(empty), Bytes{});
    EXPECT_NO_THROW(zlib_compress(Bytes(99'984, 0x41)));
    EXPECT_THROW(zlib_compress(Bytes(99'985, 0x41)), CryptoPP::Inflator::BadBlockErr);
}

TEST(Compression, DamagedDataAnswersInvalidData) {
    const Bytes data = sample(5000);
    Bytes bad_crc = gzip_compress(data);
    bad_crc[bad_crc.size() - 6] ^= 0xFF;  // inside the CRC-32 of the trailer

    Bytes bad_block = gzip_compress(data);
    bad_block[10] |= 0x06;  // first block type 11: reserved

    Bytes bad_adler = zlib_compress(data);
    bad_adler.back() ^= 0xFF;

    Bytes truncated_zlib = zlib_compress(data);
    truncated_zlib.resize(truncated_zlib.size() / 2);

    struct Case {
        const char* name;
        Bytes input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"gzip checksum", bad_crc, "Error gunzipping: Gunzip: CRC check error"},
        {"gzip bad block", bad_block, "Error gunzipping (BadBlockErr): Inflator: error in compressed block"},
        {"zlib checksum", bad_adler, "Error inflating: -3"},
        {"zlib truncated", truncated_zlib, "Error inflating: -3"},
        {"neither format", Bytes{0x07, 0x01, 0x02, 0x03}, "Error inflating: -3"},
        {"one byte", Bytes{0x1F}, "Error inflating: -3"},
        {"empty", Bytes{}, "Error inflating: -3"},
        // However long, data that is neither format is read once and refused.
        {"long and neither format", Bytes(333'332, 0x07), "Error inflating: -3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decompress(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(Compression, FallbackStepsAreLogged) {
    test::TempRegistry registry;
    test::LogCapture capture(registry);
    auto messages = [&] {
        std::vector<std::string> out;
        for (const auto& line : capture.new_lines())
            if (line.starts_with("|common|")) out.push_back(test::message_of(line));
        return out;
    };
    const Bytes data = sample(300);
    (void)capture.new_lines();
    ASSERT_TRUE(decompress(raw_deflate(data)));
    EXPECT_EQ(messages(), std::vector<std::string>{});
    ASSERT_TRUE(decompress(zlib_compress(data)));
    auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].starts_with("Error inflating data: Inflator: ")) << m[0];
    ASSERT_FALSE(decompress(Bytes{0x07, 0x01, 0x02, 0x03}));
    m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], "Error uncompressing data: -3");
}

// zlib data and the refused block headers skip the raw DEFLATE attempt; the line logged for
// them is still the one the Inflator itself gives, and the data still decompresses.
TEST(Compression, ARawAttemptLeftOutLogsWhatTheInflatorSays) {
    test::TempRegistry registry;
    test::LogCapture capture(registry);
    const auto inflator_says = [](const Bytes& data) -> std::string {
        try {
            std::string out;
            CryptoPP::StringSource(data.data(), data.size(), true, new CryptoPP::Inflator(new CryptoPP::StringSink(out)));
            return "(no error)";
        } catch (const CryptoPP::Exception& e) {
            return e.what();
        }
    };
    std::vector<std::pair<Bytes, bool>> inputs;  // with whether it decompresses
    for (size_t n : {size_t(0), size_t(1), size_t(300), size_t(5000), size_t(70'000)})
        inputs.emplace_back(zlib_compress(sample(n)), true);
    inputs.emplace_back(Bytes{0x07, 0x01, 0x02, 0x03}, false);        // reserved block type
    inputs.emplace_back(Bytes{0x00, 0x05, 0x00, 0x05, 0x00}, false);  // stored block, length check fails
    inputs.emplace_back(Bytes{0x00, 0x05, 0x00}, false);              // stored block, cut in its header
    inputs.emplace_back(Bytes{0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, true);  // a whole stored block
    for (const auto& [input, decompresses] : inputs) {
        SCOPED_TRACE(test::hex(Bytes(input.begin(), input.begin() + std::min<size_t>(input.size(), 5))));
        (void)capture.new_lines();
        const auto out = decompress(input);
        std::vector<std::string> logged;
        for (const auto& line : capture.new_lines())
            if (line.starts_with("|common|")) logged.push_back(test::message_of(line));
        const std::string says = inflator_says(input);
        if (says == "(no error)") {
            EXPECT_EQ(logged, std::vector<std::string>{});
        } else {
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged[0], "Error inflating data: " + says);
        }
        EXPECT_EQ(out.has_value(), decompresses);
    }
}

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

TEST(Compression, OutputIsCappedInEveryFormat) {
    const Bytes zeros(1 << 20, 0);
    // Exactly at the cap decodes; one byte more does not.
    EXPECT_TRUE(decompress(zlib_stream(-15, zeros, MAX_DECOMPRESSED_SIZE)));
    EXPECT_TRUE(decompress(zlib_stream(31, zeros, MAX_DECOMPRESSED_SIZE)));
    EXPECT_TRUE(decompress(zlib_stream(15, zeros, MAX_DECOMPRESSED_SIZE)));
    EXPECT_EQ(decompress(zlib_stream(-15, zeros, MAX_DECOMPRESSED_SIZE + 1)).code(), Error::Code::INVALID_DATA);
    EXPECT_EQ(decompress(zlib_stream(31, zeros, MAX_DECOMPRESSED_SIZE + 1)).code(), Error::Code::INVALID_DATA);
    EXPECT_EQ(decompress(zlib_stream(15, zeros, MAX_DECOMPRESSED_SIZE + 1)).code(), Error::Code::INVALID_DATA);

    // Bombs: a few hundred KB that expand to 256 MiB must be refused without
    // allocating their expanded size.
    const size_t bomb_size = size_t(256) << 20;
    const Bytes raw_bomb = zlib_stream(-15, zeros, bomb_size);
    const Bytes gzip_bomb = zlib_stream(31, zeros, bomb_size);
    const Bytes zlib_bomb = zlib_stream(15, zeros, size_t(8) << 20);
    ASSERT_LT(raw_bomb.size(), 1u << 20);

    const long before = peak_rss_kb();
    auto raw = decompress(raw_bomb);
    auto gz = decompress(gzip_bomb);
    auto z = decompress(zlib_bomb);
    const long grown_kb = peak_rss_kb() - before;

    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(raw.error().message, "Error inflating: decompressed data exceeds 2000000 bytes");
    ASSERT_FALSE(gz);
    EXPECT_EQ(gz.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(gz.error().message, "Error gunzipping: decompressed data exceeds 2000000 bytes");
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(z.error().message, "decompressed data exceeds 2000000 bytes");
    EXPECT_LT(grown_kb, 64 * 1024) << "peak memory grew by " << grown_kb << " KiB";
}

// Within a limit, each format stops one byte past it with INSUFFICIENT_RESOURCE, and the work
// done is what was produced: the input is inflated once, into a buffer that grows with the
// output, never again from the start at each growth. What a failed reading produced counts
// too. A caller sharing one budget among many inputs is charged with exactly this.
TEST(Compression, InflatesOnceAndCountsWhatItProduced) {
    const Bytes zeros(1 << 20, 0);
    const size_t limit = 1'500'000;
    struct Case {
        const char* name;
        int window_bits;
        size_t size;
    };
    const Case cases[] = {{"zlib", 15, 1'400'000}, {"gzip", 31, 1'400'000}, {"raw DEFLATE", -15, 1'400'000},
                          {"zlib", 15, 10'000},    {"zlib", 15, 8 << 20},    {"gzip", 31, 8 << 20},
                          {"raw DEFLATE", -15, 8 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} of {} bytes", c.name, c.size));
        size_t produced = 0;
        auto out = decompress_within(zlib_stream(c.window_bits, zeros, c.size), limit, &produced);
        if (c.size <= limit) {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(out->size(), c.size);
            EXPECT_EQ(produced, c.size);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().code, Error::Code::INSUFFICIENT_RESOURCE);
            EXPECT_LE(produced, limit + 1);
        }
    }
    // zlib data cut short, and with a damaged checksum: refused, and charged with what it produced.
    Bytes cut = zlib_stream(15, zeros, 1'400'000);
    cut.resize(cut.size() - 8);
    Bytes damaged = zlib_stream(15, zeros, 1'400'000);
    damaged.back() ^= 0xFF;
    for (const Bytes& input : {cut, damaged}) {
        size_t produced = 0;
        auto out = decompress_within(input, limit, &produced);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, Error::Code::INVALID_DATA);
        EXPECT_GT(produced, 1'000'000u);
        EXPECT_LE(produced, 1'400'000u);
    }
}

} // namespace
} // namespace og
