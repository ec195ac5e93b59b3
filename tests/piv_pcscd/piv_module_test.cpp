// The test module (the production module's code with the test PIV card family) as
// pkcs11-tool sees it, beside the production module, which claims no plain PIV card.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/eventually.h"
#include "support/simulator.h"
#include "support/temp_dir.h"

namespace og::test {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A registry tree with logging on into <root>/logs.
class ToolRegistry {
public:
    ToolRegistry() {
        auto base = dir_.path() / "machine" / "SOFTWARE" / "Orvane Global";
        fs::create_directories(base / "Logging" / "Products" / "Tessarine");
        fs::create_directories(base / "TessarineAPI" / "Config");
        fs::create_directories(dir_.path() / "logs");
        std::ofstream(base / "Logging" / "Products" / "Tessarine" / "Enabled.dword") << "1";
        std::ofstream(base / "TessarineAPI" / "Config" / "LOGGING_DIR.sz") << (dir_.path() / "logs").string() << "/";
        std::ofstream(base / "TessarineAPI" / "Config" / "LOGGING_VERBOSITY.dword") << "5";
    }
    std::string env() const {
        return "OG_REGISTRY_MACHINE='" + (dir_.path() / "machine").string() + "' OG_REGISTRY_USER='" +
               (dir_.path() / "user").string() + "'";
    }
    std::string logs() const {
        std::string all;
        for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }

private:
    TempDir dir_{"og-pivtest"};
};

const std::string PIVTEST = OG_BUILD_DIR "/tests/libtessarine-pkcs11-pivtest.so";
const std::string PRODUCTION = OG_BUILD_DIR "/libtessarine-pkcs11.so";

std::string tool(const ToolRegistry& reg, const std::string& module, const std::string& args) {
    return run(reg.env() + " pkcs11-tool --module " + module + " " + args);
}

// The token of the slot of reader 0 once the simulator has reached it.
std::string slot0_tokens(const ToolRegistry& reg, const std::string& expected_label) {
    std::string out;
    (void)eventually([&] {
        out = tool(reg, PIVTEST, "-L");
        return out.find(expected_label) != std::string::npos;
    });
    return out;
}

TEST(PivTestModule, TypicalCardIsAToken) {
    ToolRegistry reg;
    Simulator sim("typical", 0);
    ASSERT_TRUE(sim.started());
    auto listing = slot0_tokens(reg, "Orvane PIV Test Card");
    EXPECT_NE(listing.find("token label        : Orvane PIV Test Card"), std::string::npos) << listing;
    auto mechs = tool(reg, PIVTEST, "-M --slot-index 0");
    EXPECT_NE(mechs.find("ECDSA"), std::string::npos) << mechs;
    EXPECT_NE(mechs.find("RSA-X-509"), std::string::npos) << mechs;

    // The production module claims no plain PIV card.
    auto production = tool(reg, PRODUCTION, "-L");
    EXPECT_EQ(production.find("Orvane PIV Test Card"), std::string::npos) << production;
    EXPECT_NE(reg.logs().find("Unrecognized smart card in reader: <shared_ptr>(SCReader(Virtual PCD 00 00"),
              std::string::npos);
}

TEST(PivTestModule, EmptyAndVariantCards) {
    ToolRegistry reg;
    {
        Simulator sim("empty", 0);
        ASSERT_TRUE(sim.started());
        auto listing = slot0_tokens(reg, "Orvane PIV Empty Card");
        EXPECT_NE(listing.find("Orvane PIV Empty Card"), std::string::npos) << listing;
        auto mechs = tool(reg, PIVTEST, "-M --slot-index 0");
        EXPECT_EQ(mechs.find("ECDSA"), std::string::npos) << mechs;
        EXPECT_NE(mechs.find("RSA-X-509"), std::string::npos) << mechs;
    }
    (void)eventually([&] { return tool(reg, PIVTEST, "-L").find("Orvane PIV Empty Card") == std::string::npos; });
    Simulator sim("piv-variants", 0);
    ASSERT_TRUE(sim.started());
    auto listing = slot0_tokens(reg, "PIV.Card");
    EXPECT_NE(listing.find("token label        : PIV.Card"), std::string::npos) << listing;
}

} // namespace
} // namespace og::test
