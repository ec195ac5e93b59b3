// The object entry points on a token of the test tree: search, attribute reads and
// writes, and the checks of object creation, destruction, copying and sizing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/fake_card.h"
#include "support/log_capture.h"

namespace og::p11test {
namespace {

using Type = Object::Type;
using test::bytes_of;

// Each test initialises the module, registers a new card as a token slot and opens a read-write
// and a read-only session on it; TearDown finalises. The card holds role 1, container 10 with
// certificate 11 (no contents) and private key 13, and three data objects, d2 with empty contents.
class ObjectEntryPoints : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        card = std::make_shared<FakeCard>();
        card->default_role = 1;
        card->put(1, Type::ROLE, "User PIN");
        card->put(10, Type::SLOT, "ctr");
        card->put(11, Type::CERTIFICATE, "cert", std::nullopt, 10);
        card->put(13, Type::PRIVATE_KEY, "key", bytes_of("secret"), 10, {crypto::Alg::RSA_2048, 256, USAGE_SIGN, 0},
                  {1});
        card->put(70, Type::OBJECT, "d1", bytes_of("x"));
        card->put(71, Type::OBJECT, "d2", Bytes{});
        card->put(72, Type::OBJECT, "d3", bytes_of("y"));
        // The returned slot id is what C_OpenSession and the search helpers use.
        slot = p11::app_instance()->add_token_slot(card);
        // PKCS#11 requires CKF_SERIAL_SESSION in every open; rw adds CKF_RW_SESSION, ro does not.
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    }
    // The result is ignored because a test may already have finalised and re-initialised the
    // module itself.
    void TearDown() override { C_Finalize(nullptr); }

    // Every handle of a search, read with the given capacity.
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tpl, CK_ULONG capacity = 100) {
        // An empty template goes as nullptr with count 0.
        EXPECT_EQ(C_FindObjectsInit(rw, tpl.empty() ? nullptr : tpl.data(), tpl.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> out;
        for (;;) {
            // Keeps at least one element so data() is valid even for capacity 0; n starts at 99 so
            // a call that leaves it unset cannot end the loop as if empty. The loop stops at the
            // first call that returns 0 handles.
            std::vector<CK_OBJECT_HANDLE> part(std::max<CK_ULONG>(capacity, 1));
            CK_ULONG n = 99;
            EXPECT_EQ(C_FindObjects(rw, part.data(), capacity, &n), CKR_OK);
            if (n == 0) break;
            out.insert(out.end(), part.begin(), part.begin() + n);
        }
        // Final always runs, so the session has no active search when find returns.
        EXPECT_EQ(C_FindObjectsFinal(rw), CKR_OK);
        return out;
    }
    // Expects exactly one object with the label; returns handle 0 when none matched.
    CK_OBJECT_HANDLE by_label(const std::string& label) {
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        auto found = find({a});
        EXPECT_EQ(found.size(), 1u) << label;
        return found.empty() ? 0 : found[0];
    }
    // Reads at most 64 bytes and uses the returned ulValueLen as the label's length.
    std::string label_of(CK_OBJECT_HANDLE h) {
        char buf[64];
        CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
        EXPECT_EQ(C_GetAttributeValue(rw, h, &a, 1), CKR_OK);
        return std::string(buf, a.ulValueLen);
    }

    std::shared_ptr<FakeCard> card;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE rw = 0, ro = 0;
};

// A key that a card lists outside every container (its answers contradict each other)
// shows no identifier; its other attributes stay readable.
TEST_F(ObjectEntryPoints, AKeyOutsideEveryContainerHasNoIdentifier) {
    // A card whose only key has container 0 and no SLOT object at all.
    auto odd = std::make_shared<FakeCard>();
    odd->default_role = 1;
    odd->put(1, Type::ROLE, "User PIN");
    odd->put(20, Type::PRIVATE_KEY, "orphan", std::nullopt, 0, {crypto::Alg::RSA_2048, 256, USAGE_SIGN, 0}, {1});
    const CK_SLOT_ID odd_slot = p11::app_instance()->add_token_slot(odd);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(C_OpenSession(odd_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE by_class{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(C_FindObjectsInit(s, &by_class, 1), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(C_FindObjects(s, &key, 1, &n), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
    ASSERT_EQ(n, 1u);
    // Reading CKA_ID and CKA_LABEL together still returns CKR_OK: the identifier has length 0
    // while the label is filled.
    char id[16], label[16];
    CK_ATTRIBUTE tpl[] = {{CKA_ID, id, sizeof id}, {CKA_LABEL, label, sizeof label}};
    EXPECT_EQ(C_GetAttributeValue(s, key, tpl, 2), CKR_OK);
    EXPECT_EQ(tpl[0].ulValueLen, 0u);
    EXPECT_EQ(std::string(label, tpl[1].ulValueLen), "orphan");
}

TEST_F(ObjectEntryPoints, Search) {
    // A NULL template with a count finds every object, EVERYONE included.
    EXPECT_EQ(find({}).size(), 8u);
    // A NULL template with a nonzero count is treated as an empty template.
    EXPECT_EQ(C_FindObjectsInit(rw, nullptr, 3), CKR_OK);
    CK_OBJECT_HANDLE all[16];
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjects(rw, all, 16, &n), CKR_OK);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(C_FindObjectsFinal(rw), CKR_OK);

    // Capacity 2 over 3 matches: 2, 1, then 0.
    CK_ULONG data = CKO_DATA;
    // The three data objects read with capacity 2 come back as 2, then 1, then 0.
    CK_ATTRIBUTE by_class{CKA_CLASS, &data, sizeof data};
    ASSERT_EQ(C_FindObjectsInit(rw, &by_class, 1), CKR_OK);
    CK_OBJECT_HANDLE part[2];
    std::vector<CK_ULONG> counts;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(C_FindObjects(rw, part, 2, &n), CKR_OK);
        counts.push_back(n);
        if (i == 0) {
            // A second search is refused while the first goes on, which then continues.
            EXPECT_EQ(C_FindObjectsInit(rw, nullptr, 0), CKR_OPERATION_ACTIVE);
        }
    }
    EXPECT_EQ(counts, (std::vector<CK_ULONG>{2, 1, 0}));
    EXPECT_EQ(C_FindObjectsFinal(rw), CKR_OK);
    // After Final the search is gone: a second Final and a further C_FindObjects both fail.
    EXPECT_EQ(C_FindObjectsFinal(rw), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_FindObjects(rw, part, 2, &n), CKR_OPERATION_NOT_INITIALIZED);
    // These calls come after Final yet return CKR_ARGUMENTS_BAD, so null pointers are rejected
    // before the search state is checked.
    EXPECT_EQ(C_FindObjects(rw, nullptr, 2, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_FindObjects(rw, part, 2, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_FindObjectsInit(999, nullptr, 0), CKR_SESSION_HANDLE_INVALID);

    // An empty value matches only empty answers: the empty data object and EVERYONE.
    CK_ATTRIBUTE empty_value{CKA_VALUE, part, 0};
    // Only d2, stored with empty contents, and EVERYONE, whose value is empty, match; certificate
    // 11 without contents does not.
    auto empties = find({empty_value});
    std::vector<std::string> labels;
    for (auto h : empties) labels.push_back(label_of(h));
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"Everyone", "d2"}));

    // A type that an object cannot answer excludes it: only the roles have a key type 0x10.
    CK_ULONG role_type = 0x10;
    // Objects for which CKA_KEY_TYPE is invalid are left out of the result rather than failing the
    // search.
    CK_ATTRIBUTE key_type{CKA_KEY_TYPE, &role_type, sizeof role_type};
    labels.clear();
    for (auto h : find({key_type})) labels.push_back(label_of(h));
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"Everyone", "User PIN"}));

    // EVERYONE with its attributes.
    CK_OBJECT_HANDLE everyone = by_label("Everyone");
    // len starts at 99, so reading 0 shows the call wrote it.
    CK_ULONG cls = 0, len = 99;
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE_LEN, &len, sizeof len}};
    EXPECT_EQ(C_GetAttributeValue(rw, everyone, attrs, 2), CKR_OK);
    EXPECT_EQ(cls, CKO_VENDOR_DEFINED);
    EXPECT_EQ(len, 0u);
}

// A certificate that does not decode fails a search for its subject, issuer or serial number
// C_FindObjectsInit; the failed Init leaves no search behind, so the next one starts.
TEST_F(ObjectEntryPoints, AFailedSearchInitLeavesNoSearchActive) {
    // Five bytes that do not parse as a certificate, in container 10 next to key 13.
    card->put(12, Type::CERTIFICATE, "undecodable", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, 10);
    const Bytes name = bytes_of("no such name");
    CK_ULONG cert_class = CKO_CERTIFICATE;
    // Each of these types needs the certificate decoded to compare, so each makes Init fail.
    for (CK_ATTRIBUTE_TYPE type : {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER}) {
        CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cert_class, sizeof cert_class},
                              {type, const_cast<uint8_t*>(name.data()), name.size()}};
        EXPECT_EQ(C_FindObjectsInit(rw, tpl, 2), CKR_GENERAL_ERROR) << type;
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        EXPECT_EQ(C_FindObjects(rw, &h, 1, &n), CKR_OPERATION_NOT_INITIALIZED) << type;
        EXPECT_EQ(C_FindObjectsFinal(rw), CKR_OPERATION_NOT_INITIALIZED) << type;
        // by_label runs a full Init, Find and Final, which passes only if the failed Init left no
        // search open.
        EXPECT_EQ(label_of(by_label("d1")), "d1") << type << ": a new search starts and ends";
    }
}

TEST_F(ObjectEntryPoints, GetAttributeValueLastFailureWins) {
    CK_OBJECT_HANDLE key = by_label("key");
    char label[16];
    uint8_t owner[8], exponent[8];
    auto run = [&](std::vector<CK_ATTRIBUTE> tpl) {
        CK_RV rv = C_GetAttributeValue(rw, key, tpl.data(), tpl.size());
        return std::make_pair(rv, tpl);
    };
    // Label, then an invalid type, then a sensitive one: CKR_ATTRIBUTE_SENSITIVE, the last
    // failure, is returned; the label is still filled, and each failed entry gets
    // CK_UNAVAILABLE_INFORMATION as its length.
    auto [rv1, t1] = run({{CKA_LABEL, label, sizeof label},
                          {CKA_OWNER, owner, sizeof owner},
                          {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent}});
    EXPECT_EQ(rv1, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(std::string(label, t1[0].ulValueLen), "key");
    EXPECT_EQ(t1[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t1[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The same three in reverse order return CKR_ATTRIBUTE_TYPE_INVALID, and the label placed last
    // is still answered with its 3 bytes.
    auto [rv2, t2] = run({{CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
                          {CKA_OWNER, owner, sizeof owner},
                          {CKA_LABEL, label, sizeof label}});
    EXPECT_EQ(rv2, CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(t2[2].ulValueLen, 3u) << "entries after a failure are still answered";
    // A short buffer, then an invalid type: the needed length is reported all the same.
    auto [rv3, t3] = run({{CKA_LABEL, label, 1}, {CKA_OWNER, owner, sizeof owner}});
    EXPECT_EQ(rv3, CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(t3[0].ulValueLen, 3u);
    // The private key's contents never leave the card.
    uint8_t value[32];
    // The fixture stored "secret" as the key's contents, yet reading CKA_VALUE is refused as
    // sensitive.
    CK_ATTRIBUTE v{CKA_VALUE, value, sizeof value};
    EXPECT_EQ(C_GetAttributeValue(rw, key, &v, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(v.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    CK_ATTRIBUTE one{CKA_LABEL, label, sizeof label};
    // A count of 0 returns CKR_OK; a null template with a nonzero count does not.
    EXPECT_EQ(C_GetAttributeValue(rw, key, &one, 0), CKR_OK);
    EXPECT_EQ(C_GetAttributeValue(rw, key, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetAttributeValue(rw, 9999, &one, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_GetAttributeValue(999, key, &one, 1), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ObjectEntryPoints, SetAttributeValueRenamesContainersInReadWriteSessionsOnly) {
    // Logging is captured at verbosity 0; the first new_lines call drains earlier output so only
    // lines from the calls below are counted.
    og::test::TempRegistry registry;
    og::test::LogCapture log(registry, {.verbosity = 0});
    CK_OBJECT_HANDLE cert = by_label("cert");
    char new_label[] = "other";
    char new_id[] = "renamed";
    CK_ATTRIBUTE tpl[] = {{CKA_LABEL, new_label, 5}, {CKA_ID, new_id, 7}};
    (void)log.new_lines();
    // The read-only session refuses the whole template before either attribute is tried.
    EXPECT_EQ(C_SetAttributeValue(ro, cert, tpl, 2), CKR_SESSION_READ_ONLY);
    EXPECT_TRUE(card->renames().empty()) << "nothing reached the card";
    // In the read-write session the label fails as read-only, yet CKA_ID is still applied and
    // renames container 10; the call returns the label's failure and logs it once.
    EXPECT_EQ(C_SetAttributeValue(rw, cert, tpl, 2), CKR_ATTRIBUTE_READ_ONLY);
    ASSERT_EQ(card->renames().size(), 1u);
    EXPECT_EQ(card->renames()[0], std::make_pair(10, std::string("renamed")));
    auto lines = log.new_lines();
    const auto errors = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Error setting attribute P11ATTRIBUTE{CKA_LABEL=") != std::string::npos;
    });
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(C_SetAttributeValue(rw, 9999, tpl, 2), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_SetAttributeValue(rw, cert, nullptr, 2), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjectEntryPoints, CreateDestroyCopyAndSizeChecks) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG cert_class = CKO_CERTIFICATE, data_class = CKO_DATA, pub_class = CKO_PUBLIC_KEY,
             secret_class = CKO_SECRET_KEY;
    char label[] = "x";
    CK_ATTRIBUTE no_class{CKA_LABEL, label, 1};
    // A null template and a null handle pointer are both refused before anything else.
    EXPECT_EQ(C_CreateObject(rw, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_CreateObject(rw, &no_class, 1, nullptr), CKR_ARGUMENTS_BAD);
    // The read-only session is refused before the template's class is looked at.
    EXPECT_EQ(C_CreateObject(ro, &no_class, 1, &h), CKR_SESSION_READ_ONLY) << "before the template is read";
    EXPECT_EQ(C_CreateObject(rw, &no_class, 1, &h), CKR_TEMPLATE_INCOMPLETE);
    // Data objects, public keys and secret keys cannot be created and fail with
    // CKR_FUNCTION_FAILED.
    for (CK_ULONG* cls : {&data_class, &pub_class, &secret_class}) {
        CK_ATTRIBUTE a{CKA_CLASS, cls, sizeof *cls};
        EXPECT_EQ(C_CreateObject(rw, &a, 1, &h), CKR_FUNCTION_FAILED);
    }
    CK_ATTRIBUTE cert{CKA_CLASS, &cert_class, sizeof cert_class};
    EXPECT_EQ(C_CreateObject(rw, &cert, 1, &h), CKR_TEMPLATE_INCOMPLETE) << "a certificate without CKA_VALUE";
    // A class attribute whose length is CK_UNAVAILABLE_INFORMATION carries no value and is
    // rejected as invalid.
    CK_ATTRIBUTE unavailable{CKA_CLASS, nullptr, CK_UNAVAILABLE_INFORMATION};
    EXPECT_EQ(C_CreateObject(rw, &unavailable, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID) << "a class without value";
    // None of the failed creations wrote a handle.
    EXPECT_EQ(h, 0u);

    EXPECT_EQ(C_DestroyObject(ro, 1), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(C_DestroyObject(rw, 1), CKR_OBJECT_HANDLE_INVALID) << "no object has handle 1 yet";
    EXPECT_EQ(C_DestroyObject(999, 1), CKR_SESSION_HANDLE_INVALID);
    CK_ULONG size = 0;
    // Copying and sizing check their output pointers first and are otherwise not supported.
    EXPECT_EQ(C_CopyObject(rw, 1, &no_class, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_CopyObject(rw, 1, &no_class, 1, &h), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_GetObjectSize(rw, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetObjectSize(rw, 1, &size), CKR_FUNCTION_NOT_SUPPORTED);

    // Pointer checks come before the initialisation check.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    // After Finalize a null template still gives CKR_ARGUMENTS_BAD, while a valid call reports the
    // module as not initialised.
    EXPECT_EQ(C_CreateObject(rw, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_CreateObject(rw, &cert, 1, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Re-initialises the module so that TearDown finalises an initialised module.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

} // namespace
} // namespace og::p11test
