// The authentication-cache service messages: JSON forms, the validating reader and
// its exact refusal texts, and the proxy call through a client.

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "authcache/authcache_rpcapi.h"
#include "common/exception.h"
#include "support/log_capture.h"

namespace og {
namespace {

using json = nlohmann::json;
using Code = Error::Code;

// A client that records the request and answers with a canned response.
class CannedClient : public authcache::rpc::Client {
public:
    json response;
    json request;
    json call(const json& r) override {
        request = r;
        return response;
    }
};

std::string read_failure(const json& j) {
    try {
        (void)j.get<rpc::impl::Message>();
    } catch (const Exception& e) {
        return e.what();
    }
    return "accepted";
}

TEST(RpcMessage, ReaderRefusals) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json::parse(R"({"args": []})"), "Invalid RPC message: does not contain 'type' key"},
        {json::parse(R"({"tp": "RPC_CALL", "method": "m", "args": []})"), "Invalid MessageType enum value"},
        {json::parse(R"({"tp": "MessageType::RESPONSE_ERROR", "method": "m"})"),
         "ERROR must have an 'error_message' key"},
        {json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m", "ret": {}, "error_message": "x"})"),
         "Non-ERROR must not have an 'error_message' key"},
        {json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m"})"), "RETURN must have a 'ret' key"},
        {json::parse(R"({"tp": "MessageType::RPC_CALL", "method": "m", "args": [], "ret": {}})"),
         "Non-RETURN must not have a 'ret' key"},
        {json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "ret": {}})"), "RETURN must have a 'method' key"},
        {json::parse(R"({"tp": "MessageType::INTERNAL_CALL", "args": []})"),
         "RPC_CALL and INTERNAL_CALL must have a 'method' key"},
        {json::parse(R"({"tp": "MessageType::RPC_CALL", "method": "m", "args": {}})"),
         "RPC_CALL and INTERNAL_CALL must have an 'args' key, which must be an array"},
        {json::parse(R"({"tp": "MessageType::RESPONSE_ERROR", "error_message": "boom", "id": 7})"), "accepted"},
    };
    for (const auto& [message, text] : cases) EXPECT_EQ(read_failure(message), text) << message.dump();
    EXPECT_THROW((void)json::parse(R"({"tp": 3})").get<rpc::impl::Message>(), json::exception);
}

TEST(RpcMessage, RequestsCarryTheArgumentsInOrder) {
    CannedClient client;
    client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "set_auth_data", "ret": {}})");
    authcache::ItemSpec spec;
    spec.object_id = "o";
    spec.cache = authcache::CacheType::IN_PROCESS;
    auto r = client.proxy_call<Ret<void>>("set_auth_data", spec, AuthData{AuthData::Type::PIN, {49, 50}});
    EXPECT_TRUE(r);
    EXPECT_EQ(client.request, json::parse(R"({
        "tp": "MessageType::RPC_CALL", "method": "set_auth_data",
        "args": [
            {"typeid": "struct og::authcache::ItemSpec", "object_id": "o", "token_id": null, "scope": null,
             "cache": 0, "unused": false},
            {"typeid": "struct og::AuthData", "type": "Type::PIN", "data": [49, 50]}
        ]})"));
}

TEST(RpcMessage, ResponsesBecomeRets) {
    CannedClient client;
    authcache::ItemSpec spec;
    client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "get_auth_data",
                                      "ret": {"value": {"type": "Type::PIN", "data": [49, 50]}}})");
    auto got = client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, (Bytes{'1', '2'}));

    client.response["ret"] = json::parse(R"({"error": {"code": "Code::ACCESS_DENIED", "message": "no"}})");
    auto denied = client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
    EXPECT_EQ(denied.code(), Code::ACCESS_DENIED);
    EXPECT_EQ(denied.error().message, "no");
    client.response["ret"] = json::parse(R"({"error": {"code": "Code::BOGUS", "message": "m"}})");
    EXPECT_EQ(client.proxy_call<Ret<void>>("erase_auth_data", spec).code(), Code::INTERNAL_ERROR);
    client.response["ret"] = json::object();
    EXPECT_TRUE(client.proxy_call<Ret<void>>("mark_auth_data_used", spec));
    EXPECT_THROW((void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec), Exception);
    client.response["ret"] = json::parse(R"({"value": {"type": "PIN", "data": []}})");
    try {
        (void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid AuthData::Type enum value");
    }
}

TEST(RpcMessage, RefusalsLeaveTheirLogLines) {
    og::test::TempRegistry registry;
    og::test::LogCapture logs(registry);
    CannedClient client;
    authcache::ItemSpec spec;
    struct Case {
        std::function<void()> run;
        std::string what, line;
    };
    const Case cases[] = {
        {[] { (void)json::parse(R"({"args": []})").get<rpc::impl::Message>(); },
         "Invalid RPC message: does not contain 'type' key", "Invalid RPC request: does not contain 'type' key"},
        {[] { (void)json::parse(R"({"tp": "RPC_CALL", "method": "m", "args": []})").get<rpc::impl::Message>(); },
         "Invalid MessageType enum value", "Invalid MessageType enum value: RPC_CALL"},
        {[&] {
             client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "get_auth_data",
                                               "ret": {"other": 1}})");
             (void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
         },
         "Invalid JSON Ret-object: does not contain value or error keys",
         R"(Invalid JSON Ret-object: does not contain value or error keys: {"other":1})"},
        {[&] {
             client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "get_auth_data",
                                               "ret": {"value": {"type": "PIN", "data": []}}})");
             (void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
         },
         "Invalid AuthData::Type enum value", "Invalid AuthData::Type enum value: PIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.new_lines();
        std::string what;
        try {
            c.run();
        } catch (const Exception& e) {
            what = e.what();
        }
        EXPECT_EQ(what, c.what);
        std::vector<std::string> messages;
        for (const auto& l : logs.new_lines()) {
            messages.push_back(og::test::message_of(l));
            if (messages.back() == c.line) {
                EXPECT_EQ(l.rfind("|authcache|", 0), 0u) << l;
            }
        }
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end());
    }
}

TEST(RpcMessage, BadResponsesAreLoggedAndRethrown) {
    og::test::TempRegistry registry;
    og::test::LogCapture logs(registry);
    CannedClient client;
    authcache::ItemSpec spec;
    auto failure = [&](const char* response) -> std::pair<std::string, std::vector<std::string>> {
        client.response = json::parse(response);
        logs.new_lines();
        std::string what;
        try {
            (void)client.proxy_call<Ret<void>>("erase_auth_data", spec);
        } catch (const Exception& e) {
            what = e.what();
        }
        std::vector<std::string> messages;
        for (const auto& l : logs.new_lines()) messages.push_back(og::test::message_of(l));
        return {what, messages};
    };
    auto [no_method, lines1] = failure(R"({"tp": "MessageType::RESPONSE_RETURN", "ret": {}})");
    EXPECT_EQ(no_method, "RETURN must have a 'method' key");
    EXPECT_NE(std::find(lines1.begin(), lines1.end(), "Invalid response: RETURN must have a 'method' key"),
              lines1.end());
    auto [error_type, lines2] = failure(R"({"tp": "MessageType::RESPONSE_ERROR", "error_message": "e"})");
    EXPECT_EQ(error_type, "Unexpected RPC message response type");
    EXPECT_NE(std::find(lines2.begin(), lines2.end(), "Invalid message response type"), lines2.end());
}

} // namespace
} // namespace og
