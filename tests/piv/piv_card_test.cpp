// PIVCard on simulator cards in an in-process reader: construction, discovery, roles,
// key operations, key generation and the card-data cache, with faults on demand.
#include <gtest/gtest.h>

#include "middleware/cards/card_factory.h"
#include "piv_fixture.h"
#include "common/compression.h"
#include "support/openssl.h"

namespace og::test {
namespace {

using PO = piv::Object;

// Builds the SELECT command for the PIV AID: header 00 A4 04 00, length 0B, the AID, then Le 00.
// The length byte fits only an AID of 11 bytes.
std::string piv_select() { return "00a404000b" + hex(piv::PIV_AID) + "00"; }

// --- construction ---

TEST_F(PIVInproc, TypicalCardIdentity) {
    insert("typical");
    // As the factory builds it: inside one reader transaction, so SELECT goes once.
    auto c = std::dynamic_pointer_cast<TestPIVCard>(create_token(reader(), false, {create_test_piv_card}));
    ASSERT_TRUE(c);
    const auto info = c->Token::info();
    EXPECT_EQ(info.label, "Orvane PIV Test Card");
    EXPECT_EQ(info.uuid, "f2c68823-73d2-fade-7b0f-105d6e1768c9");  // from the GlobalPlatform serial
    bool rsa1024 = false, rsa2048 = false;
    for (const auto& m : info.mechanisms) {
        // Only native mechanisms count, so the software set cannot satisfy the RSA checks.
        if (!m.native) continue;
        rsa1024 |= m.algorithm.alg == crypto::Alg::RSA_1024;
        rsa2048 |= m.algorithm.alg == crypto::Alg::RSA_2048;
    }
    EXPECT_TRUE(rsa1024 && rsa2048);
    EXPECT_GT(info.mechanisms.size(), 2u);  // the software set beside the raw ones
    auto cmds = commands();
    // The journal is compared from the first SELECT to its end. It must hold exactly one SELECT,
    // then the reads of CCC, discovery and CHUID, in this order.
    auto at = std::find(cmds.begin(), cmds.end(), piv_select());
    ASSERT_NE(at, cmds.end()) << testing::PrintToString(cmds);
    EXPECT_EQ(std::vector<std::string>(at, cmds.end()),
              (std::vector<std::string>{piv_select(), "00cb3fff055c035fc10700", "00cb3fff035c017e00",
                                        "00cb3fff055c035fc10200"}));
    // The CCC was readable, so the card is taken to be contact-based.
    EXPECT_FALSE(c->contactless());
}

TEST_F(PIVInproc, VariantsAndMalformedCards) {
    LogCapture log(registry, info_log());
    insert("piv-variants");
    auto v = make();
    EXPECT_EQ(v->Token::info().label, "PIV:Card");
    ASSERT_TRUE(v->chuid);
    // On this card the UUID is the CHUID's GUID.
    EXPECT_EQ(v->Token::info().uuid, v->chuid->guid);
    EXPECT_FALSE(v->contactless());
    auto roles = v->objects<Role>();
    std::vector<int> defaults;
    for (const auto& r : roles)
        if (r.is_default()) defaults.push_back(r.id() - 1);
    // On this variant the global PIN is the one default role.
    EXPECT_EQ(defaults, std::vector<int>{static_cast<int>(PO::GLOBAL_PIN)});

    (void)log.new_lines();
    insert("piv-malformed");
    auto m = make();
    // A CHUID that does not parse leaves the UUID empty. The parse error is logged, and the "Card
    // UUID: " line then has nothing after the colon.
    EXPECT_EQ(m->Token::info().uuid, "");
    auto lines = messages(log);
    EXPECT_TRUE(contains_line(lines, "Error parsing CHUID object on card: "));
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Card UUID: ") != lines.end());
}

TEST_F(PIVInproc, SelectAnswersOfOtherShapes) {
    struct Row {
        const char* answer;
        const char* label;
    };
    // Without 61, without 4F, and with extra elements: the card is built all the same.
    for (const auto& r : std::vector<Row>{{"4f0ba00000030800001000010050024142", "Generic PIV Card"},
                                          {"610450024142", "Generic PIV Card"},
                                          {"61144f0ba000000308000010000100500241428801ff", "AB"}}) {
        // Each row starts from a fresh "typical" state and replaces only the SELECT answer.
        auto state = cardsim::load_fixture(cardsim::resolve_fixture("typical"));
        state.applet<cardsim::PivState>()->select_answer = unhex(r.answer);
        insert_state(std::move(state));
        auto c = make();
        // Only the third answer, which has both the 61 template and the 4F element, gives the
        // label from its 50 element. The other two fall back to the generic label.
        EXPECT_EQ(c->Token::info().label, r.label) << r.answer;
    }
}

TEST_F(PIVInproc, CompressionMarkers) {
    OpenSSL ssl;
    ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -outform DER -out 9a.der");
    const Bytes der = ssl.read("9a.der");
    auto element = [](uint8_t tag, const Bytes& value) { return asn1::Element(Bytes{tag}, value).encode(); };
    struct Row {
        const char* name;
        Bytes content;
        bool present;
    };
    // One container holds the gzip-compressed DER certificate and another the plain DER, each
    // wrapped as a 0x70 element.
    Bytes gz71_03 = element(0x70, gzip_compress(der)), plain71_00 = element(0x70, der);
    auto add = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A 71 marker of 03 with gzip data, a 71 marker of 00 with plain data, or no 71 marker at all
    // all yield the certificate. A 01 marker on plain data leaves it out.
    for (const auto& r : std::vector<Row>{{"gzip under 71 01 03", add(gz71_03, unhex("710103")), true},
                                          {"plain under 71 01 00", add(plain71_00, unhex("710100")), true},
                                          {"plain without 71", plain71_00, true},
                                          {"plain marked compressed", add(plain71_00, unhex("710101")), false}}) {
        auto state = cardsim::load_fixture(cardsim::resolve_fixture("typical"));
        // 0x5FC105 is the container the PIV authentication certificate is read from, as the check
        // below expects.
        state.applet<cardsim::PivState>()->objects[0x5FC105].content = r.content;
        insert_state(std::move(state));
        auto c = make();
        EXPECT_EQ(has_object(c, PO::PIV_AUTH_CERT), r.present) << r.name;
        if (r.present) {
            EXPECT_EQ(*piv_obj<Certificate>(c, PO::PIV_AUTH_CERT).contents(), der) << r.name;
        }
    }
}

TEST_F(PIVInproc, RefusedSelectGivesNoToken) {
    auto state = cardsim::load_fixture(cardsim::resolve_fixture("typical"));
    // The applet refuses SELECT with 6A82.
    state.applet<cardsim::PivState>()->select_sw = 0x6A82;
    insert_state(std::move(state));
    clear_journal();
    EXPECT_FALSE(create_token(reader(), false, {create_test_piv_card}));
    // After a refused SELECT, not a single GET DATA is sent.
    EXPECT_EQ(count("00cb"), 0u);
    // The factory returns an empty result, but building the card directly throws CardNotDetected.
    EXPECT_THROW(make(), CardNotDetected);
}

TEST_F(PIVInproc, CccRefusedMeansContactless) {
    LogCapture log(registry, info_log());
    insert("typical");
    // The CCC read is refused with 6982; construction still succeeds and assumes a contactless
    // card.
    fault(R"({"ins":"CB","tag":"5FC107","action":"sw","sw":"6982"})");
    (void)log.new_lines();
    auto c = make();
    EXPECT_TRUE(c->contactless());
    EXPECT_TRUE(contains_line(messages(log), "Cannot read CCC, assuming contactless"));
}

// --- discovery ---

TEST_F(PIVInproc, TypicalDiscoveryReadsEveryTag) {
    auto c = card_of("typical");
    clear_journal();
    // IF_STALE still reads the card here, since the test has just cleared the journal and expects
    // tags.
    ASSERT_TRUE(c->reload(Token::ReloadMode::IF_STALE));
    auto tags = get_data_tags();
    // The refresh reads CCC, discovery and CHUID again, then every object tag once or more.
    std::set<std::string> distinct(tags.begin(), tags.end());
    // 36 different tags, counting the three read again at the start.
    EXPECT_EQ(distinct.size(), 36u);

    EXPECT_TRUE(has_object(c, PO::PIV_AUTH_CERT));
    EXPECT_TRUE(has_object(c, PO::PIV_AUTH_PUBLIC_KEY));
    EXPECT_TRUE(has_object(c, PO::PIV_AUTH_PRIVATE_KEY));
    EXPECT_TRUE(has_object(c, PO::SIG_PUBLIC_KEY));
    EXPECT_TRUE(has_object(c, PO::KEY_MANAGEMENT_PUBLIC_KEY));
    EXPECT_FALSE(has_object(c, PO::KEY_MANAGEMENT_CERT));
    EXPECT_TRUE(has_object(c, PO::RETIRED_KM_1_CERT));
    EXPECT_TRUE(has_object(c, PO::RETIRED_KM_2_CERT));
    EXPECT_FALSE(has_object(c, PO::RETIRED_KM_3_CERT));
    for (auto o : {PO::RETIRED_KM_1_PUBLIC_KEY, PO::RETIRED_KM_1_PRIVATE_KEY, PO::RETIRED_KM_2_PUBLIC_KEY,
                   PO::RETIRED_KM_2_PRIVATE_KEY})
        EXPECT_TRUE(has_object(c, o)) << piv::enum_name(o);
    EXPECT_TRUE(has_object(c, PO::PRINTED_INFO));
    auto sig = piv_obj<PrivateKey>(c, PO::SIG_PRIVATE_KEY);
    // The signature key carries the AUTH_ALWAYS property and the authentication key has no
    // properties at all.
    EXPECT_TRUE(sig.alg_info().keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS));
    EXPECT_FALSE(piv_obj<PrivateKey>(c, PO::PIV_AUTH_PRIVATE_KEY).alg_info().keyprops);
    EXPECT_EQ(piv_obj<Slot>(c, PO::PIV_AUTH_SLOT).label(), "PIV Authentication");
    // A slot without a label from the card falls back to the name of its object.
    EXPECT_EQ(piv_obj<Slot>(c, PO::SIG_SLOT).label(), "Object::SIG_SLOT");
    // The printed information is readable only after a login.
    EXPECT_FALSE(piv_obj<Object>(c, PO::PRINTED_INFO).contents());
}

TEST_F(PIVInproc, EmptyCardHasTheFixedObjects) {
    LogCapture log(registry, info_log());
    auto c = card_of("empty");
    (void)log.new_lines();
    auto objects = c->objects();
    // 32 card objects and EVERYONE; no secure-messaging key without its signer object.
    EXPECT_EQ(objects.size(), 33u);
    // 16 containers are missing on the empty card, and each is logged once at info level.
    EXPECT_EQ(count_lines(messages(log), "Error reading object container for"), 16u);
}

TEST_F(PIVInproc, VariantsDiscovery) {
    LogCapture log(registry, info_log());
    auto c = card_of("piv-variants");
    (void)log.new_lines();
    for (auto o : {PO::RETIRED_KM_1_CERT, PO::RETIRED_KM_2_CERT, PO::RETIRED_KM_3_CERT, PO::PIV_AUTH_CERT,
                   PO::CARD_AUTH_CERT, PO::SIG_PUBLIC_KEY, PO::SIG_PRIVATE_KEY, PO::KEY_MANAGEMENT_PUBLIC_KEY})
        EXPECT_TRUE(has_object(c, o)) << piv::enum_name(o);
    EXPECT_FALSE(has_object(c, PO::SIG_CERT));
    auto sig_pub = piv_obj<PublicKey>(c, PO::SIG_PUBLIC_KEY);
    // 120 and 91 bytes are the DER public-key sizes of a P-384 and a P-256 key.
    EXPECT_EQ(sig_pub.contents()->size(), 120u);
    EXPECT_EQ(sig_pub.alg_info().alg, crypto::Alg::ECC_P384);
    EXPECT_TRUE(sig_pub.alg_info().keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS));
    EXPECT_EQ(piv_obj<PublicKey>(c, PO::KEY_MANAGEMENT_PUBLIC_KEY).contents()->size(), 91u);
    auto lines = messages(log);
    // On failure, the message shows the line count and at most the first five lines.
    EXPECT_TRUE(contains_line(lines, "Detected key pair from Orvane tag 0x68 for ")) << lines.size() << testing::PrintToString(std::vector<std::string>(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 5)));
}

TEST_F(PIVInproc, BrokenCardsStillDiscover) {
    LogCapture log(registry, info_log());
    for (const char* fixture : {"piv-malformed", "negative"}) {
        SCOPED_TRACE(fixture);
        auto c = card_of(fixture);
        (void)log.new_lines();
        auto objects = c->objects();
        EXPECT_GT(objects.size(), 20u);
        EXPECT_TRUE(has_object(c, PO::KEY_MANAGEMENT_SLOT));
        auto lines = messages(log);
        // This message marks that discovery ran to its end and did not stop at a broken object.
        EXPECT_TRUE(contains_line(lines, "PIV cache disabled"));  // discovery ran to its end
    }
    // piv-malformed: the certificates with broken data are left out, the slots kept.
    auto c = card_of("piv-malformed");
    EXPECT_FALSE(has_object(c, PO::PIV_AUTH_CERT));
    EXPECT_FALSE(has_object(c, PO::CARD_AUTH_CERT));
    EXPECT_FALSE(has_object(c, PO::KEY_MANAGEMENT_PUBLIC_KEY));
    EXPECT_FALSE(has_object(c, PO::RETIRED_KM_1_CERT));
    EXPECT_TRUE(has_object(c, PO::CARD_AUTH_SLOT));
    // negative: a slot with a broken MSCUID is kept without label, one whose container
    // does not parse is left out.
    EXPECT_FALSE(has_object(card_of("negative"), PO::PIV_AUTH_SLOT));
    auto n = card_of("negative");
    EXPECT_TRUE(has_object(n, PO::KEY_MANAGEMENT_SLOT));
    // With a broken MSCUID the slot stays, and its label falls back to the object's name.
    EXPECT_EQ(piv_obj<Slot>(n, PO::KEY_MANAGEMENT_SLOT).label(), "Object::KEY_MANAGEMENT_SLOT");
}

// --- roles ---

TEST_F(PIVInproc, PinLoginChangeUnblockLogout) {
    auto c = card_of("typical");
    auto app = piv_obj<Role>(c, PO::APPLICATION_PIN);
    auto puk = piv_obj<Role>(c, PO::UNBLOCKING_PIN);
    (void)c->objects();
    // Before login the card reports all three tries left.
    EXPECT_EQ(*app.retry_counter(), 3);
    clear_journal();
    ASSERT_TRUE(app.authenticate(pin("123456")));
    // VERIFY with reference 80 in P2, the six PIN digits padded to eight bytes with FF, and a
    // trailing 00.
    EXPECT_EQ(count("0020008008313233343536ffff00"), 1u);
    // Once the PIN is verified, its retry counter reads as UNSUPPORTED instead of a number.
    EXPECT_EQ(app.retry_counter().code(), Error::Code::UNSUPPORTED);
    EXPECT_TRUE(*app.is_authenticated());

    // Each wrong PIN lowers the count by one from three, and the message names the role and the
    // count left.
    for (int left : {2, 1, 0}) {
        auto r = app.authenticate(pin("999999"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::ACCESS_DENIED);
        EXPECT_EQ(r.error().attempts_left, left);
        EXPECT_EQ(r.error().message,
                  fmt::format("Invalid auth data for Role Object::APPLICATION_PIN. (Attempts left: {})", left));
    }
    // Once blocked, even the right PIN fails with no tries left, and the counter reads 0.
    auto blocked = app.authenticate(pin("123456"));
    EXPECT_EQ(blocked.error().attempts_left, 0);
    EXPECT_EQ(*app.retry_counter(), 0);

    // Changing with the PUK as the other role unblocks the PIN. A wrong PUK fails with two tries
    // left, yet the message names the application PIN.
    auto wrong_puk = app.change(puk, pin("87654321"), pin("111111"));
    ASSERT_FALSE(wrong_puk);
    EXPECT_EQ(wrong_puk.error().message, "Invalid auth data for Role Object::APPLICATION_PIN. (Attempts left: 2)");
    clear_journal();
    ASSERT_TRUE(app.change(puk, pin("12345678"), pin("123456")));
    // RESET RETRY COUNTER (2C) carries 16 data bytes: the 8-byte PUK followed by the new PIN
    // padded with FF.
    EXPECT_EQ(count("002c008010" + hex(bytes_of("12345678")) + "313233343536ffff00"), 1u);
    EXPECT_EQ(*app.retry_counter(), 3);

    ASSERT_TRUE(app.authenticate(pin("123456")));
    clear_journal();
    ASSERT_TRUE(app.change(app, pin("123456"), pin("654321")));
    // Changing a PIN with itself sends CHANGE REFERENCE (24) with the old and the new PIN, each
    // padded to 8 bytes.
    EXPECT_EQ(commands().back(), "0024008010313233343536ffff363534333231ffff00");
    ASSERT_TRUE(app.authenticate(pin("654321")));
    clear_journal();
    ASSERT_TRUE(app.deauthenticate());
    // Logout is a VERIFY with P1 FF and no data.
    EXPECT_EQ(commands().back(), "0020ff8000");
    EXPECT_FALSE(*app.is_authenticated());
}

TEST_F(PIVInproc, GlobalPinLogsInWithReference00) {
    auto c = card_of("piv-variants");
    (void)c->objects();
    clear_journal();
    ASSERT_TRUE(piv_obj<Role>(c, PO::GLOBAL_PIN).authenticate(pin("123456")));
    // The global PIN is verified under reference 00 in P2 instead of 80.
    EXPECT_EQ(count("0020000008313233343536ffff00"), 1u);
}

TEST_F(PIVInproc, IdentitiesAndLookups) {
    auto c = card_of("typical");
    (void)c->objects();
    // Object id 0 resolves to a role whose own id is 1.
    EXPECT_EQ(std::get<Role>(c->object_from_id(0)).id(), 1);
    // These ids resolve to the variant's first alternative, the same alternative id 0 gives.
    for (int v : {41, 66, 117}) EXPECT_EQ(c->object_from_id(v).index(), 0u) << v;
    // Id 67 is the object with key reference 9A; id 0 has reference 00.
    EXPECT_EQ(c->key_reference(c->object_from_id(67)), 0x9A);
    EXPECT_EQ(c->key_reference(c->object_from_id(0)), 0x00);
    try {
        (void)c->key_reference(c->object_from_id(static_cast<int>(PO::CHUID)));
        ADD_FAILURE() << "no key reference expected";
    } catch (const std::out_of_range& e) {
        // An object without a key reference makes the lookup throw out_of_range, and its exact
        // text is checked.
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    for (auto o : {PO::PIV_AUTH_SLOT, PO::PIV_AUTH_PUBLIC_KEY, PO::PIV_AUTH_PRIVATE_KEY})
        EXPECT_EQ(hex(c->tag(c->object_from_id(static_cast<int>(o)))), "5fc105");
    EXPECT_EQ(hex(c->tag(c->object_from_id(static_cast<int>(PO::RETIRED_KM_10_PRIVATE_KEY)))), "5fc116");
    EXPECT_EQ(hex(c->tag(c->object_from_id(static_cast<int>(PO::CARD_AUTH_SYMMETRIC_KEY)))), "5fc101");
    EXPECT_FALSE(c->has_tag(c->object_from_id(static_cast<int>(PO::GLOBAL_PIN))));
    EXPECT_FALSE(c->has_tag(c->object_from_id(static_cast<int>(PO::SECURE_MESSAGING_KEY))));
    // Key reference 9E groups a certificate, both keys and a slot. Reference 80 gives an empty
    // group rather than an error, and the CCC gives NOT_FOUND.
    auto group = c->related(uint8_t{0x9E});
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->certificate && group->public_key && group->private_key && group->slot);
    auto none = c->related(uint8_t{0x80});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->certificate || none->public_key || none->private_key || none->slot);
    EXPECT_EQ(c->related(c->object_from_id(static_cast<int>(PO::CCC))).code(), Error::Code::NOT_FOUND);
    // An object absent from the card yields a placeholder string with its id instead of a UUID.
    EXPECT_EQ(c->_uuid(c->object_from_id(static_cast<int>(PO::KEY_MANAGEMENT_CERT))), "NON_EXISTANT object with id: 45");
    EXPECT_EQ(c->_aids(c->object_from_id(static_cast<int>(PO::CHUID))), (std::set<Bytes>{unhex("a0000003083000")}));
    EXPECT_EQ(c->_aids(c->object_from_id(static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY))),
              (std::set<Bytes>{unhex("a0000003080101")}));
    // A slot has no buffer of its own, so the buffer getter throws for it.
    EXPECT_THROW((void)c->get_object_buf(PO::PIV_AUTH_SLOT), std::out_of_range);
}

// The getters' and the role predicates' entry lines show their argument as the object
// it is: a key variant prints like any token object, never as "<unformattable>".
TEST_F(PIVInproc, LookupsLogTheirArguments) {
    auto c = card_of("typical");
    (void)c->objects();
    const auto priv = std::get<PrivateKey>(c->object_from_id(static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY)));
    const auto admin = std::get<Role>(c->object_from_id(static_cast<int>(PO::ADMINISTRATION_KEY)));
    // Capture starts after the lookups above, so the new lines come only from the five calls
    // below.
    LogCapture log(registry, full_log());
    EXPECT_TRUE(c->_get_certificate(PublicOrPrivateKey(priv)));
    EXPECT_TRUE(c->_is_admin(admin));
    EXPECT_FALSE(c->_is_unblocking(admin));
    EXPECT_TRUE(c->_supports_challenge(admin));
    EXPECT_FALSE(c->_is_default(admin));
    const auto lines = log.new_lines();
    auto entry = [&](const std::string& function) { return entry_arguments(lines, function); };
    // An entry line lists each argument as name=value followed by a comma.
    EXPECT_EQ(entry("PIVCard::_get_certificate"), fmt::format("key={},", priv));
    for (const char* f : {"PIVCard::_is_admin", "PIVCard::_is_unblocking", "PIVCard::_supports_challenge",
                          "PIVCard::_is_default"})
        EXPECT_EQ(entry(f), fmt::format("role={},", admin)) << f;
    // Formatting a key variant produces the usual object form with its id, not a placeholder.
    EXPECT_NE(fmt::format("{}", priv).find("(id="), std::string::npos);
    for (const auto& l : lines) {
        if (l.find("L_FUNC_ENTRY") != std::string::npos) {
            EXPECT_EQ(l.find("<unformattable>"), std::string::npos) << l;
        }
    }
}

TEST_F(PIVInproc, StatusMappingOfAuthentication) {
    auto c = card_of("typical");
    (void)c->objects();
    auto app = piv_obj<Role>(c, PO::APPLICATION_PIN);
    struct Row {
        uint32_t sw;
        int left;
        std::string message;
    };
    // 63Cx reports x tries left. 6300 and 63A1 give -1 and print the status in decimal. Every
    // status other than 9000 maps to ACCESS_DENIED.
    for (const auto& r : std::vector<Row>{
             {0x63C3, 3, "Invalid auth data for Role Object::APPLICATION_PIN. (Attempts left: 3)"},
             {0x63C0, 0, "Invalid auth data for Role Object::APPLICATION_PIN. (Attempts left: 0)"},
             {0x6300, -1, "PIN REJECTED status returned by card, remaining attempts not available: 25344"},
             {0x63A1, -1, "PIN REJECTED status returned by card, remaining attempts not available: 25505"},
             {0x6981, -1, "Role Object::APPLICATION_PIN not initialized."},
             {0x6982, -1, "Security status not satisfied."},
             {0x6983, 0, "Role Object::APPLICATION_PIN locked."},
             {0x6A80, -1, "Incorrect APDU data"},
             {0x6A81, -1, "Function not supported"},
             {0x6A88, -1, "Role PIN reference not found"},
             {0x6A82, -1, "Unexpected status returned by card: 27266"},
             {0x6100, -1, "Unexpected status returned by card: 24832"},
             {0x6C10, -1, "Unexpected status returned by card: 27664"},
         }) {
        auto e = tessarine::auth_error_from_status(CardStatus(r.sw), app);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().code, Error::Code::ACCESS_DENIED);
        EXPECT_EQ(e.error().attempts_left, r.left) << std::hex << r.sw;
        EXPECT_EQ(e.error().message, r.message);
    }
    // 9000 is the one status that maps to success.
    EXPECT_TRUE(tessarine::auth_error_from_status(CardStatus(0x9000), app));
}

TEST_F(PIVInproc, ValidationAndAccessRules) {
    auto c = card_of("typical");
    (void)c->objects();
    auto role = [&](PO o) { return piv_obj<Role>(c, o); };
    struct Row {
        PO role;
        AuthData auth;
        bool ok;
        std::string message;
    };
    // Challenge authentication data is accepted only by a role that supports challenges, here the
    // administration key.
    const AuthData challenge{AuthData::Type::CHALLENGE, {1, 2}};
    for (const auto& r : std::vector<Row>{
             {PO::APPLICATION_PIN, pin("12345"), false, "too short: 5 (min 6 bytes allowed)"},
             {PO::APPLICATION_PIN, pin("123456789"), false, "too long: 9 (max 8 bytes allowed)"},
             {PO::APPLICATION_PIN, pin("1234567a"), false, "invalid character: 'a' (only numbers allowed)"},
             {PO::APPLICATION_PIN, pin("123456"), true, ""},
             {PO::UNBLOCKING_PIN, pin("abcdefgh"), true, ""},
             {PO::UNBLOCKING_PIN, pin("1234567"), false, "invalid length: 7 (must be 8 bytes)"},
             {PO::PAIRING_CODE, pin("1234567a"), false, "invalid character: 'a' (only numbers allowed)"},
             {PO::GLOBAL_PIN, pin(""), true, ""},
             {PO::ADMINISTRATION_KEY, challenge, true, ""},
             {PO::APPLICATION_PIN, challenge, false, "CHALLENGE authentication not supported"},
         }) {
        // Validation checks the data's length and characters only, with no card command. The
        // unblocking PIN accepts letters but needs exactly 8 bytes.
        auto v = role(r.role).validate(r.auth);
        EXPECT_EQ(v.has_value(), r.ok) << piv::enum_name(r.role);
        if (!v) {
            EXPECT_EQ(v.error().message, r.message);
        }
    }

    auto ids = [](const std::vector<Role>& roles) {
        std::vector<int> out;
        for (const auto& r : roles) out.push_back(r.id() - 1);
        return out;
    };
    // Object indexes of the roles, comparable with ids() since the lambda subtracts one.
    const int app = 1, admin = 6, puk = 2, f1 = 3, f2 = 4;
    auto key = piv_obj<PrivateKey>(c, PO::PIV_AUTH_PRIVATE_KEY);
    // No role is listed for reading a private key.
    EXPECT_EQ(ids(key.allowed_roles(PrivateKey::AnyAction(Object::Action::READ))), std::vector<int>{});
    EXPECT_EQ(ids(key.allowed_roles(PrivateKey::AnyAction(PrivateKey::Action::SIGN))), std::vector<int>{app});
    EXPECT_EQ(ids(key.allowed_roles(PrivateKey::AnyAction(PrivateKey::Action::DECRYPT))), std::vector<int>{app});
    EXPECT_EQ(ids(key.allowed_roles(PrivateKey::AnyAction(Object::Action::DESTROY))), std::vector<int>{admin});
    auto printed = piv_obj<Object>(c, PO::PRINTED_INFO);
    EXPECT_EQ(ids(printed.allowed_roles(Object::Action::READ)), (std::vector<int>{app, f1, f2}));
    // -1 is the role with id 0, which alone is needed to read the CHUID.
    EXPECT_EQ(ids(piv_obj<Object>(c, PO::CHUID).allowed_roles(Object::Action::READ)), std::vector<int>{-1});
    EXPECT_EQ(ids(piv_obj<Object>(c, PO::CH_FACIAL_IMAGE).allowed_roles(Object::Action::READ)), std::vector<int>{app});
    EXPECT_EQ(ids(piv_obj<Object>(c, PO::CHUID).allowed_roles(Object::Action::UPDATE)), std::vector<int>{admin});
    // No role may change the pairing code, while the application PIN may be changed with itself or
    // with the PUK.
    EXPECT_EQ(ids(role(PO::PAIRING_CODE).allowed_roles(Role::AnyAction(Role::Action::CHANGE))), std::vector<int>{});
    EXPECT_EQ(ids(role(PO::UNBLOCKING_PIN).allowed_roles(Role::AnyAction(Role::Action::CHANGE))), std::vector<int>{puk});
    EXPECT_EQ(ids(role(PO::APPLICATION_PIN).allowed_roles(Role::AnyAction(Role::Action::CHANGE))),
              (std::vector<int>{app, puk}));
    EXPECT_EQ(ids(role(PO::PAIRING_CODE).allowed_roles(Role::AnyAction(Object::Action::READ))),
              (std::vector<int>{app, f1, f2}));
}

} // namespace
} // namespace og::test
