// What the module shows of a card's objects does not depend on what a client read before:
// on every family card, in pcscd's first reader through the loaded module, every attribute
// of every object reads the same before and after every object's CKA_VALUE was read.

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "p11/p11_name_tables.h"
#include "support/eventually.h"
#include "support/p11_module.h"
#include "support/reader_state.h"
#include "support/simulator.h"
#include "support/temp_registry.h"

namespace og::p11test {
namespace {

using namespace std::chrono_literals;

// One attribute as C_GetAttributeValue gave it: its result and, on success, its bytes.
struct Reading {
    CK_RV rv = CKR_OK;
    std::vector<CK_BYTE> value;
    bool operator==(const Reading&) const = default;
};

// The attributes the module may know, by the name tables, without the contents that the
// middle step reads.
std::vector<CK_ATTRIBUTE_TYPE> attribute_types() {
    std::vector<CK_ATTRIBUTE_TYPE> out;
    for (const auto& e : p11::names_impl::CKA_NAMES)
        if (e.value != CKA_VALUE && e.value != CKA_VALUE_LEN && e.value != CKA_VENDOR_DEFINED) out.push_back(e.value);
    return out;
}

std::string attribute_name(CK_ATTRIBUTE_TYPE type) {
    for (const auto& e : p11::names_impl::CKA_NAMES)
        if (e.value == type) return e.name;
    return std::to_string(type);
}

Reading read_attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    Reading r;
    r.rv = f->C_GetAttributeValue(s, o, &a, 1);
    if (r.rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return r;
    r.value.resize(a.ulValueLen);
    a.pValue = r.value.data();
    r.rv = f->C_GetAttributeValue(s, o, &a, 1);
    r.value.resize(r.rv == CKR_OK ? a.ulValueLen : 0);
    return r;
}

using Readings = std::map<std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE_TYPE>, Reading>;

class ReadOrder : public ModuleTest {
protected:
    void TearDown() override {
        ModuleTest::TearDown();
        if (sim) sim->stop();
    }

    // The fixture's card in reader 0, the module initialised on a registry of the test's own,
    // and a session on the card's token.
    void open(const std::string& fixture) {
        if (sim) sim->stop();
        sim.reset();
        ASSERT_TRUE(test::eventually([] { return !test::card_in_reader(test::READER0); }, 30s));
        sim = std::make_unique<test::Simulator>(fixture, 0);
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(test::eventually([] { return test::card_in_reader(test::READER0); }, 30s));
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 8;
        CK_SLOT_ID slots[8];
        ASSERT_TRUE(test::eventually(
            [&] {
                n = 8;
                return f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n > 0;
            },
            30s));
        ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    }

    std::vector<CK_OBJECT_HANDLE> objects() {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE h[64];
        CK_ULONG got = 0;
        while (f->C_FindObjects(session, h, 64, &got) == CKR_OK && got > 0) out.insert(out.end(), h, h + got);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        return out;
    }

    Readings read_all(const std::vector<CK_OBJECT_HANDLE>& objs) {
        Readings out;
        for (auto o : objs)
            for (auto type : types) out[{o, type}] = read_attribute(f, session, o, type);
        return out;
    }

    std::unique_ptr<test::Simulator> sim;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    const std::vector<CK_ATTRIBUTE_TYPE> types = attribute_types();
};

std::string shown(const Reading& r) {
    std::ostringstream s;
    s << "rv " << r.rv << " [" << std::hex;
    for (auto b : r.value) s << (b < 0x10 ? "0" : "") << unsigned(b);
    s << "]";
    return s.str();
}

// Every family fixture: every attribute of every object, then every object's value, then
// every attribute again. A CA slot's container used to take the place of the record the CA
// bundle had made, so its certificate and public key lost their label and with it their
// CKA_ID; on the 2.7-generation cards an object became readable by everyone (CKA_PRIVATE
// FALSE) once its contents had been read.
TEST_F(ReadOrder, ReadingValuesChangesNoAttribute) {
    const char* fixtures[] = {
        "t6200",          "t6200-always",    "t6200-factory",  "t6200-fips",          "t6200-negative",
        "t6200-preperso", "t6200-smime",     "t6200-unreadable", "t4100",             "t4100-admin9b",
        "t4100-factory",  "t4100-issuer",    "t4100-longpin",  "t4100-managed",       "t4100-negative",
        "t52",            "t52-factory",     "t52-managed",    "t52-negative",        "t52-piv",
        "t52-prepersonalized", "t52-smime",  "t52-static",     "t52-typical",         "dadi27",
        "dadi27-none",    "dadi27-unlock",
    };
    for (const char* fixture : fixtures) {
        SCOPED_TRACE(fixture);
        test::TempRegistry registry("og-read-order");
        open(fixture);
        if (HasFatalFailure()) return;
        const auto objs = objects();
        EXPECT_FALSE(objs.empty());
        const Readings before = read_all(objs);
        for (auto o : objs) (void)read_attribute(f, session, o, CKA_VALUE);
        const Readings after = read_all(objs);
        for (const auto& [key, reading] : before) {
            const auto& again = after.at(key);
            EXPECT_TRUE(reading == again) << "object " << key.first << " " << attribute_name(key.second) << ": "
                                      << shown(reading) << " became " << shown(again);
        }
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
}

} // namespace
} // namespace og::p11test
