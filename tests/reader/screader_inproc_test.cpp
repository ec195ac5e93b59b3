// SCReader over the in-process backend: exchange, transactions, listing and the events
// a real reader cannot make on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/stringutil.h"
#include "inproc_fixture.h"
#include "tools/cardsim/faults.hpp"
#include "support/bytes.h"

namespace og::test {
namespace {

namespace pcsc = platform::pcsc;
using namespace std::chrono_literals;

const Bytes CM_AID = unhex("a0000000030000");
const Bytes PIV_AID = unhex("a000000308000010000100");

using ReaderInproc = InprocTest;

TEST_F(ReaderInproc, ReadsAtrAndSelectsInOneTransaction) {
    auto r = reader();
    ASSERT_TRUE(r);
    auto atr = r->atr();
    ASSERT_TRUE(atr);
    EXPECT_EQ(*atr, card->atr());

    auto begins = be.calls(Op::BEGIN_TRANSACTION), ends = be.calls(Op::END_TRANSACTION);
    ASSERT_TRUE(r->begin_transaction());
    ASSERT_TRUE(r->begin_transaction());
    auto ans = r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256));
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->second, CardStatus(0x9000));
    EXPECT_FALSE(ans->first.empty());
    EXPECT_EQ(r->nesting_count(), 2u);
    ASSERT_TRUE(r->end_transaction());
    EXPECT_EQ(be.calls(Op::END_TRANSACTION), ends);
    ASSERT_TRUE(r->end_transaction());
    EXPECT_EQ(be.calls(Op::BEGIN_TRANSACTION) - begins, 1u);
    EXPECT_EQ(be.calls(Op::END_TRANSACTION) - ends, 1u);

    // One end too many is refused; a later pair works normally.
    auto extra = r->end_transaction();
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().scard_code, static_cast<long>(pcsc::E_UNEXPECTED));
    EXPECT_EQ(extra.error().code, Error::Code::COMMUNICATION_ERROR);
    EXPECT_TRUE(r->begin_transaction());
    EXPECT_TRUE(r->end_transaction());
    EXPECT_EQ(r->nesting_count(), 0u);

    // PC/SC calls per transmit: one inside a held transaction, three on its own.
    auto total = [&] {
        return be.calls(Op::TRANSMIT) + be.calls(Op::BEGIN_TRANSACTION) + be.calls(Op::END_TRANSACTION) +
               be.calls(Op::CONNECT) + be.calls(Op::GET_TRANSMIT_COUNT) + be.calls(Op::GET_STATUS_CHANGE);
    };
    auto before = total();
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));
    EXPECT_EQ(total() - before, 3u);
    ASSERT_TRUE(r->begin_transaction());
    before = total();
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));
    EXPECT_EQ(total() - before, 1u);
    ASSERT_TRUE(r->end_transaction());
}

// A deferred transaction reaches PC/SC at its first exchange and only then: one begin and
// one end for all of its commands, none at all when the card was not needed.
TEST_F(ReaderInproc, DeferredTransactionReachesPcscOnlyForTheCard) {
    auto r = reader();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ensure_connected());
    auto pcsc_calls = [&] {
        return be.calls(Op::TRANSMIT) + be.calls(Op::BEGIN_TRANSACTION) + be.calls(Op::END_TRANSACTION) +
               be.calls(Op::CONNECT) + be.calls(Op::GET_TRANSMIT_COUNT) + be.calls(Op::GET_STATUS_CHANGE) +
               be.calls(Op::STATUS);
    };
    // Answered from memory: the reader is ours in this process, PC/SC is not asked.
    auto before = pcsc_calls();
    ASSERT_TRUE(r->begin_deferred_transaction());
    ASSERT_TRUE(r->begin_deferred_transaction());
    EXPECT_EQ(r->nesting_count(), 2u);
    EXPECT_EQ(r->transaction_owner(), gettid());
    EXPECT_FALSE(r->pcsc_transaction_held());
    ASSERT_TRUE(r->end_transaction());
    ASSERT_TRUE(r->end_transaction());
    EXPECT_EQ(pcsc_calls(), before);
    EXPECT_EQ(r->transaction_owner(), 0);

    // Three commands (one asks the transmit count first) in nested levels: one PC/SC pair.
    auto begins = be.calls(Op::BEGIN_TRANSACTION), ends = be.calls(Op::END_TRANSACTION);
    auto transmits = be.calls(Op::TRANSMIT);
    ASSERT_TRUE(r->begin_deferred_transaction());
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));
    EXPECT_TRUE(r->pcsc_transaction_held());
    ASSERT_TRUE(r->begin_deferred_transaction());
    (void)r->externally_accessed();
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, PIV_AID, 256)));
    ASSERT_TRUE(r->end_transaction());
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));
    EXPECT_EQ(be.calls(Op::END_TRANSACTION), ends);
    ASSERT_TRUE(r->end_transaction());
    EXPECT_EQ(be.calls(Op::BEGIN_TRANSACTION) - begins, 1u);
    EXPECT_EQ(be.calls(Op::END_TRANSACTION) - ends, 1u);
    EXPECT_EQ(be.calls(Op::TRANSMIT) - transmits, 3u);

    // The transmit count asked first inside a deferred transaction is that of the PC/SC
    // transaction just begun: a command another application sent in between is seen.
    ASSERT_TRUE(r->begin_deferred_transaction());
    (void)r->externally_accessed();
    ASSERT_TRUE(r->end_transaction());
    ASSERT_TRUE(r->begin_deferred_transaction());
    EXPECT_TRUE(r->externally_accessed());
    EXPECT_FALSE(r->externally_accessed());
    ASSERT_TRUE(r->end_transaction());

    // A card reset by someone else is healed at the first exchange: reconnect, begin again.
    be.reset_card(READER);
    auto reconnects = be.calls(Op::RECONNECT);
    begins = be.calls(Op::BEGIN_TRANSACTION);
    ASSERT_TRUE(r->begin_deferred_transaction());
    EXPECT_EQ(be.calls(Op::RECONNECT), reconnects);
    auto ans = r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256));
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->second, CardStatus(0x9000));
    EXPECT_EQ(be.calls(Op::RECONNECT) - reconnects, 1u);
    EXPECT_EQ(be.calls(Op::BEGIN_TRANSACTION) - begins, 2u);
    ASSERT_TRUE(r->end_transaction());

    // A card that is gone fails the exchange; the deferred level still ends cleanly and the
    // reader is free again.
    be.fail(Op::BEGIN_TRANSACTION, pcsc::E_NO_SMARTCARD);
    ASSERT_TRUE(r->begin_deferred_transaction());
    EXPECT_FALSE(r->begin_transaction());
    EXPECT_FALSE(r->pcsc_transaction_held());
    EXPECT_TRUE(r->end_transaction());
    EXPECT_EQ(r->nesting_count(), 0u);
    EXPECT_EQ(r->transaction_owner(), 0);
}

TEST_F(ReaderInproc, FollowsGetResponseAndWrongLe) {
    auto r = reader();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, PIV_AID, 256)));
    clear_journal(*card);
    // The signature certificate is longer than one short answer: 61xx and GET RESPONSE.
    auto cert = r->transmit(APDU(0x00, 0xCB, 0x3F, 0xFF, unhex("5c035fc10a"), 256));
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->second, CardStatus(0x9000));
    auto cmds = commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], unhex("00cb3fff055c035fc10a00"));
    size_t total = 0;
    for (size_t i = 1; i < cmds.size(); ++i) {
        EXPECT_EQ(Bytes(cmds[i].begin(), cmds[i].begin() + 4), unhex("00c00000")) << i;
        ++total;
    }
    EXPECT_GT(cert->first.size(), 256u);
    EXPECT_GE(total, 1u);

    // A card that wants the exact length: 6Cxx, then the same command with that Le.
    cardsim::FaultRule wrong_le;
    wrong_le.ins = 0xCA;
    wrong_le.action = cardsim::FaultRule::Action::WrongLe;
    card->add_fault(wrong_le);
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));
    clear_journal(*card);
    auto iin = r->transmit(APDU(0x80, 0xCA, 0x00, 0x42, 256));
    ASSERT_TRUE(iin);
    EXPECT_EQ(iin->second, CardStatus(0x9000));
    EXPECT_EQ(iin->first, unhex("42021234"));
    cmds = commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], unhex("80ca004200"));
    EXPECT_EQ(cmds[1], unhex("80ca004204"));
}

// A card that answers 6Cxx whatever the Le: the command goes once more with the Le it
// named, and a second 6Cxx ends it as a communication error (two exchanges, not a thousand).
TEST_F(ReaderInproc, SecondWrongLeAnswerEndsTheCommand) {
    auto r = reader();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));
    cardsim::FaultRule always_6c;
    always_6c.sw = 0x6C04;
    card->add_fault(always_6c);
    clear_journal(*card);
    const auto transmits = be.calls(Op::TRANSMIT);
    auto iin = r->transmit(APDU(0x80, 0xCA, 0x00, 0x42, 256));
    ASSERT_FALSE(iin);
    EXPECT_EQ(iin.error().code, Error::Code::COMMUNICATION_ERROR);
    EXPECT_EQ(be.calls(Op::TRANSMIT) - transmits, 2u);
    const auto cmds = commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], unhex("80ca004200"));
    EXPECT_EQ(cmds[1], unhex("80ca004204"));
}

// Every GET RESPONSE asks for what the 61xx before it announced (61 00: Le 00 for 256), the
// data of every answer is kept, and a GET RESPONSE answered by a bare 90 00 goes once more
// with class 80.
TEST_F(ReaderInproc, GetResponseFollowsEveryAnnouncementAndRetriesABareOkWithClass80) {
    auto r = reader();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, PIV_AID, 256)));
    const APDU facial(0x00, 0xCB, 0x3F, 0xFF, unhex("5c035fc108"), 256); // 2 KB object
    auto exchanges = [&] {
        return card->with_journal([](cardsim::Journal& j) {
            std::vector<std::pair<Bytes, Bytes>> out;
            for (const auto& e : j.entries())
                if (e.event.empty()) out.emplace_back(e.command, e.response);
            return out;
        });
    };

    clear_journal(*card);
    auto plain = r->transmit(facial);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->second, CardStatus(0x9000));
    auto ex = exchanges();
    ASSERT_GE(ex.size(), 3u);
    Bytes joined;
    for (size_t i = 0; i < ex.size(); ++i) {
        const auto& [cmd, ans] = ex[i];
        ASSERT_GE(ans.size(), 2u);
        joined.insert(joined.end(), ans.begin(), ans.end() - 2);
        if (i == 0) continue;
        const Bytes& prev = ex[i - 1].second;
        ASSERT_EQ(prev[prev.size() - 2], 0x61) << i;
        EXPECT_EQ(cmd, (Bytes{0x00, 0xC0, 0x00, 0x00, prev.back()})) << i;
    }
    EXPECT_EQ(ex[0].second[ex[0].second.size() - 1], 0x00) << "more than 256 bytes were left: 61 00";
    EXPECT_EQ(plain->first, joined);

    cardsim::FaultRule bare_ok;
    bare_ok.ins = 0xC0;
    bare_ok.sw = 0x9000;
    bare_ok.times = 1;
    card->add_fault(bare_ok);
    clear_journal(*card);
    auto quirk = r->transmit(facial);
    ASSERT_TRUE(quirk);
    EXPECT_EQ(quirk->second, CardStatus(0x9000));
    EXPECT_EQ(quirk->first, plain->first);
    ex = exchanges();
    ASSERT_GE(ex.size(), 3u);
    EXPECT_EQ(ex[1].first, unhex("00c0000000"));
    EXPECT_EQ(ex[1].second, unhex("9000"));
    EXPECT_EQ(ex[2].first, unhex("80c0000000"));
}

TEST_F(ReaderInproc, ChainsLongCommandsAndStopsAtARefusedPiece) {
    auto r = reader();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, PIV_AID, 256)));
    clear_journal(*card);
    Bytes body = unhex("5c035fc1055381fc");
    body.resize(600, 0x33);
    (void)r->transmit(APDU(0x00, 0xDB, 0x3F, 0xFF, body, 0));
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0][0], 0x10);
    EXPECT_EQ(cmds[0][4], 0xFA);
    EXPECT_EQ(cmds[1][0], 0x10);
    EXPECT_EQ(cmds[2][0], 0x00);
    EXPECT_EQ(cmds[2][4], 100);

    cardsim::FaultRule refuse;
    refuse.ins = 0xDB;
    refuse.on_piece = true;
    refuse.sw = 0x6A80;
    card->add_fault(refuse);
    clear_journal(*card);
    auto ans = r->transmit(APDU(0x00, 0xDB, 0x3F, 0xFF, body, 0));
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->second, CardStatus(0x6A80));
    EXPECT_EQ(commands().size(), 1u);
}

TEST_F(ReaderInproc, NeverSendsACommandTwiceForAShortBuffer) {
    auto r = reader();
    ASSERT_TRUE(r);
    clear_journal(*card);
    be.set_max_answer(8); // a service whose own buffer is too short for the FCI
    auto ans = r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, PIV_AID, 256));
    ASSERT_FALSE(ans);
    EXPECT_EQ(ans.error().code, Error::Code::COMMUNICATION_ERROR);
    EXPECT_EQ(commands().size(), 1u);
    EXPECT_GE(be.last_recv_capacity(), 65538u);
}

TEST_F(ReaderInproc, HealsAResetByAnotherPartyAndVanishedHandles) {
    auto r = reader();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ensure_connected());
    be.reset_card(READER);
    auto reconnects = be.calls(Op::RECONNECT), begins = be.calls(Op::BEGIN_TRANSACTION);
    ASSERT_TRUE(r->begin_transaction());
    EXPECT_EQ(be.calls(Op::RECONNECT) - reconnects, 1u);
    EXPECT_EQ(be.calls(Op::BEGIN_TRANSACTION) - begins, 2u);
    ASSERT_TRUE(r->end_transaction());

    // The service forgets the handle: one reconnect, the command goes once.
    be.invalidate_handles(READER);
    clear_journal(*card);
    auto connects = be.calls(Op::CONNECT);
    auto ans = r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256));
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->second, CardStatus(0x9000));
    EXPECT_EQ(be.calls(Op::CONNECT) - connects, 1u);
    EXPECT_EQ(commands().size(), 1u);

    // A reset whose reconnect fails drops the handle; the next call connects anew.
    be.reset_card(READER);
    be.fail(Op::RECONNECT, pcsc::E_NO_SMARTCARD);
    EXPECT_FALSE(r->begin_transaction());
    EXPECT_FALSE(r->is_connected());
    EXPECT_TRUE(r->begin_transaction());
    EXPECT_TRUE(r->end_transaction());
}

TEST_F(ReaderInproc, AThreadThatEndsTakesItsHandleAlong) {
    auto r = reader();
    ASSERT_TRUE(r);
    auto disconnects = be.calls(Op::DISCONNECT), releases = be.calls(Op::RELEASE_CONTEXT);
    std::thread([&] {
        ASSERT_TRUE(r->ensure_connected());
        EXPECT_TRUE(r->is_connected());
        ASSERT_TRUE(r->begin_transaction()); // left open on purpose
    }).join();
    EXPECT_EQ(be.calls(Op::DISCONNECT) - disconnects, 1u);
    EXPECT_EQ(be.calls(Op::RELEASE_CONTEXT) - releases, 1u);
    // The dead thread's transaction does not block the others.
    EXPECT_EQ(r->nesting_count(), 0u);
    std::thread([&] {
        EXPECT_FALSE(r->is_connected());
        ASSERT_TRUE(r->begin_transaction());
        EXPECT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));
        EXPECT_TRUE(r->end_transaction());
    }).join();
}

TEST_F(ReaderInproc, KeepAlivePollsOnlyWhileATransactionIsOpen) {
    auto r = reader();
    ASSERT_TRUE(r);
    auto polls = be.calls(Op::STATUS);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(be.calls(Op::STATUS), polls);
    ASSERT_TRUE(r->begin_transaction());
    std::this_thread::sleep_for(450ms);
    EXPECT_GE(be.calls(Op::STATUS) - polls, 2u);
    ASSERT_TRUE(r->end_transaction());
    std::this_thread::sleep_for(150ms);
    polls = be.calls(Op::STATUS);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(be.calls(Op::STATUS), polls);
}

TEST_F(ReaderInproc, HotPlugAndCardChanges) {
    be.add_reader("Windows Hello for Business 1");
    be.add_reader("Sim Reader 01");
    auto all = SCReader::get_all_readers();
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (auto& r : *all) names.push_back(r->name());
    EXPECT_EQ(names, (std::vector<std::string>{READER, "Sim Reader 01"}));
    // Every listing makes new objects.
    auto again = SCReader::get_all_readers();
    ASSERT_TRUE(again);
    EXPECT_NE(again->front().get(), all->front().get());

    auto changed = SCReader::readers_changed();
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
    be.add_reader("Sim Reader 02");
    EXPECT_TRUE(*SCReader::readers_changed());
    EXPECT_FALSE(*SCReader::readers_changed());
    be.remove_reader("Sim Reader 02");
    EXPECT_TRUE(*SCReader::readers_changed());
    EXPECT_FALSE(*SCReader::readers_changed());

    auto r = all->front();
    ASSERT_TRUE(r->ensure_connected());
    EXPECT_FALSE(*r->content_changed());
    be.remove_card(READER);
    be.insert_card(READER, card);
    auto connects = be.calls(Op::CONNECT);
    EXPECT_TRUE(*r->content_changed());
    EXPECT_EQ(be.calls(Op::CONNECT) - connects, 1u);
    EXPECT_FALSE(*r->content_changed());
    EXPECT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));

    // A reader that disappears under a connected object fails cleanly.
    be.remove_reader(READER);
    auto gone = r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, Error::Code::COMMUNICATION_ERROR);
    EXPECT_EQ(gone.error().status, CardStatus(0x9000));
}

TEST_F(ReaderInproc, BlacklistFromTheRegistry) {
    be.add_reader("Sim Reader 01");
    be.add_reader("sim reader 02");
    registry.set_blacklist({"Sim Reader 01", "Reader"});
    auto all = SCReader::get_all_readers();
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (auto& r : *all) names.push_back(r->name());
    // Prefix match, case-sensitive; text later in the name does not count.
    EXPECT_EQ(names, (std::vector<std::string>{READER, "sim reader 02"}));
    EXPECT_TRUE(SCReader::is_reader_blacklisted("Sim Reader 01 extra"));
    EXPECT_FALSE(SCReader::is_reader_blacklisted(""));
    registry.set_blacklist({});
    EXPECT_FALSE(SCReader::is_reader_blacklisted("Windows Hello"));
}

TEST_F(ReaderInproc, ContactlessProbe) {
    auto r = reader();
    ASSERT_TRUE(r);
    auto c = r->contactless();
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c); // FF CA answered 6E00

    be.add_reader("Empty Reader");
    auto empty = reader("Empty Reader");
    ASSERT_TRUE(empty);
    auto none = empty->contactless();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, Error::Code::NOT_AVAILABLE);
}

TEST_F(ReaderInproc, ExternallyAccessedAfterAnotherPartysCommand) {
    auto r = reader();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->begin_transaction());
    (void)r->externally_accessed();
    EXPECT_FALSE(r->externally_accessed());
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256)));
    EXPECT_FALSE(r->externally_accessed());
    ASSERT_TRUE(r->end_transaction());
    // Another application's command between our transactions.
    pcsc::Context ctx = 0;
    pcsc::Handle h = 0;
    uint32_t proto = 0;
    ASSERT_EQ(be.establish_context(ctx), pcsc::S_SUCCESS);
    ASSERT_EQ(be.connect(ctx, READER, pcsc::SHARE_SHARED, pcsc::PROTOCOL_T1, h, proto), pcsc::S_SUCCESS);
    std::vector<uint8_t> buf(300);
    size_t len = 0;
    Bytes cmd = unhex("00a4040007a000000308000000");
    ASSERT_EQ(be.transmit(h, proto, cmd, buf, len), pcsc::S_SUCCESS);
    EXPECT_TRUE(r->externally_accessed());
    EXPECT_FALSE(r->externally_accessed());
    (void)be.release_context(ctx);
}

// Two threads on one reader, each with nested transactions: no deadlock, and the
// commands of one transaction reach the card without the other's in between.
TEST_F(ReaderInproc, TwoThreadsNestedTransactionsDoNotInterleave) {
    auto r = reader();
    ASSERT_TRUE(r);
    clear_journal(*card);
    constexpr int ROUNDS = 40, PER_TXN = 4;
    auto worker = [&](uint8_t who) {
        for (int round = 0; round < ROUNDS; ++round) {
            ASSERT_TRUE(r->begin_transaction());
            ASSERT_TRUE(r->begin_transaction());
            for (int i = 0; i < PER_TXN; ++i) {
                Bytes aid{0xF0, who, uint8_t(round), uint8_t(i), 0x01};
                auto ans = r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, aid, 256));
                ASSERT_TRUE(ans);
            }
            ASSERT_TRUE(r->end_transaction());
            ASSERT_TRUE(r->end_transaction());
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), size_t(2 * ROUNDS * PER_TXN));
    for (size_t i = 0; i < cmds.size(); i += PER_TXN) {
        for (int k = 0; k < PER_TXN; ++k) {
            const auto& c = cmds[i + k];
            EXPECT_EQ(c[6], cmds[i][6]) << "thread switch inside a transaction at " << i + k;
            EXPECT_EQ(c[7], cmds[i][7]);
            EXPECT_EQ(c[8], k);
        }
    }
    EXPECT_EQ(r->nesting_count(), 0u);
}

// Two threads begin a new reader's first transaction at once, and ask whether it is
// contactless before and after: whichever runs the probe, both get its one answer.
TEST_F(ReaderInproc, TwoThreadsBeginANewReadersFirstTransaction) {
    for (int round = 0; round < 10; ++round) {
        auto r = reader();
        ASSERT_TRUE(r);
        auto worker = [&] {
            (void)r->contactless();
            ASSERT_TRUE(r->begin_transaction());
            auto c = r->contactless();
            ASSERT_TRUE(r->end_transaction());
            ASSERT_TRUE(c);
            EXPECT_FALSE(*c);
        };
        std::thread a(worker), b(worker);
        a.join();
        b.join();
    }
}

// One collected answer holds at most 1 MiB: a card that keeps announcing more gets
// COMMUNICATION_ERROR "Card answer too long" and no further GET RESPONSE.
TEST_F(ReaderInproc, CapsTheLengthOfOneCollectedAnswer) {
    constexpr size_t PIECE = 65536;
    struct Case {
        const char* name;
        size_t announced;  // answers of PIECE bytes with 61 00
        size_t last;       // data of the final 90 00 answer
        bool accepted;
        size_t exchanges;
    };
    const Case cases[] = {
        {"exactly 1 MiB", 15, PIECE, true, 16},
        {"one byte more", 16, 1, false, 17},
        {"never ends", 1000, 0, false, 17},
    };
    auto r = reader();
    ASSERT_TRUE(r);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card->clear_faults();
        cardsim::FaultRule more;
        more.sw = 0x6100;
        more.data = Bytes(PIECE, 0x5A);
        more.times = static_cast<unsigned>(c.announced);
        card->add_fault(more);
        cardsim::FaultRule done;
        done.sw = 0x9000;
        done.data = Bytes(c.last, 0xA5);
        done.skip = static_cast<unsigned>(c.announced);
        card->add_fault(done);
        clear_journal(*card);

        auto ans = r->transmit(APDU(0x80, 0xCA, 0x00, 0x66, 256));
        EXPECT_EQ(commands().size(), c.exchanges);
        if (c.accepted) {
            ASSERT_TRUE(ans);
            EXPECT_EQ(ans->first.size(), c.announced * PIECE + c.last);
            EXPECT_EQ(ans->second, CardStatus(0x9000));
        } else {
            ASSERT_FALSE(ans);
            EXPECT_EQ(ans.error().code, Error::Code::COMMUNICATION_ERROR);
            EXPECT_EQ(ans.error().message, "Card answer too long");
        }
    }
    card->clear_faults();
}

} // namespace
} // namespace og::test
