#pragma once
// The message of the cross-process call protocol: a call, an internal call, a
// return or an error, with its method name, arguments and result as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace og::rpc::impl {

enum class MessageType : uint32_t {
    RPC_CALL = 0,
    INTERNAL_CALL = 1,
    RESPONSE_RETURN = 2,
    RESPONSE_ERROR = 3,
};
// "MessageType::RPC_CALL" ...; also the JSON form.
std::string_view enum_name(MessageType t);

struct Message {
    MessageType type = MessageType::RPC_CALL;
    std::optional<std::string> method;
    std::optional<std::string> error_message;
    std::optional<nlohmann::json> args;
    std::optional<nlohmann::json> ret;
    std::optional<nlohmann::json> id;
};

} // namespace og::rpc::impl
