// Initialisation of T6200 cards: the factory PIN proven (from its setting), a fresh CHUID
// and Printed Information on a card in manufacturing, nothing written on a pre-personalised
// one, and the CHUID's expiry date from the card's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/stringutil.h"
#include "config/config_registry.h"
#include "support/bytes.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using namespace std::chrono;
using PO = piv::Object;

// Builds a UTC instant: midnight of the given date plus the given hour.
sys_seconds at(int y, unsigned m, unsigned d, int hour) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hour};
}

// Fixture for T6200 initialisation. Commands are read back from the simulator's journal as
// lower-case hex.
class T6200Init : public TessarineInproc {
protected:
    // The label pkcs11-tool gives for "demo": the 32 bytes, blank-padded.
    static inline const std::string DEMO_LABEL = "demo                            ";
    // A factory card initialised with the label; `factory_label` keeps the card's own.
    std::shared_ptr<T6200Card> initialised_with(const std::string& label) {
        // The card's own label is read before initialize so that tests can compare against it
        // after a factory reset. Null is returned when the card cannot be created or
        // initialisation fails.
        auto t = t6200("t6200-factory");
        if (!t) return nullptr;
        factory_label = t->_info().label;
        Token::InitOptions options;
        options.label = label;
        return t->initialize(options) ? t : nullptr;
    }
    std::string factory_label;
    void set_factory_pin(const std::string& value) {
        // Machine-wide setting; it must be written before the card is initialised for the factory
        // PIN to come from it.
        const auto loc = config::registry_location(config::T6200_FACTORY_PIN);
        ASSERT_TRUE(registry.machine(loc.path).write_sz(loc.value_name, value));
    }
    // The content of the PUT DATA of a tag, from the journal.
    std::optional<Bytes> put_content(const std::string& tag) {
        // Takes the first PUT DATA (prefix 00db3fff) whose data holds 5C 03 <tag> 53. It reads the
        // length byte after 53 and, for the 0x81 form, the byte after that; so …5c035fc102 53 81
        // xx takes xx bytes. Returns nullopt when no such command was sent.
        for (const auto& c : commands()) {
            const std::string head = "5c03" + tag + "53";
            const auto at = c.find(head);
            if (c.rfind("00db3fff", 0) != 0 || at == std::string::npos) continue;
            size_t pos = at + head.size();
            size_t length = std::stoul(c.substr(pos, 2), nullptr, 16);
            pos += 2;
            if (length == 0x81) {
                length = std::stoul(c.substr(pos, 2), nullptr, 16);
                pos += 2;
            }
            return hex_decode(c.substr(pos, length * 2)).value();
        }
        return std::nullopt;
    }
};

// The rows pin the day. 2024-03-01 at 14:00 gives 2030-03-02, while 00:00, 12:00 and 13:00 give
// 2030-03-01. 2023-12-31 at 23:00 stays on 2029-12-31, and 2024-02-29 maps to 2030-02-28 because
// 2030 has no 29 February.
TEST(ChuidExpiry, SixYearsAfterTheInstantCutToTheDay) {
    struct Row {
        sys_seconds now;
        piv::Date expiry;
    } rows[] = {
        {at(2024, 3, 1, 0), {2030, 3, 1}},
        {at(2024, 3, 1, 14), {2030, 3, 2}},
        {at(2024, 3, 1, 13), {2030, 3, 1}},
        {at(2024, 3, 1, 12), {2030, 3, 1}},
        {at(2023, 12, 31, 23), {2029, 12, 31}},
        {at(2024, 2, 29, 12), {2030, 2, 28}},
    };
    for (const auto& r : rows) EXPECT_EQ(chuid_expiry(r.now), r.expiry) << r.now.time_since_epoch().count();
}

TEST_F(T6200Init, FactoryCardProvesTheFactoryPinAndGetsItsObjects) {
    auto t = t6200("t6200-factory");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->_info().lifeCycle, LifeCycle::MANUFACTURING);
    // Fixing the card's clock at 14:00 on 2024-03-01 makes the expiry deterministic: 2030-03-02,
    // as in the ChuidExpiry table.
    t->clock = [] { return system_clock::time_point(at(2024, 3, 1, 14)); };
    clear_journal();
    Token::InitOptions options;
    options.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    options.label = "Initialised";
    auto r = t->initialize(options);
    ASSERT_TRUE(r) << r.error().message;
    // The first VERIFY is the same command the FactoryPinComesFromItsSetting rows expect for
    // 482915. The second sends those six bytes padded with FF FF to eight, with 80 as its fourth
    // byte.
    EXPECT_EQ(count("0020000006343832393135"), 1u);
    EXPECT_EQ(count("00200080083438323931" "35ffff"), 1u);
    // Gives the index of the first CHUID PUT DATA, or the journal size when there is none, which
    // the ASSERT below rejects.
    const auto chuid_at = [&] {
        const auto c = commands();
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i].find("5c035fc102") != std::string::npos && c[i].rfind("00db3fff", 0) == 0) return i;
        return c.size();
    }();
    ASSERT_LT(chuid_at, commands().size());
    // The PIV applet is the one selected when the CHUID is written.
    const auto sent = commands();
    size_t last_select = chuid_at;
    // Walks back to the nearest SELECT by name (00a40400) before the CHUID write. If none exists
    // the walk stops at index 0, and the check fails unless that first command is the PIV select.
    while (last_select > 0 && sent[--last_select].rfind("00a40400", 0) != 0) {
    }
    EXPECT_EQ(sent[last_select].rfind(SELECT_PIV, 0), 0u);
    auto chuid = put_content("5fc102");
    ASSERT_TRUE(chuid);
    // The content's fixed leading bytes are compared as a prefix; the parse below then checks the
    // GUID and the expiry.
    EXPECT_EQ(hex_encode(*chuid).rfind("3019d4e739da739ced39ce739da168582108421084" "21c84210c3e73410", 0), 0u);
    auto parsed = piv::DataModel::CHUID::parse(*chuid);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->guid, *options.uuid);
    ASSERT_TRUE(parsed->expiry);
    EXPECT_EQ(*parsed->expiry, (piv::Date{2030, 3, 2}));
    // Exactly one Printed Information write, with a two-byte content.
    EXPECT_EQ(count("00db3fff095c035fc1095302fe00"), 1u);
    // Each write moves the freshness value; the first one creates its container.
    EXPECT_EQ(count("00db3f000d5c035fc151a1067701a501a501"), 1u);
    EXPECT_EQ(count("00db3fff115c035fc151530a4408"), 2u);
    // Without a default role, a factory card stops at pre-personalised.
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);
}

// A personalised card is refused before any command is sent. A pre-personalised card gets no CHUID
// or Printed Information. A factory card given the user PIN as default role gets both and ends
// personalised.
TEST_F(T6200Init, WhatEachLifeCycleGets) {
    struct Row {
        const char* name;
        const char* fixture;
        bool default_role;     // the options carry the user PIN and its first value
        Error::Code code;
        std::string message;
        size_t puts;           // PUT DATA of CHUID or Printed Information
        LifeCycle after;
    } rows[] = {
        {"personalised", "t6200", false, Error::Code::INVALID_DATA, "Card already initialized", 0, LifeCycle::PERSONALIZED},
        {"pre_personalised", "t6200-preperso", false, Error::Code::OK, "", 0, LifeCycle::PRE_PERSONALIZED},
        {"factory_default_role", "t6200-factory", true, Error::Code::OK, "", 2, LifeCycle::PERSONALIZED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = t6200(row.fixture);
        ASSERT_TRUE(t);
        clear_journal();
        Token::InitOptions options;
        if (row.default_role)
            options.default_role.emplace(t->role_from_id(static_cast<int>(PO::APPLICATION_PIN)),
                                         AuthData{AuthData::Type::PIN, bytes_of("246810")});
        auto r = t->initialize(options);
        // Success maps to OK, so one comparison covers both outcomes.
        EXPECT_EQ(r ? Error::Code::OK : r.error().code, row.code);
        if (!r) {
            EXPECT_EQ(r.error().message, row.message);
        }
        if (row.code == Error::Code::INVALID_DATA) {
            EXPECT_TRUE(commands().empty());
        }
        size_t puts = 0;
        for (const auto& c : commands())
            if (c.rfind("00db3fff", 0) == 0 &&
                (c.find("5c035fc102") != std::string::npos || c.find("5c035fc109") != std::string::npos))
                ++puts;
        EXPECT_EQ(puts, row.puts);
        // The default role's PIN replaces the factory PIN and is then verified; the VERIFY data is
        // the six bytes of 246810.
        if (row.default_role) {
            EXPECT_EQ(count("80240100"), 1u);  // the factory PIN changed to the new one
            EXPECT_EQ(count("0020000006323436383130"), 1u);
        }
        EXPECT_EQ(t->_info().lifeCycle, row.after);
    }
}

// The rows accept values of 6 and 8 digits. Values of 5 or 9 digits, or with a non-digit, are
// refused with INVALID_DATA before any command is sent. A valid but wrong PIN reaches the card and
// fails with ACCESS_DENIED.
TEST_F(T6200Init, FactoryPinComesFromItsSetting) {
    struct Row {
        const char* name;
        const char* value;  // nullptr: not set
        Error::Code code;
        std::string message;
        const char* verify;  // the ACA VERIFY sent, or empty
    } rows[] = {
        {"default", nullptr, Error::Code::OK, "", "0020000006343832393135"},
        {"set_to_default", "482915", Error::Code::OK, "", "0020000006343832393135"},
        {"other_pin", "13572468", Error::Code::ACCESS_DENIED, "Could not authenticate with the factory PIN: ",
         "002000000831333537323436"},
        {"too_short", "13579", Error::Code::INVALID_DATA, "Invalid value of configuration key T6200_FACTORY_PIN", ""},
        {"not_digits", "48291x", Error::Code::INVALID_DATA, "Invalid value of configuration key T6200_FACTORY_PIN", ""},
        {"too_long", "135792468", Error::Code::INVALID_DATA, "Invalid value of configuration key T6200_FACTORY_PIN", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Captured at full log level, so the check below covers the most verbose output.
        LogCapture log(registry, full_log());
        if (row.value) set_factory_pin(row.value);
        auto t = t6200("t6200-preperso");
        ASSERT_TRUE(t);
        clear_journal();
        auto r = t->initialize(Token::InitOptions{});
        EXPECT_EQ(r ? Error::Code::OK : r.error().code, row.code);
        if (!r) {
            EXPECT_EQ(r.error().message.rfind(row.message, 0), 0u) << r.error().message;
        }
        if (*row.verify) {
            EXPECT_EQ(count(row.verify), 1u);
        } else {
            EXPECT_TRUE(commands().empty());
        }
        // A configured PIN must appear in the log neither as text nor as hex. The default value is
        // not checked.
        if (row.value && std::string(row.value) != "482915") {
            const std::string text = read_all(log.file());
            EXPECT_EQ(text.find(row.value), std::string::npos);
            EXPECT_EQ(text.find(hex_encode(bytes_of(row.value))), std::string::npos);
        }
    }
}

// The life cycle as the object layer's token initialisation drives it on a factory card.
TEST_F(T6200Init, FromFactoryToPersonalisedAndBack) {
    auto t = t6200("t6200-factory");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->initialize(Token::InitOptions{}));
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);

    // Each role is initialised on its own. The PUK and the administration key leave the card
    // pre-personalised, and only the user PIN moves it to personalised.
    Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    clear_journal();
    auto r = puk.initialize(AuthData{AuthData::Type::PIN, bytes_of("87654321")});
    ASSERT_TRUE(r) << r.error().message;
    // CHANGE REFERENCE DATA for reference 0x81 with eight PIN bytes, laid out as the
    // ACA_CHANGE_REFERENCE_DATA builder encodes it. The PUK write also creates the 5FC15F
    // container.
    EXPECT_EQ(count("80248081083837363534333231"), 1u);
    EXPECT_EQ(count("00db3f000d5c035fc15fa106660166016601"), 1u);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);

    Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    Bytes k(16, 0x3C);
    clear_journal();
    r = xauth.initialize(AuthData{AuthData::Type::SYMMETRIC_KEY, k});
    ASSERT_TRUE(r) << r.error().message;
    // PUT KEY length 0x15 is 21 bytes: two zero bytes, 11, 10, the sixteen key bytes and a
    // trailing 00.
    EXPECT_EQ(count("80d808011500001110" + hex_encode(k) + "00"), 1u);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);

    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    clear_journal();
    r = user.initialize(AuthData{AuthData::Type::PIN, bytes_of("246810")});
    ASSERT_TRUE(r) << r.error().message;
    // Length 0x0E (14) holds two length-prefixed PINs: 06 plus the six factory-PIN bytes, then 06
    // plus the six bytes of 246810.
    EXPECT_EQ(count("802401000e06343832393135063234363831300"), 1u);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);

    // A factory reset returns the card to manufacturing.
    ASSERT_TRUE(t->reset_to_factory_state());
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::MANUFACTURING);
}

TEST_F(T6200Init, TheGivenLabelOutlivesReloadsUntilAFactoryReset) {
    auto t = initialised_with(DEMO_LABEL);
    ASSERT_TRUE(t);
    // The initialisation's own reload reads the PIV application label again.
    EXPECT_EQ(t->_info().label, DEMO_LABEL);
    (void)t->reload(Token::ReloadMode::FULL);
    EXPECT_EQ(t->_info().label, DEMO_LABEL);
    // Only the factory reset drops the given label; the full reload above kept it.
    ASSERT_TRUE(t->reset_to_factory_state());
    EXPECT_EQ(t->_info().label, factory_label);
}

// Later processes build their own card objects: they show the label kept on this host for the
// card's CHUID, until the card is reset, by this module or by anything else.
TEST_F(T6200Init, LaterCardObjectsShowTheGivenLabelUntilTheCardIsReset) {
    ASSERT_TRUE(initialised_with(DEMO_LABEL));
    auto later = create();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->_info().label, DEMO_LABEL);
    (void)later->reload(Token::ReloadMode::FULL);
    EXPECT_EQ(later->_info().label, DEMO_LABEL);

    // A reset sent past the module (another host's tool) leaves a card in manufacturing.
    for (const char* apdu : {SELECT_ACA, "00380000"}) {
        // SELECT_ACA and then 00380000, the ACA_RESET_CARD bytes, are sent straight to the
        // simulator, so no card object in this process takes part in the reset.
        const Bytes command = hex_decode(apdu).value();
        (void)card->transmit(cardsim::Bytes(command.begin(), command.end()));
    }
    // A new card object finds the card in manufacturing and shows the factory label, not the one
    // kept for the old CHUID.
    auto reset_elsewhere = create();
    ASSERT_TRUE(reset_elsewhere);
    ASSERT_EQ(reset_elsewhere->_info().lifeCycle, LifeCycle::MANUFACTURING);
    EXPECT_EQ(reset_elsewhere->_info().label, factory_label);

    // Initialised again, the card carries a new CHUID and the label given this time.
    Token::InitOptions options;
    options.label = "second";
    // Initialising again writes a new CHUID, so the label kept for it is the new one. A reset
    // through the module then brings the factory label back.
    ASSERT_TRUE(reset_elsewhere->initialize(options));
    EXPECT_EQ(create()->_info().label, "second");
    ASSERT_TRUE(reset_elsewhere->reset_to_factory_state());
    EXPECT_EQ(create()->_info().label, factory_label);
}

TEST_F(T6200Init, EachInitialisationDrawsItsOwnGuid) {
    std::vector<std::string> guids;
    // Two fresh factory cards are initialised without a uuid option. Each CHUID GUID must be 36
    // characters, the textual form given as options.uuid in the factory test, and the two must
    // differ.
    for (int i = 0; i < 2; ++i) {
        auto t = t6200("t6200-factory");
        ASSERT_TRUE(t);
        clear_journal();
        ASSERT_TRUE(t->initialize(Token::InitOptions{}));
        auto chuid = put_content("5fc102");
        ASSERT_TRUE(chuid);
        auto parsed = piv::DataModel::CHUID::parse(*chuid);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->guid.size(), 36u);
        guids.push_back(parsed->guid);
    }
    EXPECT_NE(guids[0], guids[1]);
}

} // namespace
} // namespace og::test
