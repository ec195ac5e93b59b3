#include "authcache/authcache_rpcapi.h"

#include "common/exception.h"
#include "common/jsonutil.h"
#include "common/logging.h"

namespace og::authcache {

void to_json(nlohmann::json& j, const ItemSpec& s) {
    j = nlohmann::json::object();
    j["typeid"] = "struct og::authcache::ItemSpec";
    j["object_id"] = optional_json(s.object_id);
    j["token_id"] = optional_json(s.token_id);
    j["scope"] = optional_json(s.scope);
    j["cache"] = s.cache ? nlohmann::json(static_cast<uint32_t>(*s.cache)) : nlohmann::json(nullptr);
    j["unused"] = s.unused;
}

} // namespace og::authcache

namespace og {

void to_json(nlohmann::json& j, const AuthData& a) {
    j = nlohmann::json::object();
    j["typeid"] = "struct og::AuthData";
    j["type"] = std::string(auth_data_type_name(a.type));
    j["data"] = a.data;
}

void from_json(const nlohmann::json& j, AuthData::Type& t) {
    auto text = j.get<std::string>();
    for (uint32_t v = 0; v <= static_cast<uint32_t>(AuthData::Type::CONFIRM_USE); ++v) {
        if (auth_data_type_name(static_cast<AuthData::Type>(v)) == text) {
            t = static_cast<AuthData::Type>(v);
            return;
        }
    }
    OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid AuthData::Type enum value: {}", text);
    throw Exception("Invalid AuthData::Type enum value");
}

void from_json(const nlohmann::json& j, AuthData& a) {
    AuthData out;
    from_json(j.at("type"), out.type);
    out.data = j.at("data").get<Bytes>();
    a = std::move(out);
}

} // namespace og
