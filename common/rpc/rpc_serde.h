#pragma once
// JSON forms of the call protocol: messages (read with validation), and Ret values
// ({"value": ...} or {"error": {"code": "Code::...", "message": ...}}).

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/ret.h"
#include "common/rpc/rpc_common.h"

namespace og::rpc::impl {

void to_json(nlohmann::json& j, const Message& m);
// Throws Exception with the reason when the message is malformed.
void from_json(const nlohmann::json& j, Message& m);
void from_json(const nlohmann::json& j, MessageType& t);

// The error object of a Ret: a code text that names no Error::Code gives INTERNAL_ERROR.
Error error_from_json(const nlohmann::json& j);
// Logs and throws when the object holds neither "value" nor "error".
[[noreturn]] void throw_invalid_ret(const nlohmann::json& j);

} // namespace og::rpc::impl

namespace nlohmann {

template <typename T>
struct adl_serializer<og::Ret<T, og::Error>> {
    static og::Ret<T, og::Error> from_json(const json& j) {
        if (j.contains("value")) return j.at("value").get<T>();
        if (j.contains("error")) return og::rpc::impl::error_from_json(j.at("error"));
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
        if (j.is_object() && j.contains("error")) return og::rpc::impl::error_from_json(j.at("error"));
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
