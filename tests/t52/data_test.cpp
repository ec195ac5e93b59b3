// T52Card tables and container data as pure functions: object names and relations, the
// labels, certificates and public keys that key containers and CA containers hold, and
// the card's public-key answers.

#include "common/compression.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "t52_fixture.h"

namespace og::test {
namespace {

using Obj = T52Card::Object;
using PB = T52Card::PKI_BUFFER;

// Item 3 of a properties bundle holds the label, as extract_bundle_label reads it.
Bytes bundle_with_label(const std::string& label) {
    return tessarine::pack_properties_bundle({{3u, Bytes(label.begin(), label.end())}},
                                             tessarine::PropertyBundleCompression::MARKER);
}

TEST(T52Tables, NamesAndRelations) {
    // Values 0 to 116 have names; 117 and -1 give an empty string.
    const std::pair<int, std::string> names[] = {
        {0, "Object::APPLICATION_PIN"},       {18, "Object::GENERIC_CERT_16"},   {19, "Object::CA_CERT_1"},
        {66, "Object::GENERIC_PUBLIC_KEY_16"}, {67, "Object::CA_PUBLIC_KEY_1"}, {114, "Object::CA_SLOT_16"},
        {115, "Object::CACHE_FRESHNESS_CONTAINER"}, {116, "Object::PUK_CONTAINER"}, {117, ""}, {-1, ""},
    };
    for (const auto& [v, name] : names) EXPECT_EQ(t52_object_name(v), name) << v;
    EXPECT_EQ(fmt::format("{}", Obj::GENERIC_SLOT_3), "Object::GENERIC_SLOT_3");
    EXPECT_EQ(fmt::format("{}", PB::DER_X509), "PKI_BUFFER::DER_X509");
    EXPECT_EQ(pki_buffer_name(0x65), "");
    // RELATED_OBJECTS maps each value to the value of a related object.
    EXPECT_EQ(RELATED_OBJECTS.size(), 112u);
    EXPECT_EQ(RELATED_OBJECTS.at(35), 83);
    EXPECT_EQ(RELATED_OBJECTS.at(19), 99);
    // CA_SLOT_16 maps to itself.
    EXPECT_EQ(RELATED_OBJECTS.at(114), 114);
    // Roles, the freshness container and the PUK container have no relations.
    for (int v : {0, 1, 2, 115, 116}) EXPECT_FALSE(RELATED_OBJECTS.count(v)) << v;
    // This ACR is in both the PIN and the XAUTH set; 001E01 is in neither.
    EXPECT_TRUE(PIN_ACRS.count(unhex("009D011E0100")) && XAUTH_ACRS.count(unhex("009D011E0100")));
    EXPECT_FALSE(PIN_ACRS.count(unhex("001E01")) || XAUTH_ACRS.count(unhex("001E01")));
    EXPECT_EQ(ACR_NAMES.at(unhex("001D0100")), "XAUTH #1");
}

TEST_F(T52Inproc, ObjectsOfValuesAndTheirSlots) {
    insert(fixture_json("t52"));
    auto c = make();
    ASSERT_TRUE(c);
    // Value 115 maps to the plain og::Object alternative and not to a more specific one.
    EXPECT_EQ(c->object_from_id(115).index(), ObjectVariant(og::Object({}, 0)).index());
    // Ids are the enum value plus one: 116 gives 117, and -1 gives 0.
    EXPECT_EQ(as_Object(c->object_from_id(116)).id(), 117);
    EXPECT_EQ(as_Object(c->object_from_id(-1)).id(), 0);
    EXPECT_TRUE(std::holds_alternative<Role>(c->object_from_id(2)));
    EXPECT_TRUE(std::holds_alternative<PrivateKey>(c->object_from_id(50)));
    EXPECT_TRUE(std::holds_alternative<PublicKey>(c->object_from_id(82)));

    // A generic public key relates to its certificate, private key and slot, each id again the
    // enum value plus one.
    auto five = c->related(c->object_from_id(Obj::GENERIC_PUBLIC_KEY_5)).value();
    EXPECT_EQ(five.certificate->id(), int(Obj::GENERIC_CERT_5) + 1);
    EXPECT_EQ(five.private_key->id(), int(Obj::GENERIC_PRIVATE_KEY_5) + 1);
    EXPECT_EQ(five.public_key->id(), int(Obj::GENERIC_PUBLIC_KEY_5) + 1);
    EXPECT_EQ(five.slot->id(), int(Obj::GENERIC_SLOT_5) + 1);
    auto ca = c->related(c->object_from_id(Obj::CA_SLOT_2)).value();
    EXPECT_EQ(ca.certificate->id(), int(Obj::CA_CERT_2) + 1);
    // A CA slot has a certificate but no private key.
    EXPECT_FALSE(ca.private_key);
    auto role = c->related(c->object_from_id(Obj::APPLICATION_PIN));
    // A role has no related objects, so the call fails with INVALID_DATA.
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().code, Error::Code::INVALID_DATA);
    // Slot 40 is not on this card's fixture, and _uuid says so.
    EXPECT_EQ(c->_uuid(c->object_from_id(40)), "NON_EXISTANT object with id: 40");
    EXPECT_EQ(T52Card::get_property_tag(og::Object::Type::PUBLIC_KEY).value(), PB::PUBKEY_PROPERTY);
    EXPECT_FALSE(T52Card::get_property_tag(og::Object::Type::SLOT));
}

// The object lookups and the role predicates name their argument "obj" on their entry lines.
TEST_F(T52Inproc, LookupsLogTheirArgumentAsObj) {
    insert(fixture_json("t52"));
    auto c = make();
    ASSERT_TRUE(c);
    (void)c->objects();
    (void)registry.machine(CONFIG_KEY).write_dword("LOGGING_VERBOSITY", 0);
    log.set_enabled(true);
    (void)log.new_lines();
    const auto cert = c->object_from_id(Obj::GENERIC_CERT_1);
    const auto pin = std::get<Role>(c->object_from_id(Obj::APPLICATION_PIN));
    (void)c->object_info_from_card(cert);
    (void)c->_is_default(pin);
    (void)c->_is_admin(pin);
    (void)c->_is_unblocking(pin);
    (void)c->_supports_challenge(pin);
    const auto lines = log.new_lines();
    // The entry line lists the argument as obj= followed by its formatted object.
    EXPECT_EQ(entry_arguments(lines, "T52Card::object_info_from_card"), fmt::format("obj={},", cert));
    for (const char* f : {"T52Card::_is_default", "T52Card::_is_admin", "T52Card::_is_unblocking",
                          "T52Card::_supports_challenge"})
        EXPECT_EQ(entry_arguments(lines, f), fmt::format("obj={},", pin)) << f;
}

TEST(T52ContainerData, Certificates) {
    const Bytes der = unhex("3003020101");
    struct Case {
        std::string name;
        std::vector<std::pair<Bytes, Bytes>> tags;
        std::optional<Bytes> want;
    } cases[] = {
        {"plain", {{{0x70}, der}}, der},
        {"INFO 00", {{{0x70}, der}, {{0x71}, {0x00}}}, der},
        {"empty INFO", {{{0x70}, der}, {{0x71}, {}}}, der},
        {"gzip", {{{0x70}, gzip_compress(der)}, {{0x71}, {0x01}}}, der},
        {"no certificate", {{{0x71}, {0x01}}}, std::nullopt},
        {"not compressed data", {{{0x70}, der}, {{0x71}, {0x01}}}, std::nullopt},
    };
    for (const auto& k : cases) {
        asn1::DERTLVMap m;
        for (const auto& [t, v] : k.tags) m.set(t, v);
        auto got = T52Card::extract_der_cert(m);
        if (!k.want) {
            EXPECT_FALSE(got) << k.name;
            continue;
        }
        ASSERT_TRUE(got) << k.name;
        EXPECT_EQ(hex(*got), hex(*k.want)) << k.name;
    }
}

TEST(T52ContainerData, LabelsAndCaBundles) {
    asn1::DERTLVMap m;
    m.set(Bytes{0x67}, bundle_with_label("A certificate"));
    // Tag 64 holds a bundle with item 17 only, so it has no label.
    m.set(Bytes{0x64}, tessarine::pack_properties_bundle({{17u, Bytes{0x01}}}, tessarine::PropertyBundleCompression::MARKER));
    m.set(Bytes{0xC5}, tessarine::pack_certificate_bundle(Bytes{0x30, 0x00}, "CA five", tessarine::PropertyBundleCompression::MARKER));
    // Here CA 5 comes from tag C5 and CA 15 from CF; in each, item 17 is the certificate and item
    // 3 the name.
    m.set(Bytes{0xCF}, tessarine::pack_certificate_bundle(Bytes(), "CA sixteen", tessarine::PropertyBundleCompression::MARKER));
    EXPECT_EQ(T52Card::extract_bundle_label(m, PB::CERT_PROPERTY), "A certificate");
    // A bundle whose marker byte is 1: its items are inflated first.
    Bytes compressed{0x01};
    const Bytes items = tessarine::pack_properties_bundle({{3u, Bytes{'K', 'e', 'y'}}},
                                                          tessarine::PropertyBundleCompression::UNCOMPRESSED);
    const Bytes deflated = zlib_compress(items);
    compressed.insert(compressed.end(), deflated.begin(), deflated.end());
    m.set(Bytes{0x69}, compressed);
    EXPECT_EQ(T52Card::extract_bundle_label(m, PB::PUBKEY_PROPERTY), "Key");
    m.erase(Bytes{0x69});
    EXPECT_EQ(T52Card::extract_bundle_label(m, PB::PRIVKEY_PROPERTY), "");  // no item 3
    EXPECT_EQ(T52Card::extract_bundle_label(m, PB::PUBKEY_PROPERTY), "");   // no tag
    auto five = T52Card::extract_cert_props(m, 5).value();
    EXPECT_EQ(hex(five.at(17)), "3000");
    EXPECT_EQ(std::string(five.at(3).begin(), five.at(3).end()), "CA five");
    EXPECT_TRUE(T52Card::extract_cert_props(m, 15));
    // No C4 tag, so CA 4 gives NOT_FOUND.
    auto missing = T52Card::extract_cert_props(m, 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, Error::Code::NOT_FOUND);
    EXPECT_EQ(missing.error().message, "Certificate bundle tag not found");
}

TEST(T52ContainerData, PublicKeys) {
    Bytes modulus(256);
    for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = uint8_t(i * 7 + 3);
    // The top byte C1 makes the modulus a full 2048 bits, and the low bit set makes it odd.
    modulus[0] = 0xC1;
    modulus[255] |= 1;
    Bytes reversed(modulus.rbegin(), modulus.rend());
    asn1::DERTLVMap m;
    // Tag 68 holds the modulus least significant byte first; the SPKI carries it in normal order
    // with exponent 65537.
    m.set(Bytes{0x68}, reversed);
    auto spki = T52Card::extract_der_pubkey(m);
    ASSERT_TRUE(spki);
    auto key = crypto::rsa_public_key_from_der(*spki);
    EXPECT_EQ(key.GetModulus(), CryptoPP::Integer(modulus.data(), modulus.size()));
    EXPECT_EQ(key.GetPublicExponent(), CryptoPP::Integer(65537));
    // Storing the modulus unreversed gives a different key, so the byte order is read and not
    // guessed.
    m.set(Bytes{0x68}, modulus);
    EXPECT_NE(hex(T52Card::extract_der_pubkey(m).value()), hex(*spki));
    auto none = T52Card::extract_der_pubkey(asn1::DERTLVMap());
    ASSERT_FALSE(none);
    // Without tag 68 there is nothing to build from: NOT_AVAILABLE.
    EXPECT_EQ(none.error().code, Error::Code::NOT_AVAILABLE);

    // The card's answer is a 7F49 template with the modulus under 81 and the exponent under 82.
    const std::string answer = "7f49820109" "81820100" + hex(modulus) + "8203010001";
    auto parsed = T52Card::parse_public_key(unhex(answer)).value();
    EXPECT_EQ(hex(parsed.modulus), hex(modulus));
    EXPECT_EQ(hex(parsed.exponent), "010001");
    // The same fields without the 7F49 template are refused.
    auto bare = T52Card::parse_public_key(unhex("81820100" + hex(modulus) + "8203010001"));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message, "Unrecognized public key data");
}

} // namespace
} // namespace og::test
