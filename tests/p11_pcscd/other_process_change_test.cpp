// Two processes on one card through the production module: what the other process changes
// on the card shows in this process's next listing, also when a login in between has
// already noticed that the card was used elsewhere.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "support/bytes.h"
#include "support/eventually.h"
#include "support/logging_registry.h"
#include "support/p11_module.h"
#include "support/reader_state.h"
#include "support/shell.h"
#include "support/simulator.h"

namespace og::p11test {
namespace {

using namespace std::chrono_literals;

class OtherProcessChange : public ModuleTest {
protected:
    // The CKA_IDs of the private keys the session lists, after the slot list, as an
    // application lists: the slot list is where the module asks the card what changed.
    std::set<std::string> private_key_ids(CK_SESSION_HANDLE s) {
        std::set<std::string> ids;
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return ids;
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
        if (f->C_FindObjectsInit(s, &tmpl, 1) != CKR_OK) return ids;
        CK_OBJECT_HANDLE hs[64];
        CK_ULONG n = 0;
        (void)f->C_FindObjects(s, hs, 64, &n);
        (void)f->C_FindObjectsFinal(s);
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_BYTE id[64];
            CK_ATTRIBUTE a{CKA_ID, id, sizeof id};
            if (f->C_GetAttributeValue(s, hs[i], &a, 1) == CKR_OK) ids.insert(test::hex(Bytes(id, id + a.ulValueLen)));
        }
        return ids;
    }
    test::LoggingRegistry reg;
};

// Process A lists the objects and logs in; process B (pkcs11-tool) gives a key another
// CKA_ID, before A's login and after it; A's next listing shows the key under its new
// CKA_ID each time, on T6200 and T52. (The T4100 fixture takes such changes only under its
// administration key, which the module does not offer an application; the T4100 shares the
// T6200's freshness check, which the in-process tests cover for both.)
TEST_F(OtherProcessChange, TheNextListingAfterALoginShowsAKeyAnotherProcessRenamed) {
    struct Case {
        const char* fixture;
        const char* pin;
        const char* id_prefix;
    } cases[] = {{"t6200", "123456", "7e"}, {"t52-typical", "1234", "7d"}};
    reg.apply();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        ASSERT_TRUE(test::eventually([] { return !test::card_in_reader(test::READER0); }, 30s));
        test::Simulator sim(c.fixture, 0);
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(test::eventually([] { return test::card_in_reader(test::READER0); }, 30s));
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slot = 0;
        ASSERT_TRUE(test::eventually([&] {
            CK_ULONG n = 1;
            return f->C_GetSlotList(CK_TRUE, &slot, &n) == CKR_OK && n == 1;
        }, 30s));
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        const auto before = private_key_ids(s);
        ASSERT_FALSE(before.empty());

        // B gives a key another CKA_ID (the card's key container is renamed), before A's
        // login and again after it.
        std::string id = *before.begin();
        auto rename = [&](const std::string& to) {
            const auto b = test::run_command(reg.env() + " pkcs11-tool --module " OG_BUILD_DIR
                                             "/libtessarine-pkcs11.so --login --pin " + c.pin +
                                             " --type privkey --id " + id + " --set-id " + to);
            EXPECT_EQ(b.status, 0) << b.out;
            id = to;
        };
        rename(std::string(c.id_prefix) + "01");
        std::string pin = c.pin;
        ASSERT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
        EXPECT_TRUE(private_key_ids(s).count(id)) << "B's change before the login";
        rename(std::string(c.id_prefix) + "02");
        EXPECT_TRUE(private_key_ids(s).count(id)) << "B's change after the login";
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        sim.stop();
    }
}

} // namespace
} // namespace og::p11test
