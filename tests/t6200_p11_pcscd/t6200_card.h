#pragma once
// A simulated T6200 card in reader 0 of the harness's pcscd, the production module under
// pkcs11-tool (each call a fresh process logging into a registry tree of the test's own),
// and openssl in a directory of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/logging_registry.h"
#include "support/openssl.h"
#include "support/p11_module.h"
#include "support/reader_state.h"
#include "support/shell.h"
#include "support/simulator.h"
#include "support/tool_listing.h"

namespace og::p11test {

inline const std::string MODULE = OG_BUILD_DIR "/libtessarine-pkcs11.so";
inline const std::string T6200_LABEL = "Orvane T6200 Test Card";
inline const std::string USER_PIN = "123456";
inline const std::string PUK = "12345678";

inline std::string fixture_file(const std::string& name) {
    return std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/" + name;
}
using test::has;
using test::Listed;
using test::parse_objects;

class T6200Card : public ::testing::Test {
protected:
    void TearDown() override { stop_card(); }

    // A fresh card of the fixture in reader 0, once the module shows its token.
    void start_card(const std::string& fixture, const std::string& shown = "token label") {
        using namespace std::chrono_literals;
        stop_card();
        ASSERT_TRUE(test::eventually([] { return !test::card_in_reader(test::READER0); }, 30s));
        sim = std::make_unique<test::Simulator>(fixture, 0);
        ASSERT_TRUE(sim->started());
        std::string out;
        ASSERT_TRUE(test::eventually([&] { return has(out = tool("--list-token-slots"), shown); }, 30s)) << out;
    }
    void stop_card() {
        if (sim) sim->stop();
        sim.reset();
    }

    // The production module in this test process, initialised on the card's registry tree;
    // its slot 0 holds the token the tools see.
    void initialise_module(CK_FUNCTION_LIST*& f) {
        reg.apply();
        ASSERT_NE(module_handle(), nullptr) << dlerror();
        f = functions();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_INFO si{};
        ASSERT_EQ(f->C_GetSlotInfo(0, &si), CKR_OK);
        ASSERT_TRUE(si.flags & CKF_TOKEN_PRESENT) << "the slot information finds the token the tools see";
    }

    test::CommandRun tool_run(const std::string& args) const {
        return test::run_command(reg.env() + " pkcs11-tool --module " + MODULE + " " + args);
    }
    std::string tool(const std::string& args) const { return tool_run(args).out; }
    std::string login(const std::string& args, const std::string& pin = USER_PIN) const {
        return tool("--login --pin " + pin + " " + args);
    }
    // The listing as a logged-in user sees it.
    std::vector<Listed> objects_logged_in() const { return parse_objects(login("--list-objects")); }

    // openssl's verdict on a signature file over a data file, with a public key file.
    bool openssl_verifies(const std::string& pub, const std::string& data, const std::string& sig,
                          const std::string& opts = "") const {
        return ssl.run("dgst -sha256 -verify " + pub + " -signature " + sig + " " + opts + " " + data);
    }
    // The public key (PEM) of a certificate of the fixture.
    std::string fixture_pubkey(const std::string& cert_name) const {
        const std::string out = cert_name + ".pub.pem";
        ssl.must("x509 -in " + fixture_file("keys/" + cert_name + ".crt.pem") + " -pubkey -noout -out " + out);
        return out;
    }
    // The CKA_ID of the listed object of the kind whose label or heading holds the text.
    std::string id_of(const std::vector<Listed>& objs, const std::string& kind, const std::string& label) const {
        for (const auto& o : objs)
            if (o.is(kind) && (has(o.field("label"), label) || has(o.heading, label))) return o.field("ID");
        return "";
    }

    test::LoggingRegistry reg;
    test::OpenSSL ssl;
    std::unique_ptr<test::Simulator> sim;
};

} // namespace og::p11test
