// The Tessarine cards against answers no sound card gives: PIVExt properties that repeat
// their records thousands of times, CA entries that each inflate to the size cap, and a
// refused container read after loading. Each costs no more than a sound card and leaves
// every key with its algorithm.
#include <gtest/gtest.h>

#include "common/compression.h"
#include "common/stringutil.h"
#include "config/cache_registry.h"
#include "middleware/cards/tessarine/token_t4100.h"
#include "support/zlib_stream.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;

std::optional<ObjectVariant> find_in(const std::shared_ptr<TessarineCard>& t, int value) {
    for (const auto& o : t->objects())
        if (as_Object(o).id() == value + 1) return o;
    return std::nullopt;
}

Bytes tlv(const Bytes& tag, const Bytes& value) {
    Bytes out = tag;
    const Bytes length = asn1::encode_length(value.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

class HostileAnswers : public TessarineInproc {
protected:
    // The PIVExt properties answer a sound card of the fixture gives (from the family entry).
    Bytes pivext_answer(const std::string& fixture) {
        TempRegistry fresh("og-tess-pivext");
        insert(fixture);
        auto t = create();
        EXPECT_TRUE(t);
        (void)t->objects();
        const auto info = t->Token::info();
        auto entry = cache::get(info.cache_freshness, cache::make_key(info.uuid, TessarineCard::FAMILY_CACHE_LABEL));
        EXPECT_TRUE(entry && entry->contains(TessarineCard::PIVEXT_PROPERTIES_TAG));
        return entry ? entry->at(TessarineCard::PIVEXT_PROPERTIES_TAG) : Bytes{};
    }
    struct Load {
        size_t commands = 0;  // GET RESPONSE not counted: a longer answer takes more of them
        std::vector<int> ids;
        std::vector<std::string> lines;
    };
    // A cold load with the PIVExt answer replaced.
    Load load_with(const std::string& fixture, const Bytes& answer) {
        TempRegistry fresh("og-tess-pivext-load");
        LogCapture log(fresh, info_log());
        insert(fixture);
        // The T6200 asks its PIV applet for the properties with a command of its own.
        const std::string match = fixture == "t4100" ? R"("ins":"CB","data_prefix":"5C03FFFF7F")"
                                                     : R"("aid":"A000000308","cla":"80","ins":"56","p1":"00","p2":"00")";
        fault("{" + match + R"(,"action":"reply","answer":")" + hex_encode(answer) + R"("})");
        auto t = create();
        EXPECT_TRUE(t);
        Load out;
        if (t)
            for (const auto& o : t->objects()) out.ids.push_back(as_Object(o).id());
        const auto all = commands();
        out.commands = static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("00c0", 0) != 0; }));
        out.lines = messages(log);
        return out;
    }
    void restore_registry() {
        setenv("OG_REGISTRY_MACHINE", registry.machine_root().c_str(), 1);
        setenv("OG_REGISTRY_USER", registry.user_root().c_str(), 1);
    }
};

// Every key and data-object record said again hundreds of times (thousands of records): the same objects, the
// same card commands and one log line.
TEST_F(HostileAnswers, RepeatedPropertyRecordsCostNothing) {
    for (const char* fixture : {"t6200", "t4100"}) {
        SCOPED_TRACE(fixture);
        const bool gen3 = std::string(fixture) == "t4100";
        const Bytes answer = pivext_answer(fixture);
        ASSERT_FALSE(answer.empty());
        // The records: the whole answer (T6200) or the value of its 53 object (T4100).
        const Bytes records = gen3 ? asn1::DERTLVMap(answer).at(Bytes{0x53}) : answer;
        Bytes repeated = records;
        for (asn1::TLVIterator it(records.begin(), records.end()), end(records.end(), records.end()); !(it == end); ++it) {
            const auto e = *it;
            if (e.tag != Bytes{0x50} && e.tag != Bytes{0x51}) continue;
            for (int i = 0; i < 300; ++i) {
                const Bytes again = e.encode();
                repeated.insert(repeated.end(), again.begin(), again.end());
            }
        }
        const Bytes hostile = gen3 ? tlv(Bytes{0x53}, repeated) : repeated;
        const auto sound = load_with(fixture, answer);
        const auto flooded = load_with(fixture, hostile);
        EXPECT_EQ(flooded.ids, sound.ids);
        EXPECT_EQ(flooded.commands, sound.commands);
        EXPECT_EQ(std::count_if(flooded.lines.begin(), flooded.lines.end(),
                                [](const std::string& l) { return l.find("repeated records of the PIVExt") != std::string::npos; }),
                  1);
    }
    restore_registry();
}

// CA entries that each inflate to much less than the cap but together far beyond it: the
// whole CA object is refused as invalid data, the keys stay.
TEST_F(HostileAnswers, CaEntriesShareOneInflationBudget) {
    Bytes items{0x03, 0x00, 0x00, 0x00};  // one label item of 150,000 bytes
    const uint32_t n = 150'000;
    for (int i = 0; i < 4; ++i) items.push_back(static_cast<uint8_t>(n >> (8 * i)));
    items.resize(items.size() + n, 0x41);
    Bytes bundle{0x01};
    const Bytes packed = gzip_compress(items);
    bundle.insert(bundle.end(), packed.begin(), packed.end());
    Bytes content;
    for (uint8_t slot = 0; slot < 16; ++slot) {
        const Bytes entry = tlv(Bytes{static_cast<uint8_t>(0xC0 | slot)}, bundle);
        content.insert(content.end(), entry.begin(), entry.end());
    }
    LogCapture log(registry, info_log());
    insert("t6200");
    auto t = std::dynamic_pointer_cast<T6200Card>(create());
    ASSERT_TRUE(t);
    fault(R"({"ins":"CB","tag":"5FC150","action":"reply","data":")" + hex_encode(tlv(Bytes{0x53}, content)) + R"("})");
    (void)t->objects();
    EXPECT_TRUE(contains_line(messages(log), "CA GC object inflates to more than 2000000 bytes"));
    EXPECT_TRUE(find_in(t, static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY)));
}

// A T6200 CA bundle (the family's compressed form; the T4100 keeps its bundle plain) of 32
// entries, each a compression bomb of 3 MB: the first entry inflates to the limit, is refused
// there with INSUFFICIENT_RESOURCE, and the budget it used up keeps every other entry from
// being inflated at all, whether the CA slots are loaded or looked into one by one, and
// whether their contents are read. The keys stay.
TEST_F(HostileAnswers, CaBundleOfZlibBombsInflatesOnce) {
    Bytes bomb{0x01};
    const Bytes packed = zlib_zeros(3'000'000);
    bomb.insert(bomb.end(), packed.begin(), packed.end());
    Bytes content;
    for (int i = 0; i < 32; ++i) {
        const Bytes entry = tlv(Bytes{static_cast<uint8_t>(0xC0 | (i & 0x0F))}, bomb);
        content.insert(content.end(), entry.begin(), entry.end());
    }
    LogCapture log(registry, info_log());
    insert("t6200");
    fault(R"({"ins":"CB","tag":"5FC150","action":"reply","data":")" + hex_encode(tlv(Bytes{0x53}, content)) + R"("})");
    auto t = create();
    ASSERT_TRUE(t);
    for (const auto& o : t->objects()) (void)as_Object(o).contents();
    const auto lines = messages(log);
    const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Error decompressing object properties");
    });
    EXPECT_EQ(refused, 1) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(contains_line(lines, "Error decompressing object properties: decompressed data exceeds 2000000 bytes"));
    EXPECT_TRUE(find_in(t, static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY)));
}

// A container read the card refuses after loading leaves every key with the algorithm it
// was loaded with: diagnostics, attributes and signing answer without an exception.
TEST_F(HostileAnswers, RefusedContainerReadKeepsEveryKeysAlgorithm) {
    for (const char* fixture : {"t6200", "t6200-unreadable", "t4100"}) {
        SCOPED_TRACE(fixture);
        insert(fixture);
        auto t = create();
        ASSERT_TRUE(t);
        std::vector<std::pair<int, AlgorithmInfo>> before;
        for (const auto& o : t->objects())
            if (const auto* k = std::get_if<PrivateKey>(&o)) before.emplace_back(k->id(), k->alg_info());
        ASSERT_FALSE(before.empty());
        fault(R"({"ins":"CB","action":"sw","sw":"6982"})");
        EXPECT_NO_THROW(EXPECT_TRUE(nlohmann::json::parse(t->diagnostics()).is_object()));
        for (const auto& o : t->objects()) {
            EXPECT_NO_THROW((void)as_Object(o).contents());
            if (const auto* k = std::get_if<PublicKey>(&o)) {
                EXPECT_NO_THROW((void)k->alg_info());
            }
            if (const auto* k = std::get_if<PrivateKey>(&o)) {
                const auto alg = k->alg_info();
                const auto was = std::find_if(before.begin(), before.end(), [&](const auto& p) { return p.first == k->id(); });
                ASSERT_NE(was, before.end());
                EXPECT_EQ(alg, was->second) << k->id();
                EXPECT_NO_THROW((void)k->sign(CryptoParams{}, Bytes(alg.size ? alg.size : 32, 0x01)));
            }
        }
        card->clear_faults();
    }
}

} // namespace
} // namespace og::test
