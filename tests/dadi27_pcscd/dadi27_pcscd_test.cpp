// A simulated PIV-managed 2.7-generation card in pcscd's first reader: the DADI27Rude the
// card-class factory's 2.7-generation entry makes of it (login at the ACA and the PIV applet,
// a signature that openssl verifies), and the production module as pkcs11-tool sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "middleware/cards/t52/token_piv_v27.h"
#include "middleware/cards/t52/token_t52.h"
#include "platform/pcsc.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/logging_registry.h"
#include "support/openssl.h"
#include "support/shell.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"

namespace og::test {
namespace {

using namespace std::chrono_literals;
using PO = piv::Object;
namespace pcsc = platform::pcsc;

const std::string PRODUCTION = OG_BUILD_DIR "/libtessarine-pkcs11.so";
const std::string CERT_9A = OG_SOURCE_DIR "/tools/cardsim/fixtures/keys/piv-auth-9a.crt.pem";
// The CKA_ID pkcs11-tool shows for the PIV authentication key ("PIV Authentication").
const std::string AUTH_ID = "5049562041757468656e7469636174696f6e";

bool reader0_present() {
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS) return false;
    pcsc::ReaderState st{READER0, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state & pcsc::STATE_PRESENT;
}

AuthData pin(const std::string& text) { return AuthData{AuthData::Type::PIN, bytes_of(text)}; }

class Dadi27Pcscd : public ::testing::Test {
protected:
    void start(const std::string& fixture) {
        ASSERT_TRUE(eventually([] { return !reader0_present(); }, 30s));
        sim = std::make_unique<Simulator>(fixture, 0);
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(eventually(reader0_present, 30s));
    }
    void TearDown() override {
        card.reset();
        if (sim) sim->stop();
        (void)eventually([] { return !reader0_present(); }, 5s);
    }
    std::shared_ptr<SCReader> reader() {
        auto all = SCReader::get_all_readers();
        if (all)
            for (auto& r : *all)
                if (r->name() == READER0) return r;
        return nullptr;
    }
    std::vector<std::string> commands() { return sim->hex_commands(); }

    TempRegistry registry{"og-dadi27-pcscd"};
    std::unique_ptr<Simulator> sim;
    std::shared_ptr<DADI27Rude> card;
    OpenSSL ssl;
};

TEST_F(Dadi27Pcscd, LoginAndSignatureOnThePivApplet) {
    start("dadi27");
    auto r = reader();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->begin_transaction());
    card = std::dynamic_pointer_cast<DADI27Rude>(T52Card::create(r));
    ASSERT_TRUE(r->end_transaction());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->Token::info().label, "Tessarine v2.7 PIV Card");

    // The PIV applet's objects: the 9A certificate as the fixture holds it; the roles the ACA names.
    ssl.must("x509 -in " + CERT_9A + " -outform DER -out 9a.der");
    auto cert = std::get<Certificate>(card->object_from_id(static_cast<int>(PO::PIV_AUTH_CERT)));
    (void)card->objects();
    EXPECT_EQ(card->unlock(), DADI27Rude::UnlockMode::PUK);
    EXPECT_EQ(*cert.contents(), ssl.read("9a.der"));

    // A 6-byte PIN: the ACA, then the PIV applet, each with the PIN padded to 8 bytes.
    card->deselect_current_app();
    const size_t m = commands().size();
    auto user = card->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    auto all = commands();
    std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(m), all.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"00a4040007a000000079100000", "0020000008313233343536ffff00",
                                              "00a404000ba00000030800001000010000", "0020008008313233343536ffff00"}));

    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    const Bytes msg = bytes_of("signed on a PIV-managed card");
    auto key = std::get<PrivateKey>(card->object_from_id(static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY)));
    auto sig = key.sign(p, msg);
    ASSERT_TRUE(sig) << sig.error().message;
    ssl.write("msg.bin", msg);
    ssl.write("sig.bin", *sig);
    ssl.must("x509 -in " + CERT_9A + " -pubkey -noout -out pub.pem");
    EXPECT_TRUE(ssl.run("dgst -sha256 -verify pub.pem -signature sig.bin msg.bin"));
}

// The production module: the card is a token; pkcs11-tool signs after a login and openssl
// verifies with the public key of the certificate it lists; a wrong PIN is refused; a
// changed PIN signs.
TEST_F(Dadi27Pcscd, Pkcs11ToolSignsForOpenssl) {
    start("dadi27");
    LoggingRegistry reg{0};
    TempDir dir{"og-dadi27-tool"};
    const std::string d = dir.path().string() + "/";
    auto tool = [&](const std::string& args) {
        return command_output(reg.env() + " pkcs11-tool --module " + PRODUCTION + " " + args);
    };
    auto sh = [&](const std::string& cmd) { return command_output("cd '" + d + "' && " + cmd); };
    std::string listing;
    (void)eventually([&] {
        listing = tool("-L");
        return listing.find("Tessarine v2.7 PIV Card") != std::string::npos;
    }, 30s);
    ASSERT_NE(listing.find("token label        : Tessarine v2.7 PIV Card"), std::string::npos) << listing;

    auto objects = tool("--slot-index 0 -O");
    EXPECT_NE(objects.find("Certificate Object"), std::string::npos) << objects;
    EXPECT_NE(objects.find(AUTH_ID), std::string::npos) << objects;

    std::ofstream(d + "data") << "data signed through pkcs11-tool on a PIV-managed card";
    tool("--slot-index 0 --read-object --type cert --id " + AUTH_ID + " -o " + d + "cert.der");
    sh("openssl x509 -inform DER -in cert.der -pubkey -noout > pub.pem");
    auto out = tool("--slot-index 0 --login --pin 123456 --sign -m SHA256-RSA-PKCS --id " + AUTH_ID + " -i " + d +
                    "data -o " + d + "sig");
    auto verified = sh("openssl dgst -sha256 -verify pub.pem -signature sig data");
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << out << verified;

    auto wrong = tool("--slot-index 0 --login --pin 654321 --sign -m SHA256-RSA-PKCS --id " + AUTH_ID + " -i " + d +
                      "data -o " + d + "sig2");
    EXPECT_NE(wrong.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong;

    // A PIN changed at the ACA is the PIN of the next login and signature.
    auto changed = tool("--slot-index 0 --change-pin --pin 123456 --new-pin 24680135");
    EXPECT_NE(changed.find("PIN successfully changed"), std::string::npos) << changed;
    out = tool("--slot-index 0 --login --pin 24680135 --sign -m SHA256-RSA-PKCS --id " + AUTH_ID + " -i " + d +
               "data -o " + d + "sig3");
    verified = sh("openssl dgst -sha256 -verify pub.pem -signature sig3 data");
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << out << verified;
}

} // namespace
} // namespace og::test
