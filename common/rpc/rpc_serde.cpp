/*
 * Converts protocol messages to and from JSON and checks them on the way in. Text becomes JSON
 * through parse_message_text, which stops at a nesting limit. from_json for Message checks the
 * depth again, then applies the per-type rules, and fills its target only when every check passes.
 * Untrusted input never reaches a log line or an exception text: failures report its shape through
 * json_shape, or a fixed text.
 */
#include "common/rpc/rpc_serde.h"

#include <array>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "common/jsonutil.h"
#include "common/logging.h"

namespace og::rpc::impl {

namespace {
// Indexed by the enumerator's value, so the order must follow MessageType's numbering; enum_name
// and both conversions use this table.
constexpr std::array<std::string_view, 4> MESSAGE_TYPE_NAMES{
    "MessageType::RPC_CALL",
    "MessageType::INTERNAL_CALL",
    "MessageType::RESPONSE_RETURN",
    "MessageType::RESPONSE_ERROR",
};
} // namespace

std::string_view enum_name(MessageType t) {
    auto v = static_cast<uint32_t>(t);
    // A value without a name yields an empty name; written as "tp", that empty text is refused on
    // reading.
    return v < MESSAGE_TYPE_NAMES.size() ? MESSAGE_TYPE_NAMES[v] : std::string_view();
}

void to_json(nlohmann::json& j, const Message& m) {
    j = nlohmann::json::object();
    j["tp"] = std::string(enum_name(m.type));
    // args is always written, set or not; the other optional members are written only when set.
    j["args"] = optional_json(m.args);
    if (m.method) j["method"] = *m.method;
    if (m.error_message) j["error_message"] = *m.error_message;
    if (m.ret) j["ret"] = *m.ret;
    if (m.id) j["id"] = *m.id;
}

[[noreturn]] void too_deep(size_t max_depth) {
    throw Exception(fmt::format("Invalid RPC message: nested deeper than {} levels", max_depth));
}

// Walks with an explicit list instead of recursion, so a deep value cannot exhaust the stack here.
// The outermost container is level 1 and scalars count for nothing. With max_depth 2, [[1]] passes
// and [[[1]]] throws when the innermost array is taken from the list.
void check_json_depth(const nlohmann::json& j, size_t max_depth) {
    // Containers still to look into, with their depth.
    std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&j, 0}};
    while (!todo.empty()) {
        auto [value, depth] = todo.back();
        todo.pop_back();
        if (!value->is_structured()) continue;
        if (depth + 1 > max_depth) too_deep(max_depth);
        for (const auto& child : *value)
            if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
}

nlohmann::json parse_message_text(std::string_view text) {
    // The callback sees every container as it opens, at its depth: parsing stops at the
    // first one too deep, before anything deeper is built.
    auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // depth + 1 counts the opening container itself, matching the levels of check_json_depth.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<size_t>(depth) + 1 > MAX_JSON_DEPTH)
            too_deep(MAX_JSON_DEPTH);
        return true;
    };
    try {
        return nlohmann::json::parse(text, limit);
    } catch (const nlohmann::json::exception&) {
        // The library's text quotes the input; only the fact is reported.
        throw Exception("Invalid RPC message: not a JSON text");
    }
}

// Describes a value without its content. {"a":1,"b":2} gives "an object with 2 keys", and a
// one-byte string gives "a text of 1 character", since the count is the string's byte size.
std::string json_shape(const nlohmann::json& j) {
    auto count = [](size_t n, const char* one) { return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s"); };
    switch (j.type()) {
    case nlohmann::json::value_t::object: return "an object with " + count(j.size(), "key");
    case nlohmann::json::value_t::array: return "an array of " + count(j.size(), "element");
    case nlohmann::json::value_t::string: return "a text of " + count(j.get_ref<const std::string&>().size(), "character");
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return "a number";
    }
}

// Only an exact full name such as "MessageType::RESPONSE_RETURN" is accepted; numbers and short
// forms are refused.
void from_json(const nlohmann::json& j, MessageType& t) {
    if (j.is_string()) {
        const auto& text = j.get_ref<const std::string&>();
        for (uint32_t i = 0; i < MESSAGE_TYPE_NAMES.size(); ++i) {
            if (text == MESSAGE_TYPE_NAMES[i]) {
                t = static_cast<MessageType>(i);
                return;
            }
        }
    }
    // The value is untrusted: the line says what it is, not what it holds.
    OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid MessageType enum value: {}", json_shape(j));
    throw Exception("Invalid MessageType enum value");
}

namespace {

// The text under `key`, present and a JSON string, or the refusal.
std::string text_member(const nlohmann::json& j, const char* key) {
    // at throws the library's exception for a missing key; each caller checks that the key exists
    // first.
    const auto& v = j.at(key);
    if (!v.is_string()) throw Exception(fmt::format("Invalid RPC message: '{}' is not a text", key));
    return v.get<std::string>();
}

} // namespace

// Reads into a local and moves it into m only at the end, so any refusal leaves m as it was. The
// allowed keys depend on tp: calls need a text method and an array args, a RETURN needs ret and
// method, and an ERROR needs an error_message text. error_message and ret are refused on any other
// type, while args on a non-call is ignored.
void from_json(const nlohmann::json& j, Message& m) {
    // Before anything is copied: copies, comparisons and printing recurse.
    check_json_depth(j);
    if (!j.is_object() || !j.contains("tp")) {
        OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid RPC request: does not contain 'type' key");
        throw Exception("Invalid RPC message: does not contain 'type' key");
    }
    Message out;
    from_json(j.at("tp"), out.type);
    if (j.contains("id")) out.id = j.at("id");
    if (j.contains("method")) out.method = text_member(j, "method");

    const bool is_error = out.type == MessageType::RESPONSE_ERROR;
    if (is_error && !j.contains("error_message")) throw Exception("ERROR must have an 'error_message' key");
    if (!is_error && j.contains("error_message")) throw Exception("Non-ERROR must not have an 'error_message' key");
    if (is_error) out.error_message = text_member(j, "error_message");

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

// An error must be an object holding the texts code and message. The code name is looked up by
// scanning the numeric codes 0 through INSUFFICIENT_RESOURCE. A name that is not found becomes
// INTERNAL_ERROR instead of a refusal, and the message is kept.
Error error_from_json(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("code") || !j.at("code").is_string() || !j.contains("message") ||
        !j.at("message").is_string()) {
        OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid JSON Ret-object: its error is {} without texts 'code' and 'message'",
               json_shape(j));
        throw Exception("Invalid JSON Ret-object: error must hold the texts 'code' and 'message'");
    }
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
    // Never the object itself: it is untrusted and may hold a credential.
    OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid JSON Ret-object: does not contain value or error keys: {}",
           json_shape(j));
    throw Exception("Invalid JSON Ret-object: does not contain value or error keys");
}

} // namespace og::rpc::impl
