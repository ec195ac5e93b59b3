// Credential changes on the T6200 card: every branch of the change, the PUK and XAUTH key
// installation, first secrets of a factory card, and the rules that keep a change from
// reaching the wrong applet or being reported failed once the card took it.
#include <gtest/gtest.h>

#include "common/stringutil.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;

std::string h(const std::string& ascii) { return hex_encode(Bytes(ascii.begin(), ascii.end())); }

struct ChangeRow {
    const char* name;
    PO role;
    PO acting;
    AuthData old_auth;
    AuthData new_auth;
    const char* rule;
    Error::Code code;  // OK: success
    std::vector<std::string> present;  // command prefixes that must be sent
    std::vector<std::string> absent;   // command prefixes that must not be sent
};

TEST_F(TessarineInproc, CredentialChangeBranches) {
    const std::string new_key = hex_encode(Bytes(16, 0x77));
    const std::vector<ChangeRow> rows = {
        {"own_change", PO::APPLICATION_PIN, PO::APPLICATION_PIN, pin("123456"), pin("654321"), "", Error::Code::OK,
         {"802401000e06" + h("123456") + "06" + h("654321") + "00"}, {"802c"}},
        {"puk_reset", PO::APPLICATION_PIN, PO::UNBLOCKING_PIN, pin("12345678"), pin("111111"), "", Error::Code::OK,
         {"802c00001008" + h("12345678") + "06" + h("111111") + "00"}, {"8024"}},
        {"xauth_reset", PO::APPLICATION_PIN, PO::ADMINISTRATION_KEY, key(xauth_key()), pin("222222"), "",
         Error::Code::OK, {"80840001", "802c0100"}, {"00200000", "8024"}},
        {"puk_set", PO::UNBLOCKING_PIN, PO::APPLICATION_PIN, pin("123456"), pin("87654321"), "", Error::Code::OK,
         {"0020000006" + h("123456"), "8024808108" + h("87654321") + "00", "00db3fff"}, {}},
        {"xauth_put", PO::ADMINISTRATION_KEY, PO::APPLICATION_PIN, pin("123456"), key(Bytes(16, 0x77)), "",
         Error::Code::OK, {"0020000006" + h("123456"), "80d8080115000011" "10" + new_key + "00"}, {}},
        {"xauth_put_wrong_pin", PO::ADMINISTRATION_KEY, PO::APPLICATION_PIN, pin("999999"), key(Bytes(16, 0x77)), "",
         Error::Code::ACCESS_DENIED, {"0020000006"}, {"80d8"}},
        {"xauth_put_pin_credential", PO::ADMINISTRATION_KEY, PO::APPLICATION_PIN, pin("123456"), pin("12345678"), "",
         Error::Code::INVALID_DATA, {}, {"80d8", "0020"}},
        {"change_without_aca", PO::APPLICATION_PIN, PO::APPLICATION_PIN, pin("123456"), pin("654321"),
         R"({"ins":"A4","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})", Error::Code::COMMUNICATION_ERROR,
         {}, {"8024"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = t6200("t6200");
        ASSERT_TRUE(t);
        if (*row.rule) fault(row.rule);
        clear_journal();
        auto result = t->_change_auth(t->role_from_id(static_cast<int>(row.role)),
                                      t->role_from_id(static_cast<int>(row.acting)), row.old_auth, row.new_auth);
        EXPECT_EQ(result ? Error::Code::OK : result.error().code, row.code) << (result ? "" : result.error().message);
        const auto sent = commands();
        for (const auto& p : row.present) EXPECT_EQ(count(p), 1u) << p << " in " << fmt::format("{}", fmt::join(sent, " "));
        for (const auto& p : row.absent) EXPECT_EQ(count(p), 0u) << p;
        if (std::string(row.name) == "puk_set") {
            EXPECT_TRUE(t->has_puk);
            EXPECT_NE(t->diagnostics().find("\"puk\":true"), std::string::npos);
        }
        if (std::string(row.name) == "xauth_put_pin_credential") {
            EXPECT_EQ(result.error().message, "Key for C/R role needs to be symmetric");
        }
    }
}

// The ACA's change and unblock commands give every field a one-byte length: a longer old PIN
// or PUK is refused before any command (it used to go out with its length cut to the low
// byte, so the card split the fields wrongly); 255 bytes still go out, under FF.
TEST_F(TessarineInproc, CredentialFieldsBeyondALengthByteSendNothing) {
    struct Row {
        const char* name;
        PO acting;
        std::string prefix;
    } rows[] = {{"own change", PO::APPLICATION_PIN, "80240100"}, {"PUK reset", PO::UNBLOCKING_PIN, "802c0000"}};
    for (const auto& row : rows) {
        for (size_t n : {255u, 256u, 300u}) {
            SCOPED_TRACE(fmt::format("{} {}", row.name, n));
            auto t = t6200("t6200");
            ASSERT_TRUE(t);
            clear_journal();
            auto r = t->_change_auth(t->role_from_id(static_cast<int>(PO::APPLICATION_PIN)),
                                     t->role_from_id(static_cast<int>(row.acting)), pin(std::string(n, '7')),
                                     pin("654321"));
            ASSERT_FALSE(r);
            if (n <= 255) {
                ASSERT_EQ(count(row.prefix), 1u);
                // The command goes out chained; its data, joined, starts with the old field's
                // length byte, FF.
                std::string data;
                for (const auto& c : commands())
                    if (c.substr(2, 2) == row.prefix.substr(2, 2)) data += c.substr(10);
                EXPECT_EQ(data.substr(0, 6), "ff3737");
            } else {
                EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
                EXPECT_NE(r.error().message.find("longer than the card takes"), std::string::npos) << r.error().message;
                EXPECT_TRUE(commands().empty()) << fmt::format("{}", fmt::join(commands(), " "));
            }
        }
    }
}

// An empty PIN never goes out: VERIFY without data only asks for the PIN state, which the
// PIN verified before answers with success.
TEST_F(TessarineInproc, EmptyPinIsRefusedBeforeAnyCommand) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(t->_authenticate(user, pin("123456")));
    clear_journal();
    auto login = t->_authenticate(user, pin(""));
    ASSERT_FALSE(login) << "an empty PIN logged in";
    EXPECT_EQ(login.error().code, Error::Code::INVALID_DATA);
    auto change = t->_change_auth(user, user, pin(""), pin("654321"));
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().code, Error::Code::INVALID_DATA);
    EXPECT_TRUE(commands().empty()) << fmt::format("{}", fmt::join(commands(), " "));
}

TEST_F(TessarineInproc, PukTakenByTheCardIsASuccessEvenWhenItsContainerIsNotWritten) {
    LogCapture log(registry, info_log());
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    fault(R"({"ins":"DB","tag":"5FC15F","action":"sw","sw":"6A84"})");
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    ASSERT_TRUE(t->_change_auth(puk, user, pin("123456"), pin("87654321")));
    EXPECT_TRUE(contains_line(messages(log), "Error writing the PUK container: "));
    // The new PUK resets the user PIN.
    EXPECT_TRUE(t->_change_auth(user, puk, pin("87654321"), pin("333333")));
    EXPECT_TRUE(t->_authenticate(user, pin("333333")));
}

TEST_F(TessarineInproc, FirstSecretsOfAFactoryCard) {
    auto t = t6200("t6200-factory");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->_info().lifeCycle, LifeCycle::MANUFACTURING);
    Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    clear_journal();
    auto r = t->_initialize_role(puk, pin("12345678"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_EQ(count("0020000006" + h("482915")), 1u);
    EXPECT_EQ(count("8024808108" + h("12345678")), 1u);
    clear_journal();
    r = t->_initialize_role(user, pin("123456"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_EQ(count("802401000e06" + h("482915") + "06" + h("123456")), 1u);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
    clear_journal();
    r = t->_initialize_role(puk, pin("12345678"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Card already personalized");
    EXPECT_TRUE(commands().empty());
}

} // namespace
} // namespace og::test
