// Read-modify-write of PIV containers on simulator cards in an in-process reader: what the
// card holds survives a read the card refused or cut short, a write starts from the card's
// own copy even when another card object changed it, and data objects that need the PIN
// stay out of every cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "piv_fixture.h"
#include "support/openssl.h"
#include "support/refused_reads.h"

namespace og::test {
namespace {

using PO = piv::Object;

// "Test User", the name in the typical card's printed information.
constexpr const char* PRINTED_NAME = "546573742055736572";

class PIVContainerWrites : public PIVInproc {
public:
    std::shared_ptr<TestPIVCard> logged_in(Cache cache) {
        auto c = make(cache);
        (void)c->objects();
        EXPECT_TRUE(piv_obj<Role>(c, PO::APPLICATION_PIN).authenticate(pin("123456")));
        return c;
    }
    Bytes stored(uint32_t tag) {
        auto j = card->state_json();
        auto key = fmt::format("{:X}", tag);
        if (!j["piv"]["objects"].contains(key)) return {};
        return unhex(j["piv"]["objects"][key]["hex"].get<std::string>());
    }
    Bytes certificate_der() {
        ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -outform DER -out cert.der");
        return ssl.read("cert.der");
    }
    OpenSSL ssl;
};

// A read the card refuses or cuts short tells nothing about the container: the write is not
// sent, the card keeps every byte, and the caller gets the card's error. With the cache on, the
// read still goes to the card.
TEST_F(PIVContainerWrites, RefusedOrCutReadWritesNothing) {
    const auto cases = refused_reads(40, {0x6A80, 0x6A86, 0x6982});
    const std::vector<std::pair<const char*, std::function<Ret<void>(PIVContainerWrites&, const std::shared_ptr<TestPIVCard>&)>>>
        operations{
            {"label", [](PIVContainerWrites&, const std::shared_ptr<TestPIVCard>& c) {
                 return piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT).set_label("New label");
             }},
            {"certificate", [](PIVContainerWrites& self, const std::shared_ptr<TestPIVCard>& c) -> Ret<void> {
                 auto r = piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT).import_certificate(self.certificate_der());
                 if (!r) return r.error();
                 return {};
             }},
        };
    for (Cache cache : {Cache::DISABLED, Cache::ENABLED})
        for (const auto& [operation, run] : operations)
            for (const auto& k : cases) {
                SCOPED_TRACE(fmt::format("{} {} cache {}", operation, k.action, cache == Cache::ENABLED));
                insert("typical");
                auto c = logged_in(cache);
                const auto before = card->state_json();
                fault(fmt::format(R"({{"ins":"CB","tag":"5FC10B",{},"times":1}})", k.action));
                clear_journal();
                auto r = run(*this, c);
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().code, k.code);
                EXPECT_EQ(count("00cb3fff055c035fc10b"), 1u);
                EXPECT_EQ(count("00db"), 0u) << fmt::format("{}", fmt::join(commands(), " "));
                EXPECT_TRUE(card->state_json() == before) << "the card changed";
            }
}

// Only "not found", by any status word that means it, and bytes that are no tag map start a
// container anew.
TEST_F(PIVContainerWrites, MissingOrUnparsableContainerStartsAnew) {
    auto rules = not_found_reads();
    rules.push_back(R"("action":"reply","data":"5303010203")");
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule);
        insert("typical");
        auto c = logged_in(Cache::DISABLED);
        fault(fmt::format(R"({{"ins":"CB","tag":"5FC10B",{},"times":1}})", rule));
        ASSERT_TRUE(piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT).set_label("ABC"));
        EXPECT_EQ(hex(stored(0x5FC10B)), "72050200414243");
    }
}

// Two card objects on one card, the cache on: B imports a certificate into 9D, then A, which
// loaded the card before, sets the 9D label. The certificate stays.
TEST_F(PIVContainerWrites, WriteStartsFromTheCardsCopy) {
    insert("typical");
    auto a = logged_in(Cache::ENABLED);
    auto b = logged_in(Cache::ENABLED);
    const Bytes der = certificate_der();
    ASSERT_TRUE(piv_obj<Slot>(b, PO::KEY_MANAGEMENT_SLOT).import_certificate(der));
    ASSERT_TRUE(piv_obj<Slot>(a, PO::KEY_MANAGEMENT_SLOT).set_label("ABC"));
    const auto container = asn1::DERTLVMap(stored(0x5FC10B));
    EXPECT_TRUE(container.contains({0x70}));
    EXPECT_TRUE(container.contains({0x68}));
    EXPECT_EQ(hex(container.at({0x72})), "0200414243");
    auto fresh = make(Cache::DISABLED);
    ASSERT_TRUE(has_object(fresh, PO::KEY_MANAGEMENT_CERT));
    EXPECT_EQ(*piv_obj<Certificate>(fresh, PO::KEY_MANAGEMENT_CERT).contents(), der);
}

// The printed information, read after a login, is kept nowhere: after the logout neither the
// card object nor the registry nor a new card object without login can show it.
TEST_F(PIVContainerWrites, PinProtectedDataIsNeverCached) {
    insert("typical");
    auto c = logged_in(Cache::ENABLED);
    auto printed = piv_obj<Object>(c, PO::PRINTED_INFO);
    auto read = printed.contents();
    ASSERT_TRUE(read);
    EXPECT_NE(hex(*read).find(PRINTED_NAME), std::string::npos);
    // A write saves the card's cache entry; a refresh while logged in reads every object again.
    ASSERT_TRUE(piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT).set_label("ABC"));
    ASSERT_TRUE(c->reload(Token::ReloadMode::IF_STALE));
    ASSERT_TRUE(piv_obj<Role>(c, PO::APPLICATION_PIN).deauthenticate());
    EXPECT_FALSE(printed.contents());
    EXPECT_EQ(files_hex(registry.root()).find(PRINTED_NAME), std::string::npos);

    auto other = make(Cache::ENABLED);
    (void)other->objects();
    clear_journal();
    auto r = piv_obj<Object>(other, PO::PRINTED_INFO).contents();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::ACCESS_DENIED);
    EXPECT_EQ(count("00cb3fff055c035fc109"), 1u);
}

} // namespace
} // namespace og::test
