#pragma once
// The authentication-cache service's client and the JSON forms of what the cache
// operations send to it. The library contains no transport, so no client exists.

#include <nlohmann/json.hpp>

#include "authcache/authcache.h"
#include "authcache/authdata.h"
#include "common/rpc/rpc_client.h"

namespace og::authcache::rpc {

class Client : public ::og::rpc::client::API {};

} // namespace og::authcache::rpc

namespace og::authcache {
void to_json(nlohmann::json& j, const ItemSpec& s);
} // namespace og::authcache

namespace og {
// {"typeid": "struct og::AuthData", "type": "Type::PIN", "data": [..]}; the typeid is not read back.
void to_json(nlohmann::json& j, const AuthData& a);
void from_json(const nlohmann::json& j, AuthData& a);
void from_json(const nlohmann::json& j, AuthData::Type& t);
} // namespace og
