// PIVCard diagnostics: the card's objects by kind with their PIV key references and
// data-object tags, and the VCI capabilities (never offered by these cards).

#include "middleware/cards/piv/token_piv.h"

#include "common/logging.h"

namespace og {

namespace {

// True only for the PIV pairing-code object, whose contents the report leaves out.
bool is_pairing_code(const ObjectVariant& object) {
    return is_piv_object(object) && piv_object_of(object) == piv::Object::PAIRING_CODE;
}

} // namespace

// Extends the base SmartCard report: content gets one array per object kind, and info.vci gets the
// VCI capability flags.
nlohmann::json PIVCard::_diagnostics() {
    OG_FUNC(log::MIDDLEWARE);
    nlohmann::json doc = SmartCard::_diagnostics();
    nlohmann::json& content = doc["content"];

    // Adds the PIV key reference and the data-object tag, the tag as an array of byte values, so
    // tag bytes 5F C1 02 appear as [95, 193, 2].
    auto describe = [this](const ObjectVariant& v, nlohmann::json element) {
        if (is_piv_object(v)) {
            if (has_key_reference(v)) element["reference"] = unsigned(key_reference(v));
            if (has_tag(v)) {
                auto tag_bytes = nlohmann::json::array();
                for (uint8_t b : tag(v)) tag_bytes.push_back(unsigned(b));
                element["tag"] = std::move(tag_bytes);
            }
        }
        // The pairing code is a secret: a document meant for support never shows it.
        if (is_pairing_code(v)) element.erase("contents");
        return element;
    };
    // kind is a dummy used only for its type; get_if keeps only the objects held as exactly that
    // alternative, so an object lands in one list at most.
    auto list = [&](const char* key, auto kind) {
        using T = decltype(kind);
        for (const auto& v : Token::objects()) {
            const auto* o = std::get_if<T>(&v);
            if (!o) continue;
            nlohmann::json element = *o;
            content[key].push_back(describe(v, std::move(element)));
        }
    };
    list("certificates", Certificate({}, 0));
    list("private_keys", PrivateKey({}, 0));
    list("public_keys", PublicKey({}, 0));
    list("roles", Role({}, 0));
    list("slots", Slot({}, 0));
    // Symmetric keys and plain objects are written as plain objects.
    for (const auto& v : Token::objects()) {
        if (const auto* k = std::get_if<SymmetricKey>(&v)) {
            nlohmann::json element;
            to_json(element, static_cast<const Object&>(*k));
            content["symmetric_keys"].push_back(describe(v, std::move(element)));
        }
    }
    for (const auto& v : Token::objects()) {
        if (const auto* o = std::get_if<Object>(&v)) {
            nlohmann::json element;
            to_json(element, *o);
            content["generic_objects"].push_back(describe(v, std::move(element)));
        }
    }
    // A kind with no objects still gets its key, set to null rather than to an empty array.
    for (const char* key : {"certificates", "private_keys", "public_keys", "roles", "slots", "symmetric_keys",
                            "generic_objects"})
        if (!content.contains(key)) content[key] = nullptr;

    nlohmann::json vci;
    // The pairing-code flags are written only when VCI is reported available.
    if (vci_is_available()) {
        vci["supported"] = vci_is_available();
        vci["needs_pairing_code"] = vci_needs_pairing_code();
        vci["knows_pairing_code"] = vci_knows_pairing_code();
    } else {
        vci["supported"] = false;
    }
    doc["info"]["vci"] = std::move(vci);
    log::record_return_value(std::source_location::current(), "Ret(v=<unformattable>{})");
    return doc;
}

// Fixed to false for these cards, as are the two pairing-code queries below; each logs the value
// it returns.
bool PIVCard::vci_is_available() {
    OG_FUNC(log::MIDDLEWARE);
    log_return_value(false);
    return false;
}

bool PIVCard::vci_needs_pairing_code() {
    OG_FUNC(log::MIDDLEWARE);
    log_return_value(false);
    return false;
}

bool PIVCard::vci_knows_pairing_code() {
    OG_FUNC(log::MIDDLEWARE);
    log_return_value(false);
    return false;
}

} // namespace og
