// The Tessarine family through the machine's pcscd: detection over fixtures and fault
// rules, login and warm loading against the card's journal, and the production module
// showing the T6200 token to pkcs11-tool.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t6200.h"
#include "platform/pcsc.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/logging_registry.h"
#include "support/shell.h"

namespace og::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pcsc = platform::pcsc;
using PO = piv::Object;

// Queries pcsc-lite directly rather than through SCReader. Any failure to establish a context
// counts as no card.
bool reader0_present() {
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS) return false;
    // A current state of 0 asks for the reader's present state without waiting for a change.
    pcsc::ReaderState st{READER0, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state & pcsc::STATE_PRESENT;
}

bool contains_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Unlike the T4100 fixture, this one only uses reader 0.
class TessarinePcscd : public ::testing::Test {
protected:
    // extra is passed through to the simulator, for example a --fault rule.
    void start(const std::string& fixture, const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(eventually([] { return !reader0_present(); }, 30s));
        sim = std::make_unique<Simulator>(fixture, 0, extra);
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(eventually(reader0_present, 30s));
    }
    void TearDown() override {
        rdr.reset();
        if (sim) sim->stop();
        (void)eventually([] { return !reader0_present(); }, 5s);
    }
    std::shared_ptr<SCReader> reader() {
        if (rdr) return rdr;
        auto all = SCReader::get_all_readers();
        if (all)
            for (auto& r : *all)
                if (r->name() == READER0) rdr = r;
        return rdr;
    }
    std::vector<std::string> commands() { return sim->hex_commands(); }
    size_t count_since(size_t mark, const std::string& prefix) { return sim->count_since(mark, prefix); }

    TempRegistry registry{"og-tess-pcscd"};
    std::unique_ptr<Simulator> sim;
    std::shared_ptr<SCReader> rdr;
};

// card_class is the created object's class name, and empty means the factory must return null.
// line is text that must appear in one of the captured log messages.
TEST_F(TessarinePcscd, DetectionOverFixturesAndFaults) {
    struct Row {
        const char* fixture;
        const char* fault;
        const char* card_class;  // empty: no card
        const char* line;
    } rows[] = {
        {"t6200", "", "class og::T6200Card", "Found Orvane Applet V4: [1004 (hex)]"},
        {"t6200", R"({"ins":"A4","data_prefix":"A0000000791000","times":1,"action":"answer","answer":"6F07A50501031004FF"})",
         "class og::T6200Card", "Found Orvane Applet V4: [1004ff (hex)]"},
        {"t4100", "", "class og::T4100Card", "Found Orvane Applet V3: [1003 (hex)]"},
        {"t6200", R"({"ins":"A4","data_prefix":"A0000000791000","action":"answer","answer":"6F06A50401021005"})", "",
         "Unknown applet: [1005 (hex)]"},
        {"t6200", R"({"ins":"A4","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})", "",
         "Error selecting ACA: ECardStatus::OBJECT_NOT_FOUND"},
        {"t6200", R"({"ins":"A4","data_prefix":"A0000000791000","action":"answer","answer":"6F04A5020200"})", "",
         "Error parsing response: "},
        {"typical", "", "", "Error selecting ACA: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " " + r.fault);
        // A new capture for each row, so each row's line check only sees that row's messages.
        LogCapture log(registry, LogOptions{1 << 26, 3, 5});
        std::vector<std::string> extra;
        // --fault is passed only when the row has a rule.
        if (*r.fault) extra = {"--fault", r.fault};
        start(r.fixture, extra);
        auto token = TessarineCard::create(reader());
        EXPECT_EQ(token ? std::string(token->_class_name()) : std::string(), r.card_class);
        EXPECT_TRUE(contains_line(messages(log), r.line));
        // The token is released before TearDown stops the simulator under it.
        token.reset();
        TearDown();
    }
}

TEST_F(TessarinePcscd, LoginAndWarmLoad) {
    start("t6200");
    {
        // The cold load runs in its own scope, so its card object is gone before the warm one is
        // created.
        auto cold = std::dynamic_pointer_cast<T6200Card>(TessarineCard::create(reader()));
        ASSERT_TRUE(cold);
        (void)cold->objects();
        const Role user = cold->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
        const size_t mark = commands().size();
        ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
        // The login sends exactly one of each of these two commands.
        EXPECT_EQ(count_since(mark, "0020000006313233343536"), 1u);
        EXPECT_EQ(count_since(mark, "00200080083132333435" "36ffff"), 1u);
        auto in = user.is_authenticated();
        ASSERT_TRUE(in);
        EXPECT_TRUE(*in);
    }
    // Capture starts after the cold load, so the cache message must come from the warm load.
    LogCapture log(registry, LogOptions{1 << 26, 3, 5});
    const size_t mark = commands().size();
    auto warm = std::dynamic_pointer_cast<T6200Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(warm);
    (void)warm->objects();
    EXPECT_TRUE(contains_line(messages(log), "Have cached PIV data"));
    // The warm load sends neither command that the cold load used.
    EXPECT_EQ(count_since(mark, "80560000"), 0u);
    EXPECT_EQ(count_since(mark, "00cb3fff055c035fc105"), 0u);
}

std::string run(const std::string& cmd) { return test::command_output(cmd); }

// The key pair of an openssl PEM key file as an import takes it: PKCS#8 and SubjectPublicKeyInfo.
DEREncodedKeyPair key_pair_of(const std::string& pem, const AlgorithmInfo& alg) {
    (void)run("openssl pkcs8 -topk8 -nocrypt -in '" + pem + "' -outform DER -out '" + pem + ".der'");
    (void)run("openssl pkey -in '" + pem + "' -pubout -outform DER -out '" + pem + ".pub'");
    auto file = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    DEREncodedKeyPair pair;
    pair.algorithm = alg;
    pair.private_key = file(pem + ".der");
    pair.public_key = file(pem + ".pub");
    return pair;
}

// pkcs11-tool's processes log at full verbosity into the tree of this registry.
using ToolRegistry = test::LoggingRegistry;

const std::string MODULE = OG_BUILD_DIR "/libtessarine-pkcs11.so";

TEST_F(TessarinePcscd, ModuleShowsTheT6200Token) {
    struct Row {
        const char* fixture;
        bool token_initialized;
        bool pin_initialized;
    } rows[] = {{"t6200", true, true}, {"t6200-factory", false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fixture);
        ToolRegistry reg{5};
        start(r.fixture);
        std::string slots;
        (void)eventually([&] {
            slots = run(reg.env() + " pkcs11-tool --module " + MODULE + " -L");
            return slots.find("token label") != std::string::npos ||
                   slots.find("token state:   uninitialized") != std::string::npos;
        }, 30s);
        if (r.token_initialized) {
            EXPECT_NE(slots.find("token initialized"), std::string::npos) << slots;
        }
        if (r.fixture == std::string("t6200")) {
            EXPECT_NE(slots.find("Orvane T6200 Test Card"), std::string::npos) << slots;
            EXPECT_NE(slots.find("PIN initialized"), std::string::npos) << slots;
        }
        // The factory fixture must show neither flag.
        if (!r.token_initialized) {
            EXPECT_EQ(slots.find("token initialized"), std::string::npos) << slots;
            EXPECT_EQ(slots.find("PIN initialized"), std::string::npos) << slots;
        }
        const std::string mechanisms = run(reg.env() + " pkcs11-tool --module " + MODULE + " -M");
        EXPECT_NE(mechanisms.find("ECDSA, keySize={256,384}"), std::string::npos) << mechanisms;
        EXPECT_NE(mechanisms.find("keySize={2048,4096}"), std::string::npos) << mechanisms;
        EXPECT_EQ(mechanisms.find("1024"), std::string::npos) << mechanisms;
        EXPECT_NE(reg.all_logs().find("Found Orvane Applet V4: [1004 (hex)]"), std::string::npos);
        // Each row gets its own simulator and registry, so TearDown runs between rows.
        TearDown();
    }
}

// A second process on the same card: warm while the card is unchanged, and a reload that
// reads the card again once this process changed it.
TEST_F(TessarinePcscd, SecondProcessFollowsTheCardsFreshness) {
    start("t6200");
    LogCapture log(registry, LogOptions{1 << 26, 3, 5});
    auto first = std::dynamic_pointer_cast<T6200Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(first);
    (void)first->objects();

    // The peer program gets two paths. The test waits for ready to appear and later writes go.
    TempDir dir("og-tess-peer");
    const fs::path ready = dir.path() / "ready";
    const fs::path go = dir.path() / "go";
    const size_t mark = commands().size();
    std::string output;
    std::thread peer([&] {
        output = run(std::string(OG_BUILD_DIR "/og_tessarine_peer '") + ready.string() + "' '" + go.string() + "'");
    });
    const bool peer_ready = eventually([&] { return fs::exists(ready); }, 60s);
    // If the peer never became ready, go is written and the thread joined before the assert
    // returns, since destroying a joinable std::thread calls std::terminate.
    if (!peer_ready) std::ofstream(go) << "go\n";
    if (!peer_ready) peer.join();
    ASSERT_TRUE(peer_ready) << output;
    // These counts include the peer's commands, because it uses the same simulator. Its load must
    // be warm.
    EXPECT_EQ(count_since(mark, "80560000"), 0u);
    EXPECT_EQ(count_since(mark, "00cb3fff055c035fc105"), 0u);
    std::string logs;
    // Collects every log file in the capture directory, so the peer's log is searched too.
    for (const auto& e : fs::directory_iterator(log.dir())) {
        std::ifstream in(e.path());
        logs += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(logs.find("Have cached PIV data"), std::string::npos);

    // This process changes the card: a key generated in an empty generic slot.
    const Role user = first->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
    // GENERIC_SLOT_1 + 1 is the second generic slot.
    Slot slot = first->slot_from_id(static_cast<T6200Card::Object>(static_cast<int>(T6200Card::Object::GENERIC_SLOT_1) + 1));
    auto pair = slot.generate_keypair(AlgorithmInfo{crypto::Alg::ECC_P256, 0, USAGE_ANY, 0});
    EXPECT_TRUE(pair) << pair.error().message;
    // Only commands sent after go are counted, as the peer's reload.
    const size_t changed = commands().size();
    std::ofstream(go) << "go\n";
    peer.join();
    EXPECT_NE(output.find("reload State::CHANGED"), std::string::npos) << output;
    // After the change, the peer must read the card again.
    EXPECT_GE(count_since(changed, "00cb3fff055c035fc151"), 1u);
    EXPECT_EQ(count_since(changed, "80560000"), 1u);
}

TEST_F(TessarinePcscd, KeyGenerationAndImportThroughPcscd) {
    start("t6200");
    auto card = std::dynamic_pointer_cast<T6200Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(card);
    (void)card->objects();
    const Role user = card->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
    // Maps a 1-based slot number to GENERIC_SLOT_1 + n - 1, so generic(2) is GENERIC_SLOT_1 + 1.
    auto generic = [&](int n) {
        return card->slot_from_id(static_cast<T6200Card::Object>(static_cast<int>(T6200Card::Object::GENERIC_SLOT_1) + n - 1));
    };

    size_t mark = commands().size();
    auto generated = generic(2).generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 0, USAGE_ANY, 0x01});
    ASSERT_TRUE(generated) << generated.error().message;
    EXPECT_EQ(count_since(mark, "80d87fb10b0000080733770155015501"), 1u);
    EXPECT_EQ(count_since(mark, "004700b105ac03800107"), 1u);

    TempDir dir("og-tess-import");
    const std::string key = (dir.path() / "k.pem").string();
    // Errors are folded into the output, so "ok" is at position 0 only when genpkey succeeded
    // without printing anything.
    ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key + "' 2>&1 && echo ok")
                  .find("ok"),
              0u);
    const DEREncodedKeyPair pair = key_pair_of(key, AlgorithmInfo{crypto::Alg::ECC_P256, 32, USAGE_ANY, 0});
    mark = commands().size();
    auto imported = generic(3).import_keypair(pair);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(count_since(mark, "80d811b225000021"), 1u);
    // The card signs the digest as it is; openssl checks it with the original key.
    auto signature = imported->private_key.sign(CryptoParams{}, crypto::digest(crypto::Hash::SHA_256, Bytes{'m'}));
    ASSERT_TRUE(signature) << signature.error().message;
    std::ofstream(key + ".msg", std::ios::binary) << "m";
    // The signature's raw bytes are written as they are for openssl to read.
    std::ofstream(key + ".sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature->data()), static_cast<std::streamsize>(signature->size()));
    EXPECT_NE(run("openssl dgst -sha256 -prverify '" + key + "' -signature '" + key + ".sig' '" + key + ".msg'").find("Verified OK"),
              std::string::npos);
}

TEST_F(TessarinePcscd, SecureImportOnAFipsCard) {
    // The t6200-fips fixture expects the import to go out as the protected sequence checked below
    // rather than as plain records.
    start("t6200-fips");
    auto card = std::dynamic_pointer_cast<T6200Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(card);
    (void)card->objects();
    const Role user = card->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
    TempDir dir("og-tess-fips");
    const std::string key = (dir.path() / "k.pem").string();
    (void)run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key + "'");
    const DEREncodedKeyPair pair = key_pair_of(key, AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
    const size_t mark = commands().size();
    Slot slot = card->slot_from_id(static_cast<T6200Card::Object>(static_cast<int>(T6200Card::Object::GENERIC_SLOT_1) + 1));
    auto imported = slot.import_keypair(pair);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(count_since(mark, "004700f005ac03800105"), 1u);
    EXPECT_EQ(count_since(mark, "108735f0fa7c82018481820180"), 1u);
    EXPECT_EQ(count_since(mark, "80d807b18f03a4"), 1u);
    EXPECT_EQ(count_since(mark, "80d807b18700"), 0u);  // no plain CRT record
    CryptoParams params;
    params.padding = crypto::Padding::RSASSA_PKCS_15;
    params.hash = crypto::Hash::SHA_256;
    // The raw message goes in with SHA-256 set, so the openssl check over the same single byte
    // passes only if the hashing happened on this side.
    auto signature = imported->private_key.sign(params, Bytes{'m'});
    ASSERT_TRUE(signature) << signature.error().message;
    std::ofstream(key + ".msg", std::ios::binary) << "m";
    std::ofstream(key + ".sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature->data()), static_cast<std::streamsize>(signature->size()));
    EXPECT_NE(run("openssl dgst -sha256 -prverify '" + key + "' -signature '" + key + ".sig' '" + key + ".msg'").find("Verified OK"),
              std::string::npos);
}

} // namespace
} // namespace og::test
