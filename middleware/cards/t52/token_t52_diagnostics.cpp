// T52Card diagnostics: the smart-card document with the applet versions, the token's
// objects and the settings read from the ACA. The unlock code has no place in it.

#include "common/logging.h"
#include "middleware/cards/t52/token_t52.h"

namespace og {

namespace {

// Builds a T52 card's diagnostic JSON. It extends the base smart-card document with a card type,
// the two applet versions as arrays of byte values, lists of the token's certificates, roles,
// private keys and public keys, and the settings kept from discovery. For the unlock code, only
// whether it is usable is reported.
nlohmann::json byte_array(const Bytes& b) {
    auto a = nlohmann::json::array();
    for (auto x : b) a.push_back(unsigned(x));
    return a;
}

// Each object goes through its own JSON conversion; an empty vector gives an empty array.
template <typename T>
nlohmann::json json_list(const std::vector<T>& objects) {
    auto a = nlohmann::json::array();
    for (const auto& o : objects) a.push_back(nlohmann::json(o));
    return a;
}

} // namespace

nlohmann::json T52Card::_diagnostics() {
    OG_FUNC(log::MIDDLEWARE);
    nlohmann::json doc = SmartCard::_diagnostics();
    doc["type"] = "Tessarine";
    doc["applets"] = nlohmann::json{{"ACA", byte_array(aca_applet_version)},
                                    {"GCPKISKI", byte_array(gc_applet_version)}};
    nlohmann::json content;
    content["certificates"] = json_list(Token::objects<Certificate>());
    content["roles"] = json_list(Token::objects<Role>());
    content["private_keys"] = json_list(Token::objects<PrivateKey>());
    content["public_keys"] = json_list(Token::objects<PublicKey>());
    doc["content"] = std::move(content);
    nlohmann::json props;
    props["fips"] = fips;
    props["managed"] = managed;
    // The puk entry reports xauth_unusable_managed, the flag that lets _change_auth reset the PIN
    // with a PUK.
    props["puk"] = xauth_unusable_managed;
    props["pin"] = nlohmann::json{{"minimum", pin_min_length}, {"maximum", pin_max_length}, {"length", pin_length}};
    props["xauth"] = nlohmann::json{{"usable", xauth_usable}, {"key_type", xauth_challenge_type}};
    props["unlock_code"] = nlohmann::json{{"usable", unblocking_pin_usable}};
    doc["tessarine_properties"] = std::move(props);
    return doc;
}

} // namespace og
