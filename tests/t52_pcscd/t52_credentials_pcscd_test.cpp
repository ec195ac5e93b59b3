// T52Card login and private-key operations through the real pcscd, with og-cardsim in the
// first virtual reader: the commands on the simulator's journal, signatures checked with the
// openssl command line.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/stringutil.h"
#include "middleware/cards/t52/token_t52.h"
#include "middleware/token/token_transaction.h"
#include "support/eventually.h"
#include "support/openssl.h"
#include "support/simulator.h"
#include "support/temp_registry.h"
#include "tools/cardsim/state.hpp"

namespace og::test {
namespace {

using O = T52Card::Object;

// The roles as role discovery registers them, and key records as object discovery makes them.
class PcscdT52 : public T52Card {
public:
    using T52Card::T52Card;
    bool _is_default(const Role& role) const override { return is_role(role, Object::APPLICATION_PIN); }
    bool _supports_challenge(const Role& role) const override { return is_role(role, Object::ADMINISTRATION_KEY); }
    AlgorithmInfo _alg_info(const CryptoKey& key) const override {
        auto it = object_infos.find(ObjectVariant(PrivateKey(key.token_ref(), key.id())));
        return it == object_infos.end() || !it->second.alg_info ? AlgorithmInfo{crypto::Alg::UNSUPPORTED, 0, 255, 0}
                                                                 : *it->second.alg_info;
    }
    // The roles as discovery registers them: a refusal names the role by its label.
    void register_roles() {
        for (auto o : {Object::APPLICATION_PIN, Object::UNBLOCKING_PIN, Object::ADMINISTRATION_KEY}) register_object(o);
    }
};

std::vector<std::string> journal_hex(const Simulator& sim);

// The card of this test's simulator in the first reader: the reader may still show the card
// of a simulator that is going away, so the card counts only once this simulator answered it.
std::shared_ptr<PcscdT52> card_of(const Simulator& sim) {
    std::shared_ptr<PcscdT52> card;
    (void)eventually([&] {
        auto all = SCReader::get_all_readers();
        if (!all) return false;
        for (auto& r : *all) {
            if (r->name().rfind("Virtual PCD 00 00", 0) != 0 || !r->atr()) continue;
            try {
                auto t = std::make_shared<PcscdT52>(r, Bytes{});
                t->register_roles();
                if (!journal_hex(sim).empty()) card = t;
            } catch (const std::exception&) {
                // Not (yet) this simulator's card.
            }
        }
        return card != nullptr;
    });
    return card;
}

std::vector<std::string> journal_hex(const Simulator& sim) { return sim.hex_commands(); }

CryptoParams pkcs1_sha256() {
    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    return p;
}

TEST(T52CredentialsPcscd, LoginAndSignatureOnBothRoads) {
    TempRegistry registry{"og-t52cred"};
    Simulator sim("t52-piv", 0);
    ASSERT_TRUE(sim.started());
    auto t = card_of(sim);
    ASSERT_TRUE(t);
    t->pin_length = 8;
    t->pin_min_length = 4;
    t->pin_max_length = 8;
    impl::TokenTransaction tx(std::static_pointer_cast<Token>(t));
    auto token = std::static_pointer_cast<Token>(t);
    const size_t before = journal_hex(sim).size();

    const Role user(token, static_cast<int>(O::APPLICATION_PIN) + 1);
    auto wrong = t->_authenticate(user, AuthData{AuthData::Type::PIN, Bytes{'9', '9', '9', '9'}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().attempts_left, 2);
    ASSERT_TRUE(t->_authenticate(user, AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4'}}));
    auto sent = journal_hex(sim);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string verify = "0020000008" "31323334ffffffff" "00";
    const std::vector<std::string> tail{verify, "00a404000ba000000308000010000100" "00", "0020008008" "31323334ffffffff" "00"};
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()), tail);
    // The refused PIN reached the ACA only.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.rfind("00200080", 0) == 0; }), 1);

    OpenSSL ssl;
    const auto cert = (cardsim::resolve_fixture("t52").parent_path() / "keys" / "t52-key-a.crt.pem").string();
    ssl.must("x509 -pubkey -noout -in '" + cert + "' -out pub.pem");
    const PrivateKey key(token, 36);
    T52Card::ObjectInfo record;
    record.aid = unhex("A0000000790301");
    record.oid = {0x01, 0x01};
    record.alg_info = AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
    t->object_infos.emplace(key, record);
    for (const bool piv_road : {false, true}) {
        SCOPED_TRACE(piv_road ? "PIV road" : "PKI road");
        if (piv_road) t->piv_ep_mapping.emplace(record.oid, unhex("A0000003080101"));
        const size_t at = journal_hex(sim).size();
        const Bytes data{'p', 'c', 's', 'c', 'd', piv_road ? uint8_t('1') : uint8_t('0')};
        auto sig = key.sign(pkcs1_sha256(), data);
        ASSERT_TRUE(sig);
        ssl.write("data", data);
        ssl.write("sig", *sig);
        EXPECT_TRUE(ssl.run("dgst -sha256 -verify pub.pem -signature sig data"));
        auto ops = journal_hex(sim);
        ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(at));
        auto starts = [&](const std::string& p) {
            return std::count_if(ops.begin(), ops.end(), [&](const std::string& s) { return s.rfind(p, 0) == 0; });
        };
        EXPECT_EQ(starts("00428000fa"), piv_road ? 0 : 1);
        EXPECT_EQ(starts("0042000006"), piv_road ? 0 : 1);
        EXPECT_EQ(starts("1087079a"), piv_road ? 1 : 0);
    }
}

} // namespace
} // namespace og::test
