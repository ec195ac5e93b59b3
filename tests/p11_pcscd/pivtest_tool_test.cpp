// The test module (the module's code with the test PIV card family) under pkcs11-tool and
// GnuTLS's p11tool, on og-cardsim's "typical" PIV card in the harness's pcscd: the token
// listing, the objects and their values against the fixture's files and openssl, login
// and the PIN flags that fresh processes derive from the card's retry counter.

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/eventually.h"
#include "support/logging_registry.h"
#include "support/openssl.h"
#include "support/reader_state.h"
#include "support/simulator.h"
#include "support/shell.h"
#include "support/tool_listing.h"

namespace og::p11test {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Simulator;

const std::string PIVTEST = OG_BUILD_DIR "/tests/libtessarine-pkcs11-pivtest.so";
const std::string TOKEN_LABEL = "Orvane PIV Test Card";

std::string fixture_file(const std::string& name) {
    return std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/" + name;
}

std::string run(const std::string& cmd) { return test::command_output(cmd); }

using test::has;
using test::Listed;
using test::parse_objects;

class PivTestTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The card of an earlier test has left before this one goes in.
        ASSERT_TRUE(eventually([] { return !test::card_in_reader(test::READER0); }, 30s));
        sim = std::make_unique<Simulator>("typical", 0);
        ASSERT_TRUE(sim->started());
        std::string out;
        ASSERT_TRUE(eventually([&] { return has(out = tool("--list-token-slots"), TOKEN_LABEL); }, 30s)) << out;
    }
    void TearDown() override {
        if (sim) sim->stop();
    }
    std::string tool(const std::string& args) const {
        return run(reg.env() + " pkcs11-tool --module " + PIVTEST + " " + args);
    }
    // The fixture's certificates: name -> DER, and the DER public key openssl takes from each.
    void fixture_certificates() {
        for (const char* name : {"piv-auth-9a", "signature-9c", "retired-82", "retired-83"}) {
            const std::string n = name;
            ssl.must("x509 -in " + fixture_file("keys/" + n + ".crt.pem") + " -outform DER -out " + n + ".der");
            ssl.must("x509 -in " + fixture_file("keys/" + n + ".crt.pem") + " -pubkey -noout -out " + n + ".pub.pem");
            ssl.must("pkey -pubin -in " + n + ".pub.pem -outform DER -out " + n + ".pub.der");
            certs[ssl.read(n + ".der")] = n;
        }
    }

    test::LoggingRegistry reg;
    std::unique_ptr<Simulator> sim;
    test::OpenSSL ssl;
    std::map<Bytes, std::string> certs;
};

TEST_F(PivTestTool, SlotsAndTokenFlags) {
    auto slots = tool("--list-slots");
    EXPECT_TRUE(has(slots, std::string("Slot 0 (0x0): ") + test::READER0)) << slots;
    EXPECT_TRUE(has(slots, "token label        : " + TOKEN_LABEL)) << slots;
    auto tokens = tool("--list-token-slots");
    EXPECT_TRUE(has(tokens, "token label        : " + TOKEN_LABEL)) << tokens;
    EXPECT_TRUE(has(tokens, "login required")) << tokens;
    EXPECT_FALSE(has(tokens, "user PIN count low")) << tokens;
    // The PIV card grants its user no slot action unless the test family is told to.
    EXPECT_TRUE(has(tokens, "readonly")) << tokens;
    auto granted = run(reg.env() + " OG_PIVTEST_SLOT_RIGHTS=1 pkcs11-tool --module " + PIVTEST + " --list-token-slots");
    EXPECT_TRUE(has(granted, TOKEN_LABEL)) << granted;
    EXPECT_FALSE(has(granted, "readonly")) << granted;
}

TEST_F(PivTestTool, ObjectsAndTheirValues) {
    fixture_certificates();
    ssl.must("pkey -in " + fixture_file("keys/key-mgmt-9d.key.pem") + " -pubout -outform DER -out 9d.pub.der");
    const auto listing = tool("--list-objects");
    const auto objects = parse_objects(listing);
    std::vector<std::string> cert_ids, pubkey_ids;
    for (const auto& o : objects) {
        if (o.heading.rfind("Certificate Object", 0) == 0) cert_ids.push_back(o.fields.count("ID") ? o.fields.at("ID") : "");
        if (o.heading.rfind("Public Key Object", 0) == 0) pubkey_ids.push_back(o.fields.count("ID") ? o.fields.at("ID") : "");
    }
    ASSERT_EQ(cert_ids.size(), certs.size()) << listing;
    // Every certificate, and the 9D key that has none, has its public key.
    ASSERT_EQ(pubkey_ids.size(), certs.size() + 1) << listing;

    std::set<std::string> seen;
    for (const auto& id : cert_ids) {
        SCOPED_TRACE("ID " + id);
        ASSERT_FALSE(id.empty());
        tool("--read-object --type cert --id " + id + " --output-file " + ssl.path("cert.out"));
        auto it = certs.find(ssl.read("cert.out"));
        ASSERT_NE(it, certs.end()) << "not a certificate of the fixture";
        seen.insert(it->second);
        // pkcs11-tool rebuilds RSA keys from CKA_MODULUS and CKA_PUBLIC_EXPONENT; for EC keys
        // (this pkcs11-tool cannot build them under OpenSSL 3) the listed point and curve.
        const Bytes spki = ssl.read(it->second + ".pub.der");
        std::filesystem::remove(ssl.path("pub.out"));
        if (spki.size() == 91) {
            const auto key = std::find_if(objects.begin(), objects.end(), [&](const Listed& o) {
                return o.heading.rfind("Public Key Object", 0) == 0 && o.fields.count("ID") && o.fields.at("ID") == id;
            });
            ASSERT_NE(key, objects.end());
            EXPECT_EQ(key->fields.at("EC_POINT"), "044104" + test::hex(Bytes(spki.end() - 64, spki.end())));
            EXPECT_EQ(key->fields.at("EC_PARAMS"), "06082a8648ce3d030107");
        } else {
            tool("--read-object --type pubkey --id " + id + " --output-file " + ssl.path("pub.out"));
            EXPECT_EQ(ssl.read("pub.out"), spki);
        }
    }
    EXPECT_EQ(seen.size(), certs.size());
    std::vector<std::string> without_cert;
    for (const auto& id : pubkey_ids)
        if (std::find(cert_ids.begin(), cert_ids.end(), id) == cert_ids.end()) without_cert.push_back(id);
    ASSERT_EQ(without_cert.size(), 1u) << listing;
    tool("--read-object --type pubkey --id " + without_cert[0] + " --output-file " + ssl.path("9d.out"));
    EXPECT_EQ(ssl.read("9d.out"), ssl.read("9d.pub.der"));

    // Logged in, the private keys join the listing; none gives away a private value.
    const auto logged_in = tool("--login --pin 123456 --list-objects");
    size_t private_keys = 0;
    for (auto o : parse_objects(logged_in))
        if (o.heading.rfind("Private Key Object", 0) == 0) {
            ++private_keys;
            EXPECT_TRUE(has(o.fields.count("Access") ? o.fields.at("Access") : "", "sensitive")) << o.heading;
            EXPECT_TRUE(std::find(pubkey_ids.begin(), pubkey_ids.end(), o.fields["ID"]) != pubkey_ids.end())
                << "a private key without its public key: " << o.fields["ID"];
        }
    EXPECT_EQ(private_keys, pubkey_ids.size()) << logged_in;
    EXPECT_FALSE(has(logged_in, "error")) << logged_in;
}

TEST_F(PivTestTool, WrongPinsCountDownToLocked) {
    struct Step {
        std::string rv;
        std::string flag;
    };
    const std::vector<Step> steps{{"CKR_PIN_INCORRECT", "user PIN count low"},
                                  {"CKR_PIN_INCORRECT", "final user PIN try"},
                                  {"CKR_PIN_LOCKED", "user PIN locked"}};
    const std::vector<std::string> all_flags{"user PIN count low", "final user PIN try", "user PIN locked"};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        auto out = tool("--login --pin 654321 --list-objects");
        EXPECT_TRUE(has(out, "C_Login failed: rv = " + steps[i].rv)) << out;
        // A fresh process derives the flags from the card's retry counter.
        auto tokens = tool("--list-token-slots");
        for (const auto& flag : all_flags) EXPECT_EQ(has(tokens, flag), flag == steps[i].flag) << flag << "\n" << tokens;
    }
    // Locked, even the right PIN is refused.
    auto out = tool("--login --pin 123456 --list-objects");
    EXPECT_TRUE(has(out, "C_Login failed: rv = CKR_PIN_LOCKED")) << out;
}

TEST_F(PivTestTool, GnuTlsListsTheSameCertificates) {
    fixture_certificates();
    const auto p11tool = test::p11tool_certificates(reg.env(), PIVTEST, ssl);
    const std::string& out = p11tool.listing;
    EXPECT_EQ(p11tool.listed, certs.size()) << out;
    EXPECT_TRUE(has(out, "token=Orvane%20PIV%20Test%20Card")) << out;
    // Each certificate p11tool exports is one of the fixture's.
    std::set<std::string> seen;
    for (const auto& [url, der] : p11tool.exported) {
        auto it = certs.find(der);
        ASSERT_NE(it, certs.end()) << url;
        seen.insert(it->second);
    }
    EXPECT_EQ(seen.size(), certs.size()) << out;
}

} // namespace
} // namespace og::p11test
