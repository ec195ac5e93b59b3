// Removal of keys and CA entries, the factory reset and the cache wipe of a T6200 card.
#include <gtest/gtest.h>

#include "common/stringutil.h"
#include "config/cache_registry.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;
using O = T6200Card::Object;

// Administration needs the user PIN verified on the simulated card.
void login(const std::shared_ptr<T6200Card>& t) {
    // Looks up the role by the PIV application PIN's id and verifies the simulated card's
    // six-digit user PIN. An ASSERT inside a void helper returns only from the helper, so a failed
    // login does not stop the calling test.
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
}

TEST_F(TessarineInproc, DestroyingAPrivateKeyRemovesThePairAndTag68) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    login(t);
    auto key = t->PIVCard::object_from_id(static_cast<int>(PO::KEY_MANAGEMENT_PRIVATE_KEY));
    // Clearing the journal here leaves only the commands the destroy sends for the counts and
    // scans below.
    clear_journal();
    auto destroyed = t->_destroy(key);
    ASSERT_TRUE(destroyed) << destroyed.error().message;
    // Exactly one command with this prefix must go out for the key removal.
    EXPECT_EQ(count("80d8009d0400000000"), 1u);
    auto writes = commands();
    bool rewritten = false;
    // Any PUT DATA (prefix 00db3fff) that names 5fc10b counts as the container rewrite, and at
    // least one must be found.
    for (const auto& c : writes)
        if (c.rfind("00db3fff", 0) == 0 && c.find("5fc10b") != std::string::npos) {
            rewritten = true;
            EXPECT_EQ(c.find("5fc10b5382"), std::string::npos);  // no longer a modulus-sized container
        }
    EXPECT_TRUE(rewritten);
    // The ids compared are each PIV object value plus one. Neither the private nor the public key
    // may remain in the object list.
    auto objects = t->objects();
    for (PO o : {PO::KEY_MANAGEMENT_PRIVATE_KEY, PO::KEY_MANAGEMENT_PUBLIC_KEY})
        EXPECT_TRUE(std::none_of(objects.begin(), objects.end(),
                                 [&](const ObjectVariant& v) { return as_Object(v).id() == static_cast<int>(o) + 1; }));
}

TEST_F(TessarineInproc, CaEntriesAreRemovedFromTheBundleOnly) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    auto ca_public = t->object_from_id(O::CA_PUBLIC_KEY_1);
    // The CA public key is removed before any login, and the removal must send nothing to the
    // card.
    clear_journal();
    ASSERT_TRUE(t->_destroy(ca_public));
    EXPECT_TRUE(commands().empty());
    login(t);
    auto ca_cert = t->object_from_id(O::CA_CERT_1);
    // After login, removing the CA certificate must rewrite the bundle container in exactly one
    // PUT DATA.
    auto destroyed = t->_destroy(ca_cert);
    ASSERT_TRUE(destroyed) << destroyed.error().message;
    size_t puts = 0;
    for (const auto& c : commands())
        if (c.rfind("00db3fff", 0) == 0 && c.find("5c035fc150") != std::string::npos) {
            ++puts;
            EXPECT_NE(c.find("c3"), std::string::npos);  // the labelled entry stays
        }
    EXPECT_EQ(puts, 1u);
    auto reloaded = t6200("t6200");
    (void)reloaded;
}

// Removal and the per-object load name their argument "obj" on their entry lines; an
// extension object's label is a plain lookup that opens no scope.
TEST_F(TessarineInproc, ObjectOperationsLogTheirArgumentAsObj) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    auto ca_cert = t->object_from_id(O::CA_CERT_1);
    auto ca_public = t->object_from_id(O::CA_PUBLIC_KEY_1);
    // The object's text holds its UUID, which it loses once removed.
    const std::string destroyed = fmt::format("obj={},", ca_public);
    // Captures the full log from here on, so new_lines covers only the load, label and destroy
    // calls below.
    LogCapture log(registry, full_log());
    ASSERT_TRUE(t->object_info_from_card(ca_cert));
    EXPECT_FALSE(t->_label(ca_cert).empty());
    ASSERT_TRUE(t->_destroy(ca_public));
    const auto lines = log.new_lines();
    EXPECT_EQ(entry_arguments(lines, "T6200Card::object_info_from_card"), fmt::format("obj={},", ca_cert));
    EXPECT_EQ(entry_arguments(lines, "T6200Card::_destroy"), destroyed);
    // _label must write no entry line, because it is a plain lookup.
    EXPECT_EQ(entry_arguments(lines, "T6200Card::_label"), "(no entry line)");
}

TEST_F(TessarineInproc, FactoryResetAndItsRefusal) {
    {
        auto t = t6200("t6200");
        ASSERT_TRUE(t);
        // The fault answers instruction 38 with status 6985. The refusal must come back as
        // ACCESS_DENIED, and the life cycle must stay PERSONALIZED.
        fault(R"({"ins":"38","action":"sw","sw":"6985"})");
        auto r = t->reset_to_factory_state();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::ACCESS_DENIED);
        EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
    }
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    // The successful reset runs after login. It must send exactly one reset command and leave the
    // card in MANUFACTURING.
    login(t);
    clear_journal();
    auto reset = t->reset_to_factory_state();
    ASSERT_TRUE(reset) << reset.error().message;
    EXPECT_EQ(count("00380000"), 1u);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::MANUFACTURING);
}

TEST_F(TessarineInproc, WipeCacheRemovesOnlyThisCardsEntries) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    const std::string uuid = t->_info().uuid;
    const Bytes version = t->Token::info().cache_freshness;
    // The key is built from this card's UUID and the family label. Its entry must exist after the
    // load, so the wipe has something to remove.
    const Bytes own = cache::make_key(uuid, TessarineCard::FAMILY_CACHE_LABEL);
    ASSERT_TRUE(cache::get(version, own));
    const std::string other_uuid = "01234567-89ab-cdef-0123-456789abcdef";
    const Bytes other = cache::make_key(other_uuid, TessarineCard::FAMILY_CACHE_LABEL);
    asn1::DERTLVMap content;
    content.set(Bytes{0x01}, Bytes{0x02});
    // A second entry, under another UUID and freshness value 07, must survive the wipe. This shows
    // only this card's key is removed.
    ASSERT_TRUE(cache::replace(Bytes{0x07}, other, content));
    ASSERT_TRUE(t->wipe_cache());
    EXPECT_FALSE(cache::get(version, own));
    EXPECT_TRUE(cache::get(Bytes{0x07}, other));
    // Besides the registry entry, the wipe also switches off the discovery cache and empties the
    // in-memory cache copy.
    EXPECT_FALSE(t->discovery_cache_active);
    EXPECT_TRUE(t->persistent_cache.empty());
}

} // namespace
} // namespace og::test
