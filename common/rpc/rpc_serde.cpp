#include "common/rpc/rpc_serde.h"

#include <array>

#include "common/exception.h"
#include "common/jsonutil.h"
#include "common/logging.h"

namespace og::rpc::impl {

namespace {
constexpr std::array<std::string_view, 4> MESSAGE_TYPE_NAMES{
    "MessageType::RPC_CALL",
    "MessageType::INTERNAL_CALL",
    "MessageType::RESPONSE_RETURN",
    "MessageType::RESPONSE_ERROR",
};
} // namespace

std::string_view enum_name(MessageType t) {
    auto v = static_cast<uint32_t>(t);
    return v < MESSAGE_TYPE_NAMES.size() ? MESSAGE_TYPE_NAMES[v] : std::string_view();
}

void to_json(nlohmann::json& j, const Message& m) {
    j = nlohmann::json::object();
    j["tp"] = std::string(enum_name(m.type));
    j["args"] = optional_json(m.args);
    if (m.method) j["method"] = *m.method;
    if (m.error_message) j["error_message"] = *m.error_message;
    if (m.ret) j["ret"] = *m.ret;
    if (m.id) j["id"] = *m.id;
}

void from_json(const nlohmann::json& j, MessageType& t) {
    auto text = j.get<std::string>();
    for (uint32_t i = 0; i < MESSAGE_TYPE_NAMES.size(); ++i) {
        if (text == MESSAGE_TYPE_NAMES[i]) {
            t = static_cast<MessageType>(i);
            return;
        }
    }
    OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid MessageType enum value: {}", text);
    throw Exception("Invalid MessageType enum value");
}

void from_json(const nlohmann::json& j, Message& m) {
    if (!j.contains("tp")) {
        OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid RPC request: does not contain 'type' key");
        throw Exception("Invalid RPC message: does not contain 'type' key");
    }
    Message out;
    from_json(j.at("tp"), out.type);
    if (j.contains("id")) out.id = j.at("id");
    if (j.contains("method")) out.method = j.at("method").get<std::string>();

    const bool is_error = out.type == MessageType::RESPONSE_ERROR;
    if (is_error && !j.contains("error_message")) throw Exception("ERROR must have an 'error_message' key");
    if (!is_error && j.contains("error_message")) throw Exception("Non-ERROR must not have an 'error_message' key");
    if (is_error) out.error_message = j.at("error_message").get<std::string>();

    const bool is_return = out.type == MessageType::RESPONSE_RETURN;
    if (is_return && !j.contains("ret")) throw Exception("RETURN must have a 'ret' key");
    if (!is_return && j.contains("ret")) throw Exception("Non-RETURN must not have a 'ret' key");
    if (is_return) {
        out.ret = j.at("ret");
        if (!out.method) throw Exception("RETURN must have a 'method' key");
    }

    if (out.type == MessageType::RPC_CALL || out.type == MessageType::INTERNAL_CALL) {
        if (!out.method) throw Exception("RPC_CALL and INTERNAL_CALL must have a 'method' key");
        if (!j.contains("args") || !j.at("args").is_array())
            throw Exception("RPC_CALL and INTERNAL_CALL must have an 'args' key, which must be an array");
        out.args = j.at("args");
    }
    m = std::move(out);
}

Error error_from_json(const nlohmann::json& j) {
    auto code_text = j.at("code").get<std::string>();
    auto message = j.at("message").get<std::string>();
    Error::Code code = Error::Code::INTERNAL_ERROR;
    for (uint32_t c = 0; c <= static_cast<uint32_t>(Error::Code::INSUFFICIENT_RESOURCE); ++c) {
        if (error_code_name(static_cast<Error::Code>(c)) == code_text) {
            code = static_cast<Error::Code>(c);
            break;
        }
    }
    return Error(code, std::move(message));
}

void throw_invalid_ret(const nlohmann::json& j) {
    OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid JSON Ret-object: does not contain value or error keys: {}", j.dump());
    throw Exception("Invalid JSON Ret-object: does not contain value or error keys");
}

} // namespace og::rpc::impl
