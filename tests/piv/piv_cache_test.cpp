// PIVCard's card-data cache, diagnostics, secrets in logs and documents, and the card
// object under concurrent use, on simulator cards in an in-process reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/cache_registry.h"
#include "common/uuid.h"
#include "piv_fixture.h"
#include "support/openssl.h"

namespace og::test {
namespace {

using PO = piv::Object;

// Reads the whole file byte for byte into a string; the tests feed it log files and the expected
// diagnostics document.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The log line that holds a text, for the failure message.
std::string line_with(const std::string& text, const std::string& what) {
    // An empty result means the text does not occur at all. The tests compare the result with "",
    // so a failure prints the offending log line instead of a bare position.
    const auto at = text.find(what);
    if (at == std::string::npos) return {};
    // Searching backwards from the match finds the newline that ends the previous line. npos means
    // the match is on the first line, so the line starts at 0.
    const auto begin = text.rfind('\n', at);
    const auto end = text.find('\n', at);
    // At most 400 characters are kept, so one long line cannot flood the failure message.
    return text.substr(begin == std::string::npos ? 0 : begin + 1, std::min<size_t>(end - begin, 400));
}

// Extends the in-process PIV fixture with the address of a card's cache entry. The entry is stored
// under the token's UUID and keyed by that UUID together with the PIV cache label.
class PIVCache : public PIVInproc {
protected:
    // For the "typical" card this key is 23 bytes long, as the first test below expects.
    Bytes entry_key(const std::shared_ptr<TestPIVCard>& c) { return cache::make_key(c->Token::info().uuid, PIVCard::PIV_CACHE_LABEL); }
    Ret<asn1::DERTLVMap> entry(const std::shared_ptr<TestPIVCard>& c) {
        // The first argument is the UUID as bytes and the second is the key from entry_key. A
        // falsy Ret means nothing is stored for this card.
        return cache::get(uuid_to_bytes(c->Token::info().uuid), entry_key(c));
    }
};

TEST_F(PIVCache, EnabledDiscoveryStoresAndReusesTheEntry) {
    // objects() runs discovery, and with the cache enabled this writes the entry read just below.
    auto c = card_of("typical", Cache::ENABLED);
    (void)c->objects();
    auto e = entry(c);
    ASSERT_TRUE(e);
    EXPECT_EQ(entry_key(c).size(), 23u);
    // The entry holds exactly two nested maps, object data and absence data, in this order.
    EXPECT_EQ(e->tags(), (std::vector<Bytes>{PIVCard::PIV_CACHE_OBJECT_DATA_TAG, PIVCard::PIV_CACHE_ABSENCE_DATA_TAG}));
    // The pairing code's container is never stored.
    EXPECT_FALSE(e->nested_map(PIVCard::PIV_CACHE_OBJECT_DATA_TAG).contains(piv_cache_key(unhex("5fc123"))));
    // A stored absence would leak as much as stored contents, so both maps are checked for the
    // pairing-code container.
    EXPECT_FALSE(e->nested_map(PIVCard::PIV_CACHE_ABSENCE_DATA_TAG).contains(piv_cache_key(unhex("5fc123"))));

    // The journal is cleared before a second card object is built on the same card. The tags read
    // afterwards are then only those the cached entry could not supply.
    clear_journal();
    auto again = make(Cache::ENABLED);
    (void)again->objects();
    auto tags = get_data_tags();
    // Construction reads CCC, discovery and CHUID; discovery only what was refused
    // (the printed information), the pairing code and the facial image, which is never
    // kept (its absence would be: the fingerprints and iris objects are not asked again).
    EXPECT_EQ(tags, (std::vector<std::string>{"5fc107", "7e", "5fc102", "5fc123", "5fc109", "5fc108"}));
    EXPECT_TRUE(has_object(again, PO::PIV_AUTH_CERT));
}

TEST_F(PIVCache, BufferCacheRules) {
    auto c = card_of("typical", Cache::ENABLED);
    clear_journal();
    // The CHUID is read twice through the buffer getter; with the cache enabled, neither read
    // reaches the card.
    ASSERT_TRUE(c->get_object_buf(PO::CHUID));
    ASSERT_TRUE(c->get_object_buf(PO::CHUID));
    EXPECT_EQ(count("00cb3fff055c035fc102"), 0u);  // construction already cached it
    // The injected fault makes the card answer the read of tag 5FC10E with status 6A88.
    fault(R"({"ins":"CB","tag":"5FC10E","action":"sw","sw":"6A88"})");
    auto first = c->get_tag_buf(unhex("5fc10e"));
    ASSERT_FALSE(first);
    clear_journal();
    // The second read is answered from the remembered absence. No command is sent, and the error
    // is NOT_FOUND with status 6A82 rather than the card's 6A88.
    auto second = c->get_tag_buf(unhex("5fc10e"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, Error::Code::NOT_FOUND);
    EXPECT_EQ(second.error().status, CardStatus(0x6A82));
    EXPECT_TRUE(commands().empty());

    // With the cache disabled, every CHUID read goes to the card, so the same command is counted
    // twice.
    auto d = card_of("typical", Cache::DISABLED);
    clear_journal();
    ASSERT_TRUE(d->get_object_buf(PO::CHUID));
    ASSERT_TRUE(d->get_object_buf(PO::CHUID));
    EXPECT_EQ(count("00cb3fff055c035fc102"), 2u);

    // Answers that are not the data object's template.
    struct Row {
        const char* tag;
        const char* reply;
    };
    // Each reply comes with 9000 yet must fail as INVALID_DATA with an empty message. The third
    // row sends for tag 7E the same bytes that are accepted for 5FC102 at the end of this test.
    for (const auto& r : std::vector<Row>{{"5FC102", "540100"}, {"5FC102", "530501 02"}, {"7E", "5303010203"}}) {
        std::string data = r.reply;
        // The spaces only make the table readable; they are removed before the hex goes into the
        // JSON fault.
        data.erase(std::remove(data.begin(), data.end(), ' '), data.end());
        // The doubled braces are fmt's escape for the literal braces of the JSON object.
        fault(fmt::format(R"({{"ins":"CB","tag":"{}","action":"reply","data":"{}","sw":"9000","times":1}})", r.tag, data));
        auto got = d->get_tag_buf_from_card(unhex(r.tag));
        ASSERT_FALSE(got) << r.reply;
        EXPECT_EQ(got.error().code, Error::Code::INVALID_DATA);
        EXPECT_EQ(got.error().message, "");
        EXPECT_EQ(got.error().status, CardStatus(0x9000));
    }
    fault(R"({"ins":"CB","tag":"5FC102","action":"reply","data":"5303010203","sw":"9000","times":1})");
    // The well-formed template under 5FC102 yields just its inner value, the bytes 01 02 03.
    EXPECT_EQ(*d->get_tag_buf_from_card(unhex("5fc102")), B({1, 2, 3}));
    fault(R"({"ins":"CB","tag":"5FC102","action":"sw","sw":"6283","times":1})");
    // A status other than 9000, here 6283, makes the read fail even though the card answered.
    EXPECT_FALSE(d->get_tag_buf_from_card(unhex("5fc102")));
}

TEST_F(PIVCache, DisabledStoresNothingButWipes) {
    auto c = card_of("typical", Cache::ENABLED);
    (void)c->objects();
    // An enabled card first writes an entry, so the later wipe has something to remove.
    ASSERT_TRUE(entry(c));
    auto d = make(Cache::DISABLED);
    clear_journal();
    ASSERT_TRUE(d->reload(Token::ReloadMode::IF_STALE));
    // Each IF_STALE reload on the disabled card reads the tags again. Twice the count after the
    // second reload shows that nothing was kept between them.
    const auto once = get_data_tags().size();
    ASSERT_TRUE(d->reload(Token::ReloadMode::IF_STALE));
    EXPECT_EQ(get_data_tags().size(), 2 * once);
    // Wiping works while the cache is disabled, and it removes the entry the enabled card wrote.
    ASSERT_TRUE(d->wipe_cache());
    EXPECT_FALSE(entry(c));
    // Nothing written while disabled.
    ASSERT_TRUE(d->reload(Token::ReloadMode::IF_STALE));
    EXPECT_FALSE(entry(c));

    auto m = card_of("piv-malformed", Cache::ENABLED);
    (void)cache::erase_all_subkeys({});
    (void)m->objects();
    // The malformed card has an empty UUID, and after all subkeys are erased its discovery must
    // leave the shared store without any file.
    EXPECT_EQ(m->Token::info().uuid, "");
    EXPECT_TRUE(has_object(m, PO::PIV_AUTH_SLOT));
    EXPECT_EQ(files_hex(registry.root() / "machine" / "SOFTWARE" / "Orvane Global" / "SharedStore"), "");
}

// A written object does not come back at the next refresh.
TEST_F(PIVCache, WrittenLabelSurvivesRefresh) {
    auto c = card_of("typical", Cache::ENABLED);
    (void)c->objects();
    ASSERT_TRUE(piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT).set_label("New label"));
    // A stale reload must not bring the old label back from the cache.
    ASSERT_TRUE(c->reload(Token::ReloadMode::IF_STALE));
    EXPECT_EQ(piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT).label(), "New label");
    // A new card object built on the enabled cache must also see the written label, so the stored
    // entry no longer holds the old one.
    auto fresh = make(Cache::ENABLED);
    (void)fresh->objects();
    EXPECT_EQ(piv_obj<Slot>(fresh, PO::KEY_MANAGEMENT_SLOT).label(), "New label");
}

// A corrupt entry is dropped, not fatal.
TEST_F(PIVCache, CorruptEntryIsReplaced) {
    LogCapture log(registry, info_log());
    auto c = card_of("typical", Cache::ENABLED);
    // Two raw bytes under the object-data tag cannot be read back as a nested map of objects.
    asn1::DERTLVMap corrupt;
    corrupt.set(PIVCard::PIV_CACHE_OBJECT_DATA_TAG, B({0x01, 0x02}));
    // The corrupt map overwrites the entry under the same UUID and key the card itself uses.
    ASSERT_TRUE(cache::replace(uuid_to_bytes(c->Token::info().uuid), entry_key(c), corrupt));
    (void)log.new_lines();
    // Looking up an object loads the entry. The corrupt data is logged as not loaded, discovery
    // reads the card, and a full entry with more than five objects replaces it.
    EXPECT_TRUE(has_object(c, PO::PIV_AUTH_CERT));
    EXPECT_TRUE(contains_line(messages(log), "Cached data not loaded"));
    auto e = entry(c);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->nested_map(PIVCard::PIV_CACHE_OBJECT_DATA_TAG).size() > 5);
}

// The pairing code reaches neither log, document nor cache.
TEST_F(PIVCache, PairingCodeStaysSecret) {
    // Full logging captures every line, so any place the code could be written to is covered.
    LogCapture log(registry, full_log());
    auto c = card_of("piv-variants", Cache::ENABLED);
    (void)c->objects();
    auto code = piv_obj<Role>(c, PO::PAIRING_CODE).contents();
    ASSERT_TRUE(code);
    // The fixture's pairing code in hex. Every later check searches for this same string in the
    // document, the log and the registry files.
    EXPECT_EQ(hex(*code), "3132333435363738");
    const std::string doc = c->diagnostics();
    EXPECT_EQ(doc.find("3132333435363738"), std::string::npos);
    auto j = nlohmann::json::parse(doc);
    // In the diagnostics document, the role with reference 0x98 must not carry a contents field.
    for (const auto& r : j["content"]["roles"])
        if (r.value("reference", 0u) == 0x98u) {
            EXPECT_FALSE(r.contains("contents"));
        }
    EXPECT_EQ(line_with(file_text(log.file()), "3132333435363738"), "");
    // files_hex renders the registry files as hex, so the hex search covers both the machine and
    // the user hives.
    EXPECT_EQ(files_hex(registry.root() / "machine").find("3132333435363738"), std::string::npos);
    EXPECT_EQ(files_hex(registry.root() / "user").find("3132333435363738"), std::string::npos);
}

// Decrypted data and shared secrets stay out of the log.
TEST_F(PIVCache, DecryptedDataStaysOutOfTheLog) {
    LogCapture log(registry, full_log());
    OpenSSL ssl;
    auto c = card_of("typical");
    (void)c->objects();
    ASSERT_TRUE(piv_obj<Role>(c, PO::APPLICATION_PIN).authenticate(pin("123456")));
    auto key = piv_obj<PrivateKey>(c, PO::KEY_MANAGEMENT_PRIVATE_KEY);
    ssl.write("pub.der", *piv_obj<PublicKey>(c, PO::KEY_MANAGEMENT_PUBLIC_KEY).contents());
    ssl.write("plain.bin", bytes_of("secret plaintext"));
    // The plaintext is encrypted off the card with the key-management public key, so only the
    // card's private key can recover it.
    ssl.must("pkeyutl -encrypt -pubin -keyform DER -inkey pub.der -in plain.bin -out cipher.bin");
    Bytes plain, raw;
    {
        // Both decryptions run under OG_FUNC with the MIDDLEWARE category, and the log they
        // produce under full logging is then searched.
        OG_FUNC(log::MIDDLEWARE);
        CryptoParams p15;
        p15.padding = crypto::Padding::RSAES_PKCS_15;
        auto r = key.decrypt(p15, ssl.read("cipher.bin"));
        ASSERT_TRUE(r);
        plain = *r;
        // _decrypt with empty parameters returns the card's decrypted block. The block is searched
        // for separately from the plaintext returned by the padded decrypt.
        auto block = c->_decrypt(key, {}, ssl.read("cipher.bin"));
        ASSERT_TRUE(block);
        raw = *block;
    }
    EXPECT_EQ(plain, bytes_of("secret plaintext"));
    const auto text = file_text(log.file());
    EXPECT_EQ(line_with(text, hex(plain)), "");
    EXPECT_EQ(line_with(text, hex(raw).substr(200)), "");

    auto v = card_of("piv-variants");
    (void)v->objects();
    ASSERT_TRUE(piv_obj<Role>(v, PO::GLOBAL_PIN).authenticate(pin("123456")));
    ssl.ec_key("peer", "P-256");
    const Bytes peer_point = [&] {
        auto spki = ssl.read("peer.pub.der");
        // The last 65 bytes of a P-256 public key in DER form are its uncompressed point: 0x04
        // followed by two 32-byte coordinates. The point goes to _decrypt as the peer's key.
        return Bytes(spki.end() - 65, spki.end());
    }();
    Bytes secret;
    {
        OG_FUNC(log::MIDDLEWARE);
        auto r = v->_decrypt(piv_obj<PrivateKey>(v, PO::KEY_MANAGEMENT_PRIVATE_KEY), {}, peer_point);
        ASSERT_TRUE(r);
        secret = *r;
    }
    // ECDH on P-256 gives a 32-byte secret, whose hex must not appear in the log.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(line_with(file_text(log.file()), hex(secret)), "");
}

// A broken discovery object never makes the card unusable.
TEST_F(PIVCache, MalformedDiscoveryKeepsTheCard) {
    insert("piv-malformed");
    // The token is built the way the factory builds it, and it must exist despite the broken
    // discovery object.
    auto token = create_token(reader(), false, {create_test_piv_card});
    ASSERT_TRUE(token);
    auto roles = token->objects<Role>();
    std::vector<int> defaults;
    for (const auto& r : roles)
        if (r.is_default()) defaults.push_back(r.id() - 1);
    // With the discovery object unusable, the application PIN is the only default role.
    EXPECT_EQ(defaults, std::vector<int>{static_cast<int>(PO::APPLICATION_PIN)});
    // Reloads keep succeeding on this card, not just the first construction.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(token->reload(Token::ReloadMode::IF_STALE));
}

TEST_F(PIVCache, DiagnosticsDocument) {
    auto c = card_of("typical");
    auto j = nlohmann::json::parse(c->diagnostics());
    EXPECT_EQ(j["class"], "class og::PIVCard");
    EXPECT_EQ(j["info"]["vci"], nlohmann::json({{"supported", false}}));
    bool cert = false;
    for (const auto& e : j["content"]["certificates"])
        if (e.value("reference", 0u) == 154u) {
            cert = true;
            EXPECT_EQ(e["tag"], nlohmann::json({95, 193, 5}));
        }
    EXPECT_TRUE(cert);
    // The secure-messaging key is listed only on a card that holds its certificate signer
    // object: not on "typical", on "piv-variants"; it has no data object of its own.
    auto secure_messaging_keys = [](const nlohmann::json& doc) {
        size_t n = 0;
        for (const auto& e : doc["content"]["symmetric_keys"])
            if (e.value("reference", 0u) == 4u) {
                ++n;
                EXPECT_FALSE(e.contains("tag"));
            }
        return n;
    };
    EXPECT_EQ(secure_messaging_keys(j), 0u);
    EXPECT_EQ(secure_messaging_keys(nlohmann::json::parse(card_of("piv-variants")->diagnostics())), 1u);
    for (const auto& e : j["content"]["roles"])
        if (e["label"] == "Everyone") {
            // The Everyone role has neither a key reference nor a tag in the document.
            EXPECT_FALSE(e.contains("reference") || e.contains("tag"));
        }

    auto empty = card_of("empty");
    const auto text = empty->diagnostics();
    auto ej = nlohmann::json::parse(text);
    // The empty card has no public keys, and the field is then null rather than an empty array.
    EXPECT_TRUE(ej["content"]["public_keys"].is_null());
    const auto expected_path = std::filesystem::path(OG_SOURCE_DIR) / "tests/piv/expected/empty-diagnostics.json";
    // With OG_UPDATE_EXPECTED set, the expected file is rewritten from this run before the
    // comparison, so the comparison then passes by construction.
    if (std::getenv("OG_UPDATE_EXPECTED")) std::ofstream(expected_path) << ej.dump(2) << "\n";
    // The comparison is between parsed JSON values, so whitespace and key order in the file do not
    // matter.
    EXPECT_EQ(ej, nlohmann::json::parse(file_text(expected_path)));
}

// One lock per card object; threads share it safely.
TEST_F(PIVCache, ThreadsShareOneCardObject) {
    auto c = card_of("typical");
    (void)c->objects();
    ASSERT_TRUE(piv_obj<Role>(c, PO::APPLICATION_PIN).authenticate(pin("123456")));
    auto key = piv_obj<PrivateKey>(c, PO::PIV_AUTH_PRIVATE_KEY);
    auto pub = piv_obj<PublicKey>(c, PO::PIV_AUTH_PUBLIC_KEY);
    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    // Five threads increment this counter, so it is atomic. Failures are counted here and checked
    // after the join instead of being asserted inside the threads.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
            // Each signature is verified with the matching public key, so a reply corrupted by
            // another thread's commands counts as a failure.
            auto s = key.sign(p, bytes_of("m"));
            if (!s || !pub.verify(p, bytes_of("m"), *s)) ++failures;
        }
    });
    // The reloads refresh the object list while the other threads use it.
    threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i)
            if (!c->reload(Token::ReloadMode::IF_STALE)) ++failures;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i)
            if (c->objects().size() < 30) ++failures;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i)
            if (c->Token::info().label != "Orvane PIV Test Card") ++failures;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2; ++i)
            if (c->diagnostics().empty()) ++failures;
    });
    // Every thread is joined before the counter is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace og::test
