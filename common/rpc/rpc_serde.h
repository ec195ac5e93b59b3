#pragma once
// JSON forms of the call protocol: messages (read with validation), and Ret values
// ({"value": ...} or {"error": {"code": "Code::...", "message": ...}}).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/ret.h"
#include "common/rpc/rpc_common.h"

namespace og::rpc::impl {

// Messages nest a few levels (a Ret holding a credential); anything deeper is refused
// before it is copied, compared or printed, all of which recurse.
inline constexpr size_t MAX_JSON_DEPTH = 32;

// The nesting depth of a JSON value is at most `max_depth` (a scalar is depth 0); walks
// without recursion. Throws Exception "Invalid RPC message: nested deeper than {} levels".
void check_json_depth(const nlohmann::json& j, size_t max_depth = MAX_JSON_DEPTH);
// Parses the text of a message for a transport, stopping as soon as the nesting passes
// MAX_JSON_DEPTH. Throws Exception "Invalid RPC message: nested deeper than {} levels" or
// "Invalid RPC message: not a JSON text"; the text itself never reaches a message or log line.
nlohmann::json parse_message_text(std::string_view text);
// What a JSON value is, for log lines that must not repeat untrusted input:
// "an object with 2 keys", "a text of 7 characters", "a number", ...
std::string json_shape(const nlohmann::json& j);

void to_json(nlohmann::json& j, const Message& m);
// Throws Exception with the reason when the message is malformed (wrong JSON kinds
// included); nothing of the JSON library escapes.
void from_json(const nlohmann::json& j, Message& m);
void from_json(const nlohmann::json& j, MessageType& t);

// The error object of a Ret: a code text that names no Error::Code gives INTERNAL_ERROR.
// Throws Exception when "code" or "message" is missing or not a text.
Error error_from_json(const nlohmann::json& j);
// Logs and throws when the object holds neither "value" nor "error".
[[noreturn]] void throw_invalid_ret(const nlohmann::json& j);

} // namespace og::rpc::impl

namespace nlohmann {

template <typename T>
struct adl_serializer<og::Ret<T, og::Error>> {
    static og::Ret<T, og::Error> from_json(const json& j) {
        if (j.is_object() && j.contains("value")) return j.at("value").get<T>();
        if (j.is_object() && j.contains("error")) return og::rpc::impl::error_from_json(j.at("error"));
        og::rpc::impl::throw_invalid_ret(j);
    }
    static void to_json(json& j, const og::Ret<T, og::Error>& r) {
        if (r.has_value()) {
            j = json{{"value", *r}};
        } else {
            auto e = r.error();
            j = json{{"error", {{"code", og::error_code_name(e.code)}, {"message", e.message}}}};
        }
    }
};

template <>
struct adl_serializer<og::Ret<void, og::Error>> {
    static og::Ret<void, og::Error> from_json(const json& j) {
        // Any object without "error" is a success; anything but an object is no Ret at all.
        if (!j.is_object()) og::rpc::impl::throw_invalid_ret(j);
        if (j.contains("error")) return og::rpc::impl::error_from_json(j.at("error"));
        return {};
    }
    static void to_json(json& j, const og::Ret<void, og::Error>& r) {
        if (r.has_value()) {
            j = json::object();
        } else {
            auto e = r.error();
            j = json{{"error", {{"code", og::error_code_name(e.code)}, {"message", e.message}}}};
        }
    }
};

} // namespace nlohmann
