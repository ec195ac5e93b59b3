// T52Card object administration over the simulated typical 2.7-generation card: labels of
// slots, certificates and keys, destruction of keys and certificates, clearing a slot; the
// command bytes on the journal and the containers read back from the card.

#include <functional>

#include "middleware/cards/tessarine/tessarine.h"
#include "middleware/crypto/x509_min.h"
#include "support/shell.h"
#include "t52_fixture.h"

namespace og::test {
namespace {

using O = T52Card::Object;
using tessarine::PropertyBundleCompression;

const Bytes PKI_APPLET{0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x01};

// The card class with its applet data cache in reach, so that a test can make the next
// read of a container go to the card.
class AdminT52 : public T52Card {
public:
    using T52Card::T52Card;
    // Assigning an empty map drops every cached container answer, so the next container read goes
    // to the card. Tests that inject a read fault need this, because otherwise the cached answer
    // would be used and the fault never reached.
    void forget_card_answers() { applet_data_cache = asn1::DERTLVMap(); }
};

// Key files sit in a keys directory next to the t52 fixture. cert_der turns one PEM into DER
// through openssl and hex, so tests compare certificate bytes without parsing them.
std::string key_file(const std::string& name) {
    return (cardsim::resolve_fixture("t52").parent_path() / "keys" / name).string();
}

Bytes cert_der(const std::string& pem) {
    auto r = run_command("openssl x509 -in " + key_file(pem) + " -outform DER | xxd -p | tr -d '\\n'");
    EXPECT_EQ(r.status, 0) << r.out;
    return unhex(r.out);
}

// Bundle items are raw bytes, and labels are compared as text.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class T52Admin : public T52Inproc {
protected:
    // The typical card (optionally patched), its objects loaded and the user logged in.
    std::shared_ptr<AdminT52> card(const nlohmann::json& patch = nlohmann::json::object()) {
        auto j = fixture_json("t52-typical");
        // In a JSON merge patch, members overwrite matching ones and a null removes a member; the
        // default empty object leaves the typical card unchanged.
        j.merge_patch(patch);
        insert(j);
        auto c = std::make_shared<AdminT52>(reader(), Bytes{});
        (void)c->Token::objects();
        const auto pin = c->object_from_id<Role>(O::APPLICATION_PIN);
        // Logging in with 1234 means the writes the tests make afterwards run for an authenticated
        // user.
        EXPECT_TRUE(pin.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4'}}));
        // Journal and log are emptied after setup, so commands(), sent() and messages() show only
        // what the test's own calls did.
        clear_journal();
        (void)log.new_lines();
        return c;
    }
    // A container as the card holds it now, never from the cache.
    static asn1::DERTLVMap on_card(const std::shared_ptr<AdminT52>& c, const Bytes& aid, const Bytes& oid,
                                   uint64_t tags_size = 100, uint64_t values_size = 2047) {
        // A failed read is reported as a test failure and gives an empty map, so has() then
        // answers false instead of hiding the failure.
        auto s = c->read_object_structures(aid, oid, tags_size, values_size, true);
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        return s ? *s : asn1::DERTLVMap();
    }
    // Key A's container, object 0101 of the PKI applet.
    static asn1::DERTLVMap key_a(const std::shared_ptr<AdminT52>& c) { return on_card(c, PKI_APPLET, {0x01, 0x01}); }
    static asn1::DERTLVMap ca_data(const std::shared_ptr<AdminT52>& c) {
        // The CA slots keep their data in container 02F9 of the card data applet; tag C3 holds the
        // bundle of the CA slot these tests use.
        return on_card(c, T52Card::CARD_DATA_APPLET_AID, {0x02, 0xF9});
    }
    static bool has(const asn1::DERTLVMap& m, uint8_t tag) { return m.contains(Bytes{tag}); }
    static std::string bundle_label(const asn1::DERTLVMap& m, uint8_t tag) {
        auto items = tessarine::parse_properties_bundle(m.at(Bytes{tag}), PropertyBundleCompression::MARKER);
        auto it = items.find(3);
        return it == items.end() ? "<none>" : text(it->second);
    }
};

// Labels: where each kind keeps it on the card, and what the token answers right after.
TEST_F(T52Admin, LabelsGoWhereEachKindKeepsThem) {
    {
        SCOPED_TRACE("generic slot: MSCUID with its key spec");
        auto c = card();
        auto slot = c->object_from_id<Slot>(O::GENERIC_SLOT_1);
        ASSERT_TRUE(slot.set_label("Renamed A"));
        // Tag 72 must read 0100 followed by the raw label bytes, so the key spec in front of the
        // label survives the rename.
        EXPECT_EQ(hex(key_a(c).at(Bytes{0x72})), "0100" + hex(Bytes{'R', 'e', 'n', 'a', 'm', 'e', 'd', ' ', 'A'}));
        EXPECT_EQ(slot.label(), "Renamed A");
    }
    {
        SCOPED_TRACE("CA slot: its bundle keeps the certificate");
        auto c = card();
        auto slot = c->object_from_id<Slot>(O::CA_SLOT_4);
        ASSERT_TRUE(slot.set_label("CA four"));
        const auto ca = ca_data(c);
        // After the rename, the CA bundle still carries the certificate DER as item 17, and tag C0
        // is still present. The rename rewrites the bundle without losing its other contents.
        auto items = tessarine::parse_properties_bundle(ca.at(Bytes{0xC3}), PropertyBundleCompression::MARKER);
        EXPECT_EQ(text(items.at(3)), "CA four");
        EXPECT_EQ(hex(items.at(17)), hex(cert_der("piv-auth-9a.crt.pem")));
        EXPECT_TRUE(has(ca, 0xC0));
        EXPECT_EQ(slot.label(), "CA four");
        EXPECT_EQ(c->object_from_id<Certificate>(O::CA_CERT_4).label(), "CA four");
    }
    {
        SCOPED_TRACE("certificate: item 3 of its bundle, the other tags kept");
        auto c = card();
        auto cert = c->object_from_id<Certificate>(O::GENERIC_CERT_1);
        ASSERT_TRUE(cert.set_label("Cert of A"));
        const auto s = key_a(c);
        // Only the certificate's bundle (tag 67) takes the new label. The key's bundle (tag 64)
        // keeps "Key A", and the certificate itself (tag 70) is still there.
        EXPECT_EQ(bundle_label(s, 0x67), "Cert of A");
        EXPECT_EQ(bundle_label(s, 0x64), "Key A");
        EXPECT_TRUE(has(s, 0x70));
        EXPECT_EQ(cert.label(), "Cert of A");
    }
    {
        SCOPED_TRACE("private key without a bundle: a new one with the label alone");
        auto c = card();
        auto key = c->object_from_id<PrivateKey>(O::GENERIC_PRIVATE_KEY_4);
        ASSERT_TRUE(key.set_label("Key D"));
        // Key D's container had no key bundle: tag 64 is created holding item 3 alone, while the
        // certificate bundle under 67 keeps its own label.
        const auto s = on_card(c, PKI_APPLET, {0x01, 0x04});
        auto items = tessarine::parse_properties_bundle(s.at(Bytes{0x64}), PropertyBundleCompression::MARKER);
        EXPECT_EQ(items.size(), 1u);
        EXPECT_EQ(text(items.at(3)), "Key D");
        EXPECT_EQ(bundle_label(s, 0x67), "Key D certificate");
    }
    {
        SCOPED_TRACE("a role has no label on the card");
        auto c = card();
        ObjectVariant role = c->object_from_id(O::APPLICATION_PIN);
        // _set_label is called directly on the variant so that its UNSUPPORTED error can be
        // checked; an empty journal shows the refusal comes before any command.
        auto r = c->_set_label(role, "PIN");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::UNSUPPORTED);
        EXPECT_TRUE(commands().empty());
    }
}

// Every change moves the card's freshness value on: another card object reloads.
TEST_F(T52Admin, AnotherCardObjectSeesEachChange) {
    auto c = card();
    // A second card object on the same reader keeps its own view of the card. A FULL reload gives
    // it a baseline to compare against.
    auto other = std::make_shared<AdminT52>(reader(), Bytes{});
    ASSERT_TRUE(other->reload(Token::ReloadMode::FULL));
    const std::vector<std::pair<std::string, std::function<Ret<void>()>>> changes{
        {"label", [&] { return c->object_from_id<Slot>(O::GENERIC_SLOT_1).set_label("Renamed"); }},
        {"destroy", [&] { return c->object_from_id<Certificate>(O::GENERIC_CERT_1).destroy(); }},
    };
    // For each change, IF_STALE first reports UNCHANGED and then, after the change, CHANGED. A
    // change that does not move the card's freshness value fails here.
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        auto before = other->reload(Token::ReloadMode::IF_STALE);
        ASSERT_TRUE(before);
        EXPECT_EQ(*before, Token::State::UNCHANGED);
        ASSERT_TRUE(change());
        auto after = other->reload(Token::ReloadMode::IF_STALE);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, Token::State::CHANGED);
    }
    // After both reloads, the other object has the new label and no record for the destroyed
    // certificate.
    EXPECT_EQ(other->object_from_id<Slot>(O::GENERIC_SLOT_1).label(), "Renamed");
    EXPECT_FALSE(other->object_info_map().count(other->object_from_id(O::GENERIC_CERT_1)));
}

// A read or write that fails leaves the card and the token as they were.
TEST_F(T52Admin, FailedLabelChangesKeepTheOldLabel) {
    {
        SCOPED_TRACE("CA certificate that cannot be read: nothing written");
        auto c = card();
        // Dropping the cached certificate contents and the applet cache forces the card read. The
        // read refused with 6A82 becomes NOT_FOUND, and no 8058 command shows that nothing was
        // written.
        c->object_infos.at(c->object_from_id(O::CA_CERT_4)).contents.reset();
        c->forget_card_answers();
        fault(R"({"ins": "52", "sw": "6A82"})");
        ObjectVariant slot = c->object_from_id(O::CA_SLOT_4);
        auto r = c->_set_label(slot, "CA four");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::NOT_FOUND);
        EXPECT_TRUE(sent("8058").empty());
        EXPECT_EQ(as_Object(slot).label(), "Second CA slot");
    }
    {
        SCOPED_TRACE("key container that cannot be read: nothing written");
        auto c = card();
        c->forget_card_answers();
        // A read refused with 6982 becomes ACCESS_DENIED, and the key keeps the label it was
        // loaded with.
        fault(R"({"ins": "52", "sw": "6982"})");
        ObjectVariant key = c->object_from_id(O::GENERIC_PRIVATE_KEY_1);
        auto r = c->_set_label(key, "Other");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::ACCESS_DENIED);
        EXPECT_TRUE(sent("8058").empty());
        EXPECT_EQ(as_Object(key).label(), "Key A");
    }
    for (auto value : {O::GENERIC_SLOT_1, O::CA_SLOT_4}) {
        SCOPED_TRACE(std::string(enum_name(value)) + " not written");
        auto c = card();
        ObjectVariant slot = c->object_from_id(value);
        const std::string before = as_Object(slot).label();
        // A write refused with 6A84 becomes INSUFFICIENT_RESOURCE. Both slot kinds keep the label
        // they had before, and the failure is logged.
        fault(R"({"ins": "58", "sw": "6A84"})");
        auto r = c->_set_label(slot, "Never");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::INSUFFICIENT_RESOURCE);
        EXPECT_EQ(as_Object(slot).label(), before);
        EXPECT_TRUE(has_line(messages(), "Failed setting label: "));
    }
}

TEST_F(T52Admin, UnknownRecordsOrSlotsAnswerNotFoundWithoutACommand) {
    // stage removes a record from the fresh token before the calls, so each case's object is left
    // without the slot record it needs.
    struct Case {
        std::string name;
        O object;
        std::function<void(AdminT52&)> stage;
    };
    const std::vector<Case> cases{
        {"slot without record", O::GENERIC_SLOT_9, [](AdminT52&) {}},
        {"key without slot", O::GENERIC_PRIVATE_KEY_1,
         [](AdminT52& c) { c.object_infos.at(c.object_from_id(O::GENERIC_PRIVATE_KEY_1)).slot.reset(); }},
        {"certificate whose slot has no record", O::GENERIC_CERT_1,
         [](AdminT52& c) { c.object_infos.erase(c.object_from_id(O::GENERIC_SLOT_1)); }},
        {"public key whose slot has no record", O::GENERIC_PUBLIC_KEY_1,
         [](AdminT52& c) { c.object_infos.erase(c.object_from_id(O::GENERIC_SLOT_1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = card();
        // Both label and destroy must answer NOT_FOUND with nothing sent, which shows the record
        // lookup happens before any card access.
        c.stage(*t);
        ObjectVariant o = t->object_from_id(c.object);
        auto labelled = t->_set_label(o, "x");
        auto destroyed = t->_destroy(o);
        ASSERT_FALSE(labelled);
        ASSERT_FALSE(destroyed);
        EXPECT_EQ(labelled.error().code, Error::Code::NOT_FOUND);
        EXPECT_EQ(destroyed.error().code, Error::Code::NOT_FOUND);
        EXPECT_TRUE(commands().empty());
    }
}

TEST_F(T52Admin, DestroyingKeysAndCertificates) {
    {
        // Destroying the CA public key sends no command and removes only its record; the CA
        // certificate's record stays.
        SCOPED_TRACE("CA public key: only its record");
        auto c = card();
        ObjectVariant key = c->object_from_id(O::CA_PUBLIC_KEY_4);
        ASSERT_TRUE(c->_destroy(key));
        EXPECT_TRUE(commands().empty());
        EXPECT_FALSE(c->object_info_map().count(key));
        EXPECT_TRUE(c->object_info_map().count(c->object_from_id(O::CA_CERT_4)));
    }
    {
        SCOPED_TRACE("private key of a generic slot: DESTROY KEY, then 68 and both records go");
        auto c = card();
        ObjectVariant key = c->object_from_id(O::GENERIC_PRIVATE_KEY_2);
        ASSERT_TRUE(c->_destroy(key));
        auto all = commands();
        // The SELECT of container 0102 is looked up in the journal, and the very next command must
        // be DESTROY KEY (80D8).
        const auto select = std::find(all.begin(), all.end(), "00a40200020102" "00");
        ASSERT_NE(select, all.end());
        ASSERT_NE(select + 1, all.end());
        EXPECT_EQ(*(select + 1), "80d800000400a4000000");
        // The container is read with smaller limits here. Tag 68 must be gone, the private and
        // public key records go with it, and the slot record stays.
        EXPECT_FALSE(has(on_card(c, PKI_APPLET, {0x01, 0x02}, 50, 1024), 0x68));
        EXPECT_FALSE(c->object_info_map().count(key));
        EXPECT_FALSE(c->object_info_map().count(c->object_from_id(O::GENERIC_PUBLIC_KEY_2)));
        EXPECT_TRUE(c->object_info_map().count(c->object_from_id(O::GENERIC_SLOT_2)));
    }
    {
        SCOPED_TRACE("certificate of a generic slot: 70 and 71 go, its bundle stays");
        auto c = card();
        ObjectVariant cert = c->object_from_id(O::GENERIC_CERT_1);
        ASSERT_TRUE(c->_destroy(cert));
        // Destroying a certificate sends no DESTROY KEY. Tags 70 and 71 leave the container, while
        // the certificate bundle (tag 67) stays.
        EXPECT_TRUE(sent("80d8").empty());
        const auto s = key_a(c);
        EXPECT_FALSE(has(s, 0x70));
        EXPECT_FALSE(has(s, 0x71));
        EXPECT_TRUE(has(s, 0x67));
        EXPECT_FALSE(c->object_info_map().count(cert));
    }
    {
        SCOPED_TRACE("certificate of a CA slot: the label stays, the derived public key goes");
        auto c = card();
        ObjectVariant cert = c->object_from_id(O::CA_CERT_4);
        ASSERT_TRUE(c->_destroy(cert));
        // The CA bundle loses item 17 (the certificate) but keeps item 3 (the label). The public
        // key record derived from the certificate is removed too.
        auto items = tessarine::parse_properties_bundle(ca_data(c).at(Bytes{0xC3}), PropertyBundleCompression::MARKER);
        EXPECT_FALSE(items.count(17));
        EXPECT_EQ(text(items.at(3)), "Second CA slot");
        EXPECT_FALSE(c->object_info_map().count(c->object_from_id(O::CA_PUBLIC_KEY_4)));
    }
    {
        SCOPED_TRACE("the card refuses DESTROY KEY: every record stays");
        auto c = card();
        // When DESTROY KEY is refused with 6982, the result is ACCESS_DENIED, every record stays,
        // and no 8058 write follows.
        fault(R"({"ins": "D8", "sw": "6982"})");
        ObjectVariant key = c->object_from_id(O::GENERIC_PRIVATE_KEY_2);
        auto r = c->_destroy(key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::ACCESS_DENIED);
        EXPECT_TRUE(c->object_info_map().count(key));
        EXPECT_TRUE(sent("8058").empty());
    }
    {
        SCOPED_TRACE("a role is no key");
        auto c = card();
        ObjectVariant role = c->object_from_id(O::APPLICATION_PIN);
        // A role passed to _destroy is refused as UNSUPPORTED before any command.
        auto r = c->_destroy(role);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::UNSUPPORTED);
        EXPECT_TRUE(commands().empty());
    }
}

// Key D's container without its private key: the slot holds a certificate alone.
TEST_F(T52Admin, ClearingASlotThatHoldsOnlyACertificate) {
    // The null in the merge patch removes the key's pem_file, so container 0104 starts with a
    // certificate and no private key.
    auto c = card(nlohmann::json::parse(R"({"gscis": {"applets": {"02": {"containers": {"0104": {"key": {"pem_file": null}}}}}}})"));
    auto slot = c->object_from_id<Slot>(O::GENERIC_SLOT_4);
    auto contents = slot.contents();
    ASSERT_TRUE(contents);
    ASSERT_TRUE(contents->certificate);
    ASSERT_FALSE(contents->private_key);
    // With no private key to remove, clearing sends no DESTROY KEY. Tags 70 and 72 go, tag 67
    // stays, and the slot keeps its record, now empty.
    ASSERT_TRUE(c->_clear_slot(slot));
    EXPECT_TRUE(sent("80d8").empty());
    const auto s = on_card(c, PKI_APPLET, {0x01, 0x04});
    EXPECT_FALSE(has(s, 0x70));
    EXPECT_FALSE(has(s, 0x72));
    EXPECT_TRUE(has(s, 0x67));
    EXPECT_TRUE(slot.empty());
    EXPECT_TRUE(c->object_info_map().count(slot));
}

} // namespace
} // namespace og::test
