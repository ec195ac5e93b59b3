// Object loading of the T6200 card when the access-control applet's answer is unusable or the
// applet cannot be selected: what is applied, which roles appear and what the family cache
// entry keeps.
#include <gtest/gtest.h>

#include "config/cache_registry.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;

bool has_role(const std::shared_ptr<T6200Card>& t, PO o) {
    for (const auto& r : t->objects<Role>())
        if (r.id() == static_cast<int>(o) + 1) return true;
    return false;
}

TEST_F(TessarineInproc, LoadingWithAnUnusableOrMissingAcaAnswer) {
    struct Row {
        const char* name;
        const char* fixture;
        const char* rule;  // applied after construction, before the first load
        const char* line;
        bool saved;
    } rows[] = {
        {"fci_without_tag_24", "t6200",
         R"({"ins":"A4","data_prefix":"A0000000791000","action":"answer","answer":"6F15A513010210042005010001020131060000000608A5"})",
         "Error parsing ACA response: ", true},
        {"aca_not_selectable", "t6200", R"({"ins":"A4","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})",
         "Error selecting ACA: ", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(registry, info_log());
        auto t = t6200(row.fixture, false);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->wipe_cache());  // a cold load
        if (*row.rule) fault(row.rule);
        (void)t->objects();
        const auto lines = messages(log);
        EXPECT_TRUE(contains_line(lines, row.line));
        if (row.saved) {
            EXPECT_TRUE(contains_line(lines, "Cache saved"));
        }
        EXPECT_FALSE(has_role(t, PO::UNBLOCKING_PIN));
        EXPECT_FALSE(has_role(t, PO::ADMINISTRATION_KEY));
        EXPECT_FALSE(t->fips || t->managed);
        auto entry = cache::get(t->Token::info().cache_freshness,
                                cache::make_key(t->_info().uuid, TessarineCard::FAMILY_CACHE_LABEL));
        if (row.saved) {
            ASSERT_TRUE(entry);
            EXPECT_TRUE(entry->contains(TessarineCard::ACA_PROPERTIES_TAG));
            EXPECT_TRUE(entry->contains(TessarineCard::PIV_DATA_CACHE_TAG));
        } else if (entry) {
            // Only what discovery keeps: the next load reads the containers again.
            EXPECT_FALSE(entry->contains(TessarineCard::ACA_PROPERTIES_TAG));
            EXPECT_FALSE(entry->contains(TessarineCard::PIV_DATA_CACHE_TAG));
        }
    }
}

} // namespace
} // namespace og::test
