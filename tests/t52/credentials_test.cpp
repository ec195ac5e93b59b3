// T52Card credential changes over simulated 2.7-generation cards: one table of journal
// sequences per way of changing the user PIN, each followed by a login with the new PIN; the
// XAUTH key with its unlock code; the first PIN of a card in its factory state.

#include "config/config_registry.h"
#include "t52/t52_cred_fixture.h"

namespace og::test {
namespace {

using O = T52Card::Object;

const Bytes NEW_PIN = unhex("35363738ffffffff");  // "5678" at PIN length 8
// The change that carries only the new padded PIN, 8 data bytes, sent in the table after XAUTH or
// unlock-code authentication.
const std::string SET_NEW_PIN = "8024810008" + hex(NEW_PIN) + "00";

// Registers an object info record for the unlock-code container, at the id one above
// PUK_CONTAINER, with 100-byte T and V buffers.
void add_unlock_container(T52Card& t) {
    T52Card::ObjectInfo record;
    record.aid = T52Card::CARD_DATA_APPLET_AID;
    record.oid = T52Card::UNLOCK_CODE_OID;
    record.tags_size = 100;
    record.values_size = 100;
    t.object_infos.emplace(og::Object(t.weak_from_this(), static_cast<int>(O::PUK_CONTAINER) + 1), record);
}

TEST_F(T52Cred, PinChangeTable) {
    struct Case {
        std::string name;
        std::string fixture;
        O on_behalf_of;
        std::function<void(RolesT52&)> setup;
        std::function<AuthData(const std::shared_ptr<RolesT52>&)> old_auth;
        std::string new_pin;
        // An empty first entry stands for the external-authentication command, whose response is
        // only known once old_auth is computed.
        std::vector<std::string> commands;  // every command the change sends
        Error::Code code;
        std::string message;
    };
    auto none = [](RolesT52&) {};
    auto pin_of = [](std::string p) { return [p](const std::shared_ptr<RolesT52>&) { return pin(p); }; };
    const std::vector<Case> cases{
        {"holder", "t52", O::APPLICATION_PIN, none, pin_of("1234"), "5678",
         {SELECT_ACA, "8024010010" + hex(unhex("31323334ffffffff")) + hex(NEW_PIN) + "00"}, Error::Code::OK, ""},
        {"after xauth", "t52", O::ADMINISTRATION_KEY, none,
         [this](const std::shared_ptr<RolesT52>& t) {
             // The challenge is fetched and the journal cleared, so the expected commands start
             // with the authentication.
             auto c = t->_get_challenge(role(t, O::ADMINISTRATION_KEY));
             clear_journal();
             return challenge(xauth_response(T52_XAUTH, *c));
         },
         "5678", {"", SET_NEW_PIN}, Error::Code::OK, ""},
        {"unlock code", "t52-static", O::UNBLOCKING_PIN, [](RolesT52& t) { t.unblocking_pin_usable = true; },
         [](const std::shared_ptr<RolesT52>&) { return AuthData{AuthData::Type::PIN, unlock_code(T52_XAUTH)}; }, "5678",
         {SELECT_ACA, "0082000108" + hex(unlock_code(T52_XAUTH)), SET_NEW_PIN}, Error::Code::OK, ""},
        {"puk", "t52-managed", O::UNBLOCKING_PIN, [](RolesT52& t) { t.xauth_unusable_managed = true; },
         pin_of("12345678"), "5678", {SELECT_ACA, "002c000010" + hex(txt("12345678")) + hex(NEW_PIN) + "00"},
         Error::Code::OK, ""},
        {"no unblock way", "t52-managed", O::UNBLOCKING_PIN, none, pin_of("12345678"), "5678", {SELECT_ACA},
         Error::Code::UNSUPPORTED, ""},
        {"new pin too short", "t52", O::APPLICATION_PIN, none, pin_of("1234"), "567", {SELECT_ACA},
         Error::Code::INVALID_DATA, "too short: 3 (min 4 bytes allowed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh card per case, so journal and state do not carry over.
        auto t = fixture_card(c.fixture);
        c.setup(*t);
        // old_auth is computed after setup, since the after xauth case sends a challenge that
        // depends on the card state.
        const AuthData old_auth = c.old_auth(t);
        auto r = t->_change_auth(role(t, O::APPLICATION_PIN), role(t, c.on_behalf_of), old_auth, pin(c.new_pin));
        EXPECT_EQ(r.code(), c.code);
        if (!r) {
            EXPECT_EQ(r.error().message, c.message);
        }
        auto expected = c.commands;
        if (!expected.empty() && expected.front().empty()) expected.front() = "0082000108" + hex(old_auth.data);
        EXPECT_EQ(commands(), expected);
        if (c.name == "new pin too short") {
            EXPECT_TRUE(has_line(messages(), "Error validating new PIN"));
        }
        if (r) {
            // A login with the new PIN shows the change reached the card.
            EXPECT_TRUE(t->_authenticate(role(t, O::APPLICATION_PIN), pin("5678")));
        }
    }
}

TEST_F(T52Cred, ThePukItselfCannotBeChanged) {
    auto t = fixture_card("t52-managed");
    t->xauth_unusable_managed = true;
    auto r = t->_change_auth(role(t, O::UNBLOCKING_PIN), role(t, O::UNBLOCKING_PIN), pin("12345678"), pin("87654321"));
    EXPECT_EQ(r.code(), Error::Code::UNSUPPORTED);
    // The refusal comes before any command.
    EXPECT_TRUE(commands().empty());
}

// Under PUK emulation a new XAUTH key comes with its unlock code: 3DES-ECB of the block under
// the key, as OpenSSL computes it, written under tag 92 behind a 00; the new code then unblocks.
TEST_F(T52Cred, XauthKeyChangeWritesTheNewUnlockCode) {
    auto t = fixture_card("t52-static");
    t->unblocking_pin_usable = true;
    add_unlock_container(*t);
    const Bytes new_key = unhex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8");
    auto xauth = role(t, O::ADMINISTRATION_KEY);
    (void)t->_get_challenge(xauth);
    clear_journal();
    // challenge wraps the current unlock code, the one derived from T52_XAUTH.
    ASSERT_TRUE(t->_change_auth(xauth, xauth, challenge(unlock_code(T52_XAUTH)),
                                AuthData{AuthData::Type::SYMMETRIC_KEY, new_key}));
    EXPECT_EQ(sent("80d80100"), (std::vector<std::string>{"80d801001d008119" "18" + hex(new_key) + "00"}));
    // The code is stored behind a 00 byte; the loop looks for it in any UPDATE BUFFER.
    const std::string stored = "00" + hex(unlock_code(new_key));
    bool written = false;
    for (const auto& c : sent("8058"))
        if (c.find(stored) != std::string::npos) written = true;
    EXPECT_TRUE(written);
    // Neither the new key nor its unlock code appears in any log line.
    for (const auto& l : log.new_lines()) {
        EXPECT_EQ(l.find(hex(unlock_code(new_key))), std::string::npos) << l;
        EXPECT_EQ(l.find(hex(new_key)), std::string::npos) << l;
    }
    // The unlock-code container never enters the card-answer caches.
    EXPECT_EQ(hex(t->applet_cache().encode()).find(hex(unlock_code(new_key))), std::string::npos);

    // The new unlock code unblocks and sets 5678, proving it matches the new key.
    auto r = t->_change_auth(role(t, O::APPLICATION_PIN), role(t, O::UNBLOCKING_PIN),
                             AuthData{AuthData::Type::PIN, unlock_code(new_key)}, pin("5678"));
    EXPECT_TRUE(r);
    EXPECT_TRUE(t->_authenticate(role(t, O::APPLICATION_PIN), pin("5678")));
}

// A card without unlock-code container gets one at its default place for a new key; the card
// object is left as it was (no record, PUK emulation still off until the next discovery).
TEST_F(T52Cred, UnlockCodeSetUpOnACardWithoutContainer) {
    auto t = fixture_card("t52");
    // The unlock-code setup runs with XAUTH logged in.
    ASSERT_TRUE(xauth_login(t, T52_XAUTH));
    clear_journal();
    const Bytes key = unhex("0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A09080");
    // The container is created at its default place for this key.
    ASSERT_TRUE(t->set_up_unlock_code(key));
    EXPECT_FALSE(t->unblocking_pin_usable);
    // No record beyond the roles the card had: neither the PUK role nor the unlock-code container.
    EXPECT_EQ(t->object_infos.size(), 3u);
    EXPECT_FALSE(t->object_infos.count(t->object_from_id(O::PUK_CONTAINER)));
    // Read from the card to check the stored value, since the object has no record for it.
    auto s = t->read_object_structures(T52Card::CARD_DATA_APPLET_AID, T52Card::UNLOCK_CODE_OID, 100, 100, true);
    ASSERT_TRUE(s);
    EXPECT_EQ(hex(s->at(T52Card::UNLOCK_CODE_TAG)), "00" + hex(unlock_code(key)));
    EXPECT_EQ(hex(t->applet_cache().encode()).find(hex(unlock_code(key))), std::string::npos);
}

TEST_F(T52Cred, XauthKeyLengthsUnderAndWithoutPukEmulation) {
    {
        auto t = fixture_card("t52-static");
        t->unblocking_pin_usable = true;
        add_unlock_container(*t);
        auto xauth = role(t, O::ADMINISTRATION_KEY);
        auto r = t->_change_auth(xauth, xauth, challenge(unlock_code(T52_XAUTH)),
                                 AuthData{AuthData::Type::SYMMETRIC_KEY, Bytes(8, 0x42)});
        EXPECT_EQ(r.code(), Error::Code::INVALID_DATA);
        EXPECT_TRUE(commands().empty());
    }
    {
        auto t = fixture_card("t52");
        auto xauth = role(t, O::ADMINISTRATION_KEY);
        auto c = t->_get_challenge(xauth);
        ASSERT_TRUE(c);
        ASSERT_TRUE(t->_change_auth(xauth, xauth, challenge(xauth_response(T52_XAUTH, *c)),
                                    AuthData{AuthData::Type::SYMMETRIC_KEY, Bytes(8, 0x42)}));
        EXPECT_EQ(sent("80d80100").size(), 1u);
        EXPECT_TRUE(has_line(messages(), "Unlock code is not usable, skipping update"));
        EXPECT_TRUE(sent("8058").empty());
    }
}

TEST_F(T52Cred, FirstPinOfAManufacturingCard) {
    auto t = fixture_card("t52-factory");
    // Puts the card object in its factory state before the first PIN.
    t->set_lifecycle(LifeCycle::MANUFACTURING);
    auto user = role(t, O::APPLICATION_PIN);
    auto puk = role(t, O::UNBLOCKING_PIN);
    // The PUK role cannot be initialised this way.
    EXPECT_EQ(t->_initialize_role(puk, pin("5678")).code(), Error::Code::UNSUPPORTED);
    ASSERT_TRUE(t->_initialize_role(user, pin("5678")));
    // The change carries the factory PIN 31415926 as text as the old PIN, then the new padded PIN.
    EXPECT_EQ(sent("8024"), (std::vector<std::string>{"8024010010" + hex(txt("31415926")) + hex(NEW_PIN) + "00"}));
    // The last command, 80 26, is what the test expects to finish personalisation.
    EXPECT_EQ(commands().back(), "80260000010000");
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
    // A second initialisation is refused once the card is personalised.
    auto again = t->_initialize_role(user, pin("1111"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Card already personalized");
    EXPECT_TRUE(t->_authenticate(user, pin("5678")));
}

// A card made with another factory PIN is initialised once T52_FACTORY_PIN names it; a
// malformed value fails naming the key, with nothing sent.
TEST_F(T52Cred, ConfiguredFactoryPin) {
    auto j = resolved_fixture("t52-factory");
    // The fixture's factory PIN becomes 27182818, so the default no longer works on this card.
    j["gscis"]["aca"]["factory_pin_hex"] = hex(txt("27182818"));
    auto key = registry.machine(config::FALLBACK_KEY_PATH);
    struct Case {
        const char* value;
        Error::Code code;
    };
    // Seven digits are rejected naming the key; with no value the call fails with INTERNAL_ERROR
    // on this card; the right value succeeds.
    for (const auto& c : std::vector<Case>{{"2718281", Error::Code::INVALID_DATA},
                                           {nullptr, Error::Code::INTERNAL_ERROR},
                                           {"27182818", Error::Code::OK}}) {
        SCOPED_TRACE(c.value ? c.value : "default");
        if (c.value) {
            ASSERT_TRUE(key.write_sz("T52_FACTORY_PIN", c.value));
        } else {
            (void)key.delete_value("T52_FACTORY_PIN");
        }
        // A new card per case, built after the configured value was written or deleted.
        auto t = card_with(j);
        t->set_lifecycle(LifeCycle::MANUFACTURING);
        auto user = role(t, O::APPLICATION_PIN);
        auto r = t->_initialize_role(user, pin("5678"));
        EXPECT_EQ(r.code(), c.code);
        if (c.code == Error::Code::INVALID_DATA) {
            EXPECT_NE(r.error().message.find("T52_FACTORY_PIN"), std::string::npos);
            EXPECT_TRUE(commands().empty());
        }
    }
}

} // namespace
} // namespace og::test

namespace og::test {
namespace {

// A configured family constant of the wrong form fails the operation that needs it with
// INVALID_DATA naming the key, before any command, and the value is in no log line.
TEST_F(T52Cred, MalformedConfiguredConstantsFailBeforeAnyCommand) {
    auto key = registry.machine(config::FALLBACK_KEY_PATH);
    {
        // ZZ is not hex, so the value cannot be parsed.
        ASSERT_TRUE(key.write_sz("T52_PIN_ENCODING_KEY", "ZZ8A61D40B97E53C"));
        auto j = resolved_fixture("t52");
        j["gscis"]["aca"]["pin_length"] = 6;
        auto t = card_with(j, {6, 4, 10});
        auto r = t->_authenticate(role(t, T52Card::Object::APPLICATION_PIN), pin("1234567890"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
        EXPECT_NE(r.error().message.find("T52_PIN_ENCODING_KEY"), std::string::npos);
        EXPECT_TRUE(commands().empty());
        (void)key.delete_value("T52_PIN_ENCODING_KEY");
    }
    // Lines of the first block are kept, since new_lines() returns each line only once.
    auto lines = log.new_lines();
    {
        // A value of 14 hex digits.
        ASSERT_TRUE(key.write_sz("T52_UNLOCK_CODE_BLOCK", "A35C0E71D249B8"));
        auto t = fixture_card("t52-static");
        t->unblocking_pin_usable = true;
        auto xauth = role(t, T52Card::Object::ADMINISTRATION_KEY);
        auto r = t->_change_auth(xauth, xauth, challenge(unlock_code(T52_XAUTH)),
                                 AuthData{AuthData::Type::SYMMETRIC_KEY, Bytes(24, 0x42)});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
        EXPECT_NE(r.error().message.find("T52_UNLOCK_CODE_BLOCK"), std::string::npos);
        EXPECT_TRUE(commands().empty());
    }
    // Both blocks' lines are checked together: neither configured value appears in any of them.
    for (const auto& l : log.new_lines()) lines.push_back(l);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("ZZ8A61D40B97E53C"), std::string::npos) << l;
        EXPECT_EQ(l.find("A35C0E71D249B8"), std::string::npos) << l;
    }
}

} // namespace
} // namespace og::test
