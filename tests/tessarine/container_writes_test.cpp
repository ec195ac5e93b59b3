// Read-modify-write of Tessarine containers over in-process simulated cards: a read the
// card refuses leaves every container as it was, a container the card reports missing (by any
// status word that means "not found") is started anew, a write reaches the card only after the
// SELECT of the applet holding its object succeeded, and data objects that need the PIN
// stay out of the family's cache entry.
#include <gtest/gtest.h>

#include <functional>

#include "middleware/cards/tessarine/token_t4100.h"
#include "support/openssl.h"
#include "support/refused_reads.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;

// "Test User", the name in the family fixtures' printed information.
constexpr const char* PRINTED_NAME = "546573742055736572";

struct Write {
    const char* name;
    const char* tag;  // the container the write reads first
    std::function<Ret<void>(TessarineCard&)> run;
};

Ret<void> label(TessarineCard& t, PO slot) { return std::get<Slot>(t.PIVCard::object_from_id(static_cast<int>(slot))).set_label("New label"); }

Ret<void> destroy(ObjectVariant object, TessarineCard& t) { return t._destroy(object); }
Ret<void> destroy_t6200(TessarineCard& t, T6200Card::Object value) {
    return destroy(dynamic_cast<T6200Card&>(t).object_from_id(value), t);
}
Ret<void> destroy_t4100(TessarineCard& t, T4100Card::Object value) {
    return destroy(dynamic_cast<T4100Card&>(t).object_from_id(static_cast<int>(value)), t);
}

// A new RSA key pair for 9A (SPKI and PKCS#8), as the object layer hands it over.
Ret<void> import_key(TessarineCard& t) {
    static const DEREncodedKeyPair pair = [] {
        OpenSSL ssl;
        const std::string key = std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/keys/key-mgmt-9d.key.pem";
        ssl.must("pkey -in '" + key + "' -pubout -outform DER -out pub.der");
        ssl.must("pkcs8 -topk8 -nocrypt -in '" + key + "' -outform DER -out priv.der");
        return DEREncodedKeyPair{AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0}, ssl.read("pub.der"),
                                 ssl.read("priv.der")};
    }();
    auto made = std::get<Slot>(t.PIVCard::object_from_id(static_cast<int>(PO::PIV_AUTH_SLOT))).import_keypair(pair);
    if (!made) return made.error();
    return {};
}

// The fixture's own 9A certificate, imported into 9A again.
Ret<void> import_certificate(TessarineCard& t) {
    static const Bytes der = [] {
        OpenSSL ssl;
        ssl.must("x509 -in '" + std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/keys/piv-auth-9a.crt.pem' -outform DER -out c.der");
        return ssl.read("c.der");
    }();
    auto made = std::get<Slot>(t.PIVCard::object_from_id(static_cast<int>(PO::PIV_AUTH_SLOT))).import_certificate(der);
    if (!made) return made.error();
    return {};
}

// Whether any registry file holds the printed name, raw or as hex text.
bool registry_holds_name(const std::string& all) {
    return all.find("Test User") != std::string::npos || all.find(PRINTED_NAME) != std::string::npos;
}

class ContainerWrites : public TessarineInproc {
protected:
    std::shared_ptr<TessarineCard> loaded(const std::string& fixture) {
        insert(fixture);
        auto t = create();
        if (t) (void)t->objects();
        return t;
    }
    // The user PIN, and on a T4100 also the XAUTH key its administrative PIV writes need.
    void login(TessarineCard& t) {
        const Role user = t.role_from_id(static_cast<int>(PO::APPLICATION_PIN));
        EXPECT_TRUE(user.authenticate(pin("123456")));
        if (dynamic_cast<T4100Card*>(&t)) {
            const Role xauth = t.role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
            EXPECT_TRUE(xauth.authenticate(key(xauth_key())));
        }
    }
    // Each write once with its container read refused in each way: the call fails with the
    // card's error, no PUT DATA goes out and the card is byte-identical afterwards.
    void refused_reads_write_nothing(const std::string& fixture, const std::vector<Write>& writes) {
        for (const auto& w : writes)
            for (const auto& [rule, code] : refused_reads(3)) {
                SCOPED_TRACE(fmt::format("{} {} {}", fixture, w.name, rule));
                auto t = loaded(fixture);
                ASSERT_TRUE(t);
                login(*t);
                const auto before = card->state_json();
                fault(fmt::format(R"({{"ins":"CB","tag":"{}",{},"times":1}})", w.tag, rule));
                clear_journal();
                auto r = w.run(*t);
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().code, code);
                EXPECT_EQ(count(fmt::format("00cb3fff055c03{}", w.tag)), 1u);
                EXPECT_EQ(count("00db"), 0u) << fmt::format("{}", fmt::join(commands(), " "));
                EXPECT_TRUE(card->state_json() == before) << "the card changed";
            }
    }

    // Each write once with its container read answered by each status word that means "not
    // found": the container is started anew and the write goes out. The T6200 creates such a
    // container first; the card, which just said it holds none, accepts the creation.
    void absent_containers_start_anew(const std::string& fixture, const std::vector<Write>& writes) {
        for (const auto& w : writes)
            for (const auto& rule : not_found_reads()) {
                SCOPED_TRACE(fmt::format("{} {} {}", fixture, w.name, rule));
                auto t = loaded(fixture);
                ASSERT_TRUE(t);
                login(*t);
                fault(fmt::format(R"({{"ins":"CB","tag":"{}",{},"times":1}})", w.tag, rule));
                if (dynamic_cast<T6200Card*>(t.get()))
                    fault(R"({"ins":"DB","p1":"3F","p2":"00","action":"sw","sw":"9000","times":1})");
                clear_journal();
                auto r = w.run(*t);
                EXPECT_TRUE(r) << r.error().message;
                EXPECT_GE(count(fmt::format("00cb3fff055c03{}", w.tag)), 1u);
                EXPECT_GE(count("00db3fff"), 1u) << fmt::format("{}", fmt::join(commands(), " "));
            }
    }
};

const std::vector<Write>& t6200_writes() {
    using O = T6200Card::Object;
    static const std::vector<Write> writes{
        {"freshness", "5fc151", [](TessarineCard& t) { return t._update_cache_freshness(); }},
        {"label", "5fc105", [](TessarineCard& t) { return label(t, PO::PIV_AUTH_SLOT); }},
        // Whether the slot keeps a certificate of another key is read first: no key goes out.
        {"key import", "5fc105", import_key},
        {"certificate import", "5fc105", import_certificate},
        {"CA bundle", "5fc150", [](TessarineCard& t) { return destroy_t6200(t, O::CA_CERT_1); }},
    };
    return writes;
}

const std::vector<Write>& t4100_writes() {
    using O = T4100Card::Object;
    static const std::vector<Write> writes{
        {"freshness", "5fc1f9", [](TessarineCard& t) { return t._update_cache_freshness(); }},
        {"label", "5fc105", [](TessarineCard& t) { return label(t, PO::PIV_AUTH_SLOT); }},
        {"key import", "5fc105", import_key},
        {"certificate import", "5fc105", import_certificate},
        {"CA bundle", "5fc1f9", [](TessarineCard& t) { return destroy_t4100(t, O::CA_CERT_1); }},
    };
    return writes;
}

TEST_F(ContainerWrites, T6200AbsentContainerStartsAnew) { absent_containers_start_anew("t6200", t6200_writes()); }

TEST_F(ContainerWrites, T4100AbsentContainerStartsAnew) { absent_containers_start_anew("t4100", t4100_writes()); }

TEST_F(ContainerWrites, T6200RefusedReadWritesNothing) { refused_reads_write_nothing("t6200", t6200_writes()); }

TEST_F(ContainerWrites, T4100RefusedReadWritesNothing) { refused_reads_write_nothing("t4100", t4100_writes()); }

// The extension applet's objects are written only after their own SELECT succeeded: a refused
// SELECT is the write's error, and no PUT DATA reaches the PIV applet selected before.
TEST_F(ContainerWrites, T4100ExtensionWriteNeedsItsOwnSelect) {
    using O = T4100Card::Object;
    const std::vector<Write> writes{
        {"freshness", "5fc1f9", [](TessarineCard& t) { return t._update_cache_freshness(); }},
        {"CA bundle", "5fc1f9", [](TessarineCard& t) { return destroy_t4100(t, O::CA_CERT_1); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        auto t = loaded("t4100");
        ASSERT_TRUE(t);
        login(*t);
        const auto before = card->state_json();
        fault(R"({"ins":"A4","data_prefix":"A00000007902FD","action":"sw","sw":"6A82","times":1})");
        clear_journal();
        auto r = w.run(*t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::NOT_FOUND);
        EXPECT_EQ(count("00a4040007a00000007902fd"), 1u);
        EXPECT_EQ(count("00db"), 0u) << fmt::format("{}", fmt::join(commands(), " "));
        EXPECT_TRUE(card->state_json() == before) << "the card changed";
    }
}

// The printed information, read after a login, reaches neither the family's cache entry nor
// the card object's memory past the logout, and a new card object cannot read it without
// the PIN.
TEST_F(ContainerWrites, PinProtectedDataStaysOutOfTheFamilyCache) {
    for (const char* fixture : {"t6200", "t4100"}) {
        SCOPED_TRACE(fixture);
        auto t = loaded(fixture);
        ASSERT_TRUE(t);
        login(*t);
        auto printed = as_Object(t->PIVCard::object_from_id(static_cast<int>(PO::PRINTED_INFO)));
        auto read = printed.contents();
        ASSERT_TRUE(read);
        EXPECT_NE(hex_encode(*read).find(PRINTED_NAME), std::string::npos);
        // A write moves the freshness value and stores the family entry again; the next
        // refresh, still logged in, reads the objects again.
        ASSERT_TRUE(label(*t, PO::PIV_AUTH_SLOT));
        ASSERT_TRUE(t->reload(Token::ReloadMode::IF_STALE));
        ASSERT_TRUE(t->role_from_id(static_cast<int>(PO::APPLICATION_PIN)).deauthenticate());
        EXPECT_FALSE(t->persistent_cache.contains(Bytes{0x5F, 0xC1, 0x09}));
        EXPECT_FALSE(registry_holds_name(tree_contents(registry.root())));
        EXPECT_FALSE(printed.contents());
        auto other = create();
        ASSERT_TRUE(other);
        (void)other->objects();
        auto again = as_Object(other->PIVCard::object_from_id(static_cast<int>(PO::PRINTED_INFO))).contents();
        EXPECT_FALSE(again && hex_encode(*again).find(PRINTED_NAME) != std::string::npos);
    }
}

} // namespace
} // namespace og::test
