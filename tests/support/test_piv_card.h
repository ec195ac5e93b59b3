#pragma once
// TestPIVCard: a PIVCard and nothing more, for the tests of the PIV card edge (the
// production factory never builds a plain PIV card). One switch, off by default, gives
// the default role the slot rights that generation and import through PKCS#11 need.

#include <atomic>
#include <memory>

#include "middleware/cards/card_factory.h"
#include "middleware/cards/piv/token_piv.h"

namespace og::test {

class TestPIVCard : public PIVCard {
public:
    TestPIVCard(std::shared_ptr<SCReader> reader, UsePIVCache use_piv_cache, bool slot_rights = false)
        : PIVCard(std::move(reader), use_piv_cache), slot_rights_(slot_rights) {}

    using PIVCard::_allowed_roles;
    std::vector<Role> _allowed_roles(const Slot& slot, Slot::AnyAction action) override;

    // Test access to the card's state.
    using PIVCard::object_infos;
    using PIVCard::discovery;
    using PIVCard::chuid;
    using PIVCard::app_properties;

private:
    bool slot_rights_;
};

// Settings of the cards the test family builds (process-wide, read when a card is built).
struct TestPIVFamilySettings {
    std::atomic<bool> slot_rights{false};
    std::atomic<bool> cache_enabled{false};
};
TestPIVFamilySettings& test_piv_family_settings();

// Claims a card exactly when a TestPIVCard can be built on it.
std::shared_ptr<Token> create_test_piv_card(std::shared_ptr<SCReader> reader);

} // namespace og::test
