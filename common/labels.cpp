/*
 * Builds the table from internal object names to user-facing labels once, at static
 * initialisation, and looks names up in it. Lookup falls back to the name itself.
 */
#include "common/labels.h"

#include <fmt/format.h>

namespace og {

namespace {

std::map<std::string, std::string> build_object_labels() {
    // The table has 17 fixed entries and 80 from the loop below, 97 in all, with no names shared
    // between them.
    std::map<std::string, std::string> labels{
        {"Object::APPLICATION_PIN", "User PIN"},
        {"Object::UNBLOCKING_PIN", "PIN Unblocking Key (PUK)"},
        {"Object::PAIRING_CODE", "Pairing Code"},
        {"Object::ADMINISTRATION_KEY", "Administration Key"},
        {"Object::PIV_AUTH_PRIVATE_KEY", "Authentication Key"},
        {"Object::PIV_AUTH_CERT", "Authentication"},
        {"Object::PIV_AUTH_SLOT", "Authentication"},
        {"Object::SIG_PRIVATE_KEY", "Signature Key"},
        {"Object::SIG_CERT", "Signature"},
        {"Object::SIG_SLOT", "Signature"},
        {"Object::CARD_AUTH_PRIVATE_KEY", "Card Authentication Key"},
        {"Object::CARD_AUTH_CERT", "Card Authentication"},
        {"Object::CARD_AUTH_SLOT", "Card Authentication"},
        {"Object::KEY_MANAGEMENT_PRIVATE_KEY", "Encryption Key"},
        {"Object::KEY_MANAGEMENT_CERT", "Encryption"},
        {"Object::KEY_MANAGEMENT_SLOT", "Encryption"},
        {"Object::SKI_SLOT", "Secure Key Injection"},
    };
    // The twenty retired key-management positions and generic slots follow one pattern:
    // key, certificate and slot of one position share the base label.
    for (int n = 1; n <= 20; ++n) {
        // For n = 3 this adds "Object::RETIRED_KM_3_PRIVATE_KEY" -> "Archived Encryption Key #3".
        // The certificate and slot get "Archived Encryption 3", and "Object::GENERIC_SLOT_3" gets
        // "Generic PKI 3". emplace leaves a key that already exists unchanged.
        labels.emplace(fmt::format("Object::RETIRED_KM_{}_PRIVATE_KEY", n), fmt::format("Archived Encryption Key #{}", n));
        labels.emplace(fmt::format("Object::RETIRED_KM_{}_CERT", n), fmt::format("Archived Encryption {}", n));
        labels.emplace(fmt::format("Object::RETIRED_KM_{}_SLOT", n), fmt::format("Archived Encryption {}", n));
        labels.emplace(fmt::format("Object::GENERIC_SLOT_{}", n), fmt::format("Generic PKI {}", n));
    }
    return labels;
}

} // namespace

const std::map<std::string, std::string> OBJECT_LABELS = build_object_labels();

std::string object_label(const std::string& name) {
    auto it = OBJECT_LABELS.find(name);
    // An unknown name such as "Object::FOO" comes back as it was given.
    return it == OBJECT_LABELS.end() ? name : it->second;
}

} // namespace og
