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
    if (j.is_string()) {
        const auto& text = j.get_ref<const std::string&>();
        for (uint32_t v = 0; v <= static_cast<uint32_t>(AuthData::Type::CONFIRM_USE); ++v) {
            if (auth_data_type_name(static_cast<AuthData::Type>(v)) == text) {
                t = static_cast<AuthData::Type>(v);
                return;
            }
        }
    }
    // What the value is, never what it holds: it is untrusted.
    OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid AuthData::Type enum value: {}", ::og::rpc::impl::json_shape(j));
    throw Exception("Invalid AuthData::Type enum value");
}

void from_json(const nlohmann::json& j, AuthData& a) {
    static const nlohmann::json missing;
    AuthData out;
    const bool is_object = j.is_object();
    from_json(is_object && j.contains("type") ? j.at("type") : missing, out.type);
    // Each element one byte: a number outside 0..255 is refused, not cut to a byte. The
    // bytes may be a PIN, so neither they nor their positions are logged.
    const auto* data = is_object && j.contains("data") ? &j.at("data") : nullptr;
    bool valid = data && data->is_array();
    if (valid) {
        out.data.reserve(data->size());
        for (const auto& b : *data) {
            // Integers only (a signed one when the value was built in code), 0 to 255.
            const bool in_range = b.is_number_unsigned()  ? b.get<uint64_t>() <= 0xFF
                                  : b.is_number_integer() ? b.get<int64_t>() >= 0 && b.get<int64_t>() <= 0xFF
                                                          : false;
            if (!in_range) {
                valid = false;
                break;
            }
            out.data.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
        }
    }
    if (!valid) {
        OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid AuthData: 'data' is not an array of numbers 0 to 255");
        throw Exception("Invalid AuthData: 'data' must be an array of numbers 0 to 255");
    }
    a = std::move(out);
}

} // namespace og
