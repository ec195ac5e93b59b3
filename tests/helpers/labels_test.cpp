/*
 * Checks `object_label`, which returns the display label for an exact `Object::` name and any
 * other string unchanged. Near misses are returned as given: wrong case, surrounding spaces, a
 * leading zero or an out-of-range number, and the empty string.
 */
#include <gtest/gtest.h>

#include "common/labels.h"

namespace og {
namespace {

TEST(ObjectLabels, LooksUpExactNamesAndReturnsOthersUnchanged) {
    struct Case {
        std::string name;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"Object::APPLICATION_PIN", "User PIN"},
        {"Object::UNBLOCKING_PIN", "PIN Unblocking Key (PUK)"},
        {"Object::KEY_MANAGEMENT_PRIVATE_KEY", "Encryption Key"},
        {"Object::KEY_MANAGEMENT_SLOT", "Encryption"},
        {"Object::RETIRED_KM_7_CERT", "Archived Encryption 7"},
        {"Object::RETIRED_KM_7_SLOT", "Archived Encryption 7"},
        {"Object::RETIRED_KM_7_PRIVATE_KEY", "Archived Encryption Key #7"},
        {"Object::RETIRED_KM_20_PRIVATE_KEY", "Archived Encryption Key #20"},
        {"Object::GENERIC_SLOT_1", "Generic PKI 1"},
        {"Object::GENERIC_SLOT_20", "Generic PKI 20"},
        {"Object::SKI_SLOT", "Secure Key Injection"},
        // Not in the table: returned as given.
        {"Object::GENERIC_SLOT_21", "Object::GENERIC_SLOT_21"},
        {"Object::GENERIC_SLOT_0", "Object::GENERIC_SLOT_0"},
        {"Object::RETIRED_KM_07_CERT", "Object::RETIRED_KM_07_CERT"},
        {"object::application_pin", "object::application_pin"},
        {" Object::APPLICATION_PIN", " Object::APPLICATION_PIN"},
        {"Object::APPLICATION_PIN ", "Object::APPLICATION_PIN "},
        {"", ""},
    };
    // Each failure is tagged with its input name, because several inputs share a label, such as
    // the retired KM 7 cert and slot.
    for (const auto& c : cases) EXPECT_EQ(object_label(c.name), c.label) << c.name;
    // Pins the table at 97 entries, so adding or removing any label means changing this count.
    EXPECT_EQ(OBJECT_LABELS.size(), 97u);
}

} // namespace
} // namespace og
