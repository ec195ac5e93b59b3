// The applet profile of a freshly built T6200 card, its slot property bits and its
// diagnostics document.
#include <gtest/gtest.h>

#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;
using O = T6200Card::Object;
using Form = TessarineCard::AppletInstanceForm;

// The rows run in order on one card. The invalid-byte and wrong-size rows expect PIV_EXT_ECANY,
// the same form the first row set, and the log line tells which branch ran.
TEST_F(TessarineInproc, ProfileFromTheAppletInstanceForm) {
    struct Row {
        Bytes value;
        Form profile;
        const char* line;
    } rows[] = {
        {{0x14}, Form::PIV_EXT_ECANY, "Detected Applet Instance Form: AppletInstanceForm::PIV_EXT_ECANY"},
        {{0x06}, Form::PIV_EXT_ECANY, "Invalid/Unsupported Applet Instance Form"},
        {{0x00, 0x04}, Form::PIV_EXT_ECANY, "Unexpected Applet Instance Form value size 2. Should be just one byte."},
        {{0x03}, Form::PIV_EP, "Detected Applet Instance Form: AppletInstanceForm::PIV_EP"},
    };
    // Built once outside the loop, so the profile is carried from one row into the next.
    auto t = t6200("t6200", false);
    ASSERT_TRUE(t);
    for (const auto& r : rows) {
        LogCapture log(registry, info_log());
        t->set_profile_from_value(r.value);
        // The expected line goes with a failing check, so the output shows which row failed.
        EXPECT_EQ(t->profile, r.profile) << r.line;
        EXPECT_TRUE(contains_line(messages(log), r.line)) << r.line;
    }
}

// CA slots give 0x08, PIV and generic slots 0x0D, and the SKI slot 0x04. ca_16 is the first CA
// slot offset by 15, which shows the last of sixteen CA slots gets the same bits as the first.
TEST_F(TessarineInproc, SlotPropertiesByKindOfSlot) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    struct Row {
        const char* name;
        Slot slot;
        uint8_t bits;
    } rows[] = {
        {"ca", t->slot_from_id(O::CA_SLOT_1), 0x08},
        {"ca_16", t->slot_from_id(static_cast<O>(static_cast<int>(O::CA_SLOT_1) + 15)), 0x08},
        {"piv_9a", t->PIVCard::slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT)), 0x0D},
        {"generic_1", t->slot_from_id(O::GENERIC_SLOT_1), 0x0D},
        {"ski", t->slot_from_id(O::SKI_SLOT), 0x04},
    };
    // The bit value is compared as a whole, so a single extra or missing bit fails the row.
    for (const auto& r : rows) EXPECT_EQ(t->_slot_properties(r.slot), r.bits) << r.name;
}

// The whole remaining document is compared as one string. nlohmann::json keeps object keys sorted,
// so the expected text lists its keys alphabetically and any added, removed or renamed field
// changes it.
TEST_F(TessarineInproc, DiagnosticsOfAFactoryCard) {
    auto t = t6200("t6200-factory");
    ASSERT_TRUE(t);
    auto doc = nlohmann::json::parse(t->diagnostics());
    // The object list and the token information have their own tests; the rest is the
    // family's and the card's own.
    ASSERT_TRUE(doc.contains("content"));
    // Content and info are removed before the dump, so this comparison covers only the family
    // fields and the card's own fields.
    doc.erase("content");
    doc.erase("info");
    EXPECT_EQ(doc.dump(),
              R"({"applets":{"ACA":[16,4],"PIVExt":[4,0]},"atr":[59,135,128,1,79,71,84,54,50,48,48,94],)"
              R"("class":"class og::T6200Card","model":"6200","reader":"Sim Reader 00","reader_contactless":false,)"
              R"("tessarine_properties":{"fips":false,"managed":false,"pin":{"format":1,"maximum":8,"minimum":6},)"
              R"("profile":"AppletInstanceForm::PIV_EP_ENTERPRISE","puk":false,"slot_acrs":null,)"
              R"("xauth":{"key_type":"XauthKeyType::UNKNOWN","usable":false}},"type":"Tessarine"})");
}

} // namespace
} // namespace og::test
