#pragma once
// DADI27Rude over in-process simulated PIV-managed 2.7-generation cards, with the card's
// journal and the module's log lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <nlohmann/json.hpp>

#include "middleware/cards/t52/token_piv_v27.h"
#include "middleware/cards/t52/token_t52.h"
#include "support/bytes.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/log_capture.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/state.hpp"

namespace og::test {

namespace inproc = platform::pcsc::inproc;
using PO = piv::Object;

inline constexpr const char* DADI_READER = "Sim Reader 00";
// The XAUTH key of dadi27-unlock and dadi27-none, and the block the ACA's static
// unlock code enciphers (fixtures/README.md).
inline const Bytes XAUTH_KEY = unhex("0123456789ABCDEF");
inline const Bytes UNLOCK_BLOCK = unhex("A35C0E71D249B816");

// Single-DES ECB of one block: what the simulated ACA expects of an 8-byte XAUTH key.
inline Bytes des_ecb(const Bytes& key, const Bytes& block) {
    CryptoPP::ECB_Mode<CryptoPP::DES>::Encryption e(key.data(), key.size());
    Bytes out(block.size());
    e.ProcessData(out.data(), block.data(), block.size());
    return out;
}

inline AuthData pin(const std::string& text) { return AuthData{AuthData::Type::PIN, bytes_of(text)}; }
inline AuthData cred(AuthData::Type t, const Bytes& data) { return AuthData{t, data}; }

inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A fixture with its base fixtures merged in, as og-cardsim reads it.
inline nlohmann::json dadi_fixture(const std::string& name) {
    std::filesystem::path base_dir;
    return cardsim::read_fixture_json(cardsim::resolve_fixture(name), base_dir);
}

class Dadi27Inproc : public ::testing::Test {
public:
    // The card's 8-byte challenge for the XAUTH role, fetched as an application would.
    Bytes challenge() {
        EXPECT_TRUE(dadi->select_aca());
        auto r = dadi->reader->transmit(v27::ACA_GET_CHALLENGE());
        EXPECT_TRUE(r && r->second.ok());
        return r ? r->first : Bytes{};
    }

protected:
    void SetUp() override { be.add_reader(DADI_READER); }

    void insert(const nlohmann::json& j) {
        if (card) be.remove_card(DADI_READER);
        card = std::make_shared<cardsim::Card>(
            cardsim::state_from_json(j, cardsim::resolve_fixture("dadi27").parent_path()));
        be.insert_card(DADI_READER, card);
    }
    void insert(const char* fixture) { insert(dadi_fixture(fixture)); }
    void fault(const std::string& json) { card->add_fault(cardsim::FaultRule::from_json(nlohmann::json::parse(json))); }
    std::shared_ptr<SCReader> reader() {
        for (auto& r : SCReader::get_all_readers().value())
            if (r->name() == DADI_READER) return r;
        return nullptr;
    }
    // The token the card-class factory's 2.7-generation entry makes, its objects loaded.
    std::shared_ptr<DADI27Rude> make() {
        dadi = std::dynamic_pointer_cast<DADI27Rude>(T52Card::create(reader()));
        if (dadi) (void)dadi->objects();
        return dadi;
    }
    Role role(PO o) const { return dadi->role_from_id(static_cast<int>(o)); }
    bool has_role(PO o) {
        auto roles = dadi->objects<Role>();
        return std::any_of(roles.begin(), roles.end(), [&](const Role& r) { return r.id() == static_cast<int>(o) + 1; });
    }

    std::vector<std::string> commands() {
        return card->with_journal([](cardsim::Journal& j) {
            std::vector<std::string> out;
            for (const auto& e : j.entries())
                if (e.event.empty()) out.push_back(hex(Bytes(e.command.begin(), e.command.end())));
            return out;
        });
    }
    // Marks the journal; since() gives the commands sent after the mark.
    void mark() { marked = commands().size(); }
    std::vector<std::string> since() {
        auto all = commands();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(marked, all.size())), all.end());
    }
    // The ACA becomes the application the card object must select again.
    void forget_selection() { dadi->deselect_current_app(); }
    std::vector<std::string> messages() { return test::messages(log); }
    TempRegistry registry{"og-dadi27"};
    LogCapture log{registry, LogOptions{1 << 26, 3, 5}};
    inproc::InprocBackend be;
    inproc::ScopedBackend scoped{be};
    std::shared_ptr<cardsim::Card> card;
    std::shared_ptr<DADI27Rude> dadi;
    size_t marked = 0;
};

inline const std::string SELECT_ACA = "00a4040007a000000079100000";
inline const std::string SELECT_PIV = "00a404000ba00000030800001000010000";

} // namespace og::test
