// T52Card containers over in-process simulated cards: the buffer codec, chunked reads and
// writes as the card's journal shows them, the applet data cache, and writes that a failure
// cut off.

#include "support/refused_reads.h"
#include "t52_fixture.h"

namespace og::test {
namespace {

const Bytes DATA_AID = T52Card::CARD_DATA_APPLET_AID;

// The typical card plus test containers in its card-data applet, writable without login.
nlohmann::json with_containers() {
    auto j = fixture_json("t52");
    // c is a reference into j, so each container set below lands in the returned document; every
    // entry gets a 100-byte T-buffer.
    auto& c = j["gscis"]["applets"]["01"]["containers"];
    // 1196 hex digits give 598 bytes of AA under tag 70, more than fits in one 255-byte READ
    // BUFFER, so reads of this container must come in chunks.
    c["0A01"] = {{"t", 100}, {"v", 1000}, {"rules", "520000580000"}, {"tags", {{{"tag", "70"}, {"hex", std::string(598 * 2, 'A')}}}}};
    c["0A02"] = {{"t", 100}, {"v", 1000}, {"rules", "520000580000"}, {"tags", {{{"tag", "71"}, {"hex", "010203"}}}}};
    // Raw T and V images are given instead of tags; BrokenReads expects the T entry to point past
    // this container's 100-byte V-buffer, so it never decodes.
    c["0A03"] = {{"t", 100}, {"v", 100}, {"t_image", "02007005"}, {"v_image", "0200AABB"}};
    // Two entries, 70 and 71, that the merge tests change or add to.
    c["0A04"] = {{"t", 100}, {"v", 1000}, {"rules", "520000580000"}, {"tags", {{{"tag", "70"}, {"hex", "AABBCC"}}, {{"tag", "71"}, {"hex", "01"}}}}};
    return j;
}

// Each buffer starts with a 2-byte little-endian count of the bytes after it: in the first case T
// is 0400 then 70 03 71 01 (four bytes) and V is 0400 then AABBCC 01. An empty map gives the
// header 0000 alone in both buffers.
TEST(T52Codec, BufferLayout) {
    struct Case {
        asn1::TagValueMap entries;
        std::vector<Bytes> order;
        std::string t, v;
    } cases[] = {
        {{{Bytes{0x70}, unhex("AABBCC")}, {Bytes{0x71}, unhex("01")}}, {{0x70}, {0x71}}, "0400700371" "01", "0400aabbcc01"},
        {{}, {}, "0000", "0000"},
    };
    for (const auto& c : cases) {
        asn1::DERTLVMap m;
        // Entries are set in the listed order because the expected buffers hold them in that
        // order.
        for (const auto& tag : c.order) m.set(tag, c.entries.at(tag));
        auto [t, v] = encode_container(m);
        EXPECT_EQ(hex(t), c.t);
        EXPECT_EQ(hex(v), c.v);
    }
    struct Len {
        size_t n;
        std::string t_entry;
    } lens[] = {{254, "70fe"}, {255, "70ff ff00"}, {300, "70ff2c01"}};
    for (const auto& l : lens) {
        asn1::DERTLVMap m;
        m.set(Bytes{0x70}, Bytes(l.n, 0x55));
        auto [t, v] = encode_container(m);
        std::string want = l.t_entry;
        // Spaces only set the escape byte apart for reading; they are removed before comparing.
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        // The first two bytes of t are the buffer header, skipped so only the tag and its length
        // are compared.
        EXPECT_EQ(hex(Bytes(t.begin() + 2, t.end())), want) << l.n;
        // The V-buffer holds the raw value and the 2-byte header, nothing else.
        EXPECT_EQ(v.size(), l.n + 2);
    }
}

TEST_F(T52Inproc, ReadsInChunksAndFromTheCache) {
    insert(with_containers());
    auto c = make();
    ASSERT_TRUE(c);

    // Clearing the journal makes sent() see only the commands of the next read.
    clear_journal();
    // Each READ BUFFER is 80 52 with the offset in P1P2 and two data bytes: buffer type (01 for T,
    // 02 for V) and count. The T-buffer comes in one 100-byte read. The V-buffer holds 600 bytes,
    // the 598 value bytes plus its header, read at offsets 0, 0x00FF and 0x01FE.
    auto big = c->read_object_structures(DATA_AID, unhex("0A01"), 100, 1000);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->at(Bytes{0x70}), Bytes(598, 0xAA));
    // 598 value bytes: counts 255, 255, 90 at offsets 0, 255, 510.
    EXPECT_EQ(sent("8052"), (std::vector<std::string>{"80520000020164" "00", "80520000020" "2ff00",
                                                        "805200ff0202ff00", "805201fe02025a00"}));

    clear_journal();
    // 0A02 has not been read yet, so it comes from the card; both of its buffers fit in a single
    // read each.
    auto small = c->read_object_structures(DATA_AID, unhex("0A02"), 100, 1000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->at(Bytes{0x71}), unhex("010203"));
    EXPECT_EQ(sent("80520000").size(), 2u);  // one READ BUFFER per buffer
    EXPECT_EQ(sent("8052").size(), 2u);

    clear_journal();
    // The same container again is answered from the applet data cache, so no command reaches the
    // card at all.
    ASSERT_TRUE(c->read_object_structures(DATA_AID, unhex("0A02"), 100, 1000));
    EXPECT_TRUE(commands().empty());
}

// The using-declaration makes applet_data_cache reachable from the test, which overwrites a cached
// entry with it below.
struct CacheExposedT52 : T52Card {
    using T52Card::T52Card;
    using T52Card::applet_data_cache;
};

// Tag bytes that a DER reader takes for the start of a longer tag (low five bits set) read
// back from the applet data cache exactly as from the card; a cached entry that does not
// decode is dropped and the container read from the card again.
TEST_F(T52Inproc, ContainerReadsBackFromTheCacheAsFromTheCard) {
    auto j = with_containers();
    // Tags 1F and 9F have the five low bits set, and 70 follows so that a reader misled by the
    // first two would split the rest wrongly.
    j["gscis"]["applets"]["01"]["containers"]["0A05"] = {
        {"t", 100}, {"v", 1000}, {"rules", "520000580000"},
        {"tags", {{{"tag", "1F"}, {"hex", "0102"}}, {{"tag", "9F"}, {"hex", "03"}}, {{"tag", "70"}, {"hex", "AABB"}}}}};
    insert(j);
    // Built directly instead of through make() so that the card object has the subclass type.
    auto c = std::make_shared<CacheExposedT52>(reader(), Bytes());
    const Bytes oid = unhex("0A05");
    auto entries = [](const asn1::DERTLVMap& m) {
        std::vector<std::pair<Bytes, Bytes>> out;
        for (const auto& tag : m.tags()) out.emplace_back(tag, m.at(tag));
        return out;
    };
    auto from_card = c->read_object_structures(DATA_AID, oid, 100, 1000, true);
    ASSERT_TRUE(from_card);
    // The order matters: the same list must come back from the card and from the cache.
    const std::vector<std::pair<Bytes, Bytes>> want{{{0x1F}, unhex("0102")}, {{0x9F}, unhex("03")}, {{0x70}, unhex("AABB")}};
    EXPECT_EQ(entries(*from_card), want);
    clear_journal();
    // Served from the cache: no command, same entries in the same order as from the card.
    auto cached = c->read_object_structures(DATA_AID, oid, 100, 1000);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(entries(*cached), want);

    // The cache is keyed twice: by the tag-encoded applet AID, then inside that nested map by the
    // tag-encoded STRUCTURES_KEY_PREFIX followed by the object id.
    const Bytes applet_key = asn1::encode_to_tag(DATA_AID);
    Bytes key = T52Card::STRUCTURES_KEY_PREFIX;
    key.insert(key.end(), oid.begin(), oid.end());
    auto nested = c->applet_data_cache.nested_map(applet_key);
    // These bytes replace the cached structures for 0A05; the read below shows the card object
    // does not accept them and reads the card.
    nested.set(asn1::encode_to_tag(key), unhex("0500700501"));
    c->applet_data_cache.set(applet_key, nested.encode());
    clear_journal();
    auto reread = c->read_object_structures(DATA_AID, oid, 100, 1000);
    ASSERT_TRUE(reread);
    EXPECT_EQ(entries(*reread), want);
    // Two READ BUFFER commands at offset 0, one per buffer, mean the container was fetched from
    // the card again.
    EXPECT_EQ(sent("80520000").size(), 2u);
    clear_journal();
    // The reread stored a good entry, so the next read is from the cache again.
    ASSERT_TRUE(c->read_object_structures(DATA_AID, oid, 100, 1000));
    EXPECT_TRUE(commands().empty());
}

TEST_F(T52Inproc, BrokenReads) {
    insert(with_containers());
    auto c = make();
    ASSERT_TRUE(c);
    (void)messages();
    // Read with a 100-byte V-buffer size, which the T image of 0A03 points beyond.
    auto past = c->read_object_structures(DATA_AID, unhex("0A03"), 100, 100);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code, Error::Code::INVALID_DATA);
    EXPECT_TRUE(has_line(messages(), "Invalid T-buffer reference past V-buffer: 112 size 5"));
    clear_journal();
    // The failed read left no cache entry, so the card is asked again and fails the same way.
    EXPECT_FALSE(c->read_object_structures(DATA_AID, unhex("0A03"), 100, 100));
    EXPECT_FALSE(sent("8052").empty());  // nothing was cached

    // Each READ BUFFER answer loses one byte; 0A02 is not cached here yet, so its first read, the
    // 100-byte T-buffer, gets 99 bytes.
    fault(R"({"cla":"80","ins":"52","action":"truncate","bytes":1})");
    auto shortread = c->read_object_structures(DATA_AID, unhex("0A02"), 100, 1000);
    ASSERT_FALSE(shortread);
    EXPECT_EQ(shortread.error().code, Error::Code::INVALID_DATA);
    EXPECT_TRUE(has_line(messages(), "Short read in READ OBJECT for type BufferType::TAGS (0/100 read): only 99 out of 100 read"));
}

TEST_F(T52Inproc, WritesInChunksAndIntoTheCache) {
    insert(with_containers());
    auto c = make();
    ASSERT_TRUE(c);
    asn1::DERTLVMap m;
    // 500 value bytes make a V-buffer of 502 bytes with the header.
    m.set(Bytes{0x70}, Bytes(500, 0x42));
    clear_journal();
    ASSERT_TRUE(c->write_object_structures(DATA_AID, unhex("0A02"), m));
    std::vector<size_t> v_chunks;
    for (const auto& cmd : sent("8058"))
        if (cmd.substr(10, 2) == "02") v_chunks.push_back(cmd.size() / 2 - 5 - 1 - 1);
    // 249 + 249 + 4 = 502, the whole V-buffer with its header.
    EXPECT_EQ(v_chunks, (std::vector<size_t>{249, 249, 4}));
    clear_journal();
    // The write also updated the cache, so the read back sends nothing.
    auto back = c->read_object_structures(DATA_AID, unhex("0A02"), 100, 1000);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(Bytes{0x70}), Bytes(500, 0x42));
    EXPECT_TRUE(commands().empty());
}

TEST_F(T52Inproc, MergeAfterFailedReadWritesNothing) {
    insert(with_containers());
    auto c = make();
    ASSERT_TRUE(c);
    // Every READ BUFFER now answers 6F00, so the merge cannot learn the current content of 0A04.
    fault(R"({"cla":"80","ins":"52","action":"sw","sw":"6F00"})");
    clear_journal();
    auto r = c->update_object_structures(DATA_AID, unhex("0A04"), 100, 1000, {{Bytes{0x72}, unhex("01")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::COMMUNICATION_ERROR);
    // No UPDATE BUFFER (80 58) goes out when the read for the merge fails.
    EXPECT_TRUE(sent("8058").empty());

    // Without this the READ fault from the first half would fail the second merge before its size
    // check.
    clear_faults();
    clear_journal();
    // The merged V-buffer would need at least 2 + 3 + 1 + 1000 = 1006 bytes against the
    // container's 1000, so the merge fails before any write.
    auto big = c->update_object_structures(DATA_AID, unhex("0A04"), 100, 1000, {{Bytes{0x73}, Bytes(1000, 1)}});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().code, Error::Code::INSUFFICIENT_RESOURCE);
    EXPECT_TRUE(sent("8058").empty());
}

// A read the card refuses or cuts short leaves the container byte for byte as it was, and the
// merge returns the card's error.
TEST_F(T52Inproc, RefusedReadLeavesTheCardAsItWas) {
    // Each rule is spliced into a READ BUFFER fault that fires once; code is the error the merge
    // must return for it.
    for (const auto& [rule, code] : refused_reads(1)) {
        SCOPED_TRACE(rule);
        // A fresh card per rule, so the snapshot below starts from the fixture and not from an
        // earlier case.
        insert(with_containers());
        auto c = make();
        ASSERT_TRUE(c);
        const auto before = card->state_json();
        // The doubled braces are fmt escapes for the JSON object's own braces.
        fault(fmt::format(R"({{"cla":"80","ins":"52",{},"times":1}})", rule));
        auto r = c->update_object_structures(DATA_AID, unhex("0A04"), 100, 1000, {{Bytes{0x72}, unhex("01")}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, code);
        EXPECT_TRUE(sent("8058").empty());
        EXPECT_TRUE(card->state_json() == before) << "the card changed";
    }
}

// Two card objects on one card, both with the container in their cache: what the first one
// merged in stays when the second one merges its own tag.
TEST_F(T52Inproc, MergeStartsFromTheCardsCopy) {
    insert(with_containers());
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    // Both objects now hold 0A04 with tags 70 and 71 in their caches.
    ASSERT_TRUE(a->read_object_structures(DATA_AID, unhex("0A04"), 100, 1000));
    ASSERT_TRUE(b->read_object_structures(DATA_AID, unhex("0A04"), 100, 1000));
    ASSERT_TRUE(b->update_object_structures(DATA_AID, unhex("0A04"), 100, 1000, {{Bytes{0x73}, unhex("0B")}}));
    // If a merged from its cached copy, the 73 that b wrote would be lost.
    ASSERT_TRUE(a->update_object_structures(DATA_AID, unhex("0A04"), 100, 1000, {{Bytes{0x72}, unhex("0A")}}));
    auto fresh = make();
    // A fresh object reads from the card, so the result is the card's state and not any cache.
    auto back = fresh->read_object_structures(DATA_AID, unhex("0A04"), 100, 1000, true);
    ASSERT_TRUE(back);
    // 73 before 72 shows that a's merge started from the copy b had written.
    EXPECT_EQ(back->tags(), (std::vector<Bytes>{{0x70}, {0x71}, {0x73}, {0x72}}));
    EXPECT_EQ(hex(back->at(Bytes{0x73})), "0b");
}

// A merge cut off at each UPDATE BUFFER in turn: a fresh read finds the old structure or an
// empty one (always the old one when the merge only appends), and a retry completes it.
TEST_F(T52Inproc, InterruptedMergesLeaveOldOrEmpty) {
    // The first change replaces the value of the existing tag 70; the second only adds tag 72.
    const asn1::TagValueMap changes[] = {{{Bytes{0x70}, unhex("DDEEFF")}}, {{Bytes{0x72}, unhex("0102")}}};
    for (size_t which = 0; which < 2; ++which) {
        const bool appending = which == 1;
        // n is how many UPDATE BUFFER commands pass before one fails; it grows until the merge
        // sends fewer than n + 1 of them.
        for (unsigned n = 0;; ++n) {
            SCOPED_TRACE(testing::Message() << (appending ? "append" : "change") << " failing UPDATE " << n);
            insert(with_containers());
            auto c = make();
            ASSERT_TRUE(c);
            // skip lets n UPDATE BUFFER commands through, and times makes the fault hit only the
            // next one.
            fault(fmt::format(R"({{"cla":"80","ins":"58","action":"sw","sw":"6F00","skip":{},"times":1}})", n));
            clear_journal();
            auto r = c->update_object_structures(DATA_AID, unhex("0A04"), 100, 1000, changes[which]);
            if (r) break;  // no n-th UPDATE BUFFER left to fail
            auto fresh = make();
            // A new card object, so the check reads the card and not c's cache.
            auto now = fresh->read_object_structures(DATA_AID, unhex("0A04"), 100, 1000);
            ASSERT_TRUE(now);
            // The old structure: exactly 70 with AABBCC and 71, and no 72.
            const bool old = now->size() == 2 && now->at(Bytes{0x70}) == unhex("AABBCC") && !now->contains(Bytes{0x72});
            if (appending)
                EXPECT_TRUE(old);
            else
                EXPECT_TRUE(old || now->empty());
            // The retry goes through the same object c that saw the failure.
            auto retry = c->update_object_structures(DATA_AID, unhex("0A04"), 100, 1000, changes[which]);
            ASSERT_TRUE(retry);
            auto done = make()->read_object_structures(DATA_AID, unhex("0A04"), 100, 1000);
            ASSERT_TRUE(done);
            // The card must now hold exactly what the retry returned.
            EXPECT_EQ(done->encode(), retry->encode());
            // Bounds the loop if the merge never succeeds.
            ASSERT_LT(n, 10u);
        }
    }
}

TEST_F(T52Inproc, FreshnessValueFromTheCard) {
    insert(fixture_json("t52"));
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    // The value comes from the fixture's freshness container.
    EXPECT_EQ(hex(a->Token::info().cache_freshness), "5a17c3e9014b8d26");

    // a writes a new freshness value to the card; b still holds the old one.
    ASSERT_TRUE(a->_update_cache_freshness());
    const Bytes next = a->Token::info().cache_freshness;
    EXPECT_NE(hex(next), "5a17c3e9014b8d26");
    // b sees a value on the card that differs from its own, reloads and takes it over.
    auto state = b->reload(Token::ReloadMode::IF_STALE);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, Token::State::CHANGED);
    EXPECT_EQ(b->Token::info().cache_freshness, next);
    // Nothing changed since, so the second check leaves b as it is.
    auto again = b->reload(Token::ReloadMode::IF_STALE);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, Token::State::UNCHANGED);
}

TEST_F(T52Inproc, FreshnessShortcutHoldsOnlyInsideOneTransaction) {
    insert(fixture_json("t52"));
    auto c = make();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->_begin_transaction());
    ASSERT_TRUE(c->_update_cache_freshness());
    clear_journal();
    // Inside the transaction that wrote the value, the value held in memory is returned with no
    // command.
    auto same = c->_cache_freshness();
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, c->Token::info().cache_freshness);
    EXPECT_TRUE(commands().empty());
    ASSERT_TRUE(c->_end_transaction());

    // A new transaction: another program may have written in between.
    ASSERT_TRUE(c->_begin_transaction());
    clear_journal();
    auto read = c->_cache_freshness();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c->Token::info().cache_freshness);
    // The command is a READ BUFFER of the T-buffer at offset 0 for 100 bytes.
    EXPECT_FALSE(sent("80520000020164").empty());  // the freshness container's T-buffer, from the card
    ASSERT_TRUE(c->_end_transaction());
}

// Another program writes a new freshness value; in this program's next transaction a
// selection is the first to notice the access: the freshness check still reads the card.
TEST_F(T52Inproc, FreshnessCheckAfterASelectionNoticedAnotherProgram) {
    insert(fixture_json("t52"));
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    // b changes the value on the card while a still holds the old one.
    ASSERT_TRUE(b->_update_cache_freshness());
    ASSERT_TRUE(a->_begin_transaction());
    // The selection comes first in a's transaction, before the freshness check.
    ASSERT_TRUE(a->select_aca());
    auto state = a->reload(Token::ReloadMode::IF_STALE);
    ASSERT_TRUE(a->_end_transaction());
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, Token::State::CHANGED);
    // a reloaded and now holds the value b wrote.
    EXPECT_EQ(a->Token::info().cache_freshness, b->Token::info().cache_freshness);
}

TEST_F(T52Inproc, SmallFreshnessTagBuffer) {
    auto j = fixture_json("t52");
    // The freshness container 02F7 gets a 30-byte T-buffer instead of the fixture's size.
    j["gscis"]["applets"]["01"]["containers"]["02F7"]["t"] = 30;
    insert(j);
    clear_journal();
    auto c = make();
    ASSERT_TRUE(c);
    EXPECT_EQ(hex(c->Token::info().cache_freshness), "5a17c3e9014b8d26");
    std::vector<std::string> t_counts;
    // Characters 12 and 13 are the count byte of each T-buffer read.
    for (const auto& cmd : sent("805200000201")) t_counts.push_back(cmd.substr(12, 2));
    // The counts go 100, 50, 25, each half the one before; 25 is the first not above the 30-byte
    // buffer.
    EXPECT_EQ(t_counts, (std::vector<std::string>{"64", "32", "19"}));
}

TEST_F(T52Inproc, PersistentEntrySparesTheSecondLoad) {
    insert(fixture_json("t52"));
    {
        auto c = make();
        ASSERT_TRUE(c);
        // A full reload fills the applet cache while the first object lives.
        ASSERT_TRUE(c->reload(Token::ReloadMode::FULL));
        EXPECT_FALSE(c->applet_cache().empty());
    }
    clear_journal();
    auto c = make();
    ASSERT_TRUE(c);
    // The second object starts with what the first stored, so its load sends less.
    c->load_objects_from_card();
    EXPECT_TRUE(sent("804c").empty());    // applet list, ACR tables
    EXPECT_TRUE(sent("80560100").empty());  // applet properties
    // The only SELECT of this kind is the one for the freshness container 02F7.
    for (const auto& cmd : sent("00a40200")) EXPECT_EQ(cmd, "00a402000202f700");  // only the freshness container
}

} // namespace
} // namespace og::test
