/*
 * Builds TestPIVCard objects for the test card family. create_test_piv_card reads the process-wide
 * settings each time a card is built. With slot rights on, the card's role lookup answers keypair
 * generation, keypair import and certificate import with the default roles. Every other action is
 * left to PIVCard.
 */
#include "support/test_piv_card.h"

#include "common/logging.h"

namespace og::test {

std::vector<Role> TestPIVCard::_allowed_roles(const Slot& slot, Slot::AnyAction action) {
    if (slot_rights_) {
        if (const auto* a = std::get_if<Slot::Action>(&action);
            a && (*a == Slot::Action::GENERATE_KEYPAIR || *a == Slot::Action::IMPORT_KEYPAIR ||
                  *a == Slot::Action::IMPORT_CERTIFICATE))
            return default_roles();
    }
    return PIVCard::_allowed_roles(slot, action);
}

TestPIVFamilySettings& test_piv_family_settings() {
    static TestPIVFamilySettings settings;
    return settings;
}

std::shared_ptr<Token> create_test_piv_card(std::shared_ptr<SCReader> reader) {
    auto& s = test_piv_family_settings();
    try {
        return std::make_shared<TestPIVCard>(
            std::move(reader), s.cache_enabled ? PIVCard::UsePIVCache::ENABLED : PIVCard::UsePIVCache::DISABLED,
            s.slot_rights.load());
    } catch (const std::exception& e) {
        // A constructor that throws is logged, and the function returns nullptr, so no card is
        // made for that reader.
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing response: {}", e.what());
    }
    return nullptr;
}

} // namespace og::test
