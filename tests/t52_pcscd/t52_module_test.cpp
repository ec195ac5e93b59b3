// The production module over a simulated 2.7-generation card in pcscd's first reader, as
// pkcs11-tool sees it.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/stringutil.h"
#include "support/eventually.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/shell.h"

namespace og::test {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) { return test::command_output(cmd); }

const std::string PRODUCTION = OG_BUILD_DIR "/libtessarine-pkcs11.so";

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
    for (const auto& c : sim.commands()) sent.push_back(hex_encode(Bytes(c.begin(), c.end())));
    auto has = [&](const std::string& prefix) {
        return std::any_of(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("00a4040007a0000000791000"));
    EXPECT_TRUE(has("8056400000"));
    EXPECT_TRUE(has("00a404000ba000000308000010000100"));
    EXPECT_TRUE(has("00a402000202f7"));
}

} // namespace
} // namespace og::test
