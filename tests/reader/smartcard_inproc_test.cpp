// The smart-card base on simulator cards: identity, selection cache, diagnostics, the
// card-class factory and the choice of a user role.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/stringutil.h"
#include "inproc_fixture.h"
#include "middleware/cards/card_factory.h"
#include "middleware/cards/global_platform.h"
#include "middleware/cards/serial_number.h"
#include "middleware/cards/token_sc.h"
#include "support/bytes.h"

namespace og::test {
namespace {

// Application identifier that the simulator card accepts, selected repeatedly by the selection and
// transaction tests below.
const Bytes PIV_AID = unhex("a000000308000010000100");

using SmartCardInproc = InprocTest;

// Constructing a SmartCard reads the card identity at once. The journal is cleared just before, so
// commands() holds only what the constructor sent. The test pins the bytes and order of exactly
// five commands, and afterwards the first card-manager AID stays recorded as the selected
// application.
TEST_F(SmartCardInproc, ReadsIdentityWithFiveCommands) {
    auto r = reader();
    ASSERT_TRUE(r);
    clear_journal(*card);
    auto sc = std::make_shared<SmartCard>(r, Token::Info{});
    // Serial number and uuid are derived from the GlobalPlatform data those commands returned; the
    // expected values belong to the default simulator card.
    EXPECT_EQ(sc->info.serial_number, unhex("2a864886fc6b03123401020304"));
    EXPECT_EQ(sc->info.uuid, "f2c68823-73d2-fade-7b0f-105d6e1768c9");
    EXPECT_EQ(sc->info.atr, card->atr());
    ASSERT_TRUE(sc->info.gp_data);
    EXPECT_EQ(sc->info.gp_data->IIN, unhex("1234"));
    EXPECT_EQ(sc->info.gp_data->CIN, unhex("01020304"));
    EXPECT_FALSE(sc->info.gp_data->MCDID);
    // commands() lists the APDUs the card received since clear_journal, so comparing whole vectors
    // checks both content and order.
    EXPECT_EQ(commands(), (std::vector<Bytes>{unhex("00a4040007a000000003000000"), unhex("80ca006600"),
                                              unhex("80ca004200"), unhex("80ca004500"), unhex("80ca9f7f00")}));
    EXPECT_EQ(sc->currently_selected_app, gp::CARD_MANAGER_AIDS[0]);
}

// The selection cache lives only while a transaction is open. Inside one, a repeated select of the
// same AID returns the stored response without sending SELECT, so the journal grows by one command
// instead of two.
TEST_F(SmartCardInproc, SelectionCacheHoldsInsideOneTransaction) {
    auto r = reader();
    ASSERT_TRUE(r);
    auto sc = std::make_shared<SmartCard>(r, Token::Info{});
    ASSERT_TRUE(sc->_begin_transaction());
    // Cleared after the transaction is opened, so the counts below cover only the selects.
    clear_journal(*card);
    auto first = sc->select_app(PIV_AID);
    ASSERT_TRUE(first);
    auto second = sc->select_app(PIV_AID);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(commands().size(), 1u);
    // Deselecting drops the cache, so the next select sends SELECT again and the count goes from 1
    // to 2.
    sc->deselect_current_app();
    ASSERT_TRUE(sc->select_app(PIV_AID));
    EXPECT_EQ(commands().size(), 2u);
    // A refused SELECT keeps the cache.
    auto missing = sc->select_app(unhex("a0000000aaaa"));
    ASSERT_FALSE(missing);
    // A refused SELECT comes back as NOT_FOUND carrying the card's own status word.
    EXPECT_EQ(missing.error().code, Error::Code::NOT_FOUND);
    EXPECT_EQ(missing.error().status, CardStatus(0x6A82));
    ASSERT_TRUE(sc->select_app(PIV_AID));
    // Still three: the refused SELECT was the third command, and the PIV selection survived it
    // without a new one.
    EXPECT_EQ(commands().size(), 3u);
    ASSERT_TRUE(sc->_end_transaction());

    // A new transaction may follow another application's: SELECT goes again.
    ASSERT_TRUE(sc->_begin_transaction());
    ASSERT_TRUE(sc->select_app(PIV_AID));
    // Fourth command: the cache does not carry over from one transaction to the next.
    EXPECT_EQ(commands().size(), 4u);
    ASSERT_TRUE(sc->_end_transaction());

    // Sent after the last transaction has ended; the test only requires that the call fails with a
    // non-OK code.
    auto status = sc->call_apdu(APDU(0x00, 0xCB, 0x3F, 0xFF, unhex("5c035fc1ff"), 256));
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().code, Error::Code::OK);
}

// A token transaction reaches PC/SC only when a command goes to the card inside it; then
// all of its levels share one PC/SC transaction, and a reused selection inside it costs
// nothing more than the transmit-count question.
TEST_F(SmartCardInproc, TokenTransactionReachesPcscOnlyForCardCommands) {
    auto r = reader();
    ASSERT_TRUE(r);
    auto sc = std::make_shared<SmartCard>(r, Token::Info{});
    // Sums every backend operation that touches PC/SC, so comparing the sum before and after shows
    // whether the loop caused any of them.
    auto pcsc_calls = [&] {
        return be.calls(Op::TRANSMIT) + be.calls(Op::BEGIN_TRANSACTION) + be.calls(Op::END_TRANSACTION) +
               be.calls(Op::CONNECT) + be.calls(Op::GET_STATUS_CHANGE) + be.calls(Op::STATUS);
    };
    auto before = pcsc_calls();
    // Three rounds of two nested begin/end pairs with only _info in between. Nesting and reading
    // cached info must not transmit, begin or end a PC/SC transaction, connect, or query status.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sc->_begin_transaction());
        ASSERT_TRUE(sc->_begin_transaction());
        (void)sc->_info();
        ASSERT_TRUE(sc->_end_transaction());
        ASSERT_TRUE(sc->_end_transaction());
    }
    EXPECT_EQ(pcsc_calls(), before);

    // Two nested levels each select PIV. Only the first select reaches the card (one command), and
    // both levels share exactly one BEGIN and one END.
    clear_journal(*card);
    auto begins = be.calls(Op::BEGIN_TRANSACTION), ends = be.calls(Op::END_TRANSACTION);
    ASSERT_TRUE(sc->_begin_transaction());
    ASSERT_TRUE(sc->select_app(PIV_AID));
    ASSERT_TRUE(sc->_begin_transaction());
    ASSERT_TRUE(sc->select_app(PIV_AID));
    ASSERT_TRUE(sc->_end_transaction());
    ASSERT_TRUE(sc->_end_transaction());
    EXPECT_EQ(commands().size(), 1u);
    EXPECT_EQ(be.calls(Op::BEGIN_TRANSACTION) - begins, 1u);
    EXPECT_EQ(be.calls(Op::END_TRANSACTION) - ends, 1u);
}

TEST_F(SmartCardInproc, CardWithoutCardManagerHasNoIdentity) {
    // Swapped before reader() is called, so the reader connects to the card without a card
    // manager.
    be.remove_card(READER);
    be.insert_card(READER, sim_card("nogp"));
    auto r = reader();
    ASSERT_TRUE(r);
    auto sc = std::make_shared<SmartCard>(r, Token::Info{});
    // Without a card manager, gp_data and serial_number stay unset and uuid stays empty.
    EXPECT_FALSE(sc->info.gp_data);
    EXPECT_FALSE(sc->info.serial_number);
    EXPECT_EQ(sc->info.uuid, "");
    auto j = nlohmann::json::parse(sc->diagnostics());
    // Diagnostics write the missing values as JSON null and the mechanisms as an empty array
    // instead of leaving the keys out.
    EXPECT_TRUE(j["info"]["gp_data"].is_null());
    EXPECT_TRUE(j["info"]["serial_number"].is_null());
    EXPECT_EQ(j["info"]["mechanisms"], nlohmann::json::array());
}

// diagnostics() must be one line of JSON, with non-ASCII text written as raw UTF-8 and type names
// taken from typeid.
TEST_F(SmartCardInproc, DiagnosticsIsOneSortedLine) {
    auto r = reader();
    ASSERT_TRUE(r);
    Token::Info info;
    info.label = "Caf\xc3\xa9";
    Mechanism m;
    m.algorithm = AlgorithmInfo{crypto::Alg::RSA_2048, 256, 0x4, 0};
    m.native = true;
    info.mechanisms.insert(m);
    auto sc = std::make_shared<SmartCard>(r, info);
    std::string text = sc->diagnostics();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '{');
    EXPECT_NE(text.find("\"label\":\"Caf\xc3\xa9\""), std::string::npos); // UTF-8, not escaped
    auto pos = [&](const char* key) { return text.find(key); };
    // Positions in the raw text check key order at each level. CARD_DATA sorting before typeid
    // fits byte-wise order, in which uppercase letters come before lowercase.
    EXPECT_LT(pos("\"atr\""), pos("\"class\""));
    EXPECT_LT(pos("\"cache_freshness\""), pos("\"gp_data\""));
    EXPECT_LT(pos("\"CARD_DATA\""), pos("\"typeid\":\"struct og::Token::Info::GPData\""));
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["class"], "class og::SmartCard");
    EXPECT_EQ(j["reader"], READER);
    EXPECT_EQ(j["reader_contactless"], false);
    EXPECT_EQ(j["atr"], nlohmann::json(card->atr()));
    // model is left out entirely, while unset gp_data fields such as OBERTHUR_CPUID appear as
    // null.
    EXPECT_FALSE(j.contains("model"));
    EXPECT_EQ(j["info"]["typeid"], "struct og::Token::Info");
    // Enums are written as qualified enumerator names.
    EXPECT_EQ(j["info"]["lifeCycle"], "LifeCycle::MANUFACTURING");
    // The constructor fills serial_number even though the Info passed in had none.
    EXPECT_EQ(j["info"]["serial_number"], nlohmann::json(unhex("2a864886fc6b03123401020304")));
    const auto& mech = j["info"]["mechanisms"][0];
    EXPECT_EQ(mech["typeid"], "struct og::Mechanism");
    EXPECT_EQ(mech["algorithm"]["algorithm"], "Alg::RSA_2048");
    EXPECT_TRUE(mech["params"]["padding"].is_null());
    EXPECT_TRUE(mech["params"]["iv"].is_null());
    // All six params keys are written even when unset, with padding and iv as null.
    EXPECT_EQ(mech["params"].size(), 6u);
    EXPECT_EQ(j["info"]["gp_data"]["OBERTHUR_CPUID"], nullptr);
}

// Each serial source is a function of GPData alone and returns an error code with a message
// instead of bytes when its input is missing or malformed.
TEST(SerialNumbers, SourcesAndTheirOrder) {
    Token::Info::GPData gp;
    EXPECT_EQ(gp_serial_number(gp).code(), Error::Code::NOT_AVAILABLE);
    Bytes cplc(42);
    // Byte i sits at offset i, so the result shows which offsets are taken: 0–3, then 16–17, then
    // 12–15.
    for (size_t i = 0; i < cplc.size(); ++i) cplc[i] = uint8_t(i);
    gp.CPLC_DATA = cplc;
    EXPECT_EQ(*cplc_serial_number(gp), (Bytes{0, 1, 2, 3, 16, 17, 12, 13, 14, 15}));
    // Seventeen bytes, one short of the eighteen the error message names.
    gp.CPLC_DATA = Bytes(17);
    auto short_cplc = cplc_serial_number(gp);
    ASSERT_FALSE(short_cplc);
    EXPECT_EQ(short_cplc.error().message, "CPLC data too short to get UID (size: 17, need >=18)");
    // Card data without the identification scheme.
    gp.CARD_DATA = unhex("7309630706052a864886fc");
    gp.IIN = unhex("1234");
    gp.CIN = unhex("01");
    // IIN and CIN alone are refused because their combination is not known to be unique.
    EXPECT_EQ(gp_serial_number(gp).error().message,
              "GlobalPlatform OID 3 missing, IIN/CIN combination not guaranteed to be unique");
    EXPECT_EQ(safenet_serial_number(gp).code(), Error::Code::UNSUPPORTED);
    // An MCDID that is present but empty still counts as a source and yields an empty serial,
    // which differs from an absent one.
    gp.MCDID = Bytes{};
    EXPECT_EQ(*mcdid_serial_number(gp), Bytes{});
    gp.YUBICO_DEVICE_INFO = unhex("070204" "00bc614e"); // length byte, then 02 04 00BC614E (12345678)
    // The device serial 0x00BC614E appears as decimal digits packed two per byte, 12 34 56 78,
    // after a fixed prefix and zero padding.
    EXPECT_EQ(*yubico_serial_number(gp), unhex("594b0000000012345678"));
    gp.YUBICO_DEVICE_INFO = unhex("03020100");
    // Malformed device info yields INVALID_DATA rather than a serial.
    EXPECT_EQ(yubico_serial_number(gp).code(), Error::Code::INVALID_DATA);
}

TEST_F(SmartCardInproc, McdOnlyCardGetsTheEmptySerial) {
    // A card that answers neither card data nor CPLC but the MCD command with no data.
    cardsim::FaultRule no_data;
    no_data.ins = 0xCA;
    no_data.sw = 0x6A88;
    card->add_fault(no_data);
    cardsim::FaultRule mcd;
    mcd.ins = 0x00;
    mcd.p2 = 0x7F;
    mcd.sw = 0x9000;
    card->add_fault(mcd);
    auto r = reader();
    ASSERT_TRUE(r);
    auto sc = std::make_shared<SmartCard>(r, Token::Info{});
    ASSERT_TRUE(sc->info.gp_data);
    EXPECT_EQ(sc->info.gp_data->MCDID, Bytes{});
    EXPECT_EQ(sc->info.serial_number, Bytes{});
    // A uuid is still derived from the empty serial, whereas the card without a card manager got
    // none.
    EXPECT_EQ(sc->info.uuid, "e3b0c442-98fc-1c14-9afb-f4c8996fb924");
}

// create_token opens one reader transaction and asks the families in list order until one returns
// a token. Each family sees a nesting count of one.
TEST_F(SmartCardInproc, FactoryAsksFamiliesInOrderInsideOneTransaction) {
    auto r = reader();
    ASSERT_TRUE(r);
    std::vector<int> asked;
    // Records its id and declines with nullptr.
    auto none = [&](int id) {
        return CardFamily([&asked, id](std::shared_ptr<SCReader> rd) -> std::shared_ptr<Token> {
            asked.push_back(id);
            EXPECT_EQ(rd->nesting_count(), 1u);
            return nullptr;
        });
    };
    auto claims = CardFamily([&asked](std::shared_ptr<SCReader> rd) -> std::shared_ptr<Token> {
        asked.push_back(9);
        return std::make_shared<SmartCard>(rd, Token::Info{});
    });
    auto begins = be.calls(Op::BEGIN_TRANSACTION), ends = be.calls(Op::END_TRANSACTION);
    EXPECT_FALSE(create_token(r, false, {none(1), none(2)}));
    EXPECT_EQ(asked, (std::vector<int>{1, 2}));
    // Even when every family declines, there is exactly one BEGIN and one END.
    EXPECT_EQ(be.calls(Op::BEGIN_TRANSACTION) - begins, 1u);
    EXPECT_EQ(be.calls(Op::END_TRANSACTION) - ends, 1u);
    asked.clear();
    EXPECT_TRUE(create_token(r, false, {claims, none(2)}));
    // The first family claims the card, so the second is never asked, and the nesting count is
    // back to zero afterwards.
    EXPECT_EQ(asked, (std::vector<int>{9}));
    EXPECT_EQ(r->nesting_count(), 0u);
    // Today no family is known; the generic branch still makes a token.
    EXPECT_FALSE(create_token(r, false));
    auto generic = create_token(r, true);
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic->_info().label, "Generic Smart Card");
    EXPECT_EQ(generic->_info().lifeCycle, LifeCycle::PERSONALIZED);
}

TEST_F(SmartCardInproc, FactoryEndsOnlyATransactionItBegan) {
    auto r = reader();
    ASSERT_TRUE(r);
    // Another thread holds the reader's transaction at first; ours fails to begin.
    be.fail(Op::BEGIN_TRANSACTION, platform::pcsc::E_SHARING_VIOLATION);
    auto ends = be.calls(Op::END_TRANSACTION);
    // When BEGIN fails, no token is made, no END is sent, and nesting and owner stay at zero.
    EXPECT_FALSE(create_token(r, false, {}));
    EXPECT_EQ(be.calls(Op::END_TRANSACTION), ends);
    EXPECT_EQ(r->nesting_count(), 0u);
    EXPECT_EQ(r->transaction_owner(), 0);
}

// A token whose roles are described by a table.
class RoleTable : public Token {
public:
    // Flags for one role id; logged_in is what _is_authenticated reports.
    struct Spec {
        bool challenge = false, is_default = false, admin = false, unblocking = false, logged_in = false;
    };
    // Keyed by Role::id(); at() throws std::out_of_range for an id missing from the table.
    std::map<int, Spec> specs;
    // Counts _is_authenticated calls, so a test can show the login state was never consulted.
    int asked = 0;
    std::string diagnostics() override { return "{}"; }
    Info _info() const override { return {}; }
    bool _is_default(const Role& r) const override { return specs.at(r.id()).is_default; }
    bool _is_admin(const Role& r) const override { return specs.at(r.id()).admin; }
    bool _is_unblocking(const Role& r) const override { return specs.at(r.id()).unblocking; }
    bool _supports_challenge(const Role& r) const override { return specs.at(r.id()).challenge; }
    Ret<bool> _is_authenticated(const Role& r) override {
        ++asked;
        return specs.at(r.id()).logged_in;
    }
    // Builds Roles bound to this token through shared_from_this, so the table must already be
    // owned by a shared_ptr.
    std::vector<Role> roles_of(std::vector<int> ids) {
        std::vector<Role> out;
        for (int id : ids) out.emplace_back(std::static_pointer_cast<Token>(shared_from_this()), id);
        return out;
    }
};

TEST(SelectUserRole, NarrowsByTypeDefaultAdminAndUnblocking) {
    auto t = std::make_shared<RoleTable>();
    // 1 user PIN (default), 2 admin key (challenge), 3 PUK (unblocking), 4/5 plain PINs, 6 admin PIN
    t->specs = {{1, {false, true, false, false, false}}, {2, {true, false, true, false, true}},
                {3, {false, false, false, true, false}}, {4, {false, false, false, false, false}},
                {5, {false, false, false, false, false}}, {6, {false, false, true, false, false}}};
    AuthData pin{AuthData::Type::PIN, {}};
    // With no auth data, role 2, the challenge-capable admin key, is chosen over the default user
    // PIN.
    EXPECT_EQ(select_user_role(t->roles_of({1, 2}), std::nullopt)->id(), 2);
    // With a PIN, the admin key 2 and the PUK 3 drop out, leaving the default role 1.
    EXPECT_EQ(select_user_role(t->roles_of({1, 3, 2}), pin)->id(), 1);
    // The admin PIN 6 drops out, leaving plain PIN 4.
    EXPECT_EQ(select_user_role(t->roles_of({6, 4}), pin)->id(), 4);
    // Two plain PINs, neither default nor admin, give an ambiguity error whose message starts a
    // list of the candidates.
    auto two = select_user_role(t->roles_of({4, 5}), pin);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(two.error().message.rfind("Multiple roles available, don't know which to choose: [", 0), 0u);
    // No role supports a PIN pad, so the type filter leaves nothing.
    auto pad = select_user_role(t->roles_of({1}), AuthData{AuthData::Type::PIN_PAD, {}});
    ASSERT_FALSE(pad);
    EXPECT_EQ(pad.error().code, Error::Code::NOT_AVAILABLE);
    EXPECT_EQ(pad.error().message, "No roles supporting Type::PIN_PAD authentication type available");
    t->asked = 0;
    // An empty list gives ACCESS_DENIED without auth data and NOT_AVAILABLE with a PIN, and asked
    // stays zero.
    EXPECT_EQ(select_user_role({}, std::nullopt).code(), Error::Code::ACCESS_DENIED);
    EXPECT_EQ(select_user_role({}, pin).code(), Error::Code::NOT_AVAILABLE);
    EXPECT_EQ(t->asked, 0);
}

} // namespace
} // namespace og::test
