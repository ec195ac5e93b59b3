// The family cache entry and container writes under damage: a corrupt entry is dropped
// and the card loaded cold; a container is created only when the card says it is missing.
#include <gtest/gtest.h>

#include "common/stringutil.h"
#include "config/cache_registry.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using O = T6200Card::Object;

TEST_F(TessarineInproc, CorruptFamilyEntryIsDroppedAndTheCardLoadsCold) {
    {
        auto cold = t6200("t6200");
        ASSERT_TRUE(cold);
    }
    auto t = t6200("t6200", false);
    ASSERT_TRUE(t);
    const Bytes version = t->Token::info().cache_freshness;
    const Bytes key = cache::make_key(t->_info().uuid, TessarineCard::FAMILY_CACHE_LABEL);
    auto entry = cache::get(version, key);
    ASSERT_TRUE(entry);
    entry->set(TessarineCard::PIV_DATA_CACHE_TAG, Bytes{0x5F, 0xC1, 0x05, 0x82, 0xFF});
    ASSERT_TRUE(cache::replace(version, key, *entry));

    LogCapture log(registry, info_log());
    clear_journal();
    const auto objects = t->objects();
    const auto lines = messages(log);
    EXPECT_TRUE(contains_line(lines, "Error restoring data cache: "));
    EXPECT_TRUE(contains_line(lines, "Cache saved"));
    EXPECT_GE(count("00cb3fff055c035fc105"), 1u);  // read from the card again
    EXPECT_FALSE(objects.empty());

    // The next card object loads warm from the fresh entry.
    LogCapture again(registry, info_log());
    auto warm = std::dynamic_pointer_cast<T6200Card>(create());
    ASSERT_TRUE(warm);
    (void)warm->objects();
    EXPECT_TRUE(contains_line(messages(again), "Have cached PIV data"));
}

TEST_F(TessarineInproc, ContainerIsCreatedOnlyWhenTheCardReportsItMissing) {
    struct Row {
        const char* name;
        const char* rule;
        const char* second_rule;
        bool ok;
        size_t creates;
        size_t puts;
    } rows[] = {
        // The card answers the read as missing and takes the CREATE (its object exists).
        {"missing", R"({"ins":"CB","tag":"5FC151","action":"sw","sw":"6A82"})",
         R"({"ins":"DB","p2":"00","action":"sw","sw":"9000"})", true, 1, 1},
        {"refused", R"({"ins":"CB","tag":"5FC151","action":"sw","sw":"6982"})", "", false, 0, 0},
        {"reader", R"({"ins":"CB","tag":"5FC151","action":"drop"})", "", false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto t = t6200("t6200");
        ASSERT_TRUE(t);
        const Role user = t->role_from_id(static_cast<int>(piv::Object::APPLICATION_PIN));
        ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
        t->persistent_cache = asn1::DERTLVMap();
        fault(r.rule);
        if (*r.second_rule) fault(r.second_rule);
        clear_journal();
        auto written = t->_update_cache_freshness();
        EXPECT_EQ(bool(written), r.ok);
        EXPECT_EQ(count("00db3f000d5c035fc151a106770" "1a501a501"), r.creates);
        EXPECT_EQ(count("00db3fff"), r.puts);
    }
}

} // namespace
} // namespace og::test
