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
    // Returned unchanged by each call.
    json response;
    // The request of the most recent call.
    json request;
    // Takes the transport's place: proxy_call builds the request JSON, which is stored here, and
    // then decodes whatever response the test has set.
    json call(const json& r) override {
        request = r;
        return response;
    }
};

// Returns the reader's exception text for j, or "accepted" when nothing is thrown; exceptions of
// other kinds propagate and fail the test.
std::string read_failure(const json& j) {
    try {
        (void)j.get<rpc::impl::Message>();
    } catch (const Exception& e) {
        return e.what();
    }
    return "accepted";
}

// Every message needs a "tp" text naming a MessageType in its prefixed form. Only ERROR carries
// error_message, only RETURN carries ret, RETURN and both call types need a method, and the calls
// also need an args array. An ERROR with no method and an extra id is accepted.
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
        // Wrong JSON kinds are refusals of the reader, never the JSON library's exceptions.
        {json::parse(R"({"tp": 3})"), "Invalid MessageType enum value"},
        {json::parse(R"({"tp": ["MessageType::RPC_CALL"]})"), "Invalid MessageType enum value"},
        {json::parse(R"({"tp": "MessageType::RPC_CALL", "method": 1, "args": []})"),
         "Invalid RPC message: 'method' is not a text"},
        {json::parse(R"({"tp": "MessageType::RESPONSE_ERROR", "error_message": {}})"),
         "Invalid RPC message: 'error_message' is not a text"},
        {json::parse(R"([1, 2])"), "Invalid RPC message: does not contain 'type' key"},
        {json::parse(R"("MessageType::RPC_CALL")"), "Invalid RPC message: does not contain 'type' key"},
    };
    // Adds the dumped message to a failure, so the failing row can be told apart.
    for (const auto& [message, text] : cases) EXPECT_EQ(read_failure(message), text) << message.dump();
}

// proxy_call sends an RPC_CALL whose args array holds each argument's JSON in call order. An
// ItemSpec writes its unset optionals as null and its cache as a number, and each object carries a
// typeid text.
TEST(RpcMessage, RequestsCarryTheArgumentsInOrder) {
    CannedClient client;
    client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "set_auth_data", "ret": {}})");
    authcache::ItemSpec spec;
    spec.object_id = "o";
    spec.cache = authcache::CacheType::IN_PROCESS;
    // The response's ret of {} counts as success for Ret<void>.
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

// A ret holding value decodes to a value, and one holding error to a failing Ret with that code
// and message. An unknown code text becomes INTERNAL_ERROR instead of throwing.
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
    // An empty ret object is success for Ret<void> but throws for Ret<AuthData>, which needs a
    // value.
    client.response["ret"] = json::object();
    EXPECT_TRUE(client.proxy_call<Ret<void>>("mark_auth_data_used", spec));
    EXPECT_THROW((void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec), Exception);
    // The credential type must carry its "Type::" prefix; the bare name throws instead of giving
    // an error Ret.
    client.response["ret"] = json::parse(R"({"value": {"type": "PIN", "data": []}})");
    try {
        (void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid AuthData::Type enum value");
    }
}

// Each refusal throws one text and logs another under the authcache component. The log line
// describes the offending input only by kind and size, such as the 8 characters of "RPC_CALL" or
// the 3 of "PIN".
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
         "Invalid MessageType enum value", "Invalid MessageType enum value: a text of 8 characters"},
        {[&] {
             client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "get_auth_data",
                                               "ret": {"other": 1}})");
             (void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
         },
         "Invalid JSON Ret-object: does not contain value or error keys",
         "Invalid JSON Ret-object: does not contain value or error keys: an object with 1 key"},
        {[&] {
             client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "get_auth_data",
                                               "ret": {"value": {"type": "PIN", "data": []}}})");
             (void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
         },
         "Invalid AuthData::Type enum value", "Invalid AuthData::Type enum value: a text of 3 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drains the earlier lines, so each case is checked against only its own output.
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
                // rfind at position 0 tests that the line starts with the component tag.
                EXPECT_EQ(l.rfind("|authcache|", 0), 0u) << l;
            }
        }
        // The expected line must be logged as well as thrown.
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end());
    }
}

// A malformed response is logged with a prefix that marks it as a response. A well-formed ERROR
// response is still refused by proxy_call, with its own thrown text and log line.
TEST(RpcMessage, BadResponsesAreLoggedAndRethrown) {
    og::test::TempRegistry registry;
    og::test::LogCapture logs(registry);
    CannedClient client;
    authcache::ItemSpec spec;
    // Sets the response, drains the log and calls; returns the thrown text (empty if nothing was
    // thrown) and the messages logged during the call.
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

// Builds depth opening brackets followed by depth closing ones; depth 2 gives "[[]]".
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What a transport hands over can be anything: depth, kinds and sizes are refused with the
// reader's own exception, quickly, and no part of the input reaches a message or a log line.
TEST(RpcHostileMessages, DepthIsLimitedBeforeAnythingRecurses) {
    // Text: the parser stops at the first container past the limit.
    EXPECT_NO_THROW((void)rpc::impl::parse_message_text(nested_arrays(rpc::impl::MAX_JSON_DEPTH)));
    // MAX_JSON_DEPTH + 1 is the smallest depth that is refused, and 200000 shows that input far
    // past the limit fails with the same text.
    for (size_t depth : {size_t(rpc::impl::MAX_JSON_DEPTH + 1), size_t(200000)}) {
        try {
            (void)rpc::impl::parse_message_text(nested_arrays(depth));
            ADD_FAILURE() << depth << " levels accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid RPC message: nested deeper than 32 levels");
        }
    }
    // Empty, truncated and misspelled texts all fail with one fixed text that quotes nothing of
    // the input.
    for (const char* bad : {"", "{", R"({"tp": "MessageType::RPC_CALL", )", "[1, 2", "nul"}) {
        try {
            (void)rpc::impl::parse_message_text(bad);
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid RPC message: not a JSON text");
        }
    }

    // An already built value (a client's answer): refused before it is copied. The client
    // hands its answer over without copying it (a copy alone would recurse).
    struct HandingClient : authcache::rpc::Client {
        json response;
        // Moving hands the stored tree to the proxy; each loop pass assigns a fresh response
        // before calling again.
        json call(const json&) override { return std::move(response); }
    } client;
    authcache::ItemSpec spec;
    const std::string deep = nested_arrays(200000);
    // The depth limit covers every member, including id and args, which a RETURN does not
    // otherwise use.
    for (const char* where : {"ret", "id", "args"}) {
        SCOPED_TRACE(where);
        client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m", "ret": {}})");
        client.response[where] = json::parse(deep);
        try {
            (void)client.proxy_call<Ret<void>>("erase_auth_data", spec);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid RPC message: nested deeper than 32 levels");
        }
    }
    json ok = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m", "ret": {}})");
    // The outer object plus MAX_JSON_DEPTH - 1 arrays under id reach exactly the limit, which the
    // reader accepts.
    ok["id"] = json::parse(nested_arrays(rpc::impl::MAX_JSON_DEPTH - 1));
    EXPECT_EQ(read_failure(ok), "accepted");
}

// Rets of the wrong JSON kind get the reader's own texts. Data must be an array of integers from 0
// to 255, a missing or non-text type counts as an invalid enum value, an error needs text code and
// message, and a ret that is no object has neither key.
TEST(RpcHostileMessages, WrongKindsInRetsAndCredentials) {
    CannedClient client;
    authcache::ItemSpec spec;
    const std::string bad_data = "Invalid AuthData: 'data' must be an array of numbers 0 to 255";
    const std::string bad_error = "Invalid JSON Ret-object: error must hold the texts 'code' and 'message'";
    const std::string no_ret = "Invalid JSON Ret-object: does not contain value or error keys";
    struct Case {
        const char* ret;
        bool void_ret;
        std::string what;
    };
    const Case cases[] = {
        {R"({"value": {"type": "Type::PIN", "data": [256]}})", false, bad_data},
        {R"({"value": {"type": "Type::PIN", "data": [-1]}})", false, bad_data},
        {R"({"value": {"type": "Type::PIN", "data": [1.5]}})", false, bad_data},
        {R"({"value": {"type": "Type::PIN", "data": "1234"}})", false, bad_data},
        {R"({"value": {"type": "Type::PIN", "data": [[1]]}})", false, bad_data},
        {R"({"value": {"type": "Type::PIN"}})", false, bad_data},
        {R"({"value": {"type": 0, "data": []}})", false, "Invalid AuthData::Type enum value"},
        {R"({"value": {"data": []}})", false, "Invalid AuthData::Type enum value"},
        {R"({"value": [1, 2]})", false, "Invalid AuthData::Type enum value"},
        {R"({"error": {"code": 4, "message": "m"}})", false, bad_error},
        {R"({"error": {"code": "Code::NOT_FOUND"}})", true, bad_error},
        {R"({"error": "Code::NOT_FOUND"})", true, bad_error},
        {R"([])", true, no_ret},
        {R"(null)", true, no_ret},
        {R"("value")", false, no_ret},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ret);
        client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m"})");
        client.response["ret"] = json::parse(c.ret);
        try {
            // void_ret picks which Ret type decodes the row.
            if (c.void_ret)
                (void)client.proxy_call<Ret<void>>("erase_auth_data", spec);
            else
                (void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
    // Numbers 0 to 255 are bytes, whether the value was parsed or built in code.
    client.response = json::parse(R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m",
                                      "ret": {"value": {"type": "Type::PIN", "data": [0, 255]}}})");
    EXPECT_EQ(client.proxy_call<Ret<AuthData>>("get_auth_data", spec)->data, (Bytes{0, 255}));
    // Parsed non-negative numbers are stored by nlohmann::json as unsigned, while this array holds
    // signed integers; both kinds must decode as bytes.
    client.response["ret"]["value"]["data"] = json::array({int64_t(1), int64_t(2)});
    EXPECT_EQ(client.proxy_call<Ret<AuthData>>("get_auth_data", spec)->data, (Bytes{1, 2}));
}

// Five responses place the marker in tp, in a ret key, in the type, in data and in an error code.
// Each must throw, and no logged line may contain the marker.
TEST(RpcHostileMessages, UntrustedInputNeverReachesLogLines) {
    og::test::TempRegistry registry;
    og::test::LogCapture logs(registry);
    CannedClient client;
    authcache::ItemSpec spec;
    const std::string marker = "MARKER-7f3a";
    const std::string responses[] = {
        R"({"tp": "MessageType::MARKER-7f3a", "method": "m"})",
        R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m", "ret": {"MARKER-7f3a": [1, 2, 3]}})",
        R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m", "ret": {"value": {"type": "MARKER-7f3a", "data": []}}})",
        R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m", "ret": {"value": {"type": "Type::PIN", "data": "MARKER-7f3a"}}})",
        R"({"tp": "MessageType::RESPONSE_RETURN", "method": "m", "ret": {"error": {"code": "MARKER-7f3a"}}})",
    };
    logs.new_lines();
    for (const auto& r : responses) {
        SCOPED_TRACE(r);
        client.response = json::parse(r);
        EXPECT_THROW((void)client.proxy_call<Ret<AuthData>>("get_auth_data", spec), Exception);
    }
    const auto lines = logs.new_lines();
    // Requires that lines were logged at all, so the marker check is not passed by an empty log.
    EXPECT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_EQ(l.find(marker), std::string::npos) << l;
}

} // namespace
} // namespace og
