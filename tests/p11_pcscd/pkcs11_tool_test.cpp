// The module as pkcs11-tool sees it, with the harness's pcscd and its two vpcd readers
// (scripts/harness.sh start), and the entry and exit lines it logs meanwhile.

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "support/eventually.h"
#include "support/logging_registry.h"
#include "support/simulator.h"
#include "support/shell.h"

namespace og::p11test {
namespace {

using test::eventually;
using test::LoggingRegistry;
using test::READER0;
using test::READER1;
using test::Simulator;

using Run = test::CommandRun;

Run run(const std::string& cmd) { return test::run_command(cmd); }

std::string tool(const std::string& args, const std::string& env = "") {
    return run(env + " pkcs11-tool --module " OG_BUILD_DIR "/libtessarine-pkcs11.so " + args).out;
}

TEST(Pkcs11Tool, ShowsTheModuleInfo) {
    auto out = tool("--show-info");
    EXPECT_NE(out.find("Cryptoki version 2.40"), std::string::npos) << out;
    EXPECT_NE(out.find("Manufacturer     Orvane Global"), std::string::npos) << out;
    EXPECT_NE(out.find("Library          Tessarine PKCS11 Module (ver 9.8)"), std::string::npos) << out;
}

TEST(Pkcs11Tool, ListsBothReadersAsSlots) {
    auto out = tool("--list-slots");
    EXPECT_NE(out.find(std::string("Slot 0 (0x0): ") + READER0), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Slot 1 (0x1): ") + READER1), std::string::npos) << out;
}

TEST(Pkcs11Tool, LogsRecordsAndFlagsOfItsCalls) {
    LoggingRegistry reg;
    Simulator card("typical", 0);
    std::string out;
    // The simulator needs a moment to reach the reader.
    ASSERT_TRUE(eventually([&] {
        out = tool("-I -L", reg.env());
        return reg.all_logs().find("Unrecognized smart card in reader: ") != std::string::npos;
    })) << out;
    auto log = reg.all_logs();
    for (const char* piece : {
             "|C_Initialize \n",
             "|C_Initialize Returning: Ret(v=CKR_OK)",
             // Outputs show their address at entry and what was written after the call.
             "|C_GetInfo pInfo=0x",
             "|C_GetInfo Returning with pInfo=CK_INFO{.cryptokiVersion=",
             "|C_GetSlotList tokenPresent=0,pSlotList=<nullptr>,pulCount=0x",
             "|C_GetSlotList Returning with pulCount=2",
             "|C_GetSlotInfo slotID=0,pInfo=0x",
             "Returning with pInfo=CK_SLOT_INFO{.slotDescription=Virtual PCD 00 00 ",
             ".flags=6( 0x00000002UL| 0x00000004UL),.hwVersion=0.0,.fwVersion=0.0}",
             "|C_GetSlotInfo Returning: Ret(v=CKR_OK)",
             "Unrecognized smart card in reader: <shared_ptr>(SCReader(Virtual PCD 00 00, conn=true))",
         })
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
}

} // namespace
} // namespace og::p11test
