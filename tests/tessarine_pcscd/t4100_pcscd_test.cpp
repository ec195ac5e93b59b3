// The T4100 card through the machine's pcscd: the production module showing a T6200 and a
// T4100 token side by side to pkcs11-tool, and the generation-3 logins (fixed challenge,
// long PINs) against og-cardsim's own implementation of the card.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t4100.h"
#include "platform/pcsc.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/logging_registry.h"
#include "support/openssl.h"
#include "support/reader_state.h"
#include "support/shell.h"
#include "support/simulator.h"
#include "support/temp_registry.h"
#include "common/log_sink.h"
#include "config/log_settings.h"

namespace og::test {
namespace {

using namespace std::chrono_literals;
using PO = piv::Object;

const std::string MODULE = OG_BUILD_DIR "/libtessarine-pkcs11.so";

bool present(const char* reader) { return test::card_in_reader(reader); }

class T4100Pcscd : public ::testing::Test {
protected:
    // The fixture in reader 1 (and, when given, another one in reader 0).
    void start(const std::string& fixture1, const std::string& fixture0 = "") {
        // Both readers must be empty first, so a simulator left by an earlier test or row can't be
        // mistaken for the new one.
        ASSERT_TRUE(eventually([] { return !present(READER0) && !present(READER1); }, 30s));
        if (!fixture0.empty()) {
            sim0 = std::make_unique<Simulator>(fixture0, 0);
            ASSERT_TRUE(sim0->started());
            ASSERT_TRUE(eventually([] { return present(READER0); }, 30s));
        }
        // Reader 1 always gets fixture1, and reader() and the command helpers only look at that
        // reader.
        sim1 = std::make_unique<Simulator>(fixture1, 1);
        ASSERT_TRUE(sim1->started());
        ASSERT_TRUE(eventually([] { return present(READER1); }, 30s));
    }
    void TearDown() override {
        // The cached reader is dropped before the simulators stop. Table tests also call TearDown
        // by hand after each row, so it must leave the fixture ready for another start.
        rdr.reset();
        if (sim1) sim1->stop();
        if (sim0) sim0->stop();
        (void)eventually([] { return !present(READER0) && !present(READER1); }, 5s);
    }
    std::shared_ptr<SCReader> reader() {
        // The reader is cached after the first successful lookup. A null result is not cached, so
        // a later call searches again.
        if (rdr) return rdr;
        auto all = SCReader::get_all_readers();
        if (all)
            for (auto& r : *all)
                if (r->name() == READER1) rdr = r;
        return rdr;
    }
    // Both helpers read reader 1's simulator, so they need sim1 started.
    std::vector<std::string> commands() { return sim1->hex_commands(); }
    size_t count_since(size_t mark, const std::string& prefix) { return sim1->count_since(mark, prefix); }

    TempRegistry registry{"og-t4100-pcscd"};
    std::unique_ptr<Simulator> sim0, sim1;
    std::shared_ptr<SCReader> rdr;
};

TEST_F(T4100Pcscd, ModuleShowsTheT6200AndTheT4100Token) {
    LoggingRegistry reg{5};
    start("t4100", "t6200");
    std::string slots;
    (void)eventually([&] {
        slots = command_output(reg.env() + " pkcs11-tool --module " + MODULE + " --list-slots");
        return slots.find("Orvane T4100 Test Card") != std::string::npos &&
               slots.find("Orvane T6200 Test Card") != std::string::npos;
    }, 30s);
    EXPECT_NE(slots.find("Orvane T6200 Test Card"), std::string::npos) << slots;
    const auto second = slots.find("Orvane T4100 Test Card");
    ASSERT_NE(second, std::string::npos) << slots;
    // The T6200 in reader 0 must be listed before the T4100.
    EXPECT_LT(slots.find("Orvane T6200 Test Card"), second) << slots;
    // From here on, checks only look at text from the T4100 label onward, so they can't match the
    // T6200's entry.
    const std::string t4100_part = slots.substr(second);
    // The serial without the identification scheme's OID that every such card shares: IIN
    // 1234 and the card's own CIN 41000001 (the T6200 in reader 0 shows 123462000001).
    EXPECT_NE(t4100_part.find("123441000001"), std::string::npos) << slots;
    EXPECT_EQ(t4100_part.find("2a864886fc6b03"), std::string::npos) << slots;
    EXPECT_NE(t4100_part.find("token initialized"), std::string::npos) << slots;
    EXPECT_NE(t4100_part.find("PIN initialized"), std::string::npos) << slots;
    const std::string mechanisms =
        command_output(reg.env() + " pkcs11-tool --module " + MODULE + " --list-mechanisms --slot-index 1");
    EXPECT_NE(mechanisms.find("keySize={256,384}"), std::string::npos) << mechanisms;
    EXPECT_NE(mechanisms.find("keySize={2048,2048}"), std::string::npos) << mechanisms;
    // No mechanism line may mention a 1024-bit size.
    EXPECT_EQ(mechanisms.find("1024"), std::string::npos) << mechanisms;
    EXPECT_NE(reg.all_logs().find("Found Orvane Applet V3: [1003 (hex)]"), std::string::npos);
}

TEST_F(T4100Pcscd, GenerationThreeLogins) {
    // Each row starts its own simulator with its fixture, logs one role in with the given auth
    // data, and checks that the role then reports itself logged in.
    struct Row {
        const char* fixture;
        int role;
        AuthData auth;
    } rows[] = {
        {"t4100", static_cast<int>(PO::APPLICATION_PIN), AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}},
        {"t4100-managed", static_cast<int>(PO::APPLICATION_PIN),
         AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}}},
        {"t4100-longpin", static_cast<int>(PO::APPLICATION_PIN),
         AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}}},
        {"t4100-managed", static_cast<int>(PO::ADMINISTRATION_KEY),
         AuthData{AuthData::Type::SYMMETRIC_KEY, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " " + std::to_string(r.role));
        // start asserts that both readers are empty, which holds because the previous row ended
        // with TearDown.
        start(r.fixture);
        {
            // The inner scope destroys the card object before TearDown stops the simulator under
            // it.
            auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
            ASSERT_TRUE(t);
            (void)t->objects();
            const Role role = t->role_from_id(r.role);
            auto result = role.authenticate(r.auth);
            // gtest only evaluates the streamed message when the expectation fails, so
            // result.error() is only reached for a failed login.
            EXPECT_TRUE(result) << result.error().message;
            auto logged_in = role.is_authenticated();
            ASSERT_TRUE(logged_in);
            EXPECT_TRUE(*logged_in);
        }
        // Stops this row's simulator so the next row's start can see empty readers. gtest calls
        // TearDown once more after the loop.
        TearDown();
    }
}

TEST_F(T4100Pcscd, AdministrationThroughPcscd) {
    // RSA-2048 generation inside the temporary 9B key, then an EC P-256 import; each key signs
    // through the card and openssl verifies with its public key.
    OpenSSL ssl;
    start("t4100-admin9b");
    auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(t);
    (void)t->objects();
    // The t4100-admin9b fixture must make the card report admin_9b before generation is tried.
    ASSERT_TRUE(t->admin_9b);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
    // count_since counts only commands at or after this index, leaving out the loading and login
    // commands.
    size_t mark = commands().size();
    auto pair = Slot(t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT)))
                    .generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
    ASSERT_TRUE(pair) << pair.error().message;
    // The counts are exact, so each prefix must appear this many times during generation, with no
    // retries.
    EXPECT_EQ(count_since(mark, "80d80200150008111"), 2u);
    EXPECT_EQ(count_since(mark, "80d802000400080000"), 2u);
    EXPECT_EQ(count_since(mark, "0087089b147c128210"), 2u);
    EXPECT_EQ(count_since(mark, "0047009a05ac03800107"), 1u);
    const Bytes msg{'p', 'c', 's', 'c', 'd'};
    CryptoParams rsa;
    rsa.hash = crypto::Hash::SHA_256;
    rsa.padding = crypto::Padding::RSASSA_PKCS_15;
    // SHA-256 with PKCS#1 v1.5 padding matches what openssl's "dgst -sha256 -verify" expects for
    // an RSA key.
    auto sig = pair->private_key.sign(rsa, msg);
    ASSERT_TRUE(sig) << sig.error().message;
    // The public key contents are written as DER, and openssl reads them with -keyform DER.
    auto spki = pair->public_key.contents();
    ASSERT_TRUE(spki);
    ssl.write("msg.bin", msg);
    ssl.write("sig.bin", *sig);
    ssl.write("pub.der", *spki);
    EXPECT_TRUE(ssl.run("dgst -sha256 -verify pub.der -keyform DER -signature sig.bin msg.bin"));

    const std::string key = std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/keys/retired-82.key.pem";
    // openssl derives the DER public key and an unencrypted PKCS#8 DER private key from the
    // fixture's PEM key, which is the form import_keypair takes.
    ssl.must("pkey -in '" + key + "' -pubout -outform DER -out ec_pub.der");
    ssl.must("pkcs8 -topk8 -nocrypt -in '" + key + "' -outform DER -out ec_priv.der");
    // A new mark, so the import is counted apart from the generation above.
    mark = commands().size();
    auto imported = Slot(t->slot_from_id(static_cast<int>(PO::KEY_MANAGEMENT_SLOT)))
                        .import_keypair(DEREncodedKeyPair{AlgorithmInfo{crypto::Alg::ECC_P256, 32, USAGE_ANY, 0},
                                                          ssl.read("ec_pub.der"), ssl.read("ec_priv.der")});
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(count_since(mark, "80d8839d2500b12120"), 1u);
    // Default params with a digest computed here, so the card signs the 32-byte SHA-256 digest as
    // it is. openssl hashes msg.bin itself when it verifies.
    auto ec_sig = imported->private_key.sign(CryptoParams{}, crypto::digest(crypto::Hash::SHA_256, msg));
    ASSERT_TRUE(ec_sig) << ec_sig.error().message;
    ssl.write("ec_sig.bin", *ec_sig);
    EXPECT_TRUE(ssl.run("dgst -sha256 -verify ec_pub.der -keyform DER -signature ec_sig.bin msg.bin"));
}

AuthData pin_of(const std::string& text) { return AuthData{AuthData::Type::PIN, Bytes(text.begin(), text.end())}; }

// The same 16 bytes, 0x00 to 0x0F, as the fixture header's XAUTH key. This file keeps its own
// copy.
Bytes xauth_key() {
    Bytes k(16);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

AuthData key_of(const Bytes& k) { return AuthData{AuthData::Type::SYMMETRIC_KEY, k}; }

TEST_F(T4100Pcscd, CredentialsThroughPcscd) {
    start("t4100");
    auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(t);
    (void)t->objects();
    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    // role is the credential being changed and acting is the role whose old_auth authorises the
    // change. sent lists prefixes that must appear in order among the commands since the mark.
    // absent is a prefix that must not appear, or empty for no such check.
    struct Row {
        const char* name;
        Role* role;
        Role* acting;
        AuthData old_auth, new_auth;
        bool ok;
        std::vector<std::string> sent;  // in this order
        const char* absent;            // never sent, or empty
    } rows[] = {
        {"change", &user, &user, pin_of("123456"), pin_of("654321"), true,
         {"8024010010" "313233343536ffff" "363534333231ffff"}, ""},
        {"reset_with_puk", &user, &puk, pin_of("12345678"), pin_of("123456"), true,
         {"802c000010" "3132333435363738" "313233343536ffff"}, ""},
        {"unblock_with_xauth", &user, &xauth, key_of(xauth_key()), pin_of("111111"), true,
         {"00820001", "802c020008" "313131313131ffff"}, ""},
        {"unblock_with_wrong_xauth", &user, &xauth, key_of(Bytes(16, 0x42)), pin_of("222222"), false, {"00820001"}, "802c"},
        {"puk_refused_by_validation", &puk, &user, pin_of("111111"), pin_of("1234"), false, {}, "8024"},
        {"puk_set", &puk, &user, pin_of("111111"), pin_of("87654321"), true,
         {"8024808108" "3837363534333231", "00a4040007a00000007902fd", "00db3fff", "00db3fff0a5c035fc1f753039a0101"},
         ""},
    };
    // All rows run against one card in order, and each starts from the credentials earlier rows
    // left. For example, unblock_with_xauth sets the user PIN to 111111, the wrong-key row leaves
    // it there, and the last two rows present 111111 as the acting user PIN.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t mark = commands().size();
        auto changed = r.role->change(*r.acting, r.old_auth, r.new_auth);
        EXPECT_EQ(bool(changed), r.ok) << (changed ? "" : changed.error().message);
        const auto all = commands();
        std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        // An empty sent list means nothing may reach the card at all, as in
        // puk_refused_by_validation.
        if (r.sent.empty()) {
            EXPECT_TRUE(since.empty()) << fmt::format("{}", fmt::join(since, " "));
        }
        auto at = since.begin();
        for (const auto& prefix : r.sent) {
            // The search resumes at the previous match, so the listed prefixes must occur in this
            // order.
            at = std::find_if(at, since.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
            ASSERT_NE(at, since.end()) << prefix << " in " << fmt::format("{}", fmt::join(since, " "));
        }
        // An empty absent string skips the negative check.
        if (*r.absent) {
            EXPECT_TRUE(std::none_of(since.begin(), since.end(), [&](const std::string& c) { return c.rfind(r.absent, 0) == 0; }));
        }
    }
    // A later load has the PUK role, and the PUK stays on the card.
    auto later = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->reload(Token::ReloadMode::FULL));
    EXPECT_TRUE(later->has_puk);
    auto contents = later->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN)).contents();
    // The PUK's contents can't be read back, so a successful value here would fail the test.
    ASSERT_FALSE(contents);
    EXPECT_EQ(contents.error().code, Error::Code::NOT_AVAILABLE);
}

TEST_F(T4100Pcscd, LifeCycleThroughPcscd) {
    start("t4100-factory");
    auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(t);
    (void)t->objects();
    // The factory fixture starts in MANUFACTURING, and initialize moves it to PRE_PERSONALIZED.
    ASSERT_EQ(t->_info().lifeCycle, LifeCycle::MANUFACTURING);
    auto initialised = t->initialize(Token::InitOptions{});
    ASSERT_TRUE(initialised) << initialised.error().message;
    const auto sent = commands();
    // Counts over every command since the simulator started, loading included, because this test
    // takes no mark.
    const auto count = [&](const std::string& prefix) {
        return std::count_if(sent.begin(), sent.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("0020000008" "3733353138323634"), 1);  // the factory PIN, its 8 bytes as they are
    EXPECT_EQ(count("00db3fff095c035fc1095302fe00"), 1);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);
    // Rows run in order on the same card. The life cycle stays PRE_PERSONALIZED after the PUK and
    // XAUTH rows and only reaches PERSONALIZED after the user PIN row, which is last.
    struct Row {
        const char* name;
        int role;
        AuthData first;
        LifeCycle after;
    } rows[] = {
        {"puk", static_cast<int>(PO::UNBLOCKING_PIN), pin_of("12345678"), LifeCycle::PRE_PERSONALIZED},
        {"xauth", static_cast<int>(PO::ADMINISTRATION_KEY), key_of(xauth_key()), LifeCycle::PRE_PERSONALIZED},
        {"user", static_cast<int>(PO::APPLICATION_PIN), pin_of("123456"), LifeCycle::PERSONALIZED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Role role = t->role_from_id(r.role);
        auto first = role.initialize(r.first);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(t->_info().lifeCycle, r.after);
    }
    // A new process sees a personalised card that opens with the new PIN.
    auto later = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(later);
    (void)later->objects();
    EXPECT_EQ(later->_info().lifeCycle, LifeCycle::PERSONALIZED);
    EXPECT_TRUE(later->role_from_id(static_cast<int>(PO::APPLICATION_PIN)).authenticate(pin_of("123456")));
}

TEST_F(T4100Pcscd, PukRoleRuleThroughPcscd) {
    // zero makes the card answer the PUK presence container with the given reply, and unreadable
    // makes it fail with a status word. Both are passed to the simulator as --fault rules.
    const std::string zero = R"({"ins":"CB","data_prefix":"5C035FC1F7","action":"reply","answer":"53039A0100"})";
    const std::string unreadable = R"({"ins":"CB","data_prefix":"5C035FC1F7","action":"sw","sw":"6A82"})";
    struct Row {
        const char* name;
        std::string marker_rule;  // the PUK presence container's answer, or empty
        // Any value of 0 or more is written as T4100_ENFORCE_PUK_EXISTENCE, and -1 leaves the
        // value unset.
        int enforce;              // -1: key not set
        bool has_puk;
    } rows[] = {
        {"marker_01", "", -1, true},
        {"marker_00", zero, -1, false},
        {"marker_00_enforce", zero, 1, true},
        {"unreadable", unreadable, -1, false},
        {"unreadable_enforce", unreadable, 1, true},
    };
    // has_puk follows the container's answer unless the enforce value is 1, which makes it true
    // whether the container says 00 or can't be read.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempRegistry fresh("og-t4100-pcscd-puk");  // no family entry of an earlier row
        if (r.enforce >= 0) {
            ASSERT_TRUE(fresh.machine("SOFTWARE\\Orvane Global\\TessarineAPI\\Config")
                            .write_dword("T4100_ENFORCE_PUK_EXISTENCE", static_cast<uint32_t>(r.enforce)));
        }
        // Only reader 1 is checked because this test never starts reader 0.
        ASSERT_TRUE(eventually([] { return !present(READER1); }, 30s));
        // The rule reaches the simulator as a --fault argument. Rows without a rule start an
        // unmodified t4100 card.
        sim1 = std::make_unique<Simulator>("t4100", 1,
                                           r.marker_rule.empty() ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{"--fault", r.marker_rule});
        ASSERT_TRUE(sim1->started());
        ASSERT_TRUE(eventually([] { return present(READER1); }, 30s));
        {
            auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
            ASSERT_TRUE(t);
            (void)t->objects();
            // The inner scope releases the card object before TearDown stops the simulator.
            EXPECT_EQ(t->has_puk, r.has_puk);
        }
        TearDown();
    }
    // After the rows, the registry environment variables are set back to the fixture's own
    // registry roots, so later code in this process uses that tree.
    setenv("OG_REGISTRY_MACHINE", registry.machine_root().c_str(), 1);
    setenv("OG_REGISTRY_USER", registry.user_root().c_str(), 1);
}

TEST_F(T4100Pcscd, ImportRefusalsThroughPcscd) {
    // The card refuses the second PUT KEY of an RSA import (the fault rule); AES and DES3
    // never reach the card.
    OpenSSL ssl;
    ASSERT_TRUE(eventually([] { return !present(READER1); }, 30s));
    sim1 = std::make_unique<Simulator>(
        "t4100", 1, std::vector<std::string>{"--fault", R"({"cla":"80","ins":"D8","p2":"9A","skip":1,"times":1,"action":"sw","sw":"6A80"})"});
    ASSERT_TRUE(sim1->started());
    ASSERT_TRUE(eventually([] { return present(READER1); }, 30s));
    auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(t);
    (void)t->objects();
    // The rows import with only the XAUTH key logged in.
    ASSERT_TRUE(t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY)).authenticate(key_of(xauth_key())));
    Slot slot = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
    // The slot's container is read before any import and compared at the end, to show that every
    // refused import left it as it was.
    const auto container_before = t->get_object_struct(slot);
    ASSERT_TRUE(container_before);
    const std::string key = std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/keys/key-mgmt-9d.key.pem";
    ssl.must("pkey -in '" + key + "' -pubout -outform DER -out pub.der");
    ssl.must("pkcs8 -topk8 -nocrypt -in '" + key + "' -outform DER -out priv.der");
    struct Row {
        const char* name;
        DEREncodedKeyPair pair;
        Error::Code code;
        // Counted as commands starting with 80d8 among those since the row's mark.
        size_t put_keys;  // PUT KEY records sent
    } rows[] = {
        {"aes", {AlgorithmInfo{crypto::Alg::AES, 16, USAGE_ANY, 0}, {}, Bytes(16, 1)}, Error::Code::UNSUPPORTED, 0},
        {"des3", {AlgorithmInfo{crypto::Alg::DES3, 24, USAGE_ANY, 0}, {}, Bytes(24, 1)}, Error::Code::UNSUPPORTED, 0},
        {"second_put_key_refused",
         {AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0}, ssl.read("pub.der"), ssl.read("priv.der")},
         Error::Code::INVALID_DATA, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t mark = commands().size();
        auto imported = slot.import_keypair(r.pair);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().code, r.code) << imported.error().message;
        const auto all = commands();
        std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        // AES and DES3 rows must send nothing at all.
        if (r.put_keys == 0) {
            EXPECT_TRUE(since.empty()) << fmt::format("{}", fmt::join(since, " "));
        }
        EXPECT_EQ(static_cast<size_t>(std::count_if(since.begin(), since.end(),
                                                    [](const std::string& c) { return c.rfind("80d8", 0) == 0; })),
                  r.put_keys);
        // No command starting with 00db goes out in any row, including the RSA row where the card
        // accepted the first record.
        EXPECT_TRUE(std::none_of(since.begin(), since.end(), [](const std::string& c) { return c.rfind("00db", 0) == 0; }));
    }
    const auto container_after = t->get_object_struct(slot);
    ASSERT_TRUE(container_after);
    // Compared as hex encodings of the whole container, so any changed byte shows up in the
    // failure message.
    EXPECT_EQ(hex_encode(container_after->encode()), hex_encode(container_before->encode()));
}

// The second process of the freshness rows: this binary again, running only the test below
// with the registry trees of the first process. It loads the T4100 token in reader 1 and
// writes what it saw into the file OG_T4100_CHILD_REPORT names.
TEST(T4100SecondProcess, DISABLED_LoadTheToken) {
    const char* report = ::getenv("OG_T4100_CHILD_REPORT");
    const char* log_root = ::getenv("OG_TEST_LOG_ROOT");
    // Both variables come from the parent. Without them the child can't report, so it fails at
    // once. As a DISABLED test it only runs when asked for explicitly.
    ASSERT_TRUE(report && log_root);
    // Logging as the first process configured it in the shared registry tree.
    og::config::install_log_settings();
    og::log::reconfigure_logging(false, true);
    std::shared_ptr<SCReader> reader;
    if (auto all = SCReader::get_all_readers())
        for (auto& r : *all)
            if (r->name() == READER1) reader = r;
    ASSERT_TRUE(reader);
    auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader));
    ASSERT_TRUE(t);
    (void)t->objects();
    bool cached = false, pin_role = false;
    // The log file is looked up as logs/<executable name>-<pid>.log under the log root, meaning
    // this child's own log.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    std::ifstream in(std::filesystem::path(log_root) / "logs" / (exe + "-" + std::to_string(::getpid()) + ".log"));
    // |= keeps cached true once any line held the message.
    for (std::string line; std::getline(in, line);) cached |= line.find("Have cached PIV data") != std::string::npos;
    // The report says "roles" when some loaded object's id is one past APPLICATION_PIN.
    for (const auto& o : t->objects()) pin_role |= as_Object(o).id() == static_cast<int>(PO::APPLICATION_PIN) + 1;
    // Writes one line: the cache state, the roles state and the hex freshness value.
    // second_process reads only that first line.
    std::ofstream(report) << (cached ? "cached" : "cold") << " " << (pin_role ? "roles" : "no-roles") << " "
                          << hex_encode(t->Token::info().cache_freshness) << "\n";
}

// Runs the second process and returns its report ("cached|cold roles|no-roles <freshness>").
std::string second_process(const TempRegistry& registry) {
    const auto report = registry.root() / "child-report.txt";
    // The old report is removed, so a stale one from an earlier call can't be read back as this
    // run's result.
    std::filesystem::remove(report);
    char self[4096] = {};
    // readlink doesn't add a terminator. The buffer keeps one byte spare, and the path is later
    // built from exactly n bytes.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "no binary";
    // Registry roots and the report path go to the child as single-quoted environment assignments.
    // The gtest flags run only the disabled child test.
    const std::string cmd = "OG_REGISTRY_MACHINE='" + registry.machine_root().string() + "' OG_REGISTRY_USER='" +
                            registry.user_root().string() + "' OG_T4100_CHILD_REPORT='" + report.string() + "' '" +
                            std::string(self, static_cast<size_t>(n)) +
                            "' --gtest_also_run_disabled_tests --gtest_filter=T4100SecondProcess.DISABLED_LoadTheToken";
    const auto run = run_command(cmd);
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    // When the child wrote no report, the result is "failed: " plus its output, which fails the
    // callers' comparisons and shows the cause.
    return line.empty() ? "failed: " + run.out : line;
}

TEST_F(T4100Pcscd, FreshnessAcrossProcesses) {
    LogCapture log(registry, LogOptions{1 << 26, 3, 5});  // both processes log into this tree
    start("t4100");
    auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(t);
    (void)t->objects();  // the first process fills the family entry

    size_t mark = commands().size();
    const std::string warm = second_process(registry);
    // Only checks that the report starts with "cached roles". The freshness value after it isn't
    // compared here.
    EXPECT_EQ(warm.rfind("cached roles", 0), 0u) << warm;
    // count_since sees the child's commands too, because both processes talk to the same reader-1
    // simulator.
    EXPECT_EQ(count_since(mark, "004c"), 0u);
    EXPECT_EQ(count_since(mark, "00cb3fff055c03ffff7f"), 0u);
    EXPECT_EQ(count_since(mark, "00cb3fff055c035fc105"), 0u);
    // The entry holds the applet's properties too; life-cycle detection still asks the PIN state.
    EXPECT_EQ(count_since(mark, "00564000"), 0u);
    EXPECT_GE(count_since(mark, "00200000"), 1u);

    // The first process changes the card (writing needs the user PIN): a new freshness value.
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
    // Moving the freshness value needs the user PIN logged in just before.
    auto moved = t->_update_cache_freshness();
    ASSERT_TRUE(moved) << moved.error().message;
    const std::string fresh = hex_encode(t->Token::info().cache_freshness);
    mark = commands().size();
    const std::string cold = second_process(registry);
    // The child must load cold and report exactly the value the first process just wrote.
    EXPECT_EQ(cold, "cold roles " + fresh);
    EXPECT_GE(count_since(mark, "00cb3fff055c035fc1f9"), 1u);
    EXPECT_GE(count_since(mark, "004c6100"), 1u);
    EXPECT_GE(count_since(mark, "00cb3fff055c03ffff7f"), 1u);
}

// The card keeps its freshness container under the user PIN, so a PIN reset made with the
// XAUTH key alone cannot move the value: a second process keeps its cached card data, and the
// first logs the missed update.
TEST_F(T4100Pcscd, ChangeUnderTheXauthKeyAloneLeavesOtherProcessesWarm) {
    LogCapture log(registry, LogOptions{1 << 26, 3, 5});
    start("t4100");
    auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(t);
    (void)t->objects();
    const std::string before = hex_encode(t->Token::info().cache_freshness);
    // A card with no freshness value would make the unchanged-value check below trivial, so a
    // value must exist.
    ASSERT_FALSE(before.empty());
    (void)log.new_lines();
    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    auto reset = user.change(t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY)), key_of(xauth_key()), pin_of("111111"));
    ASSERT_TRUE(reset) << reset.error().message;
    // The reset succeeded, yet the freshness value is unchanged.
    EXPECT_EQ(hex_encode(t->Token::info().cache_freshness), before);
    const auto lines = log.new_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Cache freshness not updated, other processes keep their cached card data: ") != std::string::npos;
    }));
    // The child still loads from the cache and reports the unchanged value.
    EXPECT_EQ(second_process(registry), "cached roles " + before);
}

} // namespace
} // namespace og::test
