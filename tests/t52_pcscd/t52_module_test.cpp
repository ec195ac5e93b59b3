// The production module over a simulated 2.7-generation card in pcscd's first reader, as
// pkcs11-tool sees it.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/stringutil.h"
#include "middleware/cards/t52/token_t52.h"
#include "support/temp_registry.h"
#include "support/eventually.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/shell.h"

namespace og::test {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) { return test::command_output(cmd); }

const std::string PRODUCTION = OG_BUILD_DIR "/libtessarine-pkcs11.so";

// Gives each pkcs11-tool run machine and user registry paths inside a temporary directory this
// object holds, passed as environment variables in front of the command.
class Registry {
public:
    std::string env() const {
        return "OG_REGISTRY_MACHINE='" + (dir_.path() / "machine").string() + "' OG_REGISTRY_USER='" +
               (dir_.path() / "user").string() + "'";
    }

private:
    TempDir dir_{"og-t52tool"};
};

TEST(T52Module, TypicalCardIsAToken) {
    Registry reg;
    Simulator sim("t52", 0);
    ASSERT_TRUE(sim.started());
    std::string listing;
    (void)eventually([&] {
        listing = run(reg.env() + " pkcs11-tool --module " + PRODUCTION + " -L");
        return listing.find("Tessarine v2.7 Card") != std::string::npos;
    });
    EXPECT_NE(listing.find("token label        : Tessarine v2.7 Card"), std::string::npos) << listing;
    EXPECT_NE(listing.find("login required"), std::string::npos) << listing;
    EXPECT_NE(listing.find("PIN initialized"), std::string::npos) << listing;
    EXPECT_NE(listing.find("token initialized"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Unrecognized"), std::string::npos) << listing;

    auto mechs = run(reg.env() + " pkcs11-tool --module " + PRODUCTION + " -M --slot-index 0");
    EXPECT_NE(mechs.find("RSA-X-509, keySize={2048,2048}"), std::string::npos) << mechs;
    EXPECT_NE(mechs.find("RSA-PKCS,"), std::string::npos) << mechs;

    // Recognition: the ACA and its properties, the PIV application, the freshness container.
    std::vector<std::string> sent;
    // Every command the simulator received, as hex, for the prefix checks below.
    for (const auto& c : sim.commands()) sent.push_back(hex_encode(Bytes(c.begin(), c.end())));
    auto has = [&](const std::string& prefix) {
        return std::any_of(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };
    // Recognition selects an application by AID; 8056400000 is the ACA_GET_PROPERTIES builder's
    // bytes and 00a402000202f7 starts the GC_SELECT_OBJECT of buffer 02F7.
    EXPECT_TRUE(has("00a4040007a0000000791000"));
    EXPECT_TRUE(has("8056400000"));
    EXPECT_TRUE(has("00a404000ba000000308000010000100"));
    EXPECT_TRUE(has("00a402000202f7"));
    EXPECT_TRUE(has("00200000"));  // the PIN state, for the life cycle
}

// Hex of whatever the openssl command writes to stdout, as one line, so two DER encodings compare
// as strings; both sides pass through openssl, so each is in the form openssl writes.
std::string der_hex_of(const std::string& openssl_args) {
    return run("openssl " + openssl_args + " | xxd -p | tr -d '\\n'");
}

TEST(T52Module, TypicalCardObjects) {
    Registry reg;
    Simulator sim("t52-typical", 0);
    ASSERT_TRUE(sim.started());
    const std::string tool = reg.env() + " pkcs11-tool --module " + PRODUCTION + " --slot-index 0";
    std::string listing;
    (void)eventually([&] {
        listing = run(tool + " -O");
        return listing.find("Key A certificate") != std::string::npos;
    });
    for (const char* text : {"Certificate Object; type = X.509 cert", "label:      Key A certificate",
                             "label:      Key A public key", "label:      Key D certificate",
                             "label:      Second CA slot", "Public Key Object; RSA 2048 bits",
                             "Public Key Object; RSA 1024 bits", "subject:    DN: O=Orvane Test, CN=T52 Key A"})
        EXPECT_NE(listing.find(text), std::string::npos) << text << "\n" << listing;

    // The certificate as the card stores it (gzip undone) and its public key.
    TempDir out{"og-t52obj"};
    const auto cert_file = (out.path() / "a.der").string();
    const auto key_file = (out.path() / "a.pub").string();
    (void)run(tool + " --read-object --type cert --label 'Key A certificate' -o " + cert_file);
    (void)run(tool + " --read-object --type pubkey --label 'Key A public key' -o " + key_file);
    const std::string keys = OG_SOURCE_DIR "/tools/cardsim/fixtures/keys/";
    // The certificate read through the module against the fixture's, both as DER; the key below is
    // compared the same way.
    EXPECT_EQ(der_hex_of("x509 -in " + cert_file + " -inform DER -outform DER"),
              der_hex_of("x509 -in " + keys + "t52-key-a.crt.pem -outform DER"));
    EXPECT_EQ(der_hex_of("pkey -pubin -in " + key_file + " -inform DER -outform DER"),
              der_hex_of("x509 -in " + keys + "t52-key-a.crt.pem -pubkey -noout | openssl pkey -pubin -outform DER"));
}

// A pre-personalised card shows as an initialised token without a user PIN; a factory card shows
// as uninitialised.
TEST(T52Module, LifeCycleFlags) {
    struct Case {
        const char* fixture;
        bool user_pin, initialized;
    } cases[] = {{"t52-prepersonalized", false, true}, {"t52-factory", false, false}};
    for (const auto& c : cases) {
        Registry reg;
        Simulator sim(c.fixture, 0);
        ASSERT_TRUE(sim.started());
        std::string listing;
        (void)eventually([&] {
            listing = run(reg.env() + " pkcs11-tool --module " + PRODUCTION + " -L");
            // Either text ends the wait, since a factory card never shows the label.
            return listing.find("Tessarine v2.7 Card") != std::string::npos ||
                   listing.find("uninitialized") != std::string::npos;
        });
        // pkcs11-tool shows an uninitialised token by its state alone.
        EXPECT_EQ(listing.find("Tessarine v2.7 Card") != std::string::npos, c.initialized) << c.fixture << listing;
        EXPECT_EQ(listing.find("uninitialized") == std::string::npos, c.initialized) << c.fixture << listing;
        EXPECT_EQ(listing.find("PIN initialized") != std::string::npos, c.user_pin) << c.fixture << listing;
        // Stopped before the next case starts its simulator in the same reader.
        sim.stop();
    }
}

// Null when no reader is named exactly Virtual PCD 00 00, its transaction cannot begin, or the
// card made there is not a T52Card; creation runs inside the transaction.
std::shared_ptr<T52Card> t52_in_first_reader() {
    std::shared_ptr<SCReader> reader;
    if (auto all = SCReader::get_all_readers())
        for (auto& r : *all)
            if (r->name() == "Virtual PCD 00 00") reader = r;
    if (!reader || !reader->begin_transaction()) return nullptr;
    auto card = std::dynamic_pointer_cast<T52Card>(T52Card::create(reader));
    (void)reader->end_transaction();
    return card;
}

// Runs the og_t52_peer helper as a separate process against the first reader and returns its
// output.
std::string peer(const std::string& command) {
    return run(std::string(OG_BUILD_DIR) + "/og_t52_peer 'Virtual PCD 00 00' " + command);
}

TEST(T52Module, AnotherProcessSeesTheSameObjectsAndItsChangesAreSeen) {
    TempRegistry reg{"og-t52peer"};
    Simulator sim("t52-typical", 0);
    ASSERT_TRUE(sim.started());
    std::shared_ptr<T52Card> card;
    ASSERT_TRUE(eventually([&] { return (card = t52_in_first_reader()) != nullptr; }));
    std::string mine;
    // One line of id and UUID per object, the form the peer's load output is compared with.
    for (const auto& o : card->Token::objects()) mine += fmt::format("{} {}\n", as_Object(o).id(), as_Object(o).uuid());

    // The other process loads from the persistent entry this one wrote: the same ids and
    // UUIDs, and none of the applet, rule, property or public-key reads.
    const size_t before = sim.commands().size();
    EXPECT_EQ(peer("load"), mine);
    // Commands after before are the peer's; none may start with 804c (the applet list and ACR
    // table builders), the GC_GET_PROPERTIES bytes, the PKI_GET_PUBLIC_KEY bytes or 00cb3fff.
    const auto all = sim.commands();
    for (size_t i = before; i < all.size(); ++i) {
        const std::string c = hex_encode(Bytes(all[i].begin(), all[i].end()));
        for (const char* prefix : {"804c", "80560100", "00cb3fff", "00460100"}) EXPECT_NE(c.rfind(prefix, 0), 0u) << c;
    }

    // Right after the peer's load nothing is stale, so this reload reports UNCHANGED; the peer's
    // touch prints nothing and makes the next IF_STALE reload report CHANGED, so these calls must
    // stay in this order.
    auto unchanged = card->reload(Token::ReloadMode::IF_STALE);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, Token::State::UNCHANGED);
    EXPECT_EQ(peer("touch"), "");
    auto changed = card->reload(Token::ReloadMode::IF_STALE);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, Token::State::CHANGED);
}

} // namespace
} // namespace og::test
