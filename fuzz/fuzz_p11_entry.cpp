// The PKCS#11 entry points over card answers taken from the input: a simulator card of one
// of the families' fixtures sits in an in-process reader, the input replaces some of its
// answers, and one run goes through what an application does with the module: C_Initialize,
// the slot list, the token information, a session, every object found and every attribute
// of it, a login with the fixture's PIN, a signature with every private key, the logout,
// and C_Finalize.
//
// Input: a fixture byte (which family's card), then the numbered answer records of the
// family targets (fuzz_rig.h), counted from C_Initialize on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_rig.h"
#include "middleware/cards/card_factory.h"
#include "p11/p11_name_tables.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"

namespace {

constexpr const char* READER = "Fuzz Reader 00";
constexpr unsigned MAX_RECORDS = 64;
constexpr CK_ULONG MAX_SLOTS = 4;
constexpr CK_ULONG MAX_OBJECTS = 256;
// Attribute values a card could make huge are not fetched past this size.
constexpr CK_ULONG MAX_VALUE = 1 << 16;

struct Fixture {
    const char* name;
    const char* pin;
};
const Fixture FIXTURES[] = {
    {"t6200", "123456"}, {"t4100", "123456"}, {"t52-typical", "1234"}, {"dadi27", "123456"}, {"typical", "123456"},
};

struct Rig : og::fuzz::CardRig {
    CK_FUNCTION_LIST_PTR f = nullptr;
};
Rig* rig = nullptr;

std::vector<CK_OBJECT_HANDLE> find_objects(CK_SESSION_HANDLE s, CK_ATTRIBUTE* templ, CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (rig->f->C_FindObjectsInit(s, templ, count) != CKR_OK) return found;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    while (found.size() < MAX_OBJECTS && rig->f->C_FindObjects(s, batch, 16, &n) == CKR_OK && n > 0)
        found.insert(found.end(), batch, batch + n);
    (void)rig->f->C_FindObjectsFinal(s);
    return found;
}

// Every attribute of the object in one template: the sizes first, then the values, as an
// application asks (attributes the object lacks answer CK_UNAVAILABLE_INFORMATION).
void read_attributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    std::vector<CK_ATTRIBUTE> templ;
    for (const auto& entry : og::p11::names_impl::CKA_NAMES) templ.push_back(CK_ATTRIBUTE{entry.value, nullptr, 0});
    const CK_RV sizes = rig->f->C_GetAttributeValue(s, h, templ.data(), templ.size());
    if (sizes != CKR_OK && sizes != CKR_ATTRIBUTE_TYPE_INVALID && sizes != CKR_ATTRIBUTE_SENSITIVE) return;
    std::vector<std::vector<uint8_t>> values(templ.size());
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || templ[i].ulValueLen > MAX_VALUE) {
            templ[i].ulValueLen = 0;
            continue;
        }
        values[i].resize(templ[i].ulValueLen);
        templ[i].pValue = values[i].data();
    }
    (void)rig->f->C_GetAttributeValue(s, h, templ.data(), templ.size());
}

// Every attribute of every object that the template finds.
void read_objects(CK_SESSION_HANDLE s, CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_OBJECT_HANDLE h : find_objects(s, templ, count)) read_attributes(s, h);
}

// Signs a short message with every private key, with the mechanism of its key type.
void sign_with_every_key(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE by_class{CKA_CLASS, &cls, sizeof cls};
    for (CK_OBJECT_HANDLE h : find_objects(s, &by_class, 1)) {
        CK_KEY_TYPE type = CKK_RSA;
        CK_ATTRIBUTE kt{CKA_KEY_TYPE, &type, sizeof type};
        if (rig->f->C_GetAttributeValue(s, h, &kt, 1) != CKR_OK) continue;
        CK_MECHANISM mech{type == CKK_EC ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
        if (rig->f->C_SignInit(s, &mech, h) != CKR_OK) continue;
        CK_BYTE data[32];
        for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<CK_BYTE>(i);
        CK_ULONG len = 0;
        if (rig->f->C_Sign(s, data, sizeof data, nullptr, &len) != CKR_OK || len > MAX_VALUE) continue;
        std::vector<CK_BYTE> signature(len);
        (void)rig->f->C_Sign(s, data, sizeof data, signature.data(), &len);
    }
}

void use_slot(CK_SLOT_ID slot, const char* pin) {
    CK_TOKEN_INFO ti{};
    (void)rig->f->C_GetTokenInfo(slot, &ti);
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (rig->f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return;
    read_objects(s, nullptr, 0);
    std::string p(pin);
    if (rig->f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(p.data()), p.size()) == CKR_OK) {
        // What the login adds: the private objects.
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE is_private{CKA_PRIVATE, &yes, sizeof yes};
        read_objects(s, &is_private, 1);
        sign_with_every_key(s);
        (void)rig->f->C_Logout(s);
    }
    (void)rig->f->C_CloseSession(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rig = new Rig;
    std::vector<std::string> names;
    for (const auto& f : FIXTURES) names.emplace_back(f.name);
    if (!rig->start(READER, names)) return 1;
    // The generic PIV card too, as the in-process tests of the entry points take it.
    og::p11::set_token_factory([](const std::shared_ptr<og::SCReader>& r) { return og::create_token(r, true); });
    return C_GetFunctionList(&rig->f) == CKR_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t fixture = data[0] % rig->fixtures.size();
    og::fuzz::empty_registry(rig->registry);
    auto card = og::fuzz::fresh_card(rig->backend, READER, rig->fixtures[fixture]);
    og::fuzz::add_numbered_answers(*card, data + 1, data + size, MAX_RECORDS);
    if (rig->f->C_Initialize(nullptr) != CKR_OK) return 0;
    CK_SLOT_ID slots[MAX_SLOTS];
    CK_ULONG n = MAX_SLOTS;
    if (rig->f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK)
        for (CK_ULONG i = 0; i < n && i < MAX_SLOTS; ++i) use_slot(slots[i], FIXTURES[fixture].pin);
    (void)rig->f->C_Finalize(nullptr);
    return 0;
}
