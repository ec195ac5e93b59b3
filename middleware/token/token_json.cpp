// Diagnostics JSON of the token objects: one object per token object, every value
// taken from the object's own operations; a failing operation leaves its key out.

#include <nlohmann/json.hpp>

#include "middleware/api/token.h"

namespace og {

namespace {
template <typename T>
void put_uuid(nlohmann::json& j, const char* key, const Ret<T>& related) {
    // Writes the related object's uuid only when its lookup succeeded; otherwise the key is
    // absent.
    if (related) j[key] = related->uuid();
}
} // namespace

void to_json(nlohmann::json& j, const Object& o) {
    j["label"] = o.label();
    j["uuid"] = o.uuid();
    j["type"] = std::string(enum_name(o.type()));
    // Contents appear only when they could be read.
    if (auto c = o.contents()) j["contents"] = *c;
    auto aids = nlohmann::json::array();
    // aids is always written, as an empty array when the object has none.
    for (const auto& aid : o.aids()) aids.push_back(aid);
    j["aids"] = std::move(aids);
}

void to_json(nlohmann::json& j, const Certificate& o) {
    // Writes the common fields first; the related-object keys follow and are left out when a
    // lookup fails.
    to_json(j, static_cast<const Object&>(o));
    auto pub = o.public_key();
    auto priv = o.private_key();
    auto slot = o.slot();
    put_uuid(j, "public_key_uuid", pub);
    put_uuid(j, "priv_key_uuid", priv);
    put_uuid(j, "slot_uuid", slot);
}

void to_json(nlohmann::json& j, const PrivateKey& o) {
    to_json(j, static_cast<const Object&>(o));
    // The algorithm is always written, even when it is the unsupported default from a missing
    // certificate.
    j["alg"] = o.alg_info();
    auto pub = o.public_key();
    auto cert = o.certificate();
    auto slot = o.slot();
    put_uuid(j, "public_key_uuid", pub);
    put_uuid(j, "certificate_uuid", cert);
    put_uuid(j, "slot_uuid", slot);
}

void to_json(nlohmann::json& j, const PublicKey& o) {
    to_json(j, static_cast<const Object&>(o));
    j["alg"] = o.alg_info();
    auto priv = o.private_key();
    auto cert = o.certificate();
    auto slot = o.slot();
    put_uuid(j, "private_key_uuid", priv);
    put_uuid(j, "certificate_uuid", cert);
    put_uuid(j, "slot_uuid", slot);
}

void to_json(nlohmann::json& j, const Role& o) {
    to_json(j, static_cast<const Object&>(o));
    // All four role flags are always written, since their getters return plain values.
    j["admin"] = o.is_admin();
    j["default"] = o.is_default();
    j["unblocking"] = o.is_unblocking();
    j["challenge"] = o.supports_challenge();
}

void to_json(nlohmann::json& j, const Slot& o) {
    to_json(j, static_cast<const Object&>(o));
    auto contents = o.contents();
    // If the slot's contents cannot be read, only the common fields remain. Otherwise each key
    // appears only for an item the slot holds.
    if (!contents) return;
    if (contents->certificate) j["certificate_uuid"] = contents->certificate->uuid();
    if (contents->public_key) j["public_key_uuid"] = contents->public_key->uuid();
    if (contents->private_key) j["private_key_uuid"] = contents->private_key->uuid();
}

} // namespace og
